// The first command line of a connection, read from a stream holding arbitrary bytes, and
// the lane and command split of whatever line it accepts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/server/first_line.hpp"
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_support/text.hpp"

using namespace quillvane_capture_helper::helper_runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 100000) {
        return 0;
    }
    // The first byte picks a small line limit (or the real one) so the limit is reached often.
    server::FirstLineLimits limits;
    if (data[0] < 0x80) {
        limits.max_bytes = data[0] + 1;
    }
    limits.deadline = std::chrono::milliseconds(200);
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    std::size_t sent = 0;
    while (sent < input.size()) {
        ssize_t n = ::send(ends[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    auto line = server::read_helper_first_line(ends[0], limits);
    if (line) {
        const std::string& text = *line;
        const bool has_newline = !text.empty() && text.back() == '\n';
        if (text.size() > limits.max_bytes + (has_newline ? 1 : 0)) std::abort();
        if (input.substr(0, text.size()) != text) std::abort();
        if (text.find('\n') != text.size() - (has_newline ? 1 : 0) && text.find('\n') != std::string::npos) std::abort();
        if (!quillvane_support::is_valid_utf8(text) || quillvane_support::trim(text).empty()) std::abort();
        auto lane = server::helper_dispatch_lane_for_command_line(text);
        auto parts = active_probes::split_command_line(text);
        if (lane && parts.word.empty()) std::abort();
        // Exactly the line was taken; the rest is still in the stream.
        std::string rest(input.size() + 1, '\0');
        ssize_t got = ::recv(ends[0], rest.data(), rest.size(), MSG_DONTWAIT | MSG_WAITALL);
        const std::size_t left = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (left > input.size() - text.size()) std::abort();
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}
