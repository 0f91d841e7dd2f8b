#include "quillvane_capture_helper/process_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper {

std::uint64_t now_ms() { return quillvane_support::now_ms(); }

quillvane_support::Result<void> apply_socket_permissions(int directory_fd, const std::string& name) {
    if (::fchmodat(directory_fd, name.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) {
        return quillvane_support::error(
            fmt::format("failed to set socket permissions: {}", std::system_category().message(errno)));
    }
    return {};
}

void prepare_process_io() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // open() returns the lowest free descriptor, which is `fd` itself here.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace quillvane_capture_helper
