/*
 * Runs a program as a child process with its standard output and error piped back, under a
 * deadline. The child is started with posix_spawnp while COMMAND_SPAWN_LOCK is held. Waiting and
 * reading happen outside the lock. Two reader threads drain the pipes while the caller waits,
 * using poll on a pidfd when one opens and WNOHANG polling of waitpid when it does not. On a
 * time-out or a failed wait, the child's process group is killed. In every path past a successful
 * start the child is reaped before the reader threads are joined and the result is built.
 */
#include "quillvane_platform_macos/topology_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "quillvane_support/diagnostics.hpp"

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace quillvane_platform_macos::topology_support {

using quillvane_support::UniqueFd;

namespace {

// Holds the child's pid and the parent's read ends of its two pipes. The write ends are closed
// when start_child returns.
struct StartedChild {
    pid_t pid = -1;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
};

// Keeps a pipe end off descriptors 0 to 2, so that the child's dup2 onto 1 and 2 can never
// overwrite the other pipe's end.
bool move_above_stdio(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) {
        return true;
    }
    // F_DUPFD_CLOEXEC picks the lowest free descriptor of 3 or more and keeps close-on-exec set;
    // reset then closes the low original.
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        return false;
    }
    fd.reset(moved);
    return true;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec keeps these ends out of children started elsewhere. The child receives its
    // write ends only through dup2, which creates descriptors without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    // If a move fails, both ends are already owned by the UniqueFds and close with them.
    return move_above_stdio(read_end) && move_above_stdio(write_end);
}

// Owns the spawn file actions and attributes. ok_ is true only when both were initialised, so the
// destructor never destroys one that was not; if the attributes fail to initialise, the actions
// are destroyed at once.
class SpawnSettings {
public:
    SpawnSettings() {
        ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
        if (ok_ && ::posix_spawnattr_init(&attributes_) != 0) {
            ::posix_spawn_file_actions_destroy(&actions_);
            ok_ = false;
        }
    }
    ~SpawnSettings() {
        if (ok_) {
            ::posix_spawnattr_destroy(&attributes_);
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // Standard output and error onto the pipes, every other inherited descriptor closed,
    // SIGPIPE back to its default and no blocked signals in the child, which leads a process
    // group of its own so that a time-out can end the helpers it started too.
    bool configure(int stdout_write, int stderr_write) {
        // Settings whose initialisation failed are never configured, so start_child gives up.
        if (!ok_) {
            return false;
        }
        // `defaults` holds only SIGPIPE, for POSIX_SPAWN_SETSIGDEF. `mask` is empty, so the child
        // starts with no signals blocked.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t mask;
        sigemptyset(&mask);
        // File actions run in order: both dup2 calls must come before closefrom closes descriptor
        // 3 and up, which includes the pipe ends they copy from. Standard input is left inherited.
        // A process group of 0 makes the child's pid its group id, and each attribute takes effect
        // only with its flag set.
        return ::posix_spawn_file_actions_adddup2(&actions_, stdout_write, STDOUT_FILENO) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, stderr_write, STDERR_FILENO) == 0 &&
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
               ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
               ::posix_spawnattr_setsigmask(&attributes_, &mask) == 0 &&
               ::posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
               ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETPGROUP) == 0;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    bool ok_ = false;
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// argv points into program_text and args, which both outlive the spawn. The const_cast only fits
// exec's signature. Two extra slots are reserved, for the program name and the terminating null.
std::optional<StartedChild> start_child(std::string_view program, const std::vector<std::string>& args) {
    const std::string program_text(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    StartedChild child;
    UniqueFd stdout_write;
    UniqueFd stderr_write;
    // If the second pipe fails, the first pipe's ends close with their UniqueFds.
    if (!make_pipe(child.stdout_pipe, stdout_write) || !make_pipe(child.stderr_pipe, stderr_write)) {
        return std::nullopt;
    }
    SpawnSettings settings;
    if (!settings.configure(stdout_write.get(), stderr_write.get())) {
        return std::nullopt;
    }
    // posix_spawnp searches PATH only for a name without "/", and reports a failed exec.
    if (::posix_spawnp(&child.pid, program_text.c_str(), settings.actions(), settings.attributes(), argv.data(),
                       environ) != 0) {
        // A failed spawn or exec returns none, and all four pipe ends close on the way out.
        return std::nullopt;
    }
    // stdout_write and stderr_write close here, so the child's copies are the only write ends left
    // and the readers see end-of-file once the child ends.
    return child;
}

enum class WaitOutcome { Exited, TimedOut, Failed };

// Waits for the child to end until `deadline`; on Exited, `status` holds its wait status.
WaitOutcome wait_until(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline, int& status) {
    using std::chrono::steady_clock;
    // With a pidfd, the loop polls until the pidfd turns readable, meaning the child has exited,
    // and then reaps it with a blocking waitpid.
    for (;;) {
        const auto now = steady_clock::now();
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            int wait_ms = 0;
            if (deadline > now) {
                // Rounding up keeps poll from waking before the deadline: 1.2 ms left waits 2 ms.
                // A deadline already passed polls once with 0 ms.
                const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
            }
            const int ready = ::poll(&entry, 1, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return WaitOutcome::Failed;
            }
            // A poll that ran out still checks the clock, so only a passed deadline counts as a
            // time-out.
            if (ready == 0) {
                if (steady_clock::now() >= deadline) {
                    return WaitOutcome::TimedOut;
                }
                continue;
            }
        }
        // With a pidfd the waitpid blocks but returns at once after readiness. Without one,
        // WNOHANG returns 0 while the child still runs.
        const pid_t reaped = ::waitpid(pid, &status, pidfd >= 0 ? 0 : WNOHANG);
        if (reaped == pid) {
            return WaitOutcome::Exited;
        }
        // A return of 0, or EINTR, falls through and the loop tries again.
        if (reaped < 0 && errno != EINTR) {
            return WaitOutcome::Failed;
        }
        if (pidfd < 0) {
            // No pidfd (old kernel): look again every few milliseconds.
            if (now >= deadline) {
                return WaitOutcome::TimedOut;
            }
            // Sleeps 5 ms, or less when less time is left.
            std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5)));
        }
    }
}

void kill_and_reap(pid_t pid, int pidfd) {
    // The child's process group first (a shell's own children would otherwise keep the pipes
    // open), then the child itself in case it left its group. Both ids stay the child's while
    // it is not reaped; the pidfd tells whether it still is ours.
    const bool ours = pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    if (ours) {
        ::kill(-pid, SIGKILL);
        if (pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        } else {
            ::kill(pid, SIGKILL);
        }
    }
    // Reaps the child in every case, retrying on EINTR. This blocks until the kill has ended the
    // child.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Joins the arguments with single spaces, for the time-out diagnostic only.
std::string join_args(const std::vector<std::string>& args) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            joined.push_back(' ');
        }
        joined += args[i];
    }
    return joined;
}

}  // namespace

// Reads in 16 KiB chunks, retrying EINTR. End-of-file or any other read error stops the loop and
// keeps the bytes read so far.
std::string read_pipe_to_vec(UniqueFd pipe) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    pipe.reset();
    return bytes;
}

std::optional<CommandOutput> run_command_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds timeout) {
    std::optional<StartedChild> child;
    {
        // The guard is false when the lock is poisoned. The lock covers only the start, not the
        // wait.
        auto guard = COMMAND_SPAWN_LOCK.lock();
        if (!guard) {
            return std::nullopt;
        }
        child = start_child(program, args);
    }
    if (!child) {
        return std::nullopt;
    }

    // A time-out beyond a century is as good as none and must not overflow the clock.
    const auto bounded = std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(),
                                                              std::chrono::hours(24 * 365 * 100));
    // A negative time-out clamps to zero, so the deadline is now. The deadline is measured after
    // the start, so the time spent spawning does not count.
    const auto deadline = std::chrono::steady_clock::now() + bounded;
    // pidfd_open fails with an old kernel, leaving -1 and the polling path. The unreaped child's
    // pid cannot be reused meanwhile.
    const long opened = ::syscall(SYS_pidfd_open, child->pid, 0);
    UniqueFd pidfd(opened >= 0 ? static_cast<int>(opened) : -1);

    // Both pipes are drained while the child runs; otherwise a child that fills a pipe's buffer
    // would block on its write and never exit before the deadline.
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::thread stdout_reader;
    std::thread stderr_reader;
    try {
        // Each thread owns its pipe by move and fills a string captured by reference. The strings
        // are read only after the joins.
        stdout_reader = std::thread(
            [&stdout_bytes, pipe = std::move(child->stdout_pipe)]() mutable { stdout_bytes = read_pipe_to_vec(std::move(pipe)); });
        stderr_reader = std::thread(
            [&stderr_bytes, pipe = std::move(child->stderr_pipe)]() mutable { stderr_bytes = read_pipe_to_vec(std::move(pipe)); });
    } catch (const std::system_error& failure) {
        // Killing the child first closes its write ends, so the stdout reader, if it was started,
        // reaches end-of-file and can be joined.
        kill_and_reap(child->pid, pidfd.get());
        if (stdout_reader.joinable()) {
            stdout_reader.join();
        }
        throw std::system_error(failure.code(), "failed to spawn thread");
    }

    int status = 0;
    const WaitOutcome outcome = wait_until(child->pid, pidfd.get(), deadline, status);
    // Both TimedOut and Failed kill the child, so every started child is reaped before the joins.
    if (outcome != WaitOutcome::Exited) {
        kill_and_reap(child->pid, pidfd.get());
    }
    stdout_reader.join();
    stderr_reader.join();
    switch (outcome) {
        case WaitOutcome::Exited:
            // status is the raw wait status, not the exit code.
            return CommandOutput{status, std::move(stdout_bytes), std::move(stderr_bytes)};
        case WaitOutcome::TimedOut:
            // Only a time-out is reported. A failed wait returns none silently.
            quillvane_support::diag("quillvane_platform_macos command timeout: path={} args={}", program,
                                    join_args(args));
            return std::nullopt;
        case WaitOutcome::Failed:
            break;
    }
    return std::nullopt;
}

}  // namespace quillvane_platform_macos::topology_support
