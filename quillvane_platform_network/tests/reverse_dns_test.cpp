/*
 * Tests the reverse-DNS hop name service and its cache. The cache in reverse_dns::State keeps a
 * name or a recorded absence per address, with millisecond expiry and least-recently-used eviction
 * at 512 entries. ReverseDnsLookup parses the text, answers from that cache, and otherwise queues
 * the address once, taking one unit from the caller's budget per queued lookup. When its 64-entry
 * queue is full it refuses and reports. A held lookup function lets tests pause the workers so the
 * queue can be filled, and settle polls pending_count until the workers have stored every answer.
 */
#include "quillvane_platform_network/reverse_dns.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quillvane_platform_network {
namespace {

using quillvane_support::IpAddress;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so only valid address text may be passed.
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

TEST(HopNameCache, EntriesLiveTenMinutesAndTheLeastRecentlyUsedGoesFirst) {
    reverse_dns::State state;
    // Times are in milliseconds: t + 599'999 is just inside the 600'000 ms lifetime, and t +
    // 600'000 is at expiry and misses.
    const std::uint64_t t = 1'000'000;
    state.cache_put(ip("10.0.0.1"), "r1.example", t);
    state.cache_put(ip("10.0.0.2"), std::nullopt, t);
    ASSERT_TRUE(state.cache_get(ip("10.0.0.1"), t + 599'999).has_value());
    EXPECT_EQ(state.cache_get(ip("10.0.0.1"), t + 599'999)->host_name, "r1.example");
    const auto absence = state.cache_get(ip("10.0.0.2"), t + 1);
    ASSERT_TRUE(absence.has_value()) << "a recorded absence is a hit";
    EXPECT_EQ(absence->host_name, std::nullopt);
    EXPECT_FALSE(state.cache_get(ip("10.0.0.1"), t + 600'000).has_value());
    EXPECT_FALSE(state.cache.contains(ip("10.0.0.1"))) << "an expired entry is removed when looked up";
    // UINT64_MAX - 5 plus the lifetime would overflow, so the expiry saturates at UINT64_MAX
    // instead of wrapping to a past time.
    state.cache_put(ip("10.0.0.3"), "x", UINT64_MAX - 5);
    EXPECT_EQ(state.cache.at(ip("10.0.0.3")).expires_at_ms, UINT64_MAX);

    reverse_dns::State full;
    for (int i = 0; i < 512; ++i) full.cache_put(ip(fmt::format("10.1.{}.{}", i / 256, i % 256)), std::nullopt, t);
    ASSERT_TRUE(full.cache_get(ip("10.1.0.0"), t).has_value());  // the oldest store, used again
    full.cache_put(ip("10.1.0.5"), "again", t);                   // already cached: nothing evicted
    EXPECT_EQ(full.cache.size(), 512u);
    full.cache_put(ip("10.2.0.0"), std::nullopt, t);  // the 513th address
    EXPECT_EQ(full.cache.size(), 512u);
    EXPECT_TRUE(full.cache.contains(ip("10.1.0.0")));
    EXPECT_FALSE(full.cache.contains(ip("10.1.0.1"))) << "the entry used least recently";
    EXPECT_TRUE(full.cache.contains(ip("10.2.0.0")));
}

// A lookup whose answers a test releases; counts the lookups that have started.
class HeldLookup {
public:
    // Captures this. Each lookup records its text before blocking, so wait_started counts lookups
    // that have begun, and each answer is "name-of-" plus the text.
    ReverseDnsLookupFunction function() {
        return [this](std::string_view text, const IpAddress&) {
            std::unique_lock lock(mutex_);
            texts_.emplace_back(text);
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return ReverseDnsLookupOutcome{"name-of-" + std::string(text)};
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return texts_.size() >= count; });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::string> texts_;
};

// Waits until the service holds no pending address (its workers stored every answer).
bool settle(const ReverseDnsLookup& service) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (service.pending_count() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(HopNameService, QueuesEachAddressOnceWithinTheBudgetAndAnswersLaterCalls) {
    HeldLookup held;
    // The test drives this atomic clock through the time-source lambda passed to the service. The
    // second option, a line reporter in the next test, is left empty here.
    std::atomic<std::uint64_t> now{5'000'000};
    ReverseDnsLookup service(held.function(), {[&now] { return now.load(); }, {}});

    // The budget is passed by reference and lowered by one for each lookup a call queues.
    std::size_t budget = 12;
    EXPECT_EQ(service.hostname_non_blocking("example.net", budget), std::nullopt);
    EXPECT_FALSE(service.workers_started()) << "a text that is not an address queues nothing";
    std::size_t empty = 0;
    EXPECT_EQ(service.hostname_non_blocking("10.0.0.1", empty), std::nullopt);
    EXPECT_FALSE(service.workers_started()) << "no budget: nothing queued";

    EXPECT_EQ(service.hostname_non_blocking(" 10.0.0.1\t", budget), std::nullopt);
    EXPECT_EQ(budget, 11u);
    EXPECT_EQ(service.hostname_non_blocking("10.0.0.1", budget), std::nullopt);
    EXPECT_EQ(budget, 11u) << "already pending: no second lookup, no budget";
    ASSERT_TRUE(held.wait_started(1));
    held.release();
    ASSERT_TRUE(settle(service));
    EXPECT_EQ(held.texts(), std::vector<std::string>{"10.0.0.1"}) << "the tool gets the trimmed text";

    // A cached answer comes back even with a budget of zero.
    EXPECT_EQ(service.hostname_non_blocking("10.0.0.1", empty), "name-of-10.0.0.1") << "cached names need no budget";
    // Advancing by exactly the lifetime expires the entry, the same boundary the cache test checks
    // at 600'000 ms.
    now += reverse_dns::ENTRY_LIFETIME_MS;
    // released_ is still true, so this second lookup finishes without another release.
    EXPECT_EQ(service.hostname_non_blocking("10.0.0.1", budget), std::nullopt) << "expired: looked up again";
    EXPECT_EQ(budget, 10u);
    ASSERT_TRUE(settle(service));
    EXPECT_EQ(held.texts().size(), 2u);
}

TEST(HopNameService, AFullQueueRefusesAndReportsAtPowersOfTwo) {
    HeldLookup held;
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    ReverseDnsLookup service(held.function(), {quillvane_support::now_ms, [&](std::string_view line) {
                                                   std::lock_guard lock(lines_mutex);
                                                   lines.emplace_back(line);
                                               }});
    std::size_t budget = 1000;
    // Two lookups hold the two workers; 64 more fill the queue.
    service.hostname_non_blocking("10.9.0.1", budget);
    service.hostname_non_blocking("10.9.0.2", budget);
    // Waiting until both lookups have started means they have left the queue, so the next 64
    // addresses fill all of its capacity.
    ASSERT_TRUE(held.wait_started(2));
    for (int i = 0; i < 64; ++i) service.hostname_non_blocking(fmt::format("10.9.1.{}", i), budget);
    // 66 lookups were accepted (two running, 64 queued), each costing one unit.
    EXPECT_EQ(budget, 1000u - 66);
    // Eight refused addresses produce report lines only at the 1st, 2nd, 4th and 8th refusal, as
    // the expected lines below show.
    for (int i = 0; i < 8; ++i) service.hostname_non_blocking(fmt::format("10.9.2.{}", i), budget);
    EXPECT_EQ(budget, 1000u - 66) << "a refused request costs no budget";
    EXPECT_EQ(service.pending_count(), 66u) << "a refused address is not pending";
    {
        std::lock_guard lock(lines_mutex);
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "quillvane reverse DNS queue full: suppressed=1 capacity=64",
                             "quillvane reverse DNS queue full: suppressed=2 capacity=64",
                             "quillvane reverse DNS queue full: suppressed=4 capacity=64",
                             "quillvane reverse DNS queue full: suppressed=8 capacity=64",
                         }));
    }
    held.release();
    ASSERT_TRUE(settle(service));
    const std::size_t before = budget;
    service.hostname_non_blocking("10.9.2.0", budget);
    EXPECT_EQ(budget, before - 1) << "refused before, queued now";
    ASSERT_TRUE(settle(service));
}

// Gives the comm name of every thread of the process, skipping the dot entries. The list is empty
// when /proc/self/task cannot be opened.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

TEST(HopNameService, WorkersCarryWholeThreadNames) {
    HeldLookup held;
    held.release();
    {
        ReverseDnsLookup service(held.function());
        std::size_t budget = 1;
        // One queued lookup is enough for both workers to exist, and the loop below checks each of
        // them by name.
        service.hostname_non_blocking("10.0.0.9", budget);
        ASSERT_TRUE(settle(service));
        // Each worker names itself as it starts.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Both names share the same ten-second deadline.
        for (const char* expected : {"qv-hop-dns-0", "qv-hop-dns-1"}) {
            auto names = thread_names();
            while (std::find(names.begin(), names.end(), expected) == names.end() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
                names = thread_names();
            }
            EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
        }
    }
    // The service has gone out of scope here, so its workers have ended and no thread with the
    // prefix remains.
    for (const auto& name : thread_names()) EXPECT_FALSE(name.starts_with("qv-hop-dns-")) << "workers end with it";
}

}  // namespace
}  // namespace quillvane_platform_network
