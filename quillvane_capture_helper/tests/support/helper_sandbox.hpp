// Runs the real helper binary as root inside its own mount and network namespace, with a fresh
// directory as the root of its mount tree that holds bind mounts of the system directories, its own /tmp and
// run directory, and the developer access policy at the helper's fixed path. Nothing is
// created at the fixed path of the real file system; the directory is removed afterwards.
// Tests reach the helper's socket through the sandbox directory seen from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::test_support {

// The socket path the sandboxed helpers of the tests listen on, inside their sandbox.
inline constexpr std::string_view SANDBOX_SOCKET = "/run/helper.sock";

// The waits below end at their event (a line, an exit, a closed connection). This bound
// only stops a test whose event never comes; it is no measure of how long anything may
// take, which on a loaded two-core machine under a sanitizer can be a long time.
inline constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::seconds(90);

// One thread of the helper: its id and its name.
struct HelperThread {
    pid_t tid = 0;
    std::string name;
};

struct HelperSandboxOptions {
    // The program to run (an absolute path; its directory is bind-mounted at the same place).
    std::string binary;
    std::vector<std::string> args;
    // Written root-owned with mode 0644 at the helper's policy path; none leaves it absent.
    std::optional<std::string> policy_json = R"({"enabled":true,"allowed_uid":0})";
    // Applied to the helper process before it starts.
    std::optional<std::uint64_t> open_file_hard_limit;
    // Files written into the sandbox before the helper starts: (path inside, bytes).
    std::vector<std::pair<std::string, std::string>> files;
    // Directories of the host shown read-only at the same path inside the sandbox (so that
    // the helper finds a peer's program where the peer runs it from).
    std::vector<std::string> shared_directories;
    // Stay in the network namespace of the thread that starts the sandbox (one the test made)
    // instead of a fresh one with only loopback.
    bool share_network_namespace = false;
    // Files laid over the system's inside the sandbox: (inside path, contents), e.g. /etc/hosts.
    std::vector<std::pair<std::string, std::string>> overlay_files;
    // Signals the helper starts with ignored, as nohup (SIGHUP) or a shell's background job
    // (SIGINT) starts a program.
    std::vector<int> ignored_signals;
};

// The reason a sandbox cannot run here (not root, no namespaces), or none.
std::optional<std::string> helper_sandbox_unavailable();

class HelperSandbox {
public:
    static quillvane_support::Result<HelperSandbox> start(HelperSandboxOptions options);

    HelperSandbox(HelperSandbox&& other) noexcept;
    HelperSandbox& operator=(HelperSandbox&&) = delete;
    ~HelperSandbox();

    pid_t pid() const { return pid_; }
    // The outside path of a path inside the sandbox ("/run/x.sock" -> "<root>/run/x.sock").
    std::filesystem::path outside(std::string_view inside) const;

    // Waits until standard error holds a line containing `needle`; gives that line. A
    // timeout of 0 looks at what was printed so far, for lines an earlier event implies.
    std::optional<std::string> wait_for_stderr_line(std::string_view needle,
                                                    std::chrono::milliseconds timeout = HANG_GUARD);
    // Everything read from standard error so far (after reading what is available now).
    const std::string& stderr_text();
    // Waits for the process to end and gives its exit status (none on time-out or signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = HANG_GUARD);
    // The wait status of a process that wait_exit saw end; none before.
    std::optional<int> wait_status() const { return exited_ ? std::optional<int>(wait_status_) : std::nullopt; }
    // Standard output, read to its end (call after wait_exit).
    std::string stdout_text();

    // A connection to the helper's socket at `inside_path`, made from outside as the caller.
    quillvane_support::Result<quillvane_support::UniqueFd> connect(std::string_view inside_path) const;

    // The helper's own threads in creation order: the main thread and the threads it named
    // ("qv-..."). Threads that a sanitizer's runtime or a library starts are left out.
    std::vector<HelperThread> own_threads() const;
    // The id of the helper's thread named `name`, or none.
    std::optional<pid_t> thread_named(std::string_view name) const;

private:
    HelperSandbox() = default;
    void pump(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_status_ = -1;
    int wait_status_ = 0;
    std::filesystem::path root_;
    quillvane_support::UniqueFd stdout_;
    quillvane_support::UniqueFd stderr_;
    std::string stdout_text_;
    std::string stderr_text_;
};

// One request on a fresh connection: sends `request`, shuts the sending side when
// `close_after`, and gives everything received until the helper closes the connection.
std::string helper_exchange(const HelperSandbox& sandbox, std::string_view socket_path, std::string_view request,
                            bool close_after = false, std::chrono::milliseconds timeout = HANG_GUARD);

// Stops the threads of another process one by one with ptrace (the process keeps running);
// used to hold lane workers still so their queues fill deterministically.
class ThreadFreezer {
public:
    ThreadFreezer() = default;
    ThreadFreezer(const ThreadFreezer&) = delete;
    ~ThreadFreezer() { thaw_all(); }
    // Stops `tid` once it is parked in a wait on a condition variable, as an idle lane worker
    // is. A thread stopped anywhere else may hold a lock (of the allocator, of a sanitizer's
    // runtime, while it is still starting) that every other thread then waits for.
    quillvane_support::Result<void> freeze(pid_t tid);
    void thaw_all();

private:
    std::vector<pid_t> frozen_;
};

}  // namespace quillvane_capture_helper::test_support
