// Hop statistics and flows, and the per-round bookkeeping that feeds them.
#include "vorrel-core/state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fake_network.hpp"
#include "vorrel-core/strategy/state.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;

namespace {

// Fixed send time for every probe built below; round-trip times are offsets from it.
const Instant T0(std::chrono::seconds(1'700'000'000));

IpAddress hop_addr(int n) {
    const std::uint8_t b[4] = {10, 0, 0, static_cast<std::uint8_t>(n)};
    return IpAddress::v4(b);
}

// A probe still waiting for an answer, sent at T0.
probe::Probe awaited(int ttl, int seq = 1, std::uint64_t round = 0) {
    probe::Probe p;
    p.ttl = TimeToLive(static_cast<std::uint8_t>(ttl));
    p.sequence = Sequence(static_cast<std::uint16_t>(seq));
    p.round = RoundId(round);
    p.sent = T0;
    return p;
}

// A negative `rtt` builds an answer received before its send, which the test of responses before
// sends relies on.
probe::ProbeComplete complete(int ttl, IpAddress host, Duration rtt, int seq = 1) {
    probe::ProbeComplete c;
    c.ttl = TimeToLive(static_cast<std::uint8_t>(ttl));
    c.sequence = Sequence(static_cast<std::uint16_t>(seq));
    c.sent = T0;
    c.received = T0 + rtt;
    c.host = host;
    c.icmp_packet_type = probe::IcmpPacketType::time_exceeded(0);
    return c;
}

probe::ProbeFailed failed(int ttl) {
    probe::ProbeFailed f;
    f.ttl = TimeToLive(static_cast<std::uint8_t>(ttl));
    f.sent = T0;
    return f;
}

// Throws instead of indexing past the end, so a missing hop fails the test with an exception
// rather than reading out of range.
const state::Hop& hop_at(const state::State& s, std::size_t i) {
    const auto hops = s.hops();
    if (i >= hops.size()) throw std::out_of_range("no such hop");
    return hops[i];
}

// Wraps the probes and the largest TTL into a Round and feeds it to the statistics.
void apply(state::State& s, const std::vector<probe::ProbeStatus>& probes, int largest) {
    s.update_from_round(Round{probes, TimeToLive(static_cast<std::uint8_t>(largest))});
}

}  // namespace

TEST(HopStatistics, UnansweredHopCountsZeroSamples) {
    // The first argument caps the samples kept per hop (256, per SampleListIsBounded). The second
    // caps registered flows (RoundsRegisterUntilTheLimit uses 2).
    state::State s(256, 64);
    EXPECT_TRUE(s.hops().empty());
    for (int i = 0; i < 3; ++i) apply(s, {awaited(1)}, 1);
    const auto& hop = hop_at(s, 0);
    EXPECT_EQ(hop.sent_count, 3u);
    EXPECT_EQ(hop.received_count, 0u);
    // Each unanswered round still adds a zero sample, while last_rtt stays empty.
    EXPECT_EQ(hop.rtt_samples, (std::vector<Duration>(3, Duration::zero())));
    EXPECT_FALSE(hop.last_rtt);
}

TEST(HopStatistics, RoundTripTimesJitterAndSpread) {
    state::State s(256, 64);
    apply(s, {complete(1, hop_addr(1), 10ms)}, 1);
    apply(s, {complete(1, hop_addr(1), 14ms)}, 1);
    const auto& hop = hop_at(s, 0);
    // last_jitter is |14 - 10| = 4 ms. The first sample's jitter counts as 10 ms from nothing, so
    // the mean jitter is (10 + 4) / 2 = 7 and the maximum is 10.
    EXPECT_EQ(hop.last_jitter, 4ms);
    EXPECT_DOUBLE_EQ(hop.jitter_mean_ms, 7.0);
    EXPECT_EQ(hop.jitter_max, 10ms);
    // The mean round-trip time is (10 + 14) / 2 = 12 ms, and the total is 24 ms.
    EXPECT_DOUBLE_EQ(hop.rtt_mean_ms, 12.0);
    EXPECT_DOUBLE_EQ(hop.rtt_m2, 4.0);
    EXPECT_EQ(hop.best_rtt, 10ms);
    EXPECT_EQ(hop.worst_rtt, 14ms);
    EXPECT_EQ(hop.rtt_total, 24ms);
    // Samples are kept newest first.
    EXPECT_EQ(hop.rtt_samples, (std::vector<Duration>{14ms, 10ms}));
    EXPECT_EQ(hop.received_count, 2u);
    // Interarrival jitter: 10 - 8/16 = 9.5, then 9.5 + 4 - (9.5 + 8) / 16.
    EXPECT_DOUBLE_EQ(hop.jitter_interarrival_ms, 9.5 + 4.0 - (9.5 + 8.0) / 16.0);
    ASSERT_EQ(hop.addresses.size(), 1u);
    // Both answers came from one address, so that address counts twice.
    EXPECT_EQ(hop.addresses[0].second, 2u);
}

TEST(HopStatistics, ResponseBeforeSendChangesNothing) {
    state::State s(256, 64);
    // An answer received 1 ms before its send is dropped whole: neither the sent count nor the
    // received count changes.
    apply(s, {complete(1, hop_addr(1), -1ms)}, 1);
    const auto& flow = s.flows().at(state::FlowId{0});
    EXPECT_EQ(flow.hops[0].sent_count, 0u);
    EXPECT_EQ(flow.hops[0].received_count, 0u);
    // With nothing counted, the flow's lowest TTL stays 0 and no hop range exists.
    EXPECT_EQ(flow.lowest_ttl.value, 0);
    EXPECT_TRUE(s.hops().empty());
}

TEST(HopStatistics, RateLimitedLinesCountWhatTheySuppress) {
    clock::RateLimitedLine line;
    const std::uint64_t t = 1'000'000;
    // admit returns an optional suppressed count; an empty optional means the line was suppressed.
    EXPECT_EQ(line.admit(t), 0u);  // the first line of the process prints at once
    EXPECT_FALSE(line.admit(t + 1));
    EXPECT_FALSE(line.admit(t + 4999));
    EXPECT_FALSE(line.admit(t - 10));  // a clock that went backwards suppresses too
    // The window is 5000 time units. The three calls made inside it (t+1, t+4999 and t-10) are
    // reported as suppressed when t+5000 prints.
    EXPECT_EQ(line.admit(t + 5000), 3u);
    // The window restarts at the admitted time, so t+5001 is suppressed again.
    EXPECT_FALSE(line.admit(t + 5001));

    // Received 5 ms before sent gives the received_before_sent reason. Only the prefix is
    // compared, because the suppressed count that follows depends on earlier lines in the process.
    auto printed = state::maybe_log_invalid_timing_sample(TimeToLive(3), Sequence(7), T0 + 5ms, T0, 1ull << 62);
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->rfind("quillvane trace timing sample dropped: reason=received_before_sent ttl=3 sequence=7 "
                             "sent_ms=1700000000005 received_ms=1700000000000 suppressed=",
                             0),
              0u);
}

// Per the cases, loss counts only when a run of awaited probes reaches the end of the round and is
// longer than one. The first probe of the run gets forward loss and the rest get trailing loss.
TEST(HopStatistics, LossRuleCountsForwardAndTrailingLoss) {
    struct Case {
        const char* name;
        std::vector<probe::ProbeStatus> probes;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> loss;  // (forward, trailing) per TTL 1..n
    } cases[] = {
        {"nothing after the gap",
         {complete(1, hop_addr(1), 1ms), awaited(2), awaited(3), awaited(4)},
         {{0, 0}, {1, 0}, {0, 1}, {0, 1}}},
        {"an answer after the gap",
         {complete(1, hop_addr(1), 1ms), awaited(2), complete(3, hop_addr(3), 1ms)},
         {{0, 0}, {0, 0}, {0, 0}}},
        {"the last probe alone", {complete(1, hop_addr(1), 1ms), awaited(2)}, {{0, 0}, {0, 0}}},
        {"a failed probe after the gap breaks the run",
         {awaited(1), awaited(2), probe::ProbeStatus(failed(3))},
         {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const auto& c : cases) {
        state::State s(256, 64);
        // The largest TTL is set to the probe count, so every probe falls within the hop range.
        apply(s, c.probes, static_cast<int>(c.probes.size()));
        const auto& hops = s.flows().at(state::FlowId{0}).hops;
        for (std::size_t i = 0; i < c.loss.size(); ++i) {
            EXPECT_EQ(hops[i].forward_loss_count, c.loss[i].first) << c.name << " ttl " << i + 1;
            EXPECT_EQ(hops[i].trailing_loss_count, c.loss[i].second) << c.name << " ttl " << i + 1;
        }
    }
}

TEST(HopStatistics, FailedProbesCountAsSentAndFailed) {
    state::State s(256, 64);
    apply(s, {probe::ProbeStatus(failed(1)), complete(2, hop_addr(2), 2ms)}, 2);
    const auto& hop = hop_at(s, 0);
    // A failed probe counts as sent and as failed.
    EXPECT_EQ(hop.sent_count, 1u);
    EXPECT_EQ(hop.failed_count, 1u);
    // Like an unanswered probe, it adds one sample to its hop.
    EXPECT_EQ(hop.rtt_samples.size(), 1u);
}

TEST(HopStatistics, SampleListIsBounded) {
    state::State s(256, 64);
    // 257 rounds with round-trip times of 1 to 257 ms are fed to a hop that keeps 256 samples.
    for (int i = 1; i <= 257; ++i) apply(s, {complete(1, hop_addr(1), std::chrono::milliseconds(i))}, 1);
    const auto& hop = hop_at(s, 0);
    ASSERT_EQ(hop.rtt_samples.size(), 256u);
    // Newest first, so 257 ms sits at the front, and 1 ms, the oldest, has been dropped.
    EXPECT_EQ(hop.rtt_samples.front(), 257ms);
    EXPECT_EQ(hop.rtt_samples.back(), 2ms);
}

TEST(HopStatistics, DublinChecksumsGiveNatStatus) {
    state::State s(256, 64);
    auto hop1 = complete(1, hop_addr(1), 1ms);
    hop1.expected_udp_checksum = Checksum(0x1111);
    hop1.actual_udp_checksum = Checksum(0x2222);
    auto hop2 = complete(2, hop_addr(2), 1ms, 2);
    hop2.expected_udp_checksum = Checksum(0x1111);
    hop2.actual_udp_checksum = Checksum(0x2222);
    apply(s, {hop1, hop2}, 2);
    // Both hops carry the same checksum mismatch. The first hop gets status 2 and the next hop
    // gets status 1.
    EXPECT_EQ(s.hops()[0].nat_status, 2);
    EXPECT_EQ(s.hops()[1].nat_status, 1);
}

TEST(Flows, MatchMergeAndRegistration) {
    using E = state::FlowEntry;
    state::Flow registered{{E::of(hop_addr(1)), E::unknown(), E::of(hop_addr(3))}};
    struct Case {
        const char* name;
        state::Flow path;
        state::Flow::CheckStatus status;
    } cases[] = {
        {"same", registered, state::Flow::CheckStatus::Match},
        {"unknown in the path", {{E::of(hop_addr(1)), E::unknown(), E::unknown()}}, state::Flow::CheckStatus::Match},
        {"fills the unknown",
         {{E::of(hop_addr(1)), E::of(hop_addr(2)), E::of(hop_addr(3))}},
         state::Flow::CheckStatus::MatchMerge},
        {"longer",
         {{E::of(hop_addr(1)), E::unknown(), E::of(hop_addr(3)), E::unknown()}},
         state::Flow::CheckStatus::MatchMerge},
        {"shorter", {{E::of(hop_addr(1))}}, state::Flow::CheckStatus::Match},
        {"different address",
         {{E::of(hop_addr(1)), E::unknown(), E::of(hop_addr(9))}},
         state::Flow::CheckStatus::NoMatch},
        {"different family", {{E::of(ip("::a00:1"))}}, state::Flow::CheckStatus::NoMatch},
    };
    // Per the cases, unknown entries match anything. A path that fills an unknown or extends the
    // path gives MatchMerge. A shorter path gives Match. A different address or address family
    // gives NoMatch.
    for (const auto& c : cases) EXPECT_EQ(registered.check(c.path), c.status) << c.name;

    state::FlowRegistry registry;
    EXPECT_EQ(registry.register_flow(registered).value, 1u);
    // A MatchMerge path keeps id 1, and the registry then stores the merged path in its place.
    EXPECT_EQ(registry.register_flow(cases[2].path).value, 1u);
    EXPECT_EQ(registry.flows()[0].first, cases[2].path);
    // A NoMatch path is registered under the next id.
    EXPECT_EQ(registry.register_flow(cases[5].path).value, 2u);
}

TEST(Flows, RoundsRegisterUntilTheLimit) {
    state::State s(256, 2);
    // Even an empty path registers as a flow.
    apply(s, {}, 0);  // an empty path becomes flow 1
    EXPECT_EQ(s.current_flow().value, 1u);
    apply(s, {complete(1, hop_addr(1), 1ms)}, 1);  // matches flow 1 with a longer path
    EXPECT_EQ(s.current_flow().value, 1u);
    apply(s, {complete(1, hop_addr(5), 1ms)}, 1);
    EXPECT_EQ(s.current_flow().value, 2u);
    // The registry is full, so this third distinct path is not registered. The current flow stays
    // 2, and the round is counted only in flow 0.
    apply(s, {complete(1, hop_addr(6), 1ms)}, 1);  // registry full: counts in flow 0 only
    EXPECT_EQ(s.current_flow().value, 2u);
    EXPECT_EQ(s.registry().flows().size(), 2u);
    // Flow 0 counts every round, 4 so far. Flow 1 counts the empty round and the one merged into
    // it, and flow 2 counts its single round.
    EXPECT_EQ(s.flows().at(state::FlowId{0}).round_count, 4u);
    EXPECT_EQ(s.flows().at(state::FlowId{1}).round_count, 2u);
    EXPECT_EQ(s.flows().at(state::FlowId{2}).round_count, 1u);
    // The hop range ends at the highest largest TTL of any round.
    apply(s, {complete(1, hop_addr(1), 1ms), complete(2, hop_addr(2), 1ms)}, 1);
    // This round's largest TTL is 1, so TTL 2's answer lies beyond the range and the range ends at
    // TTL 1.
    EXPECT_EQ(s.hops().size(), 1u);
}

// Per-round bookkeeping.
namespace {

StrategyConfig udp_config(MultipathStrategy strategy, PortDirection direction) {
    StrategyConfig c;
    c.target_addr = ip("198.51.100.7");
    c.protocol = Protocol::Udp;
    c.multipath_strategy = strategy;
    c.port_direction = direction;
    return c;
}

// A target answer comes from the target address; any other answer comes from 10.0.0.1.
strategy::StrategyResponse answer(Sequence seq, bool target, Instant at = T0) {
    strategy::StrategyResponse r;
    r.sequence = seq;
    r.is_target = target;
    r.received = at;
    r.addr = target ? ip("198.51.100.7") : hop_addr(1);
    return r;
}

}  // namespace

// From the expected values: each round's first sequence continues from the previous round, here
// 33434 and then 33435. The field that carries it depends on the strategy: the source port for
// Paris and for TCP with a fixed destination, the destination port with a fixed source, and the
// identifier for Dublin.
TEST(ProbeBookkeeping, PortsIdentifiersAndFlagsByStrategy) {
    struct Case {
        const char* name;
        Protocol protocol;
        MultipathStrategy strategy;
        PortDirection direction;
        // (src, dest, identifier) of the first probe of rounds 0 and 1
        std::array<std::array<int, 3>, 2> expected;
        std::uint32_t flags;
    } cases[] = {
        {"paris fixed dest",
         Protocol::Udp,
         MultipathStrategy::Paris,
         PortDirection::fixed_dest(Port(33434)),
         {{{33434, 33434, 0}, {33435, 33434, 0}}},
         Flags::PARIS_CHECKSUM},
        {"dublin fixed both",
         Protocol::Udp,
         MultipathStrategy::Dublin,
         PortDirection::fixed_both(Port(33500), Port(33499)),
         {{{33500, 33499, 33434}, {33500, 33499, 33435}}},
         Flags::DUBLIN_IPV6_PAYLOAD_LENGTH},
        {"classic fixed src",
         Protocol::Udp,
         MultipathStrategy::Classic,
         PortDirection::fixed_src(Port(5000)),
         {{{5000, 33434, 0}, {5000, 33435, 0}}},
         0},
        {"tcp fixed dest",
         Protocol::Tcp,
         MultipathStrategy::Paris,
         PortDirection::fixed_dest(Port(443)),
         {{{33434, 443, 0}, {33435, 443, 0}}},
         0},
        {"tcp fixed src",
         Protocol::Tcp,
         MultipathStrategy::Classic,
         PortDirection::fixed_src(Port(36000)),
         {{{36000, 33434, 0}, {36000, 33435, 0}}},
         0},
    };
    for (const auto& c : cases) {
        auto config = udp_config(c.strategy, c.direction);
        // udp_config sets UDP, so the TCP cases switch the protocol here.
        config.protocol = c.protocol;
        FakeClock clock;
        strategy::state::TracerState st(config, clock);
        for (int round = 0; round < 2; ++round) {
            const auto p = st.next_probe(clock.now());
            EXPECT_EQ(p.src_port.value, c.expected[round][0]) << c.name << " round " << round;
            EXPECT_EQ(p.dest_port.value, c.expected[round][1]) << c.name << " round " << round;
            EXPECT_EQ(p.identifier.value, c.expected[round][2]) << c.name << " round " << round;
            EXPECT_EQ(p.flags.bits, c.flags) << c.name;
            // Only one probe is issued per round, so the next round's first sequence is just one
            // higher.
            st.advance_round(config.first_ttl);
        }
    }
}

TEST(ProbeBookkeeping, SequenceWrapsBeforeItCanOverflow) {
    struct Case {
        const char* name;
        bool v6;
        std::uint16_t initial;
        int issued;
        std::uint16_t next_round_start;
    } cases[] = {
        {"ipv4 reaches 65023", false, 64511, 512, 64511},
        {"ipv4 below the limit", false, 64511, 511, 65022},
        {"dublin ipv6 at initial + 512", true, 33434, 512, 33434},
        {"dublin ipv6 below", true, 33434, 300, 33734},
    };
    for (const auto& c : cases) {
        auto config = udp_config(MultipathStrategy::Dublin, PortDirection::fixed_both(Port(1), Port(2)));
        config.target_addr = c.v6 ? ip("2001:db8::99") : ip("198.51.100.7");
        config.initial_sequence = Sequence(c.initial);
        FakeClock clock;
        strategy::state::TracerState st(config, clock);
        EXPECT_EQ(st.round_sequence().value, c.initial);
        for (int i = 0; i < c.issued; ++i) st.next_probe(clock.now());
        st.advance_round(config.first_ttl);
        // advance_round also counts the round up and clears the probe slots, whether or not the
        // sequence wrapped.
        EXPECT_EQ(st.round_sequence().value, c.next_round_start) << c.name;
        EXPECT_EQ(st.round().value, 1u);
        EXPECT_TRUE(st.probes().empty());
    }
}

TEST(ProbeBookkeeping, TargetTtlFollowsAnswers) {
    auto config = udp_config(MultipathStrategy::Paris, PortDirection::fixed_dest(Port(33434)));
    FakeClock clock;
    strategy::state::TracerState st(config, clock);
    for (int i = 0; i < 10; ++i) st.next_probe(clock.now());  // TTLs 1..10, sequences 33434..33443
    const auto seq_of_ttl = [](int ttl) { return Sequence(static_cast<std::uint16_t>(33434 + ttl - 1)); };

    st.complete_probe(answer(seq_of_ttl(8), true));
    // A target answer at TTL 8 sets the target TTL.
    EXPECT_EQ(st.target_ttl(), TimeToLive(8));
    EXPECT_TRUE(st.target_found());
    st.complete_probe(answer(seq_of_ttl(5), false));
    EXPECT_EQ(st.target_ttl(), TimeToLive(8));
    st.complete_probe(answer(seq_of_ttl(9), false));
    // A non-target answer above the target TTL clears it, while one below (TTL 5) leaves it. The
    // highest TTL received moves up to 9 either way.
    EXPECT_FALSE(st.target_ttl());
    EXPECT_EQ(st.max_received_ttl(), TimeToLive(9));

    // The first answer wins; a failed slot takes none.
    st.complete_probe(answer(seq_of_ttl(5), true, T0 + 1s));
    EXPECT_EQ(probe::as_complete(st.probes()[4])->host, hop_addr(1));
    // The eleventh probe has TTL 11 and sequence 33444. It is failed before any answer arrives.
    st.next_probe(clock.now());
    st.fail_probe();
    st.complete_probe(answer(Sequence(33444), false));
    EXPECT_TRUE(probe::as_failed(st.probes()[10]));
}

TEST(ProbeBookkeeping, AnAnswerReceivedBeforeItsProbeWasSentLeavesTheSlotAwaited) {
    // Dublin over IPv6: another round's probe of the same offset was answered just before this
    // round sent its own; that answer must not fill the slot (the hop would then be lost).
    auto config = udp_config(MultipathStrategy::Dublin, PortDirection::fixed_both(Port(33500), Port(33499)));
    config.target_addr = ip("2001:db8::7");
    FakeClock clock;
    strategy::state::TracerState st(config, clock);
    const probe::Probe p = st.next_probe(clock.now());
    // The answer arrived 1 ms before this probe was sent, so it is ignored: the slot stays awaited
    // and no received TTL or time is recorded.
    st.complete_probe(answer(p.sequence, false, p.sent - 1ms));
    EXPECT_TRUE(probe::as_awaited(st.probes()[0]));
    EXPECT_FALSE(st.max_received_ttl());
    EXPECT_FALSE(st.received_time());
    // The answer to this round's own probe still completes it, also at the very send time.
    st.complete_probe(answer(p.sequence, false, p.sent));
    ASSERT_TRUE(probe::as_complete(st.probes()[0]));
    EXPECT_EQ(st.max_received_ttl(), TimeToLive(1));
}

TEST(ProbeBookkeeping, SparsePlanSentOnlyWhenEveryPlannedTtlWentOut) {
    auto config = udp_config(MultipathStrategy::Paris, PortDirection::fixed_dest(Port(33434)));
    config.max_ttl = TimeToLive(10);
    FakeClock clock;
    {
        strategy::state::TracerState no_plan(config, clock);
        // Without a plan this is always false.
        EXPECT_FALSE(no_plan.sparse_ttl_plan_sent());
    }
    config.ttl_plan.insert(TimeToLive(3));
    config.ttl_plan.insert(TimeToLive(7));
    strategy::state::TracerState st(config, clock);
    EXPECT_FALSE(st.sparse_ttl_plan_sent());
    // set_ttl picks the TTL of the next probe, so the planned TTLs can be sent out of the usual
    // order.
    st.set_ttl(TimeToLive(3));
    st.next_probe(clock.now());
    EXPECT_FALSE(st.sparse_ttl_plan_sent());
    st.set_ttl(TimeToLive(7));
    st.next_probe(clock.now());
    // True only once both planned TTLs, 3 and 7, have gone out.
    EXPECT_TRUE(st.sparse_ttl_plan_sent());
    EXPECT_EQ(st.max_sent_ttl(), TimeToLive(7));
    // The fake clock has not moved, so the latest send time equals now.
    EXPECT_EQ(st.latest_sent_or_received_time(), clock.now());
}

TEST(ProbeBookkeeping, TcpCompletionHasNoIcmpType) {
    StrategyConfig config;
    config.target_addr = ip("198.51.100.7");
    config.protocol = Protocol::Tcp;
    config.port_direction = PortDirection::fixed_dest(Port(443));
    FakeClock clock;
    strategy::state::TracerState st(config, clock);
    const auto p = st.next_probe(clock.now());
    probe::Response reply;
    reply.kind = probe::Response::Kind::TcpRefused;
    reply.data = {clock.now() + 7ms, config.target_addr,
                  probe::TcpProtocolResponse{config.target_addr, p.src_port.value, p.dest_port.value, std::nullopt}};
    // A TCP refusal quotes the probe's ports, and that is how the reply is mapped to the probe's
    // sequence. It is a target answer because it came from the target address.
    const auto sr = strategy::StrategyResponse::from(reply, config);
    EXPECT_EQ(sr.sequence, p.sequence);
    EXPECT_TRUE(sr.is_target);
    st.complete_probe(sr);
    const auto* c = probe::as_complete(st.probes()[0]);
    ASSERT_TRUE(c);
    // TCP answers carry no ICMP type and no extensions.
    EXPECT_EQ(c->icmp_packet_type, probe::IcmpPacketType::not_applicable());
    EXPECT_FALSE(c->extensions);
    EXPECT_EQ(c->sent, p.sent);
    EXPECT_EQ(c->received - c->sent, 7ms);
    // The target answered the first probe, so the target TTL is 1.
    EXPECT_EQ(st.target_ttl(), TimeToLive(1));
}

TEST(ProbeRecords, DebugFormsNameTypesVariantsAndFields) {
    probe::Response r;
    r.kind = probe::Response::Kind::TimeExceeded;
    r.code = 0;
    r.data = {Instant(std::chrono::nanoseconds(5)), hop_addr(1),
              probe::IcmpProtocolResponse{0x5953, 7, 0, hop_addr(9)}};
    r.extensions = probe::Extensions{{probe::MplsLabelStack{{{100, 1, 1, 2}}}}};
    // The identifier 0x5953 is printed in decimal as 22867. Optional fields print as Some(...).
    EXPECT_EQ(probe::debug_string(r),
              "TimeExceeded(ResponseData { recv: 5ns, addr: 10.0.0.1, proto_resp: Icmp(IcmpProtocolResponse { "
              "identifier: 22867, sequence: 7, tos: Some(0), dest_addr: Some(10.0.0.9) }) }, IcmpPacketCode(0), "
              "Some(Extensions { extensions: "
              "[Mpls(MplsLabelStack { members: [MplsLabelStackMember { label: 100, exp: 1, bos: 1, ttl: 2 }] })] }))");
    EXPECT_EQ(probe::debug_string(probe::ProbeStatus(probe::Skipped{})), "Skipped");
}
