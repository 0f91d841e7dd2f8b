// The bounded lookup pool with an injected system resolver: capacity, deadlines, the family
// choice and the worker threads.
#include "quillvane_platform_network/resolver.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace quillvane_platform_network::resolver {
namespace {

using namespace std::chrono_literals;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

// A system resolver that holds every call until released and counts the calls.
class HeldLookup {
public:
    // The returned function captures this, so the HeldLookup must outlive the pool that calls it.
    // Each call counts itself and notifies before it blocks, so wait_calls sees calls that have
    // started but not returned. Once release has run, every later call returns at once.
    SystemLookup function() {
        return [this](const std::string& host, std::uint16_t port) -> IoResult<std::vector<SocketAddress>> {
            std::unique_lock lock(mutex_);
            ++calls_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
            // Only "missing.example" fails with NotFound. Every other host gets one IPv4 and then
            // two IPv6 addresses at the asked port, so a test can see which entry the family
            // choice takes.
            if (host == "missing.example") return io_error(IoErrorKind::NotFound, "name unknown");
            return std::vector<SocketAddress>{SocketAddress(*IpAddress::parse("192.0.2.1"), port),
                                              SocketAddress(*IpAddress::parse("2001:db8::1"), port),
                                              SocketAddress(*IpAddress::parse("2001:db8::2"), port)};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Gives true once at least count calls have started, or false after five seconds, so a test
    // asserts on the result instead of hanging.
    bool wait_calls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return calls_ >= count; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool released_ = false;
};

// Renders a success as its address text and a failure as its error message, so one string
// comparison checks either outcome.
std::string outcome(const LookupReply& reply) { return reply ? reply->to_string() : reply.error().message; }

TEST(BoundedNativeLookupTest, FamilyChoiceAndErrors) {
    HeldLookup held;
    // Released before any submit, so every lookup in this test returns at once.
    held.release();
    auto pool = BoundedNativeLookup::create(2, held.function());
    ASSERT_TRUE(pool.has_value());
    const auto deadline = Clock::now() + 5s;
    // With the flag false the first IPv4 entry is taken; with it true the first IPv6 entry,
    // 2001:db8::1, wins over 2001:db8::2.
    EXPECT_EQ(outcome(pool->submit({"stun.example", 3478, false}, deadline)), "192.0.2.1:3478");
    EXPECT_EQ(outcome(pool->submit({"stun.example", 3478, true}, deadline)), "[2001:db8::1]:3478");
    EXPECT_EQ(outcome(pool->submit({"missing.example", 1, false}, deadline)), "name unknown");

    // This resolver gives only an IPv4 address, so asking for IPv6 shows the error for a family
    // with no entry.
    auto v4_only = BoundedNativeLookup::create(1, [](const std::string&, std::uint16_t port) {
        return IoResult<std::vector<SocketAddress>>(std::vector{SocketAddress(*IpAddress::parse("192.0.2.1"), port)});
    });
    ASSERT_TRUE(v4_only.has_value());
    const auto missing = v4_only->submit({"stun.example", 1, true}, deadline);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (IoError{IoErrorKind::NotFound, "STUN address family unavailable"}));

    // A deadline of now has already been reached, so the reply is TimedOut even though the
    // resolver would answer at once.
    const auto late = pool->submit({"stun.example", 1, false}, Clock::now());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), (IoError{IoErrorKind::TimedOut, "resolver deadline"}));
}

TEST(BoundedNativeLookupTest, TwoSlowLookupsHoldBothSlotsUntilTheyFinish) {
    HeldLookup held;
    auto pool = BoundedNativeLookup::create(2, held.function());
    ASSERT_TRUE(pool.has_value());
    // Two callers give up at their deadline; their lookups keep running.
    // (The deadline leaves the idle workers ample time to take both lookups.)
    const auto give_up = Clock::now() + 1s;
    auto first = std::async(std::launch::async, [&] { return pool->submit({"a.example", 1, false}, give_up); });
    auto second = std::async(std::launch::async, [&] { return pool->submit({"b.example", 1, false}, give_up); });
    // Both calls having started shows each lookup took a worker before the callers' one-second
    // deadline passed.
    ASSERT_TRUE(held.wait_calls(2));
    EXPECT_EQ(first.get().error(), (IoError{IoErrorKind::TimedOut, "resolver deadline"}));
    EXPECT_EQ(second.get().error(), (IoError{IoErrorKind::TimedOut, "resolver deadline"}));
    // Callers that gave up still leave their lookups counted, because the system calls are still
    // blocked.
    EXPECT_EQ(pool->in_flight(), 2u);

    // With both slots held, a new submit is refused with WouldBlock rather than queued, and the
    // resolver sees no third call.
    const auto third = pool->submit({"c.example", 1, false}, Clock::now() + 5s);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), (IoError{IoErrorKind::WouldBlock, "resolver capacity unavailable"}));
    EXPECT_EQ(held.calls(), 2);

    // Releasing lets the two stuck lookups finish. The loop waits up to five seconds for in_flight
    // to reach zero before a fresh submit must succeed.
    held.release();
    const auto until = Clock::now() + 5s;
    while (pool->in_flight() != 0 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(outcome(pool->submit({"c.example", 1, false}, Clock::now() + 5s)), "192.0.2.1:1");
}

// The scan of /proc/self/task repeats until two names with the prefix appear or five seconds pass,
// since the workers may name themselves after create returns.
TEST(BoundedNativeLookupTest, WorkersAreNamed) {
    auto pool = BoundedNativeLookup::create(2, [](const std::string&, std::uint16_t) {
        return IoResult<std::vector<SocketAddress>>(std::vector<SocketAddress>{});
    });
    ASSERT_TRUE(pool.has_value());
    std::vector<std::string> names;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        names.clear();
        DIR* tasks = ::opendir("/proc/self/task");
        ASSERT_NE(tasks, nullptr);
        while (const dirent* entry = ::readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            // The "." and ".." entries have no comm file, so getline fails on them and they are
            // skipped.
            if (std::getline(comm, name) && name.starts_with("dns-resolver-")) names.push_back(name);
        }
        ::closedir(tasks);
        if (names.size() >= 2) break;
        std::this_thread::yield();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "dns-resolver-0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "dns-resolver-1"), names.end());
}

// Readying a thread's resolver, on its first lookup and on later ones, closes no descriptor
// of the process: a new thread's resolver state is all zeros, and descriptor 0 is what its
// TCP socket field names then. Here descriptor 0 is a pipe that must outlive the lookups.
TEST(SystemLookupTest, ReadyingAThreadsResolverClosesNoDescriptorOfTheProcess) {
    // Keeps a copy of standard input at descriptor 3 or above so it can be restored. If standard
    // input was closed, saved is -1, which the restore below handles.
    const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The pipe's read end becomes descriptor 0. Its inode, recorded next, shows later whether 0
    // was closed and taken by another file.
    ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    struct stat before {};
    ASSERT_EQ(::fstat(STDIN_FILENO, &before), 0);
    // Two fresh threads, each doing two lookups, cover both the first and a later readying of a
    // new thread's resolver state.
    for (int thread = 0; thread < 2; ++thread) {
        std::thread([] {
            load_resolver_configuration_on_this_thread();
            (void)system_lookup("localhost", 53);
            (void)system_lookup("localhost", 53);
        }).join();
    }
    struct stat after {};
    const bool open = ::fstat(STDIN_FILENO, &after) == 0;
    // Whatever became of it, the test's own standard input comes back.
    if (saved >= 0) {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    } else {
        ::close(STDIN_FILENO);
    }
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_TRUE(open) << "descriptor 0 was closed";
    // If descriptor 0 had been closed and reopened for something else, fstat would still succeed
    // but report a different inode.
    EXPECT_EQ(after.st_ino, before.st_ino) << "descriptor 0 was closed and taken again";
}

}  // namespace
}  // namespace quillvane_platform_network::resolver
