#include "quillvane_platform_macos/packet_capture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string.h>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quillvane_platform_macos/topology_support.hpp"

extern char** environ;

namespace quillvane_platform_macos::packet_capture {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

std::string system_text(int errnum) { return std::system_category().message(errnum); }

// Every piece of the spawn set-up that the C interface makes us destroy by hand.
class SpawnSetup {
public:
    SpawnSetup() {
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    }
    ~SpawnSetup() {
        if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
        if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Gives 0 or the errno value of the first step that failed.
    int configure(int stdout_write, bool discard_stderr) {
        if (!actions_ok_ || !attributes_ok_) return ENOMEM;
        int failed = 0;
        if (stdout_write >= 0) {
            failed = ::posix_spawn_file_actions_adddup2(&actions_, stdout_write, STDOUT_FILENO);
        }
        if (failed == 0 && discard_stderr) {
            failed = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        if (failed == 0) failed = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t mask;
        sigemptyset(&mask);
        if (failed == 0) failed = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        if (failed == 0) failed = ::posix_spawnattr_setsigmask(&attributes_, &mask);
        if (failed == 0) failed = ::posix_spawnattr_setpgroup(&attributes_, 0);
        if (failed == 0) {
            failed = ::posix_spawnattr_setflags(&attributes_,
                                                POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
        }
        return failed;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    bool actions_ok_ = false;
    bool attributes_ok_ = false;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// A pipe whose ends both lie above the standard streams, so that the child's dup2 onto
// descriptor 1 can never land on the other end. Gives 0 or the errno value.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (UniqueFd* end : {&read_end, &write_end}) {
        if (end->get() > STDERR_FILENO) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        end->reset(moved);
    }
    return 0;
}

}  // namespace

CaptureChild::CaptureChild(pid_t pid, UniqueFd stdout_pipe) : pid_(pid), stdout_(std::move(stdout_pipe)) {}

CaptureChild::CaptureChild(CaptureChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_(std::move(other.stdout_)), status_(other.status_) {}

CaptureChild::~CaptureChild() {
    if (pid_ <= 0 || status_) return;
    kill();
    stdout_.reset();
    (void)wait();
}

Result<void> CaptureChild::signal_group(int signal) {
    if (pid_ <= 0 || status_) return error(system_text(ESRCH));
    // Until it is waited for, the child's process id (and so its group id) stays ours.
    const bool group = ::kill(-pid_, signal) == 0;
    const int group_failure = errno;
    const bool child = ::kill(pid_, signal) == 0;
    if (group || child) return {};
    return error(system_text(group_failure));
}

void CaptureChild::kill() { (void)signal_group(SIGKILL); }

Result<int> CaptureChild::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return error(system_text(ECHILD));
    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(pid_, &status, 0);
        if (reaped == pid_) break;
        if (reaped < 0 && errno == EINTR) continue;
        return error(system_text(errno));
    }
    status_ = status;
    return status;
}

Result<CaptureChild> spawn_capture_child(const CaptureChildCommand& command) {
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    UniqueFd stdout_read;
    UniqueFd stdout_write;
    if (command.pipe_stdout) {
        if (const int failed = make_pipe(stdout_read, stdout_write); failed != 0) return error(system_text(failed));
    }
    SpawnSetup setup;
    if (const int failed = setup.configure(stdout_write.get(), command.discard_stderr); failed != 0) {
        return error(system_text(failed));
    }

    pid_t pid = -1;
    {
        auto guard = COMMAND_SPAWN_LOCK.lock();
        if (!guard) return error("command spawn lock poisoned");
        // posix_spawnp searches the path only for a name without "/" and reports a failed exec.
        const int failed =
            ::posix_spawnp(&pid, command.program.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
        if (failed != 0) return error(system_text(failed));
    }
    return CaptureChild(pid, std::move(stdout_read));
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const char* abbreviation = ::sigabbrev_np(number);
        std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", number, abbreviation)
                                                   : fmt::format("signal: {}", number);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(status));
    return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

}  // namespace quillvane_platform_macos::packet_capture
