// Trace rounds on the real engine in the prober of a chain of network namespaces (prober - r1 -
// r2 - target), run at once on many threads as the helper's lane workers run them: rounds in
// flight never take each other's answers, whatever their protocol, family or hop limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillvane_platform_network/trace.hpp"
#include "quillvane_support/testing/netns.hpp"

namespace quillvane_platform_network::trace {
namespace {

namespace vc = vorrel_core;
using quillvane_platform_api::TraceRoundProfile;
using quillvane_platform_api::helper_trace::TraceProbeMode;
using quillvane_support::IpAddress;
using quillvane_support::testing::Family;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;
using namespace std::chrono_literals;

const NetnsChain& chain() {
    static const NetnsChain made = [] {
        auto c = NetnsChain::create(2);
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }();
    return made;
}

#define SKIP_UNLESS_NAMESPACES()                                                                      \
    do {                                                                                              \
        if (auto why = quillvane_support::testing::netns_unavailable()) GTEST_SKIP() << *why;         \
    } while (0)

TraceRoundInput round_input(TraceProbeMode mode, const IpAddress& target, std::uint8_t hop_limit,
                            TraceRoundProfile profile) {
    TraceRoundInput input;
    input.target = target.to_string();
    input.target_port = 443;
    input.hop_limit = hop_limit;
    input.probe_mode = mode;
    input.round_profile = profile;
    return input;
}

// One round's outcome and the identity it ran with.
struct RoundOutcome {
    quillvane_support::Result<TraceProbeEvidence> evidence = quillvane_support::error("not run");
    std::vector<vc::TracerSettings> attempts;
};

// Runs one round on the calling thread inside the prober's namespace.
RoundOutcome run_round(const TraceRoundInput& input, const IpAddress& target,
                       std::function<void(vc::Builder&)> adjust = nullptr) {
    RoundOutcome outcome;
    auto scope = NetnsScope::enter(chain().prober());
    if (!scope) {
        outcome.evidence = quillvane_support::error(scope.error());
        return outcome;
    }
    TraceRoundEnvironment environment;
    environment.run_engine = [&outcome](const vc::Tracer& tracer, vc::RunProbeFlags& flags) {
        outcome.attempts.push_back(tracer.inner().settings());
        return run_on_system_sockets(tracer, flags);
    };
    environment.log = [](std::string_view) {};
    environment.adjust_engine = std::move(adjust);
    std::size_t budget = REVERSE_DNS_BUDGET_PER_ROUND;
    outcome.evidence = execute_trace_round_to_address(input, target, budget, environment);
    return outcome;
}

// Runs `count` rounds at once, each on its own thread, started together.
std::vector<RoundOutcome> run_rounds_at_once(std::size_t count, const TraceRoundInput& input, const IpAddress& target) {
    std::vector<RoundOutcome> outcomes(count);
    std::latch start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            outcomes[i] = run_round(input, target);
        });
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
}

// The hops of a reply as "index address" lines ("index *" unanswered), for messages.
std::string hop_lines(const TraceProbeEvidence& evidence) {
    std::string text;
    for (const auto& hop : evidence.hops) text += fmt::format(" {}:{}", hop.hop_index, hop.address.value_or("*"));
    return text;
}

// A round into the black hole behind r2: r1 and r2 answer, hop 3 goes unanswered, nothing
// else may appear. Gives whether the round found both routers.
bool expect_only_the_routers(const TraceProbeEvidence& evidence, const std::string& what) {
    bool both = true;
    for (std::uint8_t k = 1; k <= 2; ++k) {
        const auto hop = std::find_if(evidence.hops.begin(), evidence.hops.end(),
                                      [k](const MtrHopSample& h) { return h.hop_index == k; });
        if (hop == evidence.hops.end() || !hop->address) {
            both = false;
            continue;
        }
        EXPECT_EQ(*hop->address, chain().router_address(k, Family::V4).to_string()) << what << hop_lines(evidence);
    }
    for (const auto& hop : evidence.hops) {
        EXPECT_LE(hop.hop_index, 3) << what << ": a hop past the black hole:" << hop_lines(evidence);
        if (hop.hop_index == 3) {
            EXPECT_FALSE(hop.address) << what << hop_lines(evidence);
        }
    }
    return both;
}

TEST(TraceRoundsInFlight, ATcpRoundKeepsItsSourcePortsUntilItEnds) {
    SKIP_UNLESS_NAMESPACES();
    const IpAddress target = NetnsChain::black_hole_address(Family::V4);
    const TraceRoundInput input = round_input(TraceProbeMode::Tcp, target, 30, TraceRoundProfile::Steady);
    // The round's waits shortened: its connection attempts give up after 500 ms, the round ends
    // after 2 s (nothing answers past r2). A second round to the same target starts after the
    // first one's attempts have given up and while it still awaits answers; its cursor draw lies
    // 24 ports above the first round's (a round to another target drew in between).
    const auto shortened = [](vc::Builder& b) { b.tcp_connect_timeout(500ms).max_round_duration(2s); };
    const auto started = std::chrono::steady_clock::now();
    RoundOutcome first;
    std::thread first_round([&] { first = run_round(input, target, shortened); });
    (void)next_tcp_trace_initial_sequence();
    std::this_thread::sleep_until(started + 1200ms);
    const RoundOutcome second = run_round(input, target, shortened);
    first_round.join();

    for (const RoundOutcome* round : std::initializer_list<const RoundOutcome*>{&first, &second}) {
        const std::string what = round == &first ? "first round" : "second round";
        ASSERT_TRUE(round->evidence.has_value()) << what << ": " << round->evidence.error();
        ASSERT_EQ(round->attempts.size(), 1u) << what;
        expect_only_the_routers(*round->evidence, what);
    }
    // The port ranges the two rounds hold do not meet.
    const std::uint32_t first_start = first.attempts[0].initial_sequence.value;
    const std::uint32_t second_start = second.attempts[0].initial_sequence.value;
    const std::uint32_t length = round_probe_budget(vc::Protocol::Tcp, 30);
    EXPECT_TRUE(second_start >= first_start + length || first_start >= second_start + length)
        << first_start << " and " << second_start << ", " << length << " ports each";
    EXPECT_EQ(first.attempts[0].max_round_probes, length);
    EXPECT_EQ(TRACE_PROBE_IDENTITY_REGISTRY.held(), 0u);
}

TEST(TraceRoundsInFlight, FifteenPairsOfIpv6UdpRoundsToOneTargetLoseNoHop) {
    SKIP_UNLESS_NAMESPACES();
    const IpAddress target = chain().target_address(Family::V6);
    const TraceRoundInput input = round_input(TraceProbeMode::Udp, target, 8, TraceRoundProfile::Steady);
    const std::vector<RoundOutcome> outcomes = run_rounds_at_once(30, input, target);
    std::vector<std::string> expected;
    for (const IpAddress& hop : chain().hops(Family::V6)) expected.push_back(hop.to_string());
    std::vector<vc::PortDirection> ports;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& evidence = outcomes[i].evidence;
        ASSERT_TRUE(evidence.has_value()) << i << ": " << evidence.error();
        std::vector<std::string> addresses;
        for (const auto& hop : evidence->hops) {
            addresses.push_back(hop.address.value_or(""));
            EXPECT_EQ(hop.received_count, 1u) << i << hop_lines(*evidence);
        }
        EXPECT_EQ(addresses, expected) << i << hop_lines(*evidence);
        ASSERT_EQ(outcomes[i].attempts.size(), 1u);
        ports.push_back(outcomes[i].attempts[0].port_direction);
        const auto& p = ports.back();
        EXPECT_GE(p.second.value, 33434);
        EXPECT_LE(p.second.value, 33534);
        EXPECT_EQ(p.first.value, p.second.value == 33534 ? 33434 : p.second.value + 1);
    }
    // All 30 started together and each held its pair for at least the 2 s it waits after the
    // target's answer: each had a pair of its own.
    std::sort(ports.begin(), ports.end(), [](const vc::PortDirection& a, const vc::PortDirection& b) {
        return a.second.value < b.second.value;
    });
    const auto distinct = std::unique(ports.begin(), ports.end()) - ports.begin();
    EXPECT_EQ(distinct, 30);
    EXPECT_EQ(TRACE_PROBE_IDENTITY_REGISTRY.held(), 0u);
}

TEST(TraceRoundsInFlight, AHundredIcmpRoundsToOneTargetAtHopLimit200ReportNoPhantomHop) {
    SKIP_UNLESS_NAMESPACES();
    // Each round probes TTL 1 to 200 into the black hole behind r2 and ends after 3 s. Rounds
    // in flight must hold disjoint sequence ranges of 200: with ranges that overlap, a router's
    // answer to one round's TTL 1 fills another round's slot of a far TTL.
    const IpAddress target = NetnsChain::black_hole_address(Family::V4);
    const TraceRoundInput input = round_input(TraceProbeMode::Icmp, target, 200, TraceRoundProfile::FallbackFast);
    constexpr std::size_t ROUNDS = 100;
    const std::vector<RoundOutcome> outcomes = run_rounds_at_once(ROUNDS, input, target);
    std::size_t complete = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& evidence = outcomes[i].evidence;
        ASSERT_TRUE(evidence.has_value()) << i << ": " << evidence.error();
        if (expect_only_the_routers(*evidence, fmt::format("round {}", i))) ++complete;
        ASSERT_EQ(outcomes[i].attempts.size(), 1u);
        const std::uint32_t start = outcomes[i].attempts[0].initial_sequence.value;
        ranges.emplace_back(start, start + 200);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "rounds started together share sequences";
    }
    // The kernel may lose a probe or an answer under this load (two cores, 20,000 probes in
    // about a second); a round then lacks a hop, as any trace would, but those stay rare.
    EXPECT_GE(complete, ROUNDS * 9 / 10);
    std::printf("%zu of %zu rounds found both routers\n", complete, ROUNDS);
    EXPECT_EQ(TRACE_PROBE_IDENTITY_REGISTRY.held(), 0u);
}

}  // namespace
}  // namespace quillvane_platform_network::trace
