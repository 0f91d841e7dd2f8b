// Cost of the accept thread's first-line read for short and limit-sized command lines.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "quillvane_capture_helper/helper_runtime/server/first_line.hpp"

namespace {

// Each iteration writes one line into the socket pair and reads it back from the other end, so the
// measured time covers both the send loop and the first-line read.
void BM_ReadHelperFirstLine(benchmark::State& state) {
    // Arg 8 gives eight 'x' bytes plus the newline, nine bytes in all; Arg 65535 gives 65536.
    const std::string line = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n";
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    for (auto _ : state) {
        std::size_t sent = 0;
        // send may take only part of a long line, so it loops until the whole line is written,
        // stopping early on an error.
        while (sent < line.size()) {
            ssize_t n = ::send(ends[1], line.data() + sent, line.size() - sent, 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        auto read = quillvane_capture_helper::helper_runtime::server::read_helper_first_line(ends[0]);
        benchmark::DoNotOptimize(read);
    }
    // Bytes per iteration include the newline, e.g. 513 for Arg 512.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
    ::close(ends[0]);
    ::close(ends[1]);
}
BENCHMARK(BM_ReadHelperFirstLine)->Arg(8)->Arg(512)->Arg(65535);

}  // namespace

BENCHMARK_MAIN();
