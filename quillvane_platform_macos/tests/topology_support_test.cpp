/*
 * Checks run_command_with_timeout. It must give the exit status and both output streams byte for
 * byte, drain large output on both streams, kill and reap on timeout with one log line, and give
 * nothing, silently, for a missing program. It must also hand the child clean descriptors and
 * signal state, let concurrent calls run side by side, and refuse to run while COMMAND_SPAWN_LOCK
 * is poisoned. StderrCapture catches what the runner logs, and has_any_child shows that no child
 * is left behind.
 */
#include "quillvane_platform_macos/topology_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quillvane_platform_macos::COMMAND_SPAWN_LOCK;
using quillvane_platform_macos::topology_support::CommandOutput;
using quillvane_platform_macos::topology_support::run_command_with_timeout;

// Sends standard error to a temporary file while alive; `text()` gives what was written.
class StderrCapture {
public:
    StderrCapture() {
        // Output still buffered from before goes to the real standard error, not into the capture.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // Restoring first flushes the stdio buffer into the file and stops later writes from
        // landing in it. restore() runs only once because saved_ becomes -1.
        restore();
        std::rewind(file_);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

bool has_any_child() {
    errno = 0;
    // waitpid fails with ECHILD only when the process has no child at all, running or exited but
    // unreaped. Any other result counts as a child, and an exited one is reaped by this call.
    return !(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

struct Finished {
    const char* name;
    std::vector<std::string> args;  // run through "sh -c"
    int exit_code;                  // -1: ended by a signal
    std::string out;
    std::string err;
};

class FinishedCommand : public ::testing::TestWithParam<Finished> {};

TEST_P(FinishedCommand, GivesStatusAndBothStreams) {
    const auto& c = GetParam();
    StderrCapture capture;
    const auto result = run_command_with_timeout("sh", c.args, 10s);
    const auto log = capture.text();
    ASSERT_TRUE(result.has_value());
    if (c.exit_code >= 0) {
        ASSERT_TRUE(WIFEXITED(result->status));
        EXPECT_EQ(WEXITSTATUS(result->status), c.exit_code);
    } else {
        EXPECT_TRUE(WIFSIGNALED(result->status));
    }
    // A status of zero must mean exactly an exit code of zero.
    EXPECT_EQ(result->status == 0, c.exit_code == 0);
    EXPECT_EQ(result->stdout_bytes, c.out);
    EXPECT_EQ(result->stderr_bytes, c.err);
    // Finished commands log nothing, even when they exit with 1 or die from a signal.
    EXPECT_EQ(log, "");
    EXPECT_FALSE(has_any_child());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishedCommand,
    ::testing::Values(Finished{"prints_x", {"-c", "printf x"}, 0, "x", ""},
                      Finished{"exit_one_keeps_output", {"-c", "printf out; printf err >&2; exit 1"}, 1, "out", "err"},
                      Finished{"killed_by_signal", {"-c", "printf a; kill -TERM $$"}, -1, "a", ""},
                      Finished{"args_unchanged", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "\"q\"", "", "$HOME"}, 0,
                               "a b|\"q\"||$HOME|", ""},
                      Finished{"binary_bytes", {"-c", "printf 'a\\000b\\377'"}, 0, std::string("a\0b\xff", 4), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommandWithTimeout, OutputBeyondPipeBufferOnBothStreams) {
    // 1 MiB on each stream, interleaved: a runner that reads one pipe after the other stalls.
    const auto result = run_command_with_timeout(
        "sh", {"-c", "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\000' o; "
                     "head -c 65536 /dev/zero | tr '\\000' e >&2; i=$((i+1)); done"},
        30s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 0);
    // Sixteen rounds of 65536 bytes give 1 MiB on each stream, written in alternating 64 KiB
    // blocks.
    EXPECT_EQ(result->stdout_bytes, std::string(16 * 65536, 'o'));
    EXPECT_EQ(result->stderr_bytes, std::string(16 * 65536, 'e'));
}

TEST(RunCommandWithTimeout, TimeOutKillsReapsAndLogsOnce) {
    StderrCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const auto result = run_command_with_timeout("sh", {"-c", "sleep 30"}, 200ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.has_value());
    // At least the timeout must pass, yet far less than the 30-second sleep, which shows the child
    // was killed rather than waited for.
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 10s);
    // The log line joins the arguments with single spaces and is written exactly once.
    EXPECT_EQ(capture.text(), "quillvane_platform_macos command timeout: path=sh args=-c sleep 30\n");
    EXPECT_FALSE(has_any_child());
}

TEST(RunCommandWithTimeout, MissingProgramGivesNothingSilently) {
    // The cases are a name not on PATH, a path in a missing directory and an existing file that is
    // not a program.
    for (const char* program : {"quillvane-no-such-program", "/nonexistent/dir/program", "/etc/hostname"}) {
        StderrCapture capture;
        EXPECT_FALSE(run_command_with_timeout(program, {}, 5s).has_value()) << program;
        EXPECT_EQ(capture.text(), "") << program;
    }
    EXPECT_FALSE(has_any_child());
}

TEST(RunCommandWithTimeout, ChildInheritsNoDescriptorButItsStreams) {
    // Descriptors without close-on-exec, low and above the select() limit.
    const int low = ::fcntl(STDIN_FILENO, F_DUPFD, 40);
    // F_DUPFD gives the lowest free descriptor at or above the number, and the copy has no
    // close-on-exec flag.
    const int high = ::fcntl(STDIN_FILENO, F_DUPFD, 1500);
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 0);
    const std::string script = "for f in 0 1 2 " + std::to_string(low) + " " + std::to_string(high) +
                               "; do if [ -e /proc/$$/fd/$f ]; then printf \"$f:open \"; "
                               "else printf \"$f:closed \"; fi; done";
    const auto result = run_command_with_timeout("/bin/sh", {"-c", script}, 10s);
    ::close(low);
    ::close(high);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_bytes,
              "0:open 1:open 2:open " + std::to_string(low) + ":closed " + std::to_string(high) + ":closed ");
}

TEST(RunCommandWithTimeout, ChildGetsDefaultSigpipeAndNoBlockedSignals) {
    // The parent ignores SIGPIPE and blocks SIGUSR1 during the call and restores both afterwards.
    // The child must show neither.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ::sigaction(SIGPIPE, &ignore, &before);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    const auto result = run_command_with_timeout("sh", {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status"}, 10s);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(result.has_value());
    std::istringstream lines(result->stdout_bytes);
    for (std::string name, mask; lines >> name >> mask;) {
        const auto bits = std::stoull(mask, nullptr, 16);
        if (name == "SigIgn:") {
            // Signal n is bit n - 1 of the hex mask, so SIGPIPE (13) is bit 12.
            EXPECT_EQ(bits & (1ULL << (SIGPIPE - 1)), 0U) << mask;
        } else if (name == "SigBlk:") {
            EXPECT_EQ(bits, 0U) << mask;
        }
    }
}

TEST(RunCommandWithTimeout, ConcurrentCallsDoNotWaitForEachOther) {
    // A long child must not hold the pipe of a short one started beside it.
    std::thread slow([] { run_command_with_timeout("sleep", {"3"}, 10s); });
    // The pause lets the slow child start first. A result under 2s then shows the quick call did
    // not wait out the 3-second sleep.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    const auto quick = run_command_with_timeout("sh", {"-c", "printf quick"}, 10s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    slow.join();
    ASSERT_TRUE(quick.has_value());
    EXPECT_EQ(quick->stdout_bytes, "quick");
    EXPECT_LT(elapsed, 2s);
}

TEST(RunCommandWithTimeout, PoisonedSpawnLockGivesNothing) {
    try {
        // Throwing while the guard is held leaves the lock poisoned, as the assertion below
        // checks. The call must then give nullopt, log nothing and start no child. The poison is
        // cleared before the checks so a failed expectation cannot leave the lock poisoned for
        // other tests.
        auto guard = COMMAND_SPAWN_LOCK.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(COMMAND_SPAWN_LOCK.is_poisoned());
    StderrCapture capture;
    const auto result = run_command_with_timeout("sh", {"-c", "printf x"}, 5s);
    COMMAND_SPAWN_LOCK.clear_poison();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(capture.text(), "");
    EXPECT_FALSE(has_any_child());
}

}  // namespace
