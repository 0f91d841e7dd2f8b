#include "quillvane_capture_helper/process_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_platform_macos/packet_capture.hpp"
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

namespace {

// Runs on whichever thread the signal reaches; async-signal-safe calls only.
extern "C" void end_on_stop_signal(int number) {
    quillvane_platform_macos::packet_capture::end_running_capture_groups();
    std::string_view line = "quillvane_capture_helper stopped by SIGTERM\n";
    switch (number) {
        case SIGINT: line = "quillvane_capture_helper stopped by SIGINT\n"; break;
        case SIGHUP: line = "quillvane_capture_helper stopped by SIGHUP\n"; break;
        case SIGQUIT: line = "quillvane_capture_helper stopped by SIGQUIT\n"; break;
        default: break;
    }
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(number, &defaults, nullptr);
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, number);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

}  // namespace

void end_capture_commands_on_stop_signals() {
    struct sigaction action {};
    action.sa_handler = end_on_stop_signal;
    // Each of them waits while another one's handler runs.
    sigfillset(&action.sa_mask);
    for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        // A signal ignored by whoever started the helper (a shell's background job ignores
        // SIGINT, nohup SIGHUP) stays ignored.
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(number, &action, nullptr);
    }
}

}  // namespace quillvane_capture_helper
