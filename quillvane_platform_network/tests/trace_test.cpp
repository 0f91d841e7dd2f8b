/*
 * Unit tests for the trace round code, run without sockets. They cover the initial-sequence
 * cursors, the UDP/TCP port rule, and how engine hop state becomes a hop sample. They also cover
 * the target cutoff, which run errors count as retryable, and the engine settings a round builds.
 * ScriptedEngine takes the place of the socket engine through TraceRoundEnvironment.run_engine,
 * and RoundLog records log lines and pauses instead of sleeping, so retry backoff costs no time.
 * The identity tests share a ProbeIdentityRegistry between the test body and the round under test;
 * a claim holds its range until it is reset or destroyed.
 */
#include "quillvane_platform_network/trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <limits>
#include <string>
#include <vector>

namespace quillvane_platform_network::trace {
namespace {

namespace vc = vorrel_core;
using quillvane_platform_api::TraceRoundProfile;
using quillvane_platform_api::helper_trace::TraceProbeMode;
using quillvane_support::IpAddress;
using namespace std::chrono_literals;

// Turns one of the tests' fixed address literals into an IpAddress.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// A cursor of base 36000 and span 1000 steps by 512 and folds back by the span once past base +
// span - 1. The third draw is 36000 + 1024 = 37024, which folds to 37024 - 1000 = 36024; the fifth
// is 37048 - 1000 = 36048.
TEST(TraceInitialSequence, CursorsAdvanceBy512AndFoldIntoTheirRanges) {
    InitialSequenceCursor tcp(36000, 1000);
    std::vector<std::uint16_t> drawn;
    for (int i = 0; i < 5; ++i) drawn.push_back(tcp.next());
    EXPECT_EQ(drawn, (std::vector<std::uint16_t>{36000, 36512, 36024, 36536, 36048}));

    // Base 33434 with span 31078 gives the range 33434..64511; the first three draws are 512 apart
    // and need no fold.
    InitialSequenceCursor udp(33434, 31078);
    EXPECT_EQ(udp.next(), 33434);
    EXPECT_EQ(udp.next(), 33946);
    EXPECT_EQ(udp.next(), 34458);
    // Across the 16-bit wrap of the cursor every value stays a sequence the engine accepts.
    for (int i = 0; i < 300; ++i) {
        // The two cursors are drawn in turn, each checked against its own base..base + span - 1.
        const std::uint16_t value = udp.next();
        ASSERT_GE(value, 33434);
        ASSERT_LE(value, 64511);
        const std::uint16_t port = tcp.next();
        ASSERT_GE(port, 36000);
        ASSERT_LE(port, 36999);
    }
}

// Each case gives protocol, target, target port and an optional UDP port, then the expected pair.
// A direction pair is compared through .first (source) and .second (destination).
TEST(TracePortDirection, FollowsTheProtocolAndTheUdpPortRule) {
    struct Case {
        vc::Protocol protocol;
        const char* target;
        std::uint16_t target_port;
        std::optional<std::uint16_t> udp_target_port;
        vc::PortDirection expected;
    };
    using vc::Port;
    using vc::PortDirection;
    // UDP: a requested port inside 33434..33534 becomes the destination, and its successor becomes
    // the source, with 33534 wrapping to 33434. A port outside that range (40000, 33433), or none
    // at all, falls back to a destination derived from the target address. TCP fixes only the
    // destination, to the target port, and a target port of 0 gives port 1. ICMP has no ports.
    const std::vector<Case> cases = {
        {vc::Protocol::Udp, "1.2.3.4", 0, 33500, PortDirection::fixed_both(Port(33501), Port(33500))},
        {vc::Protocol::Udp, "1.2.3.4", 0, 33534, PortDirection::fixed_both(Port(33434), Port(33534))},
        {vc::Protocol::Udp, "1.2.3.4", 0, 33434, PortDirection::fixed_both(Port(33435), Port(33434))},
        {vc::Protocol::Udp, "1.2.3.4", 0, 40000, PortDirection::fixed_both(Port(33521), Port(33520))},
        {vc::Protocol::Udp, "1.2.3.4", 0, 33433, PortDirection::fixed_both(Port(33521), Port(33520))},
        {vc::Protocol::Udp, "192.0.2.1", 443, std::nullopt, PortDirection::fixed_both(Port(33457), Port(33456))},
        {vc::Protocol::Tcp, "192.0.2.1", 0, 33500, PortDirection::fixed_dest(Port(1))},
        {vc::Protocol::Tcp, "2001:db8::1", 8443, std::nullopt, PortDirection::fixed_dest(Port(8443))},
        {vc::Protocol::Icmp, "192.0.2.1", 443, 33500, PortDirection::none()},
    };
    // The streamed target and port name the failing case; the expected pair is not printed.
    for (const Case& c : cases) {
        EXPECT_EQ(trace_port_direction(c.protocol, ip(c.target), c.target_port, c.udp_target_port), c.expected)
            << c.target << " " << c.target_port;
    }
    // An IPv6 target folds all sixteen bytes.
    const auto v6 = trace_port_direction(vc::Protocol::Udp, ip("2001:db8::1"), 0, std::nullopt);
    // The derived destination stays within the 101-port cycle, and two addresses that differ only
    // in their last byte get different ports.
    EXPECT_GE(v6.second.value, 33434);
    EXPECT_LE(v6.second.value, 33534);
    EXPECT_NE(v6, trace_port_direction(vc::Protocol::Udp, ip("2001:db8::2"), 0, std::nullopt));
}

// Builds an engine hop in which every probe was answered: each responder's count adds to
// received_count, and sent_count and rtt_sample_count copy that total. rtt_total is the sum of the
// samples. Callers overwrite the sent and failed counts afterwards to model losses.
vc::state::Hop answered_hop(std::uint8_t ttl, std::vector<std::pair<const char*, std::uint64_t>> responders,
                            std::vector<vc::Duration> samples) {
    vc::state::Hop hop;
    hop.ttl = vc::TimeToLive(ttl);
    for (const auto& [address, count] : responders) {
        hop.addresses.emplace_back(ip(address), count);
        hop.received_count += count;
    }
    hop.sent_count = hop.received_count;
    hop.rtt_sample_count = hop.received_count;
    hop.rtt_samples = std::move(samples);
    for (vc::Duration d : hop.rtt_samples) hop.rtt_total += d;
    return hop;
}

TEST(TraceHopSample, CountsLossLatencyJitterAndSamples) {
    std::vector<std::string> named;
    // Records each address it is asked to name and spends one unit of the caller's budget. The
    // budget is the caller's variable taken by reference, so the test can read the spending
    // afterwards.
    const HopNamer namer = [&named](std::string_view address, std::size_t& budget) -> std::optional<std::string> {
        named.emplace_back(address);
        --budget;
        return "hop.example";
    };
    std::size_t budget = 12;

    // Three probes: one failed to send, one answered after 12 ms, one unanswered.
    vc::state::Hop hop = answered_hop(3, {{"10.0.0.1", 1}}, {vc::Duration::zero(), 12ms, vc::Duration::zero()});
    // Three sent with one failed: the sample counts 2 sent and 1 received, hence the 50% loss.
    // Zero durations are not taken as successful samples, so only the 12 ms survives.
    hop.sent_count = 3;
    hop.failed_count = 1;
    hop.jitter_mean_ms = 12;
    auto sample = hop_sample(hop, namer, budget);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->hop_index, 3);
    EXPECT_EQ(sample->address, "10.0.0.1");
    EXPECT_EQ(sample->hostname, "hop.example");
    EXPECT_EQ(sample->sent_count, 2);
    EXPECT_EQ(sample->received_count, 1);
    EXPECT_DOUBLE_EQ(sample->loss_pct, 50);
    EXPECT_DOUBLE_EQ(sample->latency_ms, 12);
    EXPECT_EQ(sample->successful_rtt_samples_ms, std::vector<double>{12});
    EXPECT_EQ(sample->timing_samples_count, 1);
    EXPECT_EQ(sample->min_rtt_ms, 12);
    EXPECT_EQ(sample->second_lowest_rtt_ms, std::nullopt);
    EXPECT_DOUBLE_EQ(sample->jitter_ms, 12) << "one sample: no deviation, the jitter mean";
    EXPECT_TRUE(sample->reachable);
    // One name was requested for the answered hop: 12 - 1 = 11.
    EXPECT_EQ(budget, 11u);

    // A tie between responders goes to the one added later; samples keep newest-first order;
    // the deviation wins over a smaller jitter mean, and a jitter mean that is not a number is
    // passed over.
    vc::state::Hop tie = answered_hop(4, {{"10.0.0.1", 2}, {"10.0.0.2", 2}}, {14ms, 12ms, 12ms, 10ms});
    // Four samples received, so the divisor is 4 - 1 = 3.
    tie.rtt_m2 = 12;  // deviation sqrt(12 / 3) = 2
    tie.jitter_mean_ms = 1.5;
    sample = hop_sample(tie, namer, budget);
    ASSERT_TRUE(sample.has_value());
    // Both responders answered twice; the sample names the second one listed.
    EXPECT_EQ(sample->address, "10.0.0.2");
    EXPECT_EQ(sample->successful_rtt_samples_ms, (std::vector<double>{14, 12, 12, 10}));
    EXPECT_EQ(sample->min_rtt_ms, 10);
    // Sorted, the samples are 10, 12, 12, 14: the lowest is 10 and the second lowest is 12.
    EXPECT_EQ(sample->second_lowest_rtt_ms, 12);
    EXPECT_DOUBLE_EQ(sample->jitter_ms, 2);
    tie.jitter_mean_ms = std::numeric_limits<double>::quiet_NaN();
    // The NaN mean is ignored, so the jitter stays the deviation of 2.
    EXPECT_DOUBLE_EQ(hop_sample(tie, namer, budget)->jitter_ms, 2);

    // Unanswered: no name asked for, no latency; only failed sends: no sample at all.
    named.clear();
    // A hop that no one answered: no addresses and two zero samples, so nothing is received.
    vc::state::Hop silent;
    silent.ttl = vc::TimeToLive(5);
    silent.sent_count = 2;
    silent.rtt_samples = {vc::Duration::zero(), vc::Duration::zero()};
    sample = hop_sample(silent, namer, budget);
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->address, std::nullopt);
    EXPECT_DOUBLE_EQ(sample->loss_pct, 100);
    EXPECT_DOUBLE_EQ(sample->latency_ms, 0);
    EXPECT_FALSE(sample->reachable);
    EXPECT_TRUE(sample->successful_rtt_samples_ms.empty());
    silent.failed_count = 2;
    // Once failed_count equals sent_count, no probe went out, and hop_sample returns no sample at
    // all.
    EXPECT_FALSE(hop_sample(silent, namer, budget).has_value());
    // Neither silent case asked the namer for a name.
    EXPECT_TRUE(named.empty());
}

TEST(TraceHopSample, ExtensionFlagsAndLowestRoundTrips) {
    vc::probe::Extensions extensions;
    // The first flag turns true only once a label stack is present. The second flag is set by an
    // unknown extension whose first field is 2, and stays false for one whose first field is 3.
    EXPECT_EQ(hop_extension_flags(std::nullopt), std::make_pair(false, false));
    extensions.extensions.push_back(vc::probe::UnknownExtension{2, 1, {}});
    EXPECT_EQ(hop_extension_flags(extensions), std::make_pair(false, true));
    extensions.extensions.push_back(vc::probe::MplsLabelStack{{{100, 0, 1, 1}}});
    EXPECT_EQ(hop_extension_flags(extensions), std::make_pair(true, true));
    EXPECT_EQ(hop_extension_flags(vc::probe::Extensions{{vc::probe::UnknownExtension{3, 1, {}}}}),
              std::make_pair(false, false));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Equal values both count, so {12, 12} gives 12 and 12. NaN, zero, negative and infinite
    // values are dropped, leaving only 7 and no second value. An empty list gives neither.
    EXPECT_EQ(min_and_second_lowest_rtt_ms(std::vector<double>{12, 12}), std::make_pair(std::optional(12.0), std::optional(12.0)));
    EXPECT_EQ(min_and_second_lowest_rtt_ms(std::vector<double>{nan, 0, -1, inf, 7}),
              std::make_pair(std::optional(7.0), std::optional<double>()));
    EXPECT_EQ(min_and_second_lowest_rtt_ms(std::vector<double>{}), std::make_pair(std::optional<double>(), std::optional<double>()));
}

// A hop sample carrying only index, address and host name, for the cutoff and outcome tests.
quillvane_platform_api::MtrHopSample sample_at(std::uint8_t index, std::optional<std::string> address,
                                               std::optional<std::string> hostname = std::nullopt) {
    quillvane_platform_api::MtrHopSample sample;
    sample.hop_index = index;
    sample.address = std::move(address);
    sample.hostname = std::move(hostname);
    return sample;
}

// Hop indices in the order the samples come back, so the tests check both order and membership.
std::vector<std::uint8_t> indices(const std::vector<quillvane_platform_api::MtrHopSample>& samples) {
    std::vector<std::uint8_t> out;
    for (const auto& s : samples) out.push_back(s.hop_index);
    return out;
}

TEST(TraceTargetCutoff, KeepsHopsUpToTheFirstThatNamesTheTarget) {
    const IpAddress target = ip("192.0.2.7");
    std::vector<quillvane_platform_api::MtrHopSample> hops = {
        sample_at(9, "192.0.2.7"), sample_at(7, " 192.0.2.7 "), sample_at(8, std::nullopt),
        sample_at(1, "10.0.0.1"),  sample_at(10, "192.0.2.7"),
    };
    // The hops are sorted by index to 1, 7, 8, 9, 10. Hop 7's address, padded with spaces, already
    // counts as the target, so the list ends there.
    EXPECT_EQ(indices(apply_target_reached_cutoff(hops, target)), (std::vector<std::uint8_t>{1, 7}));
    // A host name equal to the target's text counts too; an IPv6 form of the same bytes does not.
    EXPECT_EQ(indices(apply_target_reached_cutoff(
                  {sample_at(1, "10.0.0.1"), sample_at(2, "::ffff:192.0.2.7"), sample_at(3, "10.0.0.3", "192.0.2.7"),
                   sample_at(4, "192.0.2.7")},
                  target)),
              (std::vector<std::uint8_t>{1, 2, 3}));
    // When no hop names the target, every hop is kept, sorted ascending.
    EXPECT_EQ(indices(apply_target_reached_cutoff({sample_at(2, "10.0.0.2"), sample_at(1, "10.0.0.1")}, target)),
              (std::vector<std::uint8_t>{1, 2}));
}

TEST(TraceRunOutcome, NoHopsAndWouldBlockErrors) {
    const std::vector<quillvane_platform_api::MtrHopSample> none;
    // An empty hop list passes only with the first flag set and the second clear. A single hop,
    // even unanswered, passes with the flags reversed.
    EXPECT_TRUE(validate_hops({true, false}, none).has_value());
    EXPECT_EQ(validate_hops({false, false}, none).error(), "vorrel run produced no hops");
    EXPECT_EQ(validate_hops({true, true}, none).error(), "vorrel run produced no hops");
    EXPECT_TRUE(validate_hops({false, true}, std::vector{sample_at(1, std::nullopt)}).has_value());

    const vc::IoError eagain = vc::IoError::send_to(EAGAIN, quillvane_support::SocketAddress(ip("192.0.2.1"), 0));
    // EAGAIN and EWOULDBLOCK count as retryable whether they arrive as an I/O error or wrapped in
    // a probe failure. ENOBUFS, bad config and insufficient capacity do not.
    EXPECT_TRUE(vorrel_run_error_retryable_would_block(vc::error::Error::io(eagain)));
    EXPECT_TRUE(vorrel_run_error_retryable_would_block(vc::error::Error::probe_failed(eagain)));
    EXPECT_TRUE(vorrel_run_error_retryable_would_block(
        vc::error::Error::io(vc::IoError::other(EWOULDBLOCK, vc::IoOperation::RecvFrom))));
    EXPECT_FALSE(vorrel_run_error_retryable_would_block(
        vc::error::Error::io(vc::IoError::other(ENOBUFS, vc::IoOperation::RecvFrom))));
    EXPECT_FALSE(vorrel_run_error_retryable_would_block(vc::error::Error::bad_config("x")));
    EXPECT_FALSE(vorrel_run_error_retryable_would_block(vc::error::Error::insufficient_capacity()));
}

// The target is fixed and the port is 443. round_profile is left at its default, which the log
// checks below show as Initial.
TraceRoundInput round_input(TraceProbeMode mode, std::uint8_t hop_limit = 10) {
    TraceRoundInput input;
    input.target = "192.0.2.7";
    input.target_port = 443;
    input.hop_limit = hop_limit;
    input.probe_mode = mode;
    return input;
}

TEST(TraceRoundSettings, EachProtocolGetsTheRoundsEngineSettings) {
    const IpAddress target = ip("192.0.2.7");
    TraceRoundInput input = round_input(TraceProbeMode::Icmp, 0);
    // The third argument is the drawn initial sequence, which the settings take over unchanged.
    vc::TracerSettings icmp = trace_round_builder(input, target, 33946).settings();
    EXPECT_EQ(icmp.protocol, vc::Protocol::Icmp);
    EXPECT_EQ(icmp.privilege_mode, vc::PrivilegeMode::Privileged);
    EXPECT_EQ(icmp.port_direction, vc::PortDirection::none());
    EXPECT_EQ(icmp.initial_sequence, vc::Sequence(33946));
    EXPECT_EQ(icmp.trace_identifier, vc::TraceId(0x5953));
    // ICMP under the default profile sends one probe at a time and allows a round up to 6 s.
    EXPECT_EQ(icmp.payload_pattern, vc::PayloadPattern(0xA5));
    EXPECT_EQ(icmp.multipath_strategy, vc::MultipathStrategy::Paris);
    EXPECT_EQ(icmp.icmp_extension_parse_mode, vc::IcmpExtensionParseMode::Enabled);
    EXPECT_EQ(icmp.max_ttl, vc::TimeToLive(1)) << "a hop limit of 0 probes TTL 1";
    EXPECT_EQ(icmp.max_inflight, vc::MaxInflight(1));
    EXPECT_EQ(icmp.packet_size, vc::PacketSize(84));
    EXPECT_EQ(icmp.read_timeout, 10ms);
    EXPECT_EQ(icmp.tcp_connect_timeout, 5s);
    EXPECT_EQ(icmp.grace_duration, 2s);
    EXPECT_EQ(icmp.min_round_duration, 100ms);
    EXPECT_EQ(icmp.max_round_duration, 6s);
    EXPECT_EQ(icmp.max_rounds, vc::MaxRounds(1));
    EXPECT_FALSE(icmp.interface_name || icmp.source_addr);
    EXPECT_TRUE(icmp.ttl_plan.empty());

    input = round_input(TraceProbeMode::Udp, 30);
    // With FallbackFast, max_inflight equals the hop limit (30) and the round is capped at 3 s;
    // UDP uses Dublin rather than Paris.
    input.round_profile = TraceRoundProfile::FallbackFast;
    input.ttl_plan = std::vector<std::uint8_t>{3, 5};
    vc::TracerSettings udp = trace_round_builder(input, target, 33434).settings();
    EXPECT_EQ(udp.protocol, vc::Protocol::Udp);
    EXPECT_EQ(udp.multipath_strategy, vc::MultipathStrategy::Dublin);
    EXPECT_EQ(udp.port_direction, trace_port_direction(vc::Protocol::Udp, target, 443, std::nullopt));
    EXPECT_EQ(udp.trace_identifier, vc::TraceId(0));
    EXPECT_EQ(udp.payload_pattern, vc::PayloadPattern(0));
    EXPECT_EQ(udp.max_ttl, vc::TimeToLive(30));
    EXPECT_EQ(udp.max_inflight, vc::MaxInflight(30));
    EXPECT_EQ(udp.max_round_duration, 3s);
    // The TTL plan becomes a set: only the listed TTLs are members.
    EXPECT_TRUE(udp.ttl_plan.contains(vc::TimeToLive(3)) && udp.ttl_plan.contains(vc::TimeToLive(5)));
    EXPECT_FALSE(udp.ttl_plan.contains(vc::TimeToLive(4)));

    vc::TracerSettings tcp = trace_round_builder(round_input(TraceProbeMode::Tcp), target, 36000).settings();
    EXPECT_EQ(tcp.protocol, vc::Protocol::Tcp);
    EXPECT_EQ(tcp.multipath_strategy, vc::MultipathStrategy::Paris);
    // TCP fixes only the destination, taken from the input's target port.
    EXPECT_EQ(tcp.port_direction, vc::PortDirection::fixed_dest(vc::Port(443)));
}

// A round of answered probes at the given TTLs, the last from the target.
std::vector<vc::probe::ProbeStatus> answered_round(const vc::TracerSettings& settings,
                                                   const std::vector<std::uint8_t>& ttls) {
    std::vector<vc::probe::ProbeStatus> probes;
    // Every probe shares one send instant, and its round trip in milliseconds equals its TTL.
    // Sequences run up from the settings' initial sequence. The last probe comes from the target,
    // and each earlier one from 10.0.<ttl>.2.
    const vc::Instant sent(std::chrono::seconds(1'700'000'000));
    for (std::size_t i = 0; i < ttls.size(); ++i) {
        vc::probe::ProbeComplete done;
        done.sequence = vc::Sequence(static_cast<std::uint16_t>(settings.initial_sequence.value + i));
        done.ttl = vc::TimeToLive(ttls[i]);
        done.sent = sent;
        done.received = sent + std::chrono::milliseconds(ttls[i]);
        done.host = i + 1 == ttls.size() ? settings.target_addr
                                         : IpAddress::parse(fmt::format("10.0.{}.2", ttls[i])).value();
        probes.emplace_back(done);
    }
    return probes;
}

// Drives rounds without sockets: each attempt asks `script` for its outcome.
struct ScriptedEngine {
    // The settings of each engine run, appended before the script is called, so the script sees a
    // 1-based attempt number.
    std::vector<vc::TracerSettings> attempts;
    std::function<vc::Expected<void>(const vc::Tracer&, vc::RunProbeFlags&, std::size_t attempt)> script;

    // The runner captures this, so the engine must outlive every environment built from it.
    TraceEngineRunner runner() {
        return [this](const vc::Tracer& tracer, vc::RunProbeFlags& flags) {
            attempts.push_back(tracer.inner().settings());
            return script(tracer, flags, attempts.size());
        };
    }
};

// Collects what a round logs and the pauses it asks for. Pauses are recorded rather than slept.
struct RoundLog {
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> pauses;

    // Also captures this; the RoundLog must outlive the returned environment.
    TraceRoundEnvironment environment(TraceEngineRunner runner) {
        TraceRoundEnvironment env;
        env.run_engine = std::move(runner);
        env.log = [this](std::string_view line) { lines.emplace_back(line); };
        env.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return env;
    }
};

// A send failing with EAGAIN, wrapped as a probe failure, which the classifier above treats as
// retryable.
vc::error::Error would_block() {
    return vc::error::Error::probe_failed(
        vc::IoError::send_to(EAGAIN, quillvane_support::SocketAddress(*IpAddress::parse("192.0.2.7"), 0)));
}

TEST(TraceRoundExecution, WouldBlockIsRetriedTwiceAndTheThirdAttemptIsReported) {
    ScriptedEngine engine;
    engine.script = [](const vc::Tracer& tracer, vc::RunProbeFlags& flags, std::size_t attempt) -> vc::Expected<void> {
        // Counters of a failed attempt must not reach the reply.
        for (std::size_t i = 0; i < attempt * 10; ++i) vc::clock::record_tcp_completion_observed();
        // Attempts 1 and 2 fail; the third delivers a round answered at TTLs 1 to 3.
        if (attempt < 3) return vc::fail(would_block());
        auto probes = answered_round(tracer.inner().settings(), {1, 2, 3});
        tracer.inner().handler(vc::Round{probes, vc::TimeToLive(3)});
        // Marks the run as having awaited its probes; a successful run that leaves this clear
        // produces no hops.
        flags.awaited_or_complete = true;
        return {};
    };
    RoundLog log;
    std::vector<std::string> named;
    TraceRoundEnvironment env = log.environment(engine.runner());
    env.name_hop = [&named](std::string_view address, std::size_t& budget) -> std::optional<std::string> {
        named.emplace_back(address);
        --budget;
        return std::nullopt;
    };
    // Every hop name spends one unit of this budget through the namer above.
    std::size_t budget = REVERSE_DNS_BUDGET_PER_ROUND;
    TraceRoundInput input = round_input(TraceProbeMode::Tcp);
    input.round_profile = TraceRoundProfile::SparseShort;
    auto evidence = execute_trace_round_to_address(input, ip("192.0.2.7"), budget, env);
    ASSERT_TRUE(evidence.has_value()) << evidence.error();

    const std::string fields =
        "target=192.0.2.7 target_port=443 protocol=Tcp privilege=Privileged interface=None profile=SparseShort";
    const std::string cause = would_block().to_string();
    // One line per retry, numbered out of the two retries allowed; the successful third attempt
    // logs nothing.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "quillvane_platform_network vorrel run retrying after transient backpressure: " + fields +
                                 " retry=1/2 error=" + cause,
                             "quillvane_platform_network vorrel run retrying after transient backpressure: " + fields +
                                 " retry=2/2 error=" + cause,
                         }));
    // Each retry is preceded by a 25 ms pause.
    EXPECT_EQ(log.pauses, (std::vector<std::chrono::milliseconds>{25ms, 25ms}));
    ASSERT_EQ(engine.attempts.size(), 3u);
    // Each attempt draws a new initial sequence from the TCP cursor.
    EXPECT_NE(engine.attempts[0].initial_sequence, engine.attempts[1].initial_sequence);
    EXPECT_NE(engine.attempts[1].initial_sequence, engine.attempts[2].initial_sequence);
    for (const auto& attempt : engine.attempts) {
        EXPECT_GE(attempt.initial_sequence.value, 36000);
        EXPECT_LE(attempt.initial_sequence.value, 36999);
    }
    // Attempt n records 10n completions, 60 in all across three attempts. Only the third attempt's
    // 30 reach the evidence.
    EXPECT_EQ(evidence->timing_diagnostics.tcp_completion_observed, 30u);
    EXPECT_EQ(evidence->resolved_target_ip, ip("192.0.2.7"));
    EXPECT_EQ(evidence->local_source_ip, std::nullopt);
    ASSERT_EQ(evidence->hops.size(), 3u);
    EXPECT_EQ(evidence->hops[0].address, "10.0.1.2");
    EXPECT_EQ(evidence->hops[2].address, "192.0.2.7");
    EXPECT_EQ(named, (std::vector<std::string>{"10.0.1.2", "10.0.2.2", "192.0.2.7"}));
    // Three hops were named, so three units were spent.
    EXPECT_EQ(budget, REVERSE_DNS_BUDGET_PER_ROUND - 3);
}

TEST(TraceRoundExecution, FailuresEndTheRoundWithTheirText) {
    struct Case {
        const char* name;
        std::uint8_t hop_limit;
        std::function<vc::Expected<void>(const vc::Tracer&, vc::RunProbeFlags&, std::size_t)> script;
        std::size_t attempts;
        std::string error;
        // The script receives the 1-based attempt number. A null script is never called, because
        // the build fails first.
        std::string last_line;  // prefix of the last log line; empty: none
    };
    const auto refused = vc::error::Error::io(vc::IoError::other(ECONNREFUSED, vc::IoOperation::RecvFrom));
    // Three would-blocks exhaust the two retries. A refused receive is not retried. A hop limit of
    // 255 fails at build, so the engine never runs. A run that succeeds but sets no flag and
    // reports no round gives "no hops" without a log line.
    const std::vector<Case> cases = {
        {"would-block three times", 10,
         [](const vc::Tracer&, vc::RunProbeFlags&, std::size_t) -> vc::Expected<void> { return vc::fail(would_block()); },
         3, "vorrel run failed: " + would_block().to_string(), "quillvane_platform_network vorrel run failed: target="},
        {"another run error", 10,
         [refused](const vc::Tracer&, vc::RunProbeFlags&, std::size_t) -> vc::Expected<void> { return vc::fail(refused); },
         1, "vorrel run failed: " + refused.to_string(), "quillvane_platform_network vorrel run failed: target="},
        {"hop limit the engine refuses", 255, nullptr, 0,
         "vorrel build failed: invalid config: max_ttl 255 > 254", "quillvane_platform_network vorrel build failed: target="},
        {"nothing sent at all", 10,
         [](const vc::Tracer&, vc::RunProbeFlags&, std::size_t) -> vc::Expected<void> { return {}; }, 1,
         "vorrel run produced no hops", ""},
    };
    for (const Case& c : cases) {
        ScriptedEngine engine;
        engine.script = c.script;
        RoundLog log;
        std::size_t budget = REVERSE_DNS_BUDGET_PER_ROUND;
        // These rounds run ICMP under the default Initial profile, which the log line's ending
        // checks.
        auto evidence = execute_trace_round_to_address(round_input(TraceProbeMode::Icmp, c.hop_limit), ip("192.0.2.7"),
                                                       budget, log.environment(engine.runner()));
        ASSERT_FALSE(evidence.has_value()) << c.name;
        EXPECT_EQ(evidence.error(), c.error) << c.name;
        EXPECT_EQ(engine.attempts.size(), c.attempts) << c.name;
        if (c.last_line.empty()) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        } else {
            ASSERT_FALSE(log.lines.empty()) << c.name;
            EXPECT_TRUE(log.lines.back().starts_with(c.last_line)) << log.lines.back();
            // The expected ending drops everything up to the first ": ". "vorrel build failed:
            // invalid config: max_ttl 255 > 254" thus leaves "invalid config: max_ttl 255 > 254".
            EXPECT_TRUE(log.lines.back().ends_with(" profile=Initial error=" + c.error.substr(c.error.find(": ") + 2)))
                << log.lines.back();
        }
    }
}

TEST(TraceRoundExecution, PlanFiltersHopsAndTheTargetCutsTheList) {
    ScriptedEngine engine;
    engine.script = [](const vc::Tracer& tracer, vc::RunProbeFlags& flags, std::size_t) -> vc::Expected<void> {
        // The target answers at TTL 5 while TTLs up to 7 produced hops as well.
        auto probes = answered_round(tracer.inner().settings(), {1, 2, 3, 4, 6, 7, 5});
        tracer.inner().handler(vc::Round{probes, vc::TimeToLive(7)});
        flags.awaited_or_complete = true;
        return {};
    };
    RoundLog log;
    // No names are asked for in this test, so the budget can start empty.
    std::size_t budget = 0;
    TraceRoundInput input = round_input(TraceProbeMode::Udp);
    auto whole = execute_trace_round_to_address(input, ip("192.0.2.7"), budget, log.environment(engine.runner()));
    ASSERT_TRUE(whole.has_value()) << whole.error();
    // The target's answer at TTL 5 ends the list; the hops at TTLs 6 and 7 are dropped.
    EXPECT_EQ(indices(whole->hops), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

    input.ttl_plan = std::vector<std::uint8_t>{3, 6};
    // The same engine is reused: each run appends to its attempts and the script reads the new
    // attempt's settings.
    auto planned = execute_trace_round_to_address(input, ip("192.0.2.7"), budget, log.environment(engine.runner()));
    ASSERT_TRUE(planned.has_value()) << planned.error();
    // Only planned TTLs survive. TTL 5, the target, is not in the plan, so nothing cuts the list
    // and TTL 6 stays.
    EXPECT_EQ(indices(planned->hops), (std::vector<std::uint8_t>{3, 6}));
    // Neither successful round logged a line.
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace quillvane_platform_network::trace

namespace quillvane_platform_network::trace {
namespace {

// Builds a claim request like a round's. TCP takes base and span from the global TCP cursor; any
// other protocol, UDP included, takes them from the ICMP cursor. The port direction follows the
// rule for target port 443.
RoundIdentityRequest identity_request(vc::Protocol protocol, const char* target, std::uint16_t drawn,
                                      std::size_t probes) {
    RoundIdentityRequest request;
    request.protocol = protocol;
    request.target = ip(target);
    request.port_direction = trace_port_direction(protocol, request.target, 443, std::nullopt);
    request.drawn_sequence = drawn;
    const InitialSequenceCursor& cursor = protocol == vc::Protocol::Tcp ? TRACE_TCP_INITIAL_SEQUENCE_CURSOR
                                                                         : TRACE_ICMP_INITIAL_SEQUENCE_CURSOR;
    request.sequence_base = cursor.base();
    request.sequence_span = cursor.span();
    request.probes = probes;
    return request;
}

TEST(ProbeIdentities, RoundsInFlightGetDisjointSequenceRangesFromTheirDraw) {
    ProbeIdentityRegistry registry;
    // Draws 154 apart, as the ICMP cursor gives draws k and k + 61: the second range moves up
    // past the first, and a third past both.
    auto first = registry.try_claim(identity_request(vc::Protocol::Icmp, "192.0.2.7", 33434, 200));
    // The first range is 33434..33633. The draw 33588 falls inside it, so the second moves to
    // 33634 (33634..33833). The third's draw 33434 meets the first, then the second, and lands at
    // 33834.
    auto second = registry.try_claim(identity_request(vc::Protocol::Icmp, "192.0.2.7", 33588, 200));
    auto third = registry.try_claim(identity_request(vc::Protocol::Icmp, "192.0.2.7", 33434, 200));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->identity().initial_sequence, 33434);
    EXPECT_EQ(second->identity().initial_sequence, 33634);
    EXPECT_EQ(third->identity().initial_sequence, 33834);
    EXPECT_EQ(first->identity().probes, 200u);
    // Another target, or another protocol, has sequences of its own.
    auto elsewhere = registry.try_claim(identity_request(vc::Protocol::Icmp, "192.0.2.8", 33434, 200));
    auto udp = registry.try_claim(identity_request(vc::Protocol::Udp, "192.0.2.7", 33434, 200));
    ASSERT_TRUE(elsewhere && udp);
    EXPECT_EQ(elsewhere->identity().initial_sequence, 33434);
    EXPECT_EQ(udp->identity().initial_sequence, 33434);
    // Claims are keyed by target and protocol, so the last two did not move. Five claims are now
    // held.
    EXPECT_EQ(registry.held(), 5u);
    // A range given back is free again.
    first.reset();
    EXPECT_EQ(registry.held(), 4u);
    auto again = registry.try_claim(identity_request(vc::Protocol::Icmp, "192.0.2.7", 33500, 100));
    ASSERT_TRUE(again);
    // The range 33500..33599 lies below the second claim's 33634 start and is free again now that
    // the first is released.
    EXPECT_EQ(again->identity().initial_sequence, 33500);
}

TEST(ProbeIdentities, TcpRangesWrapToTheStartOfTheCursorRangeAndRunOut) {
    ProbeIdentityRegistry registry;
    const std::size_t budget = round_probe_budget(vc::Protocol::Tcp, 30);
    // These are the TCP and ICMP budgets; the TCP budget for hop limit 254 is the cursor's 512
    // step.
    EXPECT_EQ(budget, 76u);
    EXPECT_EQ(round_probe_budget(vc::Protocol::Icmp, 30), 30u);
    EXPECT_EQ(round_probe_budget(vc::Protocol::Tcp, 254), 512u);
    auto high = registry.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36950, budget));
    ASSERT_TRUE(high);
    EXPECT_EQ(high->identity().initial_sequence, 36950);
    EXPECT_EQ(high->identity().port_direction, vc::PortDirection::fixed_dest(vc::Port(443)));
    // Past the held range lies only the end of the cursor's range: the start follows.
    auto wrapped = registry.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36960, budget));
    ASSERT_TRUE(wrapped);
    // The draw 36960 falls inside the held range starting at 36950, and past that range is only
    // the top of 36000..36999. The claim therefore restarts at the bottom.
    EXPECT_EQ(wrapped->identity().initial_sequence, 36000);

    // Two rounds of 512 probes fill the 1000 ports; a third waits for one to end.
    ProbeIdentityRegistry full;
    auto a = full.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36000, 512));
    auto b = full.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36512, 512));
    ASSERT_TRUE(a && b);
    // A try_claim that finds no free range returns nothing at once.
    EXPECT_FALSE(full.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36024, 512)));
    // claim waits up to the given time; after 20 ms with both ranges still held it returns
    // nothing.
    EXPECT_FALSE(full.claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36024, 512), 20ms));
    std::optional<ProbeIdentityRegistry::Claim> waited;
    // This claim blocks until a range is given back; resetting a frees 36000..36511 and wakes it.
    std::thread waiter([&] { waited = full.claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36024, 512), 60s); });
    a.reset();
    waiter.join();
    ASSERT_TRUE(waited);
    // The waiter gets the start of the range a released, not its own draw of 36024.
    EXPECT_EQ(waited->identity().initial_sequence, 36000);
}

// Other senders of the ICMP rounds' echo identifier keep below TRACE_ICMP_SEQUENCE_FIRST: no
// probe of an ICMP round carries a number outside FIRST..LAST, whatever its hop limit, even
// from the highest start the registry gives.
TEST(ProbeIdentities, IcmpRoundsKeepWithinTheirSequenceBounds) {
    TraceRoundInput input = round_input(TraceProbeMode::Icmp);
    // Every hop limit up to 255 is checked, starting from the highest draw the ICMP cursor can
    // give.
    for (unsigned hop_limit = 1; hop_limit <= 255; ++hop_limit) {
        input.hop_limit = static_cast<std::uint8_t>(hop_limit);
        ProbeIdentityRegistry registry;
        auto highest = registry.try_claim(
            identity_request(vc::Protocol::Icmp, "192.0.2.7", TRACE_ICMP_SEQUENCE_FIRST + TRACE_ICMP_SEQUENCE_SPAN - 1,
                             round_probe_budget(vc::Protocol::Icmp, input.hop_limit)));
        ASSERT_TRUE(highest) << hop_limit;
        // This overload takes the claimed identity, so the settings carry its start and probe
        // budget rather than a raw draw.
        const vc::Builder builder = trace_round_builder(input, ip("192.0.2.7"), highest->identity());
        const vc::TracerSettings& settings = builder.settings();
        ASSERT_GE(settings.initial_sequence.value, TRACE_ICMP_SEQUENCE_FIRST) << hop_limit;
        // The last probe's sequence is the start plus max_round_probes minus 1.
        ASSERT_LE(settings.initial_sequence.value + settings.max_round_probes - 1, TRACE_ICMP_SEQUENCE_LAST)
            << hop_limit;
    }
}

TEST(ProbeIdentities, Ipv6UdpRoundsToOneTargetEachHoldAPortPairOfTheUdpCycle) {
    ProbeIdentityRegistry registry;
    const char* target = "2001:db8::7";
    const vc::PortDirection rule = trace_port_direction(vc::Protocol::Udp, ip(target), 443, std::nullopt);
    std::vector<ProbeIdentityRegistry::Claim> claims;
    std::vector<vc::PortDirection> pairs;
    for (int i = 0; i < 101; ++i) {
        // All 101 claims use the same draw and the same IPv6 target, so they can only differ by
        // port pair.
        auto claim = registry.try_claim(identity_request(vc::Protocol::Udp, target, 33434, 8));
        ASSERT_TRUE(claim) << i;
        pairs.push_back(claim->identity().port_direction);
        EXPECT_EQ(claim->identity().initial_sequence, 33434) << "the sequence does not tell these rounds apart";
        claims.push_back(std::move(*claim));
    }
    // The port rule's pair first, then its successors along the cycle 33434..33534, each
    // source port the successor of its destination.
    EXPECT_EQ(pairs[0], rule);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Claim i takes the pair i steps along the cycle from the rule's destination, folding at
        // 101. With a rule destination of 33500, claim 40 gets 33434 + (66 + 40) % 101 = 33439.
        const std::uint16_t dest = static_cast<std::uint16_t>(33434 + (rule.second.value - 33434 + i) % 101);
        EXPECT_EQ(pairs[i], vc::PortDirection::fixed_both(vc::Port(dest == 33534 ? 33434 : dest + 1), vc::Port(dest)));
    }
    // All 101 pairs of the cycle are held, so a 102nd IPv6 claim to this target fails.
    EXPECT_FALSE(registry.try_claim(identity_request(vc::Protocol::Udp, target, 33434, 8)));
    // Another target has its own pairs; the same pair over IPv4 is told apart by sequence.
    EXPECT_TRUE(registry.try_claim(identity_request(vc::Protocol::Udp, "2001:db8::8", 33434, 8)));
    auto v4 = registry.try_claim(identity_request(vc::Protocol::Udp, "192.0.2.7", 33434, 8));
    auto v4_again = registry.try_claim(identity_request(vc::Protocol::Udp, "192.0.2.7", 33434, 8));
    ASSERT_TRUE(v4 && v4_again);
    EXPECT_EQ(v4->identity().port_direction, v4_again->identity().port_direction);
    // The IPv4 claims share a port pair; the second moves its sequence past the first's 8 probes,
    // 33434 + 8 = 33442.
    EXPECT_EQ(v4_again->identity().initial_sequence, 33442);
}

TEST(TraceRoundExecution, EachAttemptHoldsItsIdentityUntilItEnds) {
    ProbeIdentityRegistry registry;
    ScriptedEngine engine;
    std::vector<std::size_t> held_while_running;
    // Samples the registry while each attempt runs, to count the claims in force at that moment.
    engine.script = [&](const vc::Tracer& tracer, vc::RunProbeFlags& flags, std::size_t attempt) -> vc::Expected<void> {
        held_while_running.push_back(registry.held());
        if (attempt < 2) return vc::fail(would_block());
        auto probes = answered_round(tracer.inner().settings(), {1, 2});
        tracer.inner().handler(vc::Round{probes, vc::TimeToLive(2)});
        flags.awaited_or_complete = true;
        return {};
    };
    RoundLog log;
    TraceRoundEnvironment env = log.environment(engine.runner());
    env.identities = &registry;
    std::size_t budget = REVERSE_DNS_BUDGET_PER_ROUND;
    // A round in flight holds the lower 512 ports of the TCP cursor's range: every attempt,
    // whatever its draw, gets ports above them.
    auto other = registry.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36000, 512));
    ASSERT_TRUE(other);
    auto evidence = execute_trace_round_to_address(round_input(TraceProbeMode::Tcp, 30), ip("192.0.2.7"), budget, env);
    ASSERT_TRUE(evidence.has_value()) << evidence.error();
    // Two claims in force during each attempt, the other one plus the attempt's own, shows that
    // the failed attempt gave back its claim before the retry claimed again.
    EXPECT_EQ(held_while_running, (std::vector<std::size_t>{2, 2}));
    // After the round only the outside claim remains.
    EXPECT_EQ(registry.held(), 1u);
    ASSERT_EQ(engine.attempts.size(), 2u);
    for (const auto& attempt : engine.attempts) {
        EXPECT_GE(attempt.initial_sequence.value, 36512);
        // Each attempt's probe cap is the TCP budget for hop limit 30.
        EXPECT_EQ(attempt.max_round_probes, 76u);
    }
}

TEST(TraceRoundExecution, ARoundWaitingForAnIdentityEndsUnservedOnceItsClientHasGone) {
    // Two rounds in flight hold all 1000 TCP ports towards the target: a third one waits, and
    // looks after its client meanwhile.
    ProbeIdentityRegistry registry;
    auto low = registry.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36000, 512));
    auto high = registry.try_claim(identity_request(vc::Protocol::Tcp, "192.0.2.7", 36512, 512));
    ASSERT_TRUE(low && high);
    // Both passes share the registry. After the first pass low and high are still held, so the
    // second pass starts full as well.
    for (const bool client_leaves : {true, false}) {
        SCOPED_TRACE(client_leaves ? "client leaves" : "client stays");
        ScriptedEngine engine;
        engine.script = [&](const vc::Tracer& tracer, vc::RunProbeFlags& flags, std::size_t) -> vc::Expected<void> {
            auto probes = answered_round(tracer.inner().settings(), {1, 2});
            tracer.inner().handler(vc::Round{probes, vc::TimeToLive(2)});
            flags.awaited_or_complete = true;
            return {};
        };
        RoundLog log;
        TraceRoundEnvironment env = log.environment(engine.runner());
        env.identities = &registry;
        std::promise<void> watched;
        // exchange lets only the first poll fulfil the promise; fulfilling it a second time would
        // throw.
        std::atomic<bool> first_look = true;
        std::atomic<bool> gone = false;
        // Polled while the round waits for an identity; returning true ends the wait.
        env.client_gone = [&] {
            if (first_look.exchange(false)) watched.set_value();
            return gone.load();
        };
        auto round = std::async(std::launch::async, [&] {
            std::size_t budget = REVERSE_DNS_BUDGET_PER_ROUND;
            return execute_trace_round_to_address(round_input(TraceProbeMode::Tcp, 30), ip("192.0.2.7"), budget, env);
        });
        // Guards only against a round that never looks; no measure of time.
        ASSERT_EQ(watched.get_future().wait_for(60s), std::future_status::ready);
        if (client_leaves) {
            // The round sees the client gone at its next poll and gives up without claiming.
            gone = true;
        } else {
            // Releasing low frees 36000..36511, and the waiting round takes its range from there.
            low.reset();
        }
        const auto evidence = round.get();
        if (client_leaves) {
            ASSERT_FALSE(evidence.has_value());
            EXPECT_EQ(evidence.error(), ROUND_CLIENT_GONE);
            EXPECT_TRUE(engine.attempts.empty()) << "a round for nobody ran";
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0],
                      "quillvane_platform_network trace round not run: target=192.0.2.7 target_port=443 protocol=Tcp "
                      "privilege=Privileged interface=None profile=Initial error=client closed the connection while "
                      "the round waited for a probe identity");
        } else {
            ASSERT_TRUE(evidence.has_value()) << evidence.error();
            ASSERT_EQ(engine.attempts.size(), 1u);
            // Within the ports the ended round gave back.
            EXPECT_GE(engine.attempts[0].initial_sequence.value, 36000);
            // The round's 76 ports fit below 36512, where high's range begins.
            EXPECT_LE(engine.attempts[0].initial_sequence.value + 76, 36512);
        }
        // When the client left, low and high stay held. When it stayed, low was released and the
        // round's own claim ended with it, leaving only high.
        EXPECT_EQ(registry.held(), client_leaves ? 2u : 1u);
    }
}

}  // namespace
}  // namespace quillvane_platform_network::trace
