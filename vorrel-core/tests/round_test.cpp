// The round loop driven to the end on a scripted network and a clock that moves only when the
// network waits: windows, TTL plans, time rules, matching filters, failed and reissued probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/fake_network.hpp"
#include "vorrel-core/strategy/state.hpp"
#include "vorrel-core/strategy/strategy.hpp"
#include "vorrel-core/tracer.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;
using Kind = probe::Response::Kind;

namespace {

// LOCAL is the address the fake platform reports as the host's own source address. TARGET is the
// traced destination, and every scripted path answers from it once a probe reaches the target hop.
const IpAddress LOCAL = ip("192.0.2.1");
const IpAddress TARGET = ip("198.51.100.7");

// Encodes the TTL in the last octet (10.0.0.ttl), so a test can tell which hop answered by
// comparing a host against router(n).
IpAddress router(std::uint8_t ttl) {
    const std::uint8_t b[4] = {10, 0, 0, ttl};
    return IpAddress::v4(b);
}

// An ICMP answer to `p` from `from`.
Delivery icmp_answer(Kind kind, const IpAddress& from, const probe::Probe& p, Instant at, std::uint16_t id = 0) {
    probe::Response r;
    r.kind = kind;
    r.data.recv = at;
    r.data.addr = from;
    // The sequence is copied from the probe, and that is what lets the round loop map the answer
    // back to the probe's slot. The third field stays empty.
    r.data.proto_resp = probe::IcmpProtocolResponse{id ? id : p.identifier.value, p.sequence.value, std::nullopt};
    return {at, r};
}

// A path whose routers at TTL t answer from 10.0.0.t and whose target sits at `target_hop`;
// TTLs in `silent` never answer.
std::function<std::vector<Delivery>(const probe::Probe&)> path(FakeClock& clock, std::uint8_t target_hop,
                                                               std::set<int> silent = {}, Duration delay = 5ms) {
    // Captures the clock by reference, so the clock must outlive the returned function; the
    // harness owns both. Each answer is stamped `delay` after the fake clock's time at send.
    return [&clock, target_hop, silent, delay](const probe::Probe& p) -> std::vector<Delivery> {
        // A silent TTL returns no delivery, so its slot stays awaited until the round ends.
        if (silent.count(p.ttl.value)) return {};
        const Instant at = clock.now() + delay;
        // Every TTL at or beyond `target_hop` gets an EchoReply from TARGET. A target_hop of 255
        // is never reached by the max_ttl values used here, so such a path never finds the target.
        if (p.ttl.value >= target_hop) return {icmp_answer(Kind::EchoReply, TARGET, p, at)};
        return {icmp_answer(Kind::TimeExceeded, router(p.ttl.value), p, at)};
    };
}

// A round as the hop statistics received it, with the time it was published.
struct Published {
    // The probes are copied into this vector out of the Round the callback received. The record
    // therefore stays readable after the callback returns.
    std::vector<probe::ProbeStatus> probes;
    TimeToLive largest_ttl;
    // The fake clock's time at publication. Tests subtract Instant(1'700'000'000 s), their assumed
    // clock start, to get how long the round ran.
    Instant at;
};

// Runs the round loop directly until `rounds` rounds are published.
struct LoopHarness {
    StrategyConfig config;
    FakeClock clock;
    // Declared after `clock` because the network is built from it; members are initialised in
    // declaration order, so swapping the two would hand the network an unconstructed clock.
    FakeNetwork network{clock};
    std::vector<Published> rounds;
    // Shared across every step of a run, so it accumulates `failed` and `awaited_or_complete` over
    // all rounds.
    RunProbeFlags flags;

    // Baseline: ICMP to TARGET, trace id 0x5953, TTLs up to 30, and rounds between 100 ms and 3 s
    // with 50 ms grace. Each test overrides fields before calling run().
    LoopHarness() {
        config.target_addr = TARGET;
        config.protocol = Protocol::Icmp;
        config.trace_identifier = TraceId(0x5953);
        config.max_ttl = TimeToLive(30);
        config.min_round_duration = 100ms;
        config.max_round_duration = 3s;
        config.grace_duration = 50ms;
    }

    // Builds a fresh TracerState and Strategy on each call, so config edits made after
    // construction still apply. Each strategy.run call is one step, and the first failing step's
    // error is returned as is. The 100000-step guard ends the loop even if fewer than `wanted`
    // rounds were published; run then reports success, and tests check rounds.size() themselves.
    Expected<void> run(std::size_t wanted = 1) {
        strategy::state::TracerState st(config, clock);
        strategy::Strategy strategy(config, clock, [&](const Round& r) {
            // Publication is the only place rounds are recorded, with the clock's time at that
            // moment.
            rounds.push_back({{r.probes.begin(), r.probes.end()}, r.largest_ttl, clock.now()});
        });
        for (int guard = 0; rounds.size() < wanted && guard < 100000; ++guard) {
            auto step = strategy.run(network, st, flags);
            if (!step) return step;
        }
        return {};
    }

    // Reads network.sent. The TCP tests read network.attempted instead, which also holds sends the
    // fake network refused.
    std::vector<int> sent_ttls() const {
        std::vector<int> out;
        for (const auto& p : network.sent) out.push_back(p.ttl.value);
        return out;
    }
};

// Inclusive at both ends: range(1, 4) gives {1, 2, 3, 4}.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

}  // namespace

// The window lets TTLs out up to the highest answered TTL plus max_inflight minus one. With no
// answer and a window of 24 that is 0 + 24 - 1 = 23. An answer at 5 raises it to 5 + 24 - 1 = 28.
// With max_ttl 10 and a window of 10 it stops at 9, so TTL 10 is never sent.
TEST(RoundLoop, InFlightWindowWaitsForAnswers) {
    struct Case {
        const char* name;
        std::uint8_t max_ttl, max_inflight;
        std::set<int> answering;  // TTLs whose routers answer
        std::vector<int> expected;
    } cases[] = {
        {"no answer: TTLs below the window", 64, 24, {}, range(1, 23)},
        {"answer at 5 opens the window to 28", 64, 24, {5}, range(1, 28)},
        {"window equal to max_ttl keeps max_ttl waiting", 10, 10, {}, range(1, 9)},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        h.config.max_ttl = TimeToLive(c.max_ttl);
        h.config.max_inflight = MaxInflight(c.max_inflight);
        // Every TTL from 1 to 64 that the case does not list as answering is made silent.
        std::set<int> silent;
        for (int t = 1; t <= 64; ++t) {
            if (!c.answering.count(t)) silent.insert(t);
        }
        // A target hop of 255 keeps the target silent, so only routers listed in `answering`
        // reply.
        h.network.respond = path(h.clock, 255, silent);
        ASSERT_TRUE(h.run()) << c.name;
        EXPECT_EQ(h.sent_ttls(), c.expected) << c.name;
        ASSERT_EQ(h.rounds.size(), 1u);
        if (c.answering.empty()) {
            // Without any answer the round lasts its maximum duration and covers no TTL.
            EXPECT_EQ(h.rounds[0].largest_ttl.value, 0) << c.name;
            // The publication time must be strictly past 3 s, matching the strict comparison that
            // `exceeds` makes in its own test.
            EXPECT_GT(h.rounds[0].at - Instant(std::chrono::seconds(1'700'000'000)), h.config.max_round_duration);
        }
    }
}

// The target sits at hop 8 with the default 5 ms answer delay. Grace is raised to 300 ms so that
// the end of the round is set by the grace rather than by the 100 ms minimum.
TEST(RoundLoop, TargetStopsSendingAndRoundEndsAfterGrace) {
    LoopHarness h;
    h.config.min_round_duration = 100ms;
    h.config.grace_duration = 300ms;
    h.network.respond = path(h.clock, 8);
    ASSERT_TRUE(h.run(1));
    // TTL 9 left before the target's answer to TTL 8 came in; nothing after.
    EXPECT_EQ(h.sent_ttls(), range(1, 9));
    const auto& round = h.rounds.at(0);
    // TTL 9 was answered by the target too, but the largest TTL reported is the first hop where
    // the target answered.
    EXPECT_EQ(round.largest_ttl.value, 8);
    // The latest response came 5 ms after TTL 9 went out at 80 ms.
    const Instant start(std::chrono::seconds(1'700'000'000));
    // Strictly more than the latest answer plus the grace. The 10 ms upper slack allows for one
    // more wait step of the fake clock.
    EXPECT_GT(round.at - start, 85ms + 300ms);
    EXPECT_LE(round.at - start, 85ms + 300ms + 10ms);
    // Slot index is TTL - 1, so index 7 holds TTL 8's answer.
    const auto* last = probe::as_complete(round.probes.at(7));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->host, TARGET);
}

TEST(RoundLoop, TtlPlanSendsOnlyPlannedTtls) {
    LoopHarness h;
    h.config.first_ttl = TimeToLive(1);
    h.config.max_ttl = TimeToLive(10);
    h.config.ttl_plan.insert(TimeToLive(3));
    h.config.ttl_plan.insert(TimeToLive(7));
    h.config.min_round_duration = 100ms;
    h.config.grace_duration = 200ms;
    // All ten TTLs are silent, so the round can end only through the plan-complete rule plus the
    // grace.
    h.network.respond = path(h.clock, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_TRUE(h.run(2));
    // Each of the two rounds sends just the planned TTLs, in ascending order.
    EXPECT_EQ(h.sent_ttls(), (std::vector<int>{3, 7, 3, 7}));
    // The largest TTL is the highest planned TTL sent, even though nothing answered.
    EXPECT_EQ(h.rounds[0].largest_ttl.value, 7);
    // Ends once both went out and the grace passed since the latest send (TTL 7 at 10 ms).
    const Instant start(std::chrono::seconds(1'700'000'000));
    // The latest send was at 10 ms, so the grace ends at 10 + 200 = 210 ms. The 100 ms minimum has
    // already passed by then, so the round ends after 210 ms and, with slack, by 230 ms.
    EXPECT_GT(h.rounds[0].at - start, 210ms);
    EXPECT_LE(h.rounds[0].at - start, 230ms);
}

TEST(RoundLoop, LargestTtlWithoutTargetIsBoundedByTheNextTtl) {
    LoopHarness h;
    // With a window of 3, the answer at TTL 2 lets TTLs out up to 2 + 3 - 1 = 4, the same rule as
    // the window test.
    h.config.max_inflight = MaxInflight(3);
    // Only TTL 2 answers: TTLs 1..4 go out, so the path ends at min(2 + 1, 5 - 1) = 3.
    h.network.respond = path(h.clock, 255, {1, 3, 4, 5, 6});
    ASSERT_TRUE(h.run(1));
    EXPECT_EQ(h.sent_ttls(), range(1, 4));
    EXPECT_EQ(h.rounds[0].largest_ttl.value, 3);
}

// Each case has a single TTL-1 probe answered once. A case counts as passed when its slot
// completes or stays unfilled, as listed.
TEST(RoundLoop, ResponsesOutsideTheRoundOrTraceAreDropped) {
    struct Case {
        const char* name;
        std::function<std::vector<Delivery>(const probe::Probe&, Instant)> answer;
        bool completes;
    } cases[] = {
        {"own answer",
         [](const probe::Probe& p, Instant at) {
             return std::vector{icmp_answer(Kind::TimeExceeded, router(1), p, at)};
         },
         true},
        {"identifier 0 still counts",
         [](const probe::Probe& p, Instant at) {
             // icmp_answer treats an id of 0 as "copy the probe's", so the zero identifier has to
             // be written into the response afterwards.
             auto d = icmp_answer(Kind::TimeExceeded, router(1), p, at);
             std::get<probe::IcmpProtocolResponse>(d.response.data.proto_resp).identifier = 0;
             return std::vector{d};
         },
         true},
        {"another trace's identifier",
         [](const probe::Probe& p, Instant at) {
             // 0x1111 differs from the harness's trace identifier 0x5953.
             return std::vector{icmp_answer(Kind::TimeExceeded, router(1), p, at, 0x1111)};
         },
         false},
        {"sequence below the round",
         [](const probe::Probe& p, Instant at) {
             auto d = icmp_answer(Kind::TimeExceeded, router(1), p, at);
             // With max_ttl 1 the only probe carries the round's first sequence, so one less falls
             // just below the round.
             std::get<probe::IcmpProtocolResponse>(d.response.data.proto_resp).sequence = p.sequence.value - 1;
             return std::vector{d};
         },
         false},
        {"sequence 512 above the round",
         [](const probe::Probe& p, Instant at) {
             auto d = icmp_answer(Kind::TimeExceeded, router(1), p, at);
             // An offset of 512 is rejected, so the accepted sequences stay below round start +
             // 512. That matches the 512-probe cap in the TCP reissue test.
             std::get<probe::IcmpProtocolResponse>(d.response.data.proto_resp).sequence = p.sequence.value + 512;
             return std::vector{d};
         },
         false},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        h.config.max_ttl = TimeToLive(1);
        // The 200 ms cap ends the round when the answer is dropped and the slot never fills.
        h.config.max_round_duration = 200ms;
        // Captures the case and the harness by reference. Both outlive the run, because run()
        // returns before the loop moves on.
        h.network.respond = [&](const probe::Probe& p) { return c.answer(p, h.clock.now() + 5ms); };
        ASSERT_TRUE(h.run(1)) << c.name;
        ASSERT_EQ(h.rounds[0].probes.size(), 1u) << c.name;
        // A dropped answer leaves the slot in a non-complete state; it is not marked in any other
        // way.
        EXPECT_EQ(probe::as_complete(h.rounds[0].probes[0]) != nullptr, c.completes) << c.name;
    }
}

TEST(RoundLoop, AnswersThatNeverRunDryEndTheRoundByItsLongestDuration) {
    // A receive socket that always holds another trace's answer (a flood of ICMP errors seen
    // by every raw socket of the host): each receive takes 1 ms and hands over one more.
    class EndlessForeignAnswers final : public net::Network {
    public:
        explicit EndlessForeignAnswers(FakeClock& clock) : clock_(clock) {}
        Expected<void> send_probe(const probe::Probe&) override { return {}; }
        Expected<std::optional<probe::Response>> recv_probe() override {
            // Each receive moves the clock 1 ms, so time passes even though the socket never runs
            // dry.
            clock_.advance(1ms);
            // Past 100000 receives it returns an empty optional, which bounds the test if the
            // round never ends.
            if (++receives > 100000) return std::optional<probe::Response>{};
            probe::Probe foreign;
            // Only the identifier is set, and it differs from the trace's 0x5953, so every answer
            // is dropped.
            foreign.identifier = TraceId(0x1111);
            return std::optional(icmp_answer(Kind::TimeExceeded, router(1), foreign, clock_.now()).response);
        }
        int receives = 0;

    private:
        FakeClock& clock_;
    };
    LoopHarness h;
    h.config.max_round_duration = 200ms;
    EndlessForeignAnswers network(h.clock);
    // Builds the state and the strategy by hand because the harness's run() is tied to its
    // FakeNetwork.
    strategy::state::TracerState st(h.config, h.clock);
    strategy::Strategy strategy(h.config, h.clock, [&](const Round& r) {
        h.rounds.push_back({{r.probes.begin(), r.probes.end()}, r.largest_ttl, h.clock.now()});
    });
    while (h.rounds.empty()) ASSERT_TRUE(strategy.run(network, st, h.flags));
    const Instant start(std::chrono::seconds(1'700'000'000));
    // Both bounds allow at most one 1 ms receive past the 200 ms limit. The round must therefore
    // end between receives instead of draining the socket first.
    EXPECT_LE(h.rounds[0].at - start, 201ms);
    EXPECT_LE(network.receives, 201);
}

TEST(RoundLoop, DuplicateAnswerKeepsTheFirst) {
    LoopHarness h;
    h.config.max_ttl = TimeToLive(1);
    h.network.respond = [&](const probe::Probe& p) {
        // Two answers to the same probe arrive 3 ms and 4 ms after send, from different routers.
        return std::vector{icmp_answer(Kind::TimeExceeded, router(1), p, h.clock.now() + 3ms),
                           icmp_answer(Kind::TimeExceeded, router(9), p, h.clock.now() + 4ms)};
    };
    ASSERT_TRUE(h.run(1));
    const auto* c = probe::as_complete(h.rounds[0].probes.at(0));
    ASSERT_TRUE(c);
    // The later answer from router(9) must not overwrite the slot; host and round-trip time come
    // from the 3 ms answer.
    EXPECT_EQ(c->host, router(1));
    EXPECT_EQ(c->received - c->sent, 3ms);
}

// Per the expected results, an IPv4 answer completes when the quoted destination is the target,
// and an IPv6 answer completes only with the marker set.
TEST(RoundLoop, UdpAnswersMustQuoteTheTargetAndMarker) {
    struct Case {
        const char* name;
        IpAddress target;
        IpAddress quoted_dest;
        bool has_magic;
        bool completes;
    } cases[] = {
        {"ipv4 to the target", TARGET, TARGET, false, true},
        {"ipv4 datagram to another address", TARGET, ip("198.51.100.8"), false, false},
        {"ipv6 with the marker", ip("2001:db8::99"), ip("2001:db8::99"), true, true},
        {"ipv6 without the marker", ip("2001:db8::99"), ip("2001:db8::99"), false, false},
    };
    for (const auto& c : cases) {
        LoopHarness h;
        h.config.target_addr = c.target;
        h.config.protocol = Protocol::Udp;
        h.config.multipath_strategy = MultipathStrategy::Dublin;
        // Source port 33435 and destination port 33434, as the Dublin bookkeeping case shows with
        // fixed_both(33500, 33499).
        h.config.port_direction = PortDirection::fixed_both(Port(33435), Port(33434));
        h.config.max_ttl = TimeToLive(1);
        h.config.max_round_duration = 200ms;
        h.network.respond = [&](const probe::Probe& p) {
            probe::Response r;
            r.kind = Kind::TimeExceeded;
            r.data.recv = h.clock.now() + 5ms;
            // The answering router has the same address family as the target.
            r.data.addr = c.target.is_v4() ? router(1) : ip("2001:db8:7::1");
            probe::UdpProtocolResponse udp;
            // The quoted identifier carries the probe's sequence, the same way the Dublin
            // bookkeeping case shows the identifier following the sequence.
            udp.identifier = p.sequence.value;
            udp.dest_addr = c.quoted_dest;
            udp.src_port = p.src_port.value;
            udp.dest_port = p.dest_port.value;
            // The quoted payload length is the probe's offset from the initial sequence, 0 for
            // this round's single probe.
            udp.payload_len = static_cast<std::uint16_t>(p.sequence.value - h.config.initial_sequence.value);
            udp.has_magic = c.has_magic;
            r.data.proto_resp = udp;
            return std::vector{Delivery{r.data.recv, r}};
        };
        ASSERT_TRUE(h.run(1)) << c.name;
        EXPECT_EQ(probe::as_complete(h.rounds[0].probes.at(0)) != nullptr, c.completes) << c.name;
    }
}

TEST(RoundLoop, FailedProbeIsMarkedAndTheTraceGoesOn) {
    LoopHarness h;
    h.config.max_ttl = TimeToLive(4);
    // TTL 2's send fails with a probe_failed error. Unlike the errors in OtherErrorsEndTheRun,
    // this one only marks the slot.
    h.network.send_result = [](const probe::Probe& p) -> Expected<void> {
        if (p.ttl.value == 2)
            return fail(error::Error::probe_failed(IoError::send_to(EHOSTUNREACH, SocketAddress(TARGET, 0))));
        return {};
    };
    // The target answers the failed probe's sequence too: a failed slot stays failed.
    h.network.respond = [&](const probe::Probe& p) {
        // Each TTL is answered by its router 5 ms after send.
        std::vector<Delivery> out{icmp_answer(Kind::TimeExceeded, router(p.ttl.value), p, h.clock.now() + 5ms)};
        if (p.ttl.value == 3) {
            probe::Probe failed = p;
            // The sequence one below TTL 3's is the one the failed TTL 2 probe used, so this
            // answer is aimed at the failed slot.
            failed.sequence = Sequence(p.sequence.value - 1);
            out.push_back(icmp_answer(Kind::TimeExceeded, router(2), failed, h.clock.now() + 6ms));
        }
        return out;
    };
    ASSERT_TRUE(h.run(1));
    const auto& probes = h.rounds[0].probes;
    ASSERT_EQ(probes.size(), 4u);
    // probes[1] is TTL 2's slot. It stays failed even though a matching answer arrived.
    EXPECT_TRUE(probe::as_failed(probes[1]));
    EXPECT_TRUE(probe::as_complete(probes[2]));
    EXPECT_TRUE(h.flags.failed);
    // Both flags are set in the same round: one probe failed, the others were awaited or answered.
    EXPECT_TRUE(h.flags.awaited_or_complete);
}

TEST(RoundLoop, TcpAddressInUseReissuesWithTheNextSequence) {
    LoopHarness h;
    h.config.protocol = Protocol::Tcp;
    h.config.port_direction = PortDirection::fixed_dest(Port(443));
    h.config.max_ttl = TimeToLive(2);
    h.config.initial_sequence = Sequence(36000);
    // `clashes-- > 0` is true for 2 and then 1, so exactly the first two TTL-1 sends fail with
    // address in use.
    int clashes = 2;
    h.network.send_result = [&](const probe::Probe& p) -> Expected<void> {
        if (p.ttl.value == 1 && clashes-- > 0)
            return fail(error::Error::address_in_use(SocketAddress(LOCAL, p.src_port.value)));
        return {};
    };
    ASSERT_TRUE(h.run(1));
    std::vector<std::pair<int, int>> attempts;
    // Reads `attempted`, not `sent`, so the refused sends are included in the list.
    for (const auto& p : h.network.attempted) attempts.emplace_back(p.ttl.value, p.src_port.value);
    // Each reissue takes the next sequence, which here is also the source port: 36000 and 36001
    // clash, TTL 1 goes out on 36002, and TTL 2 goes out on 36003.
    EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{1, 36000}, {1, 36001}, {1, 36002}, {2, 36003}}));
    const auto& probes = h.rounds[0].probes;
    ASSERT_EQ(probes.size(), 4u);
    // The two clashing sequences keep their slots as skipped, so the round has four slots for two
    // TTLs.
    EXPECT_TRUE(probe::is_skipped(probes[0]));
    EXPECT_TRUE(probe::is_skipped(probes[1]));
    ASSERT_TRUE(probe::as_awaited(probes[2]));
    EXPECT_EQ(probe::as_awaited(probes[2])->ttl.value, 1);
    EXPECT_EQ(probe::as_awaited(probes[3])->ttl.value, 2);
}

TEST(RoundLoop, TcpReissueIsCappedAt512ProbesPerRound) {
    // The cap is 512, or the round's own smaller budget: its probes then keep to the source
    // ports from the initial sequence to the initial sequence + budget - 1.
    for (const std::size_t budget : {std::size_t{512}, std::size_t{40}, std::size_t{1000}}) {
        LoopHarness h;
        h.config.protocol = Protocol::Tcp;
        h.config.port_direction = PortDirection::fixed_dest(Port(443));
        h.config.initial_sequence = Sequence(36000);
        h.config.max_round_probes = budget;
        // Every send clashes, so the round reissues until the cap and the run fails.
        h.network.send_result = [](const probe::Probe& p) -> Expected<void> {
            return fail(error::Error::address_in_use(SocketAddress(LOCAL, p.src_port.value)));
        };
        auto result = h.run(1);
        ASSERT_FALSE(result) << budget;
        EXPECT_EQ(result.error().to_string(), "insufficient buffer capacity");
        // A budget of 1000 caps at 512, so the last port is 36511; a budget of 40 stops at port
        // 36039.
        const std::size_t cap = std::min<std::size_t>(budget, 512);
        ASSERT_EQ(h.network.attempted.size(), cap) << budget;
        EXPECT_EQ(h.network.attempted.back().src_port, Port(static_cast<std::uint16_t>(36000 + cap - 1)));
    }
}

TEST(RoundLoop, TheChannelLearnsOfEveryPublishedRound) {
    LoopHarness h;
    h.config.max_ttl = TimeToLive(3);
    ASSERT_TRUE(h.run(3));
    EXPECT_EQ(h.rounds.size(), 3u);
    // The fake network counts round ends, and its count must equal the number of published rounds.
    EXPECT_EQ(h.network.rounds_ended, 3u);
}

TEST(RoundLoop, OtherErrorsEndTheRun) {
    LoopHarness send_fails;
    // An I/O error other than probe_failed or address_in_use ends the run, and its text comes back
    // unchanged.
    send_fails.network.send_result = [](const probe::Probe&) -> Expected<void> {
        return fail(error::Error::io(IoError::other(EPERM, IoOperation::SetTtl)));
    };
    auto r = send_fails.run(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "IO error: Failed to set TTL: " + os_error_text(EPERM));

    LoopHarness recv_fails;
    // A failing receive ends the run the same way a failing send does.
    recv_fails.network.recv_error = error::Error::missing_addr();
    r = recv_fails.run(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "missing address from socket call");
}

TEST(RoundLoop, ExceedsIsStrictAndIgnoresFutureTimes) {
    const Instant now(std::chrono::seconds(100));
    // The arguments are start, now and limit. An absent start never exceeds.
    EXPECT_FALSE(strategy::exceeds(std::nullopt, now, 1s));
    // A start in the future never exceeds, even with a zero limit.
    EXPECT_FALSE(strategy::exceeds(now + 1ms, now, 0s));
    EXPECT_FALSE(strategy::exceeds(now - 1s, now, 1s));
    // Exactly 1 s does not exceed; 1 s plus 1 ns does, so the comparison is strictly greater.
    EXPECT_TRUE(strategy::exceeds(now - 1s - 1ns, now, 1s));
}

// Runs through the tracer handle: source choice, rounds, statistics and recorded errors.
TEST(TracerRun, OneRoundThenSuccess) {
    FakeClock clock;
    FakeNetwork network(clock);
    // The target answers from hop 4, so the round covers four hops.
    network.respond = path(clock, 4);
    FakePlatform platform(network, LOCAL);
    auto tracer = Builder(TARGET)
                      .trace_identifier(TraceId(0x5953))
                      .max_rounds(MaxRounds(1))
                      .min_round_duration(100ms)
                      .grace_duration(100ms)
                      .build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    // The run goes through the tracer handle, which picks the source, opens the channel, runs the
    // rounds and feeds the statistics.
    ASSERT_TRUE(tracer->run_with(flags, platform, clock));
    EXPECT_TRUE(flags.awaited_or_complete);
    EXPECT_FALSE(flags.failed);
    EXPECT_EQ(tracer->source_addr(), LOCAL);
    ASSERT_EQ(platform.discovered_for.size(), 1u);
    // With ICMP and no port direction, discovery asks for the route to the target on port 80.
    EXPECT_EQ(platform.discovered_for[0], SocketAddress(TARGET, 80));
    const auto snapshot = tracer->snapshot();
    // TTLs 1 to 3 are the routers, and index 3 holds TTL 4, where the target answered.
    ASSERT_EQ(snapshot.hops().size(), 4u);
    EXPECT_EQ(snapshot.hops()[3].addresses.at(0).first, TARGET);
    EXPECT_EQ(snapshot.flows().at(state::FlowId{0}).round_count, 1u);
    EXPECT_FALSE(snapshot.error());

    // The cell is written once: a second run fails and says so in the statistics.
    auto again = tracer->run_with(flags, platform, clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "tracer error: failed to set source_addr");
    EXPECT_EQ(tracer->snapshot().error(), "tracer error: failed to set source_addr");
}

TEST(TracerRun, SourceChoiceAndChannelSettings) {
    struct Case {
        const char* name;
        std::function<void(Builder&)> setup;
        std::optional<SocketAddress> discovered;
        std::optional<std::string> error;
        std::uint32_t source_scope = 0;
    } cases[] = {
        {"discovered towards the fixed destination port",
         [](Builder& b) { b.protocol(Protocol::Tcp).port_direction(PortDirection::fixed_dest(Port(443))); },
         SocketAddress(TARGET, 443), std::nullopt},
        {"discovered towards the fixed-both destination",
         [](Builder& b) {
             b.protocol(Protocol::Udp)
                 .multipath_strategy(MultipathStrategy::Dublin)
                 .port_direction(PortDirection::fixed_both(Port(33500), Port(33499)));
         },
         SocketAddress(TARGET, 33499), std::nullopt},
        {"configured source", [](Builder& b) { b.source_addr(LOCAL); }, std::nullopt, std::nullopt},
        {"configured source that cannot be bound", [](Builder& b) { b.source_addr(ip("192.0.2.200")); }, std::nullopt,
         "source IP address 192.0.2.200 could not be bound"},
        {"unknown interface", [](Builder& b) { b.interface("nope0"); }, std::nullopt, "unknown interface: nope0"},
        {"interface", [](Builder& b) { b.interface("eth0"); }, std::nullopt, std::nullopt},
    };
    // Each case uses a short round (10 to 50 ms) and a single round, so the run ends quickly
    // whatever the network does.
    for (const auto& c : cases) {
        FakeClock clock;
        FakeNetwork network(clock);
        FakePlatform platform(network, LOCAL);
        Builder builder(TARGET);
        builder.max_rounds(MaxRounds(1)).max_round_duration(50ms).min_round_duration(10ms);
        c.setup(builder);
        auto tracer = builder.build();
        ASSERT_TRUE(tracer) << c.name << ": " << tracer.error().to_string();
        RunProbeFlags flags;
        auto result = tracer->run_with(flags, platform, clock);
        // On an error, the message must be recorded in the snapshot too, and no source address may
        // be stored.
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().to_string(), *c.error) << c.name;
            EXPECT_EQ(tracer->snapshot().error(), *c.error) << c.name;
            EXPECT_FALSE(tracer->source_addr()) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
        // A discovery happens only when no source or interface is configured. Its port follows the
        // destination port: 443 for TCP, 33499 for fixed_both.
        if (c.discovered) {
            ASSERT_EQ(platform.discovered_for.size(), 1u) << c.name;
            EXPECT_EQ(platform.discovered_for[0], *c.discovered) << c.name;
        } else {
            EXPECT_TRUE(platform.discovered_for.empty()) << c.name;
        }
        ASSERT_EQ(platform.connected.size(), 1u) << c.name;
        EXPECT_EQ(platform.connected[0].source_addr, LOCAL) << c.name;
        // All of these cases are IPv4, so the source scope stays 0.
        EXPECT_EQ(platform.connected[0].source_scope_id, c.source_scope) << c.name;
        // The channel must run on the clock passed to run_with, not on a clock of its own.
        EXPECT_EQ(platform.connected_clock, &clock) << c.name << ": the channel runs on the run's clock";
    }
}

TEST(TracerRun, Ipv6InterfaceBringsItsScope) {
    const IpAddress local6 = ip("fe80::1");
    FakeClock clock;
    FakeNetwork network(clock);
    FakePlatform platform(network, local6);
    auto tracer = Builder(ip("2001:db8::99")).interface("eth0").target_scope_id(7).max_rounds(MaxRounds(1)).build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    ASSERT_TRUE(tracer->run_with(flags, platform, clock));
    ASSERT_EQ(platform.connected.size(), 1u);
    // The source scope comes from the fake platform's eth0 (3 here). The target scope passes
    // through unchanged as 7.
    EXPECT_EQ(platform.connected[0].source_scope_id, 3u);
    EXPECT_EQ(platform.connected[0].target_scope_id, 7u);
}

TEST(TracerRun, ChannelFailureIsRecorded) {
    FakeClock clock;
    FakeNetwork network(clock);
    FakePlatform platform(network, LOCAL);
    platform.connect_error = error::Error::invalid_packet_size(1025);
    // The builder accepts packet size 1025; the failure comes only from the platform when the
    // channel is connected.
    auto tracer = Builder(TARGET).packet_size(PacketSize(1025)).build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    auto result = tracer->run_with(flags, platform, clock);
    ASSERT_FALSE(result);
    // The connect failure is recorded in the snapshot just as round failures are.
    EXPECT_EQ(tracer->snapshot().error(), "invalid packet size: 1025");
}

TEST(TracerRun, RoundsPublishedBeforeAFailureStay) {
    FakeClock clock;
    FakeNetwork network(clock);
    network.respond = path(clock, 3);
    FakePlatform platform(network, LOCAL);
    auto tracer = Builder(TARGET).min_round_duration(10ms).grace_duration(10ms).build();
    ASSERT_TRUE(tracer);
    int sends = 0;
    network.send_result = [&](const probe::Probe&) -> Expected<void> {
        // Eight sends succeed and the ninth fails with EPERM, an error that ends the run.
        if (++sends > 8) return fail(error::Error::io(IoError::send_to(EPERM, SocketAddress(TARGET, 0))));
        return {};
    };
    RunProbeFlags flags;
    auto result = tracer->run_with(flags, platform, clock);
    ASSERT_FALSE(result);
    const auto snapshot = tracer->snapshot();
    // The two rounds completed before the failing send stay counted in flow 0.
    EXPECT_EQ(snapshot.flows().at(state::FlowId{0}).round_count, 2u);
    EXPECT_EQ(snapshot.error(), "IO error: Sendto error for 198.51.100.7:0: " + os_error_text(EPERM));
}
