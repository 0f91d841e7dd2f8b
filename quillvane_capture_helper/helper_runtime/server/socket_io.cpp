/*
 * Thin wrappers over socket system calls that turn each failing call into a Result error carrying
 * the system's text for errno. write_all loops on send until the whole view has gone out.
 * set_nonblocking reads the file status flags and writes them back. Both time-out setters share
 * one setsockopt helper that splits microseconds into a timeval.
 */
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

namespace quillvane_capture_helper::helper_runtime::socket_io {

using quillvane_support::error;
using quillvane_support::Result;

std::string system_error_text(int errnum) { return std::system_category().message(errnum); }

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error return here rather than a signal.
        // send may take fewer bytes than asked for, so the loop carries on with whatever remains.
        ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error(system_error_text(errno));
        }
        // Without this check, a zero return would loop forever, because nothing is removed from
        // the view.
        if (written == 0) {
            return error("failed to write whole buffer");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> set_nonblocking(int fd, bool nonblocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return error(system_error_text(errno));
    }
    int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second fcntl call is skipped when the flag already has the wanted value.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
        return error(system_error_text(errno));
    }
    return {};
}

namespace {

Result<void> set_timeout(int fd, int option, std::chrono::microseconds timeout) {
    timeval value{};
    // Example: 2'500'000 microseconds gives tv_sec 2 and tv_usec 500'000.
    value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return error(system_error_text(errno));
    }
    return {};
}

}  // namespace

Result<void> set_read_timeout(int fd, std::chrono::microseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
Result<void> set_write_timeout(int fd, std::chrono::microseconds timeout) { return set_timeout(fd, SO_SNDTIMEO, timeout); }

}  // namespace quillvane_capture_helper::helper_runtime::socket_io
