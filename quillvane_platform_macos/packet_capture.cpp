#include "quillvane_platform_macos/packet_capture.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// The process groups of the capture children that run now, for a signal handler that ends
// the process: an entry is free (0), taken by a child being started (STARTING) or holds the
// group id of a running child. A group is taken off before its child is reaped, so an entry
// never names a process id that may have gone to another process.
constexpr pid_t STARTING = -1;
constexpr std::size_t LISTED_GROUPS = 64;
constexpr std::size_t NOT_LISTED = static_cast<std::size_t>(-1);
std::array<std::atomic<pid_t>, LISTED_GROUPS> RUNNING_GROUPS{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

std::size_t take_group_entry() {
    for (std::size_t i = 0; i < LISTED_GROUPS; ++i) {
        pid_t free = 0;
        if (RUNNING_GROUPS[i].compare_exchange_strong(free, STARTING)) return i;
    }
    return NOT_LISTED;
}

void set_group_entry(std::size_t at, pid_t value) {
    if (at != NOT_LISTED) RUNNING_GROUPS[at].store(value);
}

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

// The paths to try for `program` in order, as execvp tries them: the program itself when it
// holds a "/", otherwise each directory of PATH (the system's default path when unset).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* variable = std::getenv("PATH");
    const std::string path = variable != nullptr ? variable : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        const std::string directory = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry is the working directory.
        candidates.push_back(directory.empty() ? program : directory + "/" + program);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return candidates;
}

// What the forked child does before exec. Everything it needs was prepared by the parent:
// between fork and exec only async-signal-safe calls are allowed.
struct ChildSetup {
    pid_t parent = -1;
    int stdout_write = -1;
    bool discard_stderr = true;
    int report_write = -1;
    const char* const* candidates = nullptr;
    std::size_t candidate_count = 0;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

[[noreturn]] void fail_in_child(int report, int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildSetup& setup) {
    // Handlers of the parent must not run here; SIGPIPE goes back to its default, other
    // ignored signals stay ignored as they would across exec.
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN && number != SIGPIPE) continue;
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        (void)::sigaction(number, &defaults, nullptr);
    }
    (void)::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(setup.report_write, errno);
    // The parent may have died before the request above: nothing would come then.
    if (::getppid() != setup.parent) ::_exit(127);
    if (setup.stdout_write >= 0 && ::dup2(setup.stdout_write, STDOUT_FILENO) < 0) {
        fail_in_child(setup.report_write, errno);
    }
    if (setup.discard_stderr) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) fail_in_child(setup.report_write, errno);
        if (null != STDERR_FILENO && ::dup2(null, STDERR_FILENO) < 0) fail_in_child(setup.report_write, errno);
    }
    // Every other descriptor closes at exec (the report pipe with them).
    if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const unsigned report = static_cast<unsigned>(setup.report_write);
        (void)::syscall(SYS_close_range, STDERR_FILENO + 1, report - 1, 0);
        (void)::syscall(SYS_close_range, report + 1, ~0U, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp: a failure that means "not here" goes on to the next directory, and a
    // program found without permission to run it is reported as such at the end.
    int failure = ENOENT;
    bool denied = false;
    for (std::size_t i = 0; i < setup.candidate_count; ++i) {
        ::execve(setup.candidates[i], setup.argv, setup.envp);
        failure = errno;
        if (failure == EACCES) {
            denied = true;
        } else if (failure != ENOENT && failure != ENOTDIR && failure != ESTALE && failure != ENODEV &&
                   failure != ETIMEDOUT) {
            fail_in_child(setup.report_write, failure);
        }
    }
    fail_in_child(setup.report_write, denied ? EACCES : failure);
}

}  // namespace

CaptureChild::CaptureChild(pid_t pid, UniqueFd stdout_pipe) : pid_(pid), stdout_(std::move(stdout_pipe)) {}

CaptureChild::CaptureChild(pid_t pid, UniqueFd stdout_pipe, std::size_t listed_at)
    : pid_(pid), stdout_(std::move(stdout_pipe)), listed_at_(listed_at) {}

CaptureChild::CaptureChild(CaptureChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::move(other.stdout_)),
      status_(other.status_),
      listed_at_(std::exchange(other.listed_at_, NOT_LISTED)) {}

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
    // The end is awaited without reaping, so the group leaves the list while its id is
    // still the child's.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return error(system_text(errno));
    }
    set_group_entry(std::exchange(listed_at_, NOT_LISTED), 0);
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
    const std::vector<std::string> candidates = program_candidates(command.program);
    std::vector<const char*> candidate_paths;
    for (const std::string& candidate : candidates) candidate_paths.push_back(candidate.c_str());

    UniqueFd stdout_read;
    UniqueFd stdout_write;
    if (command.pipe_stdout) {
        if (const int failed = make_pipe(stdout_read, stdout_write); failed != 0) return error(system_text(failed));
    }
    // The child reports a failed start here; a successful exec closes it.
    UniqueFd report_read;
    UniqueFd report_write;
    if (const int failed = make_pipe(report_read, report_write); failed != 0) return error(system_text(failed));

    ChildSetup setup;
    setup.parent = ::getpid();
    setup.stdout_write = stdout_write.get();
    setup.discard_stderr = command.discard_stderr;
    setup.report_write = report_write.get();
    setup.candidates = candidate_paths.data();
    setup.candidate_count = candidate_paths.size();
    setup.argv = argv.data();
    setup.envp = environ;

    pid_t pid = -1;
    std::size_t listed_at = NOT_LISTED;
    int start_failure = 0;
    {
        auto guard = COMMAND_SPAWN_LOCK.lock();
        if (!guard) return error("command spawn lock poisoned");
        // No signal is handled on this thread from the time the child's entry is taken until
        // it names the child's group, so a handler that waits for a starting entry never waits
        // for itself; the child starts with every signal blocked until its handlers are reset.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        listed_at = take_group_entry();
        pid = ::fork();
        if (pid == 0) run_child(setup);
        const int fork_failure = errno;
        if (pid > 0) {
            // The child does the same; whichever comes first makes the group before it is
            // listed.
            (void)::setpgid(pid, pid);
        }
        set_group_entry(listed_at, pid > 0 ? pid : 0);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pid < 0) return error(system_text(fork_failure));
        stdout_write.reset();
        report_write.reset();
        // Nothing to read once the exec succeeded: the report pipe closed with it.
        ssize_t got;
        do {
            got = ::read(report_read.get(), &start_failure, sizeof start_failure);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(sizeof start_failure)) start_failure = 0;
    }
    CaptureChild child(pid, std::move(stdout_read), listed_at);
    if (start_failure != 0) {
        (void)child.wait();
        return error(system_text(start_failure));
    }
    return child;
}

void end_running_capture_groups() noexcept {
    for (std::atomic<pid_t>& entry : RUNNING_GROUPS) {
        pid_t group = entry.load();
        // A child being started names its group within moments; a second is plenty.
        for (int waited = 0; group == STARTING && waited < 1000; ++waited) {
            const timespec millisecond{0, 1'000'000};
            ::nanosleep(&millisecond, nullptr);
            group = entry.load();
        }
        if (group > 0) {
            ::kill(-group, SIGKILL);
            ::kill(group, SIGKILL);
        }
    }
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
