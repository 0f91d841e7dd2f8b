#include "quillvane_capture_helper/helper_runtime/server/first_line.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_support::error;
using quillvane_support::Result;

namespace {

using Clock = std::chrono::steady_clock;

Result<std::string> checked_line(std::string line) {
    if (!quillvane_support::is_valid_utf8(line)) {
        return error("failed to read command line: stream did not contain valid UTF-8");
    }
    if (quillvane_support::trim(line).empty()) {
        return error("helper command was empty");
    }
    return line;
}

// Reads on from `line` (the bytes already taken) under the deadline, in read time-out slices.
Result<std::string> read_rest_of_line(int fd, const FirstLineLimits& limits, Clock::time_point start,
                                      std::string line) {
    const std::size_t hard_cap = limits.max_bytes + 1;  // room for the newline
    char chunk[4096];
    for (;;) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= limits.deadline) {
            return error("helper command read timed out");
        }
        const auto wait = receive_timeout_for(
            std::min<std::chrono::nanoseconds>(limits.read_slice, limits.deadline - elapsed));
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
        timeout.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            return error(
                fmt::format("failed to set command read timeout: {}", std::system_category().message(errno)));
        }
        // Look at what has arrived without taking it, then take exactly the bytes of this
        // line: whatever follows the newline belongs to the lane's handler.
        const std::size_t want = std::min(sizeof chunk, hard_cap - line.size());
        ssize_t peeked = ::recv(fd, chunk, want, MSG_PEEK);
        if (peeked < 0) {
            // A slice that passes without data is not the end: the peer has until the
            // deadline, which the next round checks.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
                continue;
            }
            return error(fmt::format("failed to read command line: {}", std::system_category().message(errno)));
        }
        if (peeked == 0) {
            if (line.empty()) {
                return error("helper command read EOF");
            }
            break;
        }
        std::string_view seen(chunk, static_cast<std::size_t>(peeked));
        const std::size_t newline = seen.find('\n');
        const std::size_t take = newline == std::string_view::npos ? seen.size() : newline + 1;
        ssize_t taken = ::recv(fd, chunk, take, 0);
        if (taken < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(fmt::format("failed to read command line: {}", std::system_category().message(errno)));
        }
        line.append(chunk, static_cast<std::size_t>(taken));
        if (static_cast<std::size_t>(taken) == take && newline != std::string_view::npos) {
            break;
        }
        if (line.size() > limits.max_bytes) {
            return error("helper command exceeded accept boundary limit");
        }
    }
    return checked_line(std::move(line));
}

}  // namespace

std::chrono::microseconds receive_timeout_for(std::chrono::nanoseconds wait) {
    return std::max(std::chrono::ceil<std::chrono::microseconds>(wait), std::chrono::microseconds(1));
}

Result<std::string> read_helper_first_line(int fd, const FirstLineLimits& limits) {
    const auto start = Clock::now();
    // Most peers send their whole first line at once. When it has already arrived it is taken
    // at once, without a read time-out; otherwise the line is read under the deadline.
    char chunk[4096];
    const std::size_t want = std::min(sizeof chunk, limits.max_bytes + 1);
    const ssize_t peeked = ::recv(fd, chunk, want, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        const std::size_t newline = std::string_view(chunk, static_cast<std::size_t>(peeked)).find('\n');
        if (newline != std::string_view::npos) {
            const ssize_t taken = ::recv(fd, chunk, newline + 1, MSG_DONTWAIT);
            if (taken == static_cast<ssize_t>(newline + 1)) {
                return checked_line(std::string(chunk, newline + 1));
            }
            if (taken > 0) {
                return read_rest_of_line(fd, limits, start, std::string(chunk, static_cast<std::size_t>(taken)));
            }
        }
    }
    return read_rest_of_line(fd, limits, start, std::string());
}

}  // namespace quillvane_capture_helper::helper_runtime::server
