// The bounded lookup pool with an injected system resolver: capacity, deadlines, the family
// choice and the worker threads.
#include "quillvane_platform_network/resolver.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

namespace quillvane_platform_network::resolver {
namespace {

using namespace std::chrono_literals;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

// A system resolver that holds every call until released and counts the calls.
class HeldLookup {
public:
    SystemLookup function() {
        return [this](const std::string& host, std::uint16_t port) -> IoResult<std::vector<SocketAddress>> {
            std::unique_lock lock(mutex_);
            ++calls_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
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

std::string outcome(const LookupReply& reply) { return reply ? reply->to_string() : reply.error().message; }

TEST(BoundedNativeLookupTest, FamilyChoiceAndErrors) {
    HeldLookup held;
    held.release();
    auto pool = BoundedNativeLookup::create(2, held.function());
    ASSERT_TRUE(pool.has_value());
    const auto deadline = Clock::now() + 5s;
    EXPECT_EQ(outcome(pool->submit({"stun.example", 3478, false}, deadline)), "192.0.2.1:3478");
    EXPECT_EQ(outcome(pool->submit({"stun.example", 3478, true}, deadline)), "[2001:db8::1]:3478");
    EXPECT_EQ(outcome(pool->submit({"missing.example", 1, false}, deadline)), "name unknown");

    auto v4_only = BoundedNativeLookup::create(1, [](const std::string&, std::uint16_t port) {
        return IoResult<std::vector<SocketAddress>>(std::vector{SocketAddress(*IpAddress::parse("192.0.2.1"), port)});
    });
    ASSERT_TRUE(v4_only.has_value());
    const auto missing = v4_only->submit({"stun.example", 1, true}, deadline);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), (IoError{IoErrorKind::NotFound, "STUN address family unavailable"}));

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
    ASSERT_TRUE(held.wait_calls(2));
    EXPECT_EQ(first.get().error(), (IoError{IoErrorKind::TimedOut, "resolver deadline"}));
    EXPECT_EQ(second.get().error(), (IoError{IoErrorKind::TimedOut, "resolver deadline"}));
    EXPECT_EQ(pool->in_flight(), 2u);

    const auto third = pool->submit({"c.example", 1, false}, Clock::now() + 5s);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(), (IoError{IoErrorKind::WouldBlock, "resolver capacity unavailable"}));
    EXPECT_EQ(held.calls(), 2);

    held.release();
    const auto until = Clock::now() + 5s;
    while (pool->in_flight() != 0 && Clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(outcome(pool->submit({"c.example", 1, false}, Clock::now() + 5s)), "192.0.2.1:1");
}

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
            if (std::getline(comm, name) && name.starts_with("dns-resolver-")) names.push_back(name);
        }
        ::closedir(tasks);
        if (names.size() >= 2) break;
        std::this_thread::yield();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "dns-resolver-0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "dns-resolver-1"), names.end());
}

}  // namespace
}  // namespace quillvane_platform_network::resolver
