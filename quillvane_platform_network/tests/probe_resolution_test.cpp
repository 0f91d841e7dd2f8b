// Probe-target resolution: literals without a lookup, one shared lookup per host, the
// 64-lookup bound, and what a probe gets when its wait runs out.
#include "quillvane_platform_network/probe_resolution.hpp"
#include "quillvane_platform_network/resolver.hpp"

#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace quillvane_platform_network::probe_resolution {
namespace {

using namespace std::chrono_literals;
using quillvane_support::IpAddress;

// A lookup that blocks its pool thread until the test opens the gate (at the latest when
// the gate goes away), counting its runs.
class Gate {
public:
    ~Gate() { open(); }
    BlockingResolution work(ResolutionOutcome outcome) {
        return [state = state_, outcome] {
            ++state->runs;
            std::unique_lock lock(state->mutex);
            state->opened.wait(lock, [&state] { return state->open; });
            return outcome;
        };
    }
    void open() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->opened.notify_all();
    }
    int runs() const { return state_->runs.load(); }
    // Waits until `count` lookups have started on the pool.
    void wait_for_runs(int count) const {
        while (state_->runs.load() < count) std::this_thread::yield();
    }

private:
    struct State {
        std::atomic<int> runs{0};
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<SocketAddress> addresses(std::initializer_list<const char*> texts) {
    std::vector<SocketAddress> out;
    for (const char* text : texts) out.emplace_back(*IpAddress::parse(text), 0);
    return out;
}

// Runs one resolution on its own event loop thread and gives its outcome.
std::future<ProbeAddresses> resolve_on(asio::io_context& io, ProbeResolver& resolver, std::string host,
                                       std::uint16_t port, Clock::duration wait, BlockingResolution work) {
    return asio::co_spawn(io, resolve_probe_addresses_async(std::move(host), port, wait, resolver, std::move(work)),
                          asio::use_future);
}

BlockingResolution never_called() {
    return []() -> ResolutionOutcome {
        ADD_FAILURE() << "no lookup expected";
        return std::unexpected(ResolutionFailure::Other);
    };
}

TEST(ProbeResolutionTest, LiteralsNeedNoLookup) {
    ProbeResolver resolver(1);
    asio::io_context io;
    auto v4 = resolve_on(io, resolver, "192.0.2.1", 7, 1s, never_called());
    auto v6 = resolve_on(io, resolver, "2001:db8::1", 0, 1s, never_called());
    auto zoned = resolve_on(io, resolver, "fe80::1%3", 0, 1s, never_called());
    io.run();
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(v4.get()),
              std::vector<SocketAddress>{SocketAddress(*IpAddress::parse("192.0.2.1"), 7)});
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(v6.get()), addresses({"2001:db8::1"}));
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(zoned.get()),
              std::vector<SocketAddress>{SocketAddress(*IpAddress::parse("fe80::1"), 0, 3)});
    EXPECT_EQ(resolver.in_flight(), 0u);
}

TEST(ProbeResolutionTest, ProbesOfOneHostShareOneLookup) {
    ProbeResolver resolver(2);
    Gate gate;
    asio::io_context io;
    auto first = resolve_on(io, resolver, "shared.test", 9, 10s, gate.work(addresses({"2001:db8::5", "192.0.2.5"})));
    auto second = resolve_on(io, resolver, "shared.test", 9, 10s, gate.work(addresses({"192.0.2.99"})));
    io.poll();  // both probes are waiting now
    EXPECT_EQ(resolver.in_flight(), 1u);
    gate.open();
    io.run();
    std::vector<SocketAddress> expected{SocketAddress(*IpAddress::parse("2001:db8::5"), 9),
                                        SocketAddress(*IpAddress::parse("192.0.2.5"), 9)};
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(first.get()), expected);
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(second.get()), expected);
    EXPECT_EQ(gate.runs(), 1);
}

TEST(ProbeResolutionTest, SixtyFifthHostIsRefusedWhileKnownHostsAndLiteralsGoOn) {
    ProbeResolver resolver(MAX_PROBE_LOOKUPS);
    Gate gate;
    asio::io_context io;
    std::vector<std::future<ProbeAddresses>> waiting;
    for (std::size_t i = 0; i < MAX_PROBE_LOOKUPS; ++i) {
        waiting.push_back(resolve_on(io, resolver, "host" + std::to_string(i) + ".test", 0, 10s,
                                     gate.work(addresses({"192.0.2.1"}))));
    }
    auto refused = resolve_on(io, resolver, "host64.test", 0, 10s, gate.work(addresses({"192.0.2.1"})));
    auto joined = resolve_on(io, resolver, "host3.test", 0, 10s, never_called());
    auto literal = resolve_on(io, resolver, "::1", 0, 10s, never_called());
    io.poll();
    EXPECT_EQ(resolver.in_flight(), MAX_PROBE_LOOKUPS);
    gate.open();
    io.run();
    EXPECT_TRUE(std::holds_alternative<CapacityRefused>(refused.get()));
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(literal.get()), addresses({"::1"}));
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(joined.get()), addresses({"192.0.2.1"}));
    for (auto& probe : waiting) EXPECT_TRUE(std::holds_alternative<std::vector<SocketAddress>>(probe.get()));
    // Each finished lookup gives its place back.
    while (resolver.in_flight() != 0) std::this_thread::yield();
    asio::io_context again;
    auto next = resolve_on(again, resolver, "host64.test", 0, 10s, [] { return ResolutionOutcome(addresses({"192.0.2.64"})); });
    again.run();
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(next.get()), addresses({"192.0.2.64"}));
}

TEST(ProbeResolutionTest, WaitRunningOutDependsOnTheLookupsState) {
    // One pool thread: the second host's lookup cannot start while the first one runs.
    ProbeResolver resolver(1);
    Gate gate;
    ASSERT_TRUE(resolver.lookup("slow.test", gate.work(addresses({"192.0.2.1"}))).has_value());
    gate.wait_for_runs(1);
    asio::io_context io;
    // This probe joins a lookup that has been running for at least its whole wait when the
    // wait ends; the other one's lookup never got a thread.
    auto running = resolve_on(io, resolver, "slow.test", 0, 50ms, never_called());
    auto queued = resolve_on(io, resolver, "queued.test", 0, 50ms, gate.work(addresses({"192.0.2.2"})));
    io.run();
    EXPECT_EQ(std::get<ResolutionFailure>(running.get()), ResolutionFailure::Timeout);
    EXPECT_EQ(std::get<ResolutionFailure>(queued.get()), ResolutionFailure::LocalResource);
    // The lookups go on after their probes stopped waiting; a later probe joins the running one.
    EXPECT_EQ(resolver.in_flight(), 2u);
    auto later = resolve_on(io, resolver, "slow.test", 0, 10s, never_called());
    io.restart();
    io.poll();
    gate.open();
    io.run();
    EXPECT_EQ(std::get<std::vector<SocketAddress>>(later.get()), addresses({"192.0.2.1"}));
}

TEST(ProbeResolutionTest, ALookupThatFindsAThreadFreeRunsFromItsStart) {
    // However late the free thread is scheduled, the lookup counts as running from the call
    // on: a probe's wait that ends meanwhile is a time-out, not a lack of threads.
    ProbeResolver resolver(2);
    Gate gate;
    const auto first = resolver.lookup("first.test", gate.work(addresses({"192.0.2.1"})));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(std::holds_alternative<Resolving>((*first)->current().value));
    gate.wait_for_runs(1);
    const auto second = resolver.lookup("second.test", gate.work(addresses({"192.0.2.2"})));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(std::holds_alternative<Resolving>((*second)->current().value));
    // With every thread taken, a third lookup waits for one.
    gate.wait_for_runs(2);
    const auto third = resolver.lookup("third.test", gate.work(addresses({"192.0.2.3"})));
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(std::holds_alternative<Pending>((*third)->current().value));
    gate.open();
    while (resolver.in_flight() != 0) std::this_thread::yield();
}

TEST(ProbeResolutionTest, OwnLookupThatHangsIsATimeoutNotALackOfThreads) {
    // Each probe starts its own lookup, which gets a free pool thread at once and never
    // answers: every probe is told the resolver timed out, however soon after the probe's
    // wait began the thread took the lookup up.
    ProbeResolver resolver(MAX_PROBE_LOOKUPS);
    Gate gate;
    asio::io_context io;
    std::vector<std::future<ProbeAddresses>> waiting;
    for (std::size_t i = 0; i < MAX_PROBE_LOOKUPS; ++i) {
        waiting.push_back(resolve_on(io, resolver, "hang" + std::to_string(i) + ".test", 0, 20ms,
                                     gate.work(addresses({"192.0.2.1"}))));
    }
    io.run();
    for (auto& probe : waiting) {
        const auto outcome = probe.get();
        ASSERT_TRUE(std::holds_alternative<ResolutionFailure>(outcome));
        EXPECT_EQ(std::get<ResolutionFailure>(outcome), ResolutionFailure::Timeout);
    }
    // The lookups end while the event loop their waiters are woken on still exists.
    gate.open();
    while (resolver.in_flight() != 0) std::this_thread::yield();
}

TEST(ProbeResolutionTest, FailuresOfTheLookupAreCarriedToEveryProbe) {
    ProbeResolver resolver(2);
    asio::io_context io;
    auto missing = resolve_on(io, resolver, "missing.test", 0, 10s,
                              [] { return ResolutionOutcome(std::unexpected(ResolutionFailure::Other)); });
    auto thrown = resolve_on(io, resolver, "thrown.test", 0, 10s, []() -> ResolutionOutcome {
        throw std::runtime_error("lookup failed");
    });
    io.run();
    EXPECT_EQ(std::get<ResolutionFailure>(missing.get()), ResolutionFailure::Other);
    EXPECT_EQ(std::get<ResolutionFailure>(thrown.get()), ResolutionFailure::LocalResource);
}

TEST(ProbeResolutionTest, ErrorClasses) {
    for (int local : {EPERM, EACCES, EADDRNOTAVAIL, EINTR, ENOMEM, ENFILE, EMFILE, ENOBUFS}) {
        EXPECT_TRUE(is_local_resource_error(local)) << local;
        EXPECT_EQ(classify_getaddrinfo_failure(EAI_SYSTEM, local), ResolutionFailure::LocalResource) << local;
    }
    for (int other : {0, ETIMEDOUT, ECONNREFUSED, EHOSTUNREACH}) EXPECT_FALSE(is_local_resource_error(other)) << other;
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_SYSTEM, ETIMEDOUT), ResolutionFailure::Timeout);
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_SYSTEM, ECONNREFUSED), ResolutionFailure::Other);
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_MEMORY, 0), ResolutionFailure::LocalResource);
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_AGAIN, 0), ResolutionFailure::Timeout);
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_NONAME, 0), ResolutionFailure::Other);
    EXPECT_EQ(classify_getaddrinfo_failure(EAI_FAIL, 0), ResolutionFailure::Other);
}

TEST(ProbeResolutionTest, SystemResolutionReadsTheHostsFile) {
    // "localhost" comes from the local hosts file, so no name server is asked.
    auto outcome = system_blocking_resolution("localhost");
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->empty());
    for (const auto& address : *outcome) EXPECT_TRUE(address.ip().is_loopback()) << address.to_string();
}

TEST(ProbeResolutionTest, ANameHoldingANulIsNotLookedUpAsTheNameBeforeIt) {
    // The resolver reads a C string: "localhost\0x" would be answered as "localhost".
    auto outcome = system_blocking_resolution(std::string("localhost\0x", 11));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), ResolutionFailure::Other);
    EXPECT_FALSE(resolver::system_lookup(std::string("localhost\0x", 11), 3478).has_value());
}

}  // namespace
}  // namespace quillvane_platform_network::probe_resolution
