/*
 * Runs real shell commands through packet_capture::spawn_capture_child and checks what the
 * returned child handle promises. Standard output comes back on a pipe, standard error is
 * discarded, and the child leads its own process group. Group signals, a wait that keeps its
 * status, kill-and-reap when the handle is dropped, and death along with the starting process are
 * all tested, as are the texts of describe_wait_status. Spawning goes through COMMAND_SPAWN_LOCK
 * and fails while that lock is poisoned. The tests that wait for end of file on the pipe rely on
 * every process in the group holding its write end.
 */
#include "quillvane_platform_macos/packet_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "quillvane_platform_macos/topology_support.hpp"

namespace {

namespace packet_capture = quillvane_platform_macos::packet_capture;
using quillvane_platform_macos::COMMAND_SPAWN_LOCK;

// Retries on EINTR and stops at end of file or any other error, so on a pipe it returns only once
// every writer has closed it.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// Wraps script as an sh -c command.
packet_capture::CaptureChildCommand shell(std::string script) {
    return {"sh", {"-c", std::move(script)}};
}

TEST(CaptureChild, PipesStandardOutputDiscardsStandardErrorAndLeadsItsGroup) {
    // Field 5 of /proc/<pid>/stat is the process group id, and the fd listing shows what the
    // shell's ls inherited.
    auto child = packet_capture::spawn_capture_child(shell("echo out; echo err >&2; echo pgid $(cut -d' ' -f5 /proc/$$/stat); ls /proc/self/fd"));
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string out = read_all(child->stdout_pipe().get());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(packet_capture::describe_wait_status(*status), "exit status: 0");
    EXPECT_EQ(out.find("err"), std::string::npos);
    // rfind with a start of 0 only matches at the front, so this checks that out begins with that
    // line.
    EXPECT_EQ(out.rfind("out\n", 0), 0u) << out;
    // Only the three standard streams (and the listing's own directory descriptor).
    EXPECT_EQ(out.find("\n4\n"), std::string::npos) << out;
    // A group id equal to the child's pid means the child leads its own group.
    EXPECT_NE(out.find("pgid " + std::to_string(child->pid()) + "\n"), std::string::npos) << out;
}

TEST(CaptureChild, GroupSignalReachesEveryProcessTheShellStarted) {
    // The background sleep keeps the pipe open after the shell itself is gone.
    auto child = packet_capture::spawn_capture_child(shell("sleep 600 & echo started; wait"));
    ASSERT_TRUE(child.has_value()) << child.error();
    char first[8] = {};
    // "started\n" is exactly 8 bytes, so this read returns once the shell has echoed and the
    // background sleep is running.
    ASSERT_EQ(::read(child->stdout_pipe().get(), first, sizeof first), 8) << first;
    ASSERT_TRUE(child->signal_group(SIGTERM).has_value());
    // End of file here shows the background sleep died too, not just the shell.
    EXPECT_EQ(read_all(child->stdout_pipe().get()), "") << "the pipe ends once the whole group is gone";
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(packet_capture::describe_wait_status(*status), "signal: 15 (SIGTERM)");
    EXPECT_EQ(child->wait(), status) << "a second wait gives the same status";
    EXPECT_FALSE(child->signal_group(SIGTERM).has_value()) << "a reaped child is not signalled";
}

TEST(CaptureChild, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        auto child = packet_capture::spawn_capture_child(shell("sleep 600"));
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    // Leaving the scope ran the destructor; ECHILD means no child with that pid is left to reap,
    // so the destructor reaped it.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(CaptureChild, EndingTheRunningGroupsReachesEveryProcessTheShellStarted) {
    auto child = packet_capture::spawn_capture_child(shell("sleep 600 & echo started; wait"));
    ASSERT_TRUE(child.has_value()) << child.error();
    char first[8] = {};
    ASSERT_EQ(::read(child->stdout_pipe().get(), first, sizeof first), 8) << first;
    // Ends every running capture group without going through the handle; the status below shows
    // that it sends SIGKILL.
    packet_capture::end_running_capture_groups();
    EXPECT_EQ(read_all(child->stdout_pipe().get()), "") << "the pipe ends once the whole group is gone";
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(packet_capture::describe_wait_status(*status), "signal: 9 (SIGKILL)");
}

// A process that starts a child and is then killed outright (it can do nothing more) takes
// the child with it.
TEST(CaptureChild, DiesWithTheProcessThatStartedIt) {
    int report[2];
    // CLOEXEC keeps the report pipe out of the shell that the starter spawns.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        auto child = packet_capture::spawn_capture_child(shell("exec sleep 600"));
        // A failed spawn is reported as -1, which the parent's ASSERT_GT rejects.
        const pid_t pid = child ? child->pid() : -1;
        (void)!::write(report[1], &pid, sizeof pid);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t child = -1;
    // The parent closed its write end, so a starter that dies before writing gives end of file and
    // a failed read instead of a hang.
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    // The child's pidfd tells when it ends, whoever reaps it.
    quillvane_support::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    ASSERT_TRUE(pidfd) << "no pidfd for the child";
    ::kill(starter, SIGKILL);
    // SIGKILL gives the starter's own code no chance to end the child; reaping the starter keeps
    // it from lingering as a zombie.
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    pollfd entry{pidfd.get(), POLLIN, 0};
    const bool ended = ::poll(&entry, 1, 90'000) == 1;
    EXPECT_TRUE(ended) << "the child outlived the process that started it";
    // A child that outlived the starter is killed through its pidfd, so it does not stay around
    // after the test.
    if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

TEST(CaptureChild, StartFailures) {
    auto missing = packet_capture::spawn_capture_child({"/nonexistent/capture-tool", {}});
    ASSERT_FALSE(missing.has_value());
    // The error is the system's text for ENOENT.
    EXPECT_EQ(missing.error(), "No such file or directory");

    try {
        auto guard = COMMAND_SPAWN_LOCK.lock();
        throw std::runtime_error("fail while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // Throwing while the guard is held poisons the lock.
    ASSERT_TRUE(COMMAND_SPAWN_LOCK.is_poisoned());
    auto poisoned = packet_capture::spawn_capture_child(shell("exit 0"));
    // The poison is cleared before the assertions, because a failing ASSERT returns early and
    // would leave every later spawn in the process failing.
    COMMAND_SPAWN_LOCK.clear_poison();
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), "command spawn lock poisoned");
}

TEST(CaptureChild, WaitStatusTexts) {
    struct Case {
        int status;
        const char* text;
    };
    // Raw statuses use the usual layout: 3 << 8 = 768 is exit code 3, a bare signal number means
    // death by that signal, and SIGABRT | 0x80 = 134 adds the core-dump flag.
    const Case cases[] = {
        {0, "exit status: 0"},
        {3 << 8, "exit status: 3"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(packet_capture::describe_wait_status(c.status), c.text);
}

}  // namespace
