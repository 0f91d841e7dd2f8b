// Trace rounds on the real engine in the prober of a chain of network namespaces (prober - r1 -
// r2 - target), run at once on many threads as the helper's lane workers run them: rounds in
// flight never take each other's answers, whatever their protocol, family or hop limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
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

// Runs `count` rounds, each on its own thread: started together, or round i `stagger` × i
// after the first.
std::vector<RoundOutcome> run_rounds_at_once(std::size_t count, const TraceRoundInput& input, const IpAddress& target,
                                             std::chrono::milliseconds stagger = 0ms) {
    std::vector<RoundOutcome> outcomes(count);
    std::latch start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const auto begun = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(begun + stagger * static_cast<int>(i));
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

// What a round into the black hole behind r2 found: r1 and r2 answer, hop 3 goes unanswered,
// nothing else may appear.
struct BlackHoleRound {
    bool both_routers = true;  // r1 and r2 answered (the kernel may lose one under load)
    bool phantom = false;      // a hop past the black hole, or a router at the wrong hop
};

BlackHoleRound black_hole_round(const TraceProbeEvidence& evidence) {
    BlackHoleRound found;
    for (std::uint8_t k = 1; k <= 2; ++k) {
        const auto hop = std::find_if(evidence.hops.begin(), evidence.hops.end(),
                                      [k](const MtrHopSample& h) { return h.hop_index == k; });
        if (hop == evidence.hops.end() || !hop->address) {
            found.both_routers = false;
        } else if (*hop->address != chain().router_address(k, Family::V4).to_string()) {
            found.phantom = true;
        }
    }
    for (const auto& hop : evidence.hops) {
        if (hop.hop_index > 3 || (hop.hop_index == 3 && hop.address)) found.phantom = true;
    }
    return found;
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
    std::promise<void> drawn;
    RoundOutcome first;
    std::thread first_round([&] {
        first = run_round(input, target, [&](vc::Builder& b) {
            shortened(b);
            drawn.set_value();
        });
    });
    // The first round's engine settings are made after its draw.
    drawn.get_future().wait();
    (void)next_tcp_trace_initial_sequence();
    // Not a wait for an event: the gap is the situation under test.
    std::this_thread::sleep_until(started + 1200ms);
    const RoundOutcome second = run_round(input, target, shortened);
    first_round.join();

    for (const RoundOutcome* round : std::initializer_list<const RoundOutcome*>{&first, &second}) {
        const std::string what = round == &first ? "first round" : "second round";
        ASSERT_TRUE(round->evidence.has_value()) << what << ": " << round->evidence.error();
        ASSERT_EQ(round->attempts.size(), 1u) << what;
        EXPECT_FALSE(black_hole_round(*round->evidence).phantom) << what << ":" << hop_lines(*round->evidence);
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
    std::size_t short_of_a_hop = 0;
    std::string replies;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& evidence = outcomes[i].evidence;
        ASSERT_TRUE(evidence.has_value()) << i << ": " << evidence.error();
        std::vector<std::string> addresses;
        bool each_once = true;
        for (const auto& hop : evidence->hops) {
            addresses.push_back(hop.address.value_or(""));
            each_once = each_once && hop.received_count == 1;
        }
        if (addresses != expected || !each_once) {
            ++short_of_a_hop;
            replies += fmt::format("\n{}:{}", i, hop_lines(*evidence));
        }
        ASSERT_EQ(outcomes[i].attempts.size(), 1u);
        ports.push_back(outcomes[i].attempts[0].port_direction);
        const auto& p = ports.back();
        EXPECT_GE(p.second.value, 33434);
        EXPECT_LE(p.second.value, 33534);
        EXPECT_EQ(p.first.value, p.second.value == 33534 ? 33434 : p.second.value + 1);
    }
    EXPECT_EQ(short_of_a_hop, 0u) << "rounds that lost or doubled a hop:" << replies;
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
    // answer to one round's TTL 1 fills another round's slot of a far TTL, once that one was
    // sent. So the rounds start 25 ms apart, as requests come in on the lane: a round started
    // 1.5 s after another meets it with all its probes out.
    const IpAddress target = NetnsChain::black_hole_address(Family::V4);
    const TraceRoundInput input = round_input(TraceProbeMode::Icmp, target, 200, TraceRoundProfile::FallbackFast);
    constexpr std::size_t ROUNDS = 100;
    const std::vector<RoundOutcome> outcomes = run_rounds_at_once(ROUNDS, input, target, 25ms);
    std::size_t complete = 0;
    std::size_t phantom = 0;
    std::string replies;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& evidence = outcomes[i].evidence;
        ASSERT_TRUE(evidence.has_value()) << i << ": " << evidence.error();
        const BlackHoleRound found = black_hole_round(*evidence);
        if (found.both_routers) ++complete;
        if (found.phantom) {
            ++phantom;
            if (phantom <= 3) replies += fmt::format("\n{}:{}", i, hop_lines(*evidence));
        }
        ASSERT_EQ(outcomes[i].attempts.size(), 1u);
        const std::uint32_t start = outcomes[i].attempts[0].initial_sequence.value;
        ranges.emplace_back(start, start + 200);
    }
    // All rounds overlap in time with nearly all others: their ranges must not meet.
    std::sort(ranges.begin(), ranges.end());
    std::size_t shared = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i - 1].second > ranges[i].first) ++shared;
    }
    EXPECT_EQ(shared, 0u) << "rounds in flight together share sequence numbers";
    // The kernel may lose a probe or an answer under this load (two cores, 20,000 probes in
    // about a second); a round then lacks a hop, as any trace would, but those stay rare.
    EXPECT_EQ(phantom, 0u) << "rounds with phantom hops, the first of them:" << replies;
    EXPECT_GE(complete, ROUNDS * 9 / 10);
    std::printf("%zu of %zu rounds found both routers, %zu had phantom hops\n", complete, ROUNDS, phantom);
    EXPECT_EQ(TRACE_PROBE_IDENTITY_REGISTRY.held(), 0u);
}

}  // namespace
}  // namespace quillvane_platform_network::trace
