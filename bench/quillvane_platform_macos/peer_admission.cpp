// What each admission and each system-tool call costs: the peer token read on every
// connection, the executable digest of a first code-signature check, and a child process
// run to its end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "quillvane_platform_macos/code_signing.hpp"
#include "quillvane_platform_macos/peer_identity.hpp"
#include "quillvane_platform_macos/topology_support.hpp"

namespace {

using quillvane_support::UniqueFd;

// A connected UNIX socket pair, so the peer token of one end can be read on each iteration.
void BM_PeerAuditToken(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // Both ends stay open until the function returns, so a always has a connected peer.
    UniqueFd a(fds[0]), b(fds[1]);
    for (auto _ : state) {
        auto token = quillvane_platform_macos::peer_identity::peer_audit_token(a.get());
        benchmark::DoNotOptimize(token);
    }
}
BENCHMARK(BM_PeerAuditToken);

// Fills a temporary file with range(0) bytes and times hashing it through its descriptor. The file
// is unlinked at once, so it goes away when the descriptor closes.
void BM_ExecutableDigest(benchmark::State& state) {
    char path[] = "/tmp/quillvane-bench-XXXXXX";
    UniqueFd fd(::mkostemp(path, O_CLOEXEC));
    ::unlink(path);
    const std::string block(1 << 16, 'x');
    // Writes whole 64 KiB blocks until at least range(0) bytes are written. For example, 1 << 20
    // takes 16 blocks and 32 << 20 takes 512.
    for (std::int64_t written = 0; written < state.range(0); written += static_cast<std::int64_t>(block.size())) {
        if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            state.SkipWithError("write failed");
            return;
        }
    }
    for (auto _ : state) {
        auto digest = quillvane_platform_macos::code_signing::sha256_of_file(fd.get());
        benchmark::DoNotOptimize(digest);
    }
    // Each iteration hashes range(0) bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExecutableDigest)->Arg(1 << 20)->Arg(32 << 20);

// Runs /bin/true with no arguments and a 5-second timeout, so the timing covers spawning the child
// and waiting for its exit.
void BM_RunCommandToEnd(benchmark::State& state) {
    for (auto _ : state) {
        auto output = quillvane_platform_macos::topology_support::run_command_with_timeout(
            "/bin/true", {}, std::chrono::seconds(5));
        benchmark::DoNotOptimize(output);
    }
}
BENCHMARK(BM_RunCommandToEnd);

}  // namespace

BENCHMARK_MAIN();
