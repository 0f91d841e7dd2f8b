/*
 * Test-side helpers for a connected Unix stream pair: making the pair, reading until the peer
 * closes, reading one line and sending a whole buffer. Both readers poll before each recv, so they
 * end after a time bound instead of blocking forever.
 */
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace quillvane_capture_helper::test_support {

SocketPair make_socket_pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    return {quillvane_support::UniqueFd(ends[0]), quillvane_support::UniqueFd(ends[1])};
}

std::string read_until_closed(int fd) {
    std::string out;
    // The 2 s bound covers the whole read. Each poll waits at most 50 ms so the deadline is
    // checked often, and polls that time out or fail just loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) {
            continue;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    return out;
}

std::string read_line(int fd) {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd entry{fd, POLLIN, 0};
        // One byte per recv, so nothing past the newline is taken from the socket; silence, close
        // or error ends the loop with a partial line.
        if (::poll(&entry, 1, 5000) <= 0 || ::recv(fd, &byte, 1, 0) != 1) break;
        line.push_back(byte);
    }
    return line;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE. A return of
        // 0 also counts as failure.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quillvane_capture_helper::test_support
