// Starting the child process of a capture command under the process-wide spawn lock, and
// the handle that owns it: its process id, its piped standard output, the signals to its
// process group and the wait for its end.
// On Linux: fork and exec (see spawn_capture_child) with no inherited descriptors besides the
// three standard streams, SIGPIPE back to its default, the child leading a process group of
// its own, so that a signal reaches the shell and every tool it started, and the child killed
// by the kernel should its parent die first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::packet_capture {

// What to start: a program (a name without "/" is looked up on the search path) and its
// arguments. Standard input is inherited; standard output is piped to the parent when
// `pipe_stdout` is set and inherited otherwise; standard error is discarded (/dev/null)
// when `discard_stderr` is set and inherited otherwise.
struct CaptureChildCommand {
    std::string program;
    std::vector<std::string> args;
    bool pipe_stdout = true;
    bool discard_stderr = true;
};

// A started child. Dropping a child that was not waited for kills its process group and
// reaps it, so no child outlives its owner's interest or stays a zombie.
// Until it is waited for, its process group is listed for end_running_capture_groups.
class CaptureChild {
public:
    CaptureChild(pid_t pid, quillvane_support::UniqueFd stdout_pipe);
    CaptureChild(CaptureChild&& other) noexcept;
    CaptureChild& operator=(CaptureChild&&) = delete;
    CaptureChild(const CaptureChild&) = delete;
    ~CaptureChild();

    pid_t pid() const { return pid_; }
    // The read end of the child's standard output; invalid when it was not piped or was
    // taken.
    quillvane_support::UniqueFd& stdout_pipe() { return stdout_; }
    quillvane_support::UniqueFd take_stdout() { return std::move(stdout_); }

    // Sends `signal` to the child's process group (and to the child itself, should it have
    // left the group). Gives the system's error when neither could be signalled; a child
    // already waited for gives "No such process".
    quillvane_support::Result<void> signal_group(int signal);
    // Kills the whole group with SIGKILL; a failure is ignored.
    void kill();
    // Waits for the child to end and gives its wait status; later calls give the same
    // status. The error is the system's text when the wait failed.
    quillvane_support::Result<int> wait();

private:
    friend quillvane_support::Result<CaptureChild> spawn_capture_child(const CaptureChildCommand& command);
    CaptureChild(pid_t pid, quillvane_support::UniqueFd stdout_pipe, std::size_t listed_at);

    pid_t pid_ = -1;
    quillvane_support::UniqueFd stdout_;
    std::optional<int> status_;
    // The entry of the running groups that names this child's group; none when the list was
    // full.
    std::size_t listed_at_ = static_cast<std::size_t>(-1);
};

// Starts `command` while holding COMMAND_SPAWN_LOCK, released as soon as the start has
// returned. The error is "command spawn lock poisoned" (nothing is started) or the system's
// text of the failed start (for example a program that cannot be found).
// The child asks the kernel for SIGKILL when its parent dies (PR_SET_PDEATHSIG), so that a
// helper killed outright does not leave the command running; only the child itself can ask,
// which posix_spawn cannot do, so the child is forked and does its own set-up before exec,
// with nothing but async-signal-safe calls. Linux sends that signal when the *thread* that
// started the child ends, not the process: a child must be started by a thread that lives
// as long as the child should (the collectors' threads live as long as the process).
quillvane_support::Result<CaptureChild> spawn_capture_child(const CaptureChildCommand& command);

// Kills (SIGKILL) the process group of every capture child that runs now, waiting briefly
// for one that is being started. Only async-signal-safe calls: meant for a handler of a
// signal that ends the process, so that no capture command outlives the helper.
void end_running_capture_groups() noexcept;

// The wait status in the usual words: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

}  // namespace quillvane_platform_macos::packet_capture
