/*
 * Exercises the helper statistics module: the JSON wire form of HelperStatsEnvelope, the record
 * and count methods of each counter group, saturating arithmetic, the expiring timing-diagnostics
 * switch, and the parsers for the timing command payload and for decimals. Wire tests build an
 * envelope with filled(), serialize it through to_json and compare the whole string with golden
 * text, so both key order and number formatting are pinned. Counter tests drive record methods in
 * sequence and compare the whole struct with an expected one through operator==, so a field that
 * moves when it should not also fails. Timing tests pass FakeClock by std::ref so the test can
 * move the clocks and count how often they are read.
 */
#include "quillvane_capture/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_capture::stats {
namespace {

// Top value that every saturating 64-bit counter must stop at rather than wrap.
constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Top of the 32-bit consecutive_failures field, checked for full-width printing.
constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Decimal text of U64_MAX as a macro, so it can sit between raw string literals and join them by
// adjacent-literal concatenation inside a constexpr string_view.
#define MAX "18446744073709551615"

// serialize appends to the string it is given, so starting from an empty string yields exactly one
// envelope's text.
std::string to_json(const HelperStatsEnvelope& envelope) {
    std::string out;
    envelope.serialize(out);
    return out;
}

// ---- wire form ----

constexpr std::string_view DEFAULT_ENVELOPE =
    R"({"schema_version":1,)"
    R"("capture_status":{"packet":{"state":"disabled","consecutive_failures":0,"last_error":null,)"
    R"("next_retry_delay_secs":null,"updated_at_ms":0},"text":{"state":"disabled","consecutive_failures":0,)"
    R"("last_error":null,"next_retry_delay_secs":null,"updated_at_ms":0},"effective_local_ips":[],)"
    R"("discovered_local_ips":[],"expected_local_ips":[],"expected_local_ips_present":false,)"
    R"("packet_restart_generation":0,"packet_restart_pending":false,"last_packet_restart_reason":null},)"
    R"("reverse_dns":{"positive_cache_hits":0,"negative_cache_hits":0,"lookup_enqueued":0,)"
    R"("pending_duplicate_suppressed":0,"pending_cap_suppressed":0,"shared_negative_retry_suppressed":0,)"
    R"("completed_with_hostname":0,"completed_empty":0,"command_timeout_or_failure":0},)"
    R"("packet_capture":{"frames_seen":0,"frames_unparsed":0,"flow_observations_emitted":0,)"
    R"("dns_answer_mappings_emitted":0,"tls_sni_mappings_emitted":0,"packet_ndpi_classification_attempts":0,)"
    R"("packet_ndpi_flow_created":0,"packet_ndpi_flow_pruned":0,"packet_ndpi_flow_overflow_pruned":0,)"
    R"("packet_ndpi_attempt_full_feed":0,"packet_ndpi_attempt_backoff_budget":0,)"
    R"("packet_ndpi_attempt_backoff_grant":0,"packet_ndpi_skip_frozen":0,"packet_ndpi_skip_backoff_wait":0,)"
    R"("hostname_classification_attempts":0},)"
    R"("commands":{"flow_evidence":0,"icmp_probe":0,"trace_round":0,"access_demarcation_evidence":0,)"
    R"("helper_version":0,"timing_diagnostics":0,"service_catalog":0},)"
    R"("evidence_pull":{"last_row_count":0,"last_build_duration_us":0},)"
    R"("icmp_lane":{"reusable_stream_open":0,"reusable_stream_opened":0,"reusable_stream_closed":0,)"
    R"("reusable_stream_idle_closed":0,"reusable_stream_rejected":0,"active_requests":0,)"
    R"("max_active_requests":0,"busy_rejected":0,"malformed_stream_command_closed":0},)"
    R"("trace_lane":{"queue_depth":0,"worker_count":0,"active_workers":0,"enqueued":0,"busy_rejected":0,)"
    R"("started":0,"completed":0,"timeout":0,"error":0,"max_duration_ms":0,"median_duration_ms":null},)"
    R"("timing":{"enabled":false,"packet_flow_observe_count":0,"packet_flow_observe_total_us":0,)"
    R"("packet_flow_observe_max_us":0,"packet_ndpi_classification_count":0,)"
    R"("packet_ndpi_classification_total_us":0,"packet_ndpi_classification_max_us":0,)"
    R"("flow_evidence_update_count":0,"flow_evidence_update_total_us":0,"flow_evidence_update_max_us":0,)"
    R"("hostname_classification_count":0,"hostname_classification_total_us":0,)"
    R"("hostname_classification_max_us":0,"evidence_pull_count":0,"evidence_pull_total_us":0,)"
    R"("evidence_pull_max_us":0}})";

// A default envelope must print schema_version 1, both capture states as "disabled", nulls for
// every optional, empty address lists, false flags and zero for every counter, in the key order of
// the golden text.
TEST(StatsEnvelopeJson, DefaultIsTheZeroedSnapshot) {
    EXPECT_EQ(to_json(HelperStatsEnvelope{}), DEFAULT_ENVELOPE);
}

// Sets every counter of every group through `value(n)`, n counting fields in wire order,
// so a writer that swaps two fields shows in the golden text.
template <class Value>
HelperStatsEnvelope filled(Value value) {
    // Starts at 0 and is pre-incremented, so the first field gets value(1) and the fields are
    // numbered 1 to 68, which EachValueUnderItsOwnKey relies on.
    std::uint64_t n = 0;
    // Captures n by reference so each call moves on to the next field number.
    auto next = [&] { return value(++n); };
    HelperStatsEnvelope e;
    auto& r = e.reverse_dns;
    // A braced list of field pointers keeps the assignment order equal to the wire order; adding a
    // field means adding it here at its wire position.
    for (auto* f : {&r.positive_cache_hits, &r.negative_cache_hits, &r.lookup_enqueued,
                    &r.pending_duplicate_suppressed, &r.pending_cap_suppressed, &r.shared_negative_retry_suppressed,
                    &r.completed_with_hostname, &r.completed_empty, &r.command_timeout_or_failure}) {
        *f = next();
    }
    // Packet capture fields take numbers 10 to 24 under the identity value.
    auto& p = e.packet_capture;
    for (auto* f : {&p.frames_seen, &p.frames_unparsed, &p.flow_observations_emitted, &p.dns_answer_mappings_emitted,
                    &p.tls_sni_mappings_emitted, &p.packet_ndpi_classification_attempts, &p.packet_ndpi_flow_created,
                    &p.packet_ndpi_flow_pruned, &p.packet_ndpi_flow_overflow_pruned, &p.packet_ndpi_attempt_full_feed,
                    &p.packet_ndpi_attempt_backoff_budget, &p.packet_ndpi_attempt_backoff_grant,
                    &p.packet_ndpi_skip_frozen, &p.packet_ndpi_skip_backoff_wait,
                    &p.hostname_classification_attempts}) {
        *f = next();
    }
    // Command counters take 25 to 31.
    auto& c = e.commands;
    for (auto* f : {&c.flow_evidence, &c.icmp_probe, &c.trace_round, &c.access_demarcation_evidence,
                    &c.helper_version, &c.timing_diagnostics, &c.service_catalog}) {
        *f = next();
    }
    // The two evidence pull fields are plain members, set one by one as 32 and 33.
    e.evidence_pull.last_row_count = next();
    e.evidence_pull.last_build_duration_us = next();
    // ICMP lane fields take 34 to 42, gauges included.
    auto& i = e.icmp_lane;
    for (auto* f : {&i.reusable_stream_open, &i.reusable_stream_opened, &i.reusable_stream_closed,
                    &i.reusable_stream_idle_closed, &i.reusable_stream_rejected, &i.active_requests,
                    &i.max_active_requests, &i.busy_rejected, &i.malformed_stream_command_closed}) {
        *f = next();
    }
    // Trace lane plain counters take 43 to 52.
    auto& t = e.trace_lane;
    for (auto* f : {&t.queue_depth, &t.worker_count, &t.active_workers, &t.enqueued, &t.busy_rejected, &t.started,
                    &t.completed, &t.timeout, &t.error, &t.max_duration_ms}) {
        *f = next();
    }
    // median_duration_ms is an optional, so it cannot go in the list of uint64 pointers and is
    // assigned on its own, taking 53.
    t.median_duration_ms = next();
    // Turned on so the timing group prints "enabled":true in the filled golden texts.
    e.timing.enabled = true;
    // Each TimingCounters takes three numbers in the order count, total_us, max_us;
    // packet_flow_observe gets 54, 55 and 56, evidence_pull ends at 68.
    for (auto* f : {&e.timing.packet_flow_observe, &e.timing.packet_ndpi_classification,
                    &e.timing.flow_evidence_update, &e.timing.hostname_classification, &e.timing.evidence_pull}) {
        f->count = next();
        f->total_us = next();
        f->max_us = next();
    }
    // capture_status is left at its defaults; tests that need it set it themselves.
    return e;
}

// Fills every optional and sets every counter to its type's top, so the golden text checks
// full-width integers and string escaping together.
TEST(StatsEnvelopeJson, EveryOptionalPresentAndCountersAtMaximum) {
    HelperStatsEnvelope e = filled([](std::uint64_t) { return U64_MAX; });
    auto& status = e.capture_status;
    status.packet = {"restarting", U32_MAX, std::string("capture \"any\"\nfailed\t\x01"), U64_MAX, U64_MAX};
    status.text = {"running", 3, std::string("é"), 8, 1700000000000};
    // The three address lists print as JSON string arrays in insertion order.
    status.effective_local_ips = {"192.0.2.10", "2001:db8::10"};
    status.discovered_local_ips = {"192.0.2.10"};
    status.expected_local_ips = {"2001:db8::10"};
    status.expected_local_ips_present = true;
    // The 64-bit restart generation must print all twenty digits.
    status.packet_restart_generation = U64_MAX;
    status.packet_restart_pending = true;
    status.last_packet_restart_reason = "expected_local_ips_changed";

    // Built by joining raw literals with MAX, so every counter slot expects the full twenty-digit
    // maximum.
    constexpr std::string_view expected =
        R"({"schema_version":1,)"
        R"("capture_status":{"packet":{"state":"restarting","consecutive_failures":4294967295,)"
        R"("last_error":"capture \"any\"\nfailed\t\u0001","next_retry_delay_secs":)" MAX R"(,)"
        R"("updated_at_ms":)" MAX R"(},"text":{"state":"running","consecutive_failures":3,)"
        R"("last_error":"é","next_retry_delay_secs":8,"updated_at_ms":1700000000000},)"
        R"("effective_local_ips":["192.0.2.10","2001:db8::10"],"discovered_local_ips":["192.0.2.10"],)"
        R"("expected_local_ips":["2001:db8::10"],"expected_local_ips_present":true,)"
        R"("packet_restart_generation":)" MAX R"(,"packet_restart_pending":true,)"
        R"("last_packet_restart_reason":"expected_local_ips_changed"},)"
        R"("reverse_dns":{"positive_cache_hits":)" MAX R"(,"negative_cache_hits":)" MAX
        R"(,"lookup_enqueued":)" MAX R"(,"pending_duplicate_suppressed":)" MAX R"(,"pending_cap_suppressed":)" MAX
        R"(,"shared_negative_retry_suppressed":)" MAX R"(,"completed_with_hostname":)" MAX
        R"(,"completed_empty":)" MAX R"(,"command_timeout_or_failure":)" MAX R"(},)"
        R"("packet_capture":{"frames_seen":)" MAX R"(,"frames_unparsed":)" MAX
        R"(,"flow_observations_emitted":)" MAX R"(,"dns_answer_mappings_emitted":)" MAX
        R"(,"tls_sni_mappings_emitted":)" MAX R"(,"packet_ndpi_classification_attempts":)" MAX
        R"(,"packet_ndpi_flow_created":)" MAX R"(,"packet_ndpi_flow_pruned":)" MAX
        R"(,"packet_ndpi_flow_overflow_pruned":)" MAX R"(,"packet_ndpi_attempt_full_feed":)" MAX
        R"(,"packet_ndpi_attempt_backoff_budget":)" MAX R"(,"packet_ndpi_attempt_backoff_grant":)" MAX
        R"(,"packet_ndpi_skip_frozen":)" MAX R"(,"packet_ndpi_skip_backoff_wait":)" MAX
        R"(,"hostname_classification_attempts":)" MAX R"(},)"
        R"("commands":{"flow_evidence":)" MAX R"(,"icmp_probe":)" MAX R"(,"trace_round":)" MAX
        R"(,"access_demarcation_evidence":)" MAX R"(,"helper_version":)" MAX R"(,"timing_diagnostics":)" MAX
        R"(,"service_catalog":)" MAX R"(},)"
        R"("evidence_pull":{"last_row_count":)" MAX R"(,"last_build_duration_us":)" MAX R"(},)"
        R"("icmp_lane":{"reusable_stream_open":)" MAX R"(,"reusable_stream_opened":)" MAX
        R"(,"reusable_stream_closed":)" MAX R"(,"reusable_stream_idle_closed":)" MAX
        R"(,"reusable_stream_rejected":)" MAX R"(,"active_requests":)" MAX R"(,"max_active_requests":)" MAX
        R"(,"busy_rejected":)" MAX R"(,"malformed_stream_command_closed":)" MAX R"(},)"
        R"("trace_lane":{"queue_depth":)" MAX R"(,"worker_count":)" MAX R"(,"active_workers":)" MAX
        R"(,"enqueued":)" MAX R"(,"busy_rejected":)" MAX R"(,"started":)" MAX R"(,"completed":)" MAX
        R"(,"timeout":)" MAX R"(,"error":)" MAX R"(,"max_duration_ms":)" MAX R"(,"median_duration_ms":)" MAX
        R"(},)"
        R"("timing":{"enabled":true,"packet_flow_observe_count":)" MAX R"(,"packet_flow_observe_total_us":)" MAX
        R"(,"packet_flow_observe_max_us":)" MAX R"(,"packet_ndpi_classification_count":)" MAX
        R"(,"packet_ndpi_classification_total_us":)" MAX R"(,"packet_ndpi_classification_max_us":)" MAX
        R"(,"flow_evidence_update_count":)" MAX R"(,"flow_evidence_update_total_us":)" MAX
        R"(,"flow_evidence_update_max_us":)" MAX R"(,"hostname_classification_count":)" MAX
        R"(,"hostname_classification_total_us":)" MAX R"(,"hostname_classification_max_us":)" MAX
        R"(,"evidence_pull_count":)" MAX R"(,"evidence_pull_total_us":)" MAX R"(,"evidence_pull_max_us":)" MAX
        R"(}})";
    // Whole-string equality also pins that no whitespace is emitted between tokens.
    EXPECT_EQ(to_json(e), expected);
}

// With the identity value each counter holds its own field number, so a writer that prints a field
// under a neighbour's key shows as a wrong number.
TEST(StatsEnvelopeJson, EachValueUnderItsOwnKey) {
    // Filled by identity, so the median slot holds 53 and the timing slots 54 to 68.
    const HelperStatsEnvelope e = filled([](std::uint64_t n) { return n; });
    std::string groups = to_json(e);
    // Drops schema_version and capture_status, which filled() does not number. If the key were
    // missing, find would return npos and erase would clear the whole string, failing the
    // comparison.
    groups.erase(0, groups.find(R"("reverse_dns")"));
    constexpr std::string_view expected =
        R"("reverse_dns":{"positive_cache_hits":1,"negative_cache_hits":2,"lookup_enqueued":3,)"
        R"("pending_duplicate_suppressed":4,"pending_cap_suppressed":5,"shared_negative_retry_suppressed":6,)"
        R"("completed_with_hostname":7,"completed_empty":8,"command_timeout_or_failure":9},)"
        R"("packet_capture":{"frames_seen":10,"frames_unparsed":11,"flow_observations_emitted":12,)"
        R"("dns_answer_mappings_emitted":13,"tls_sni_mappings_emitted":14,)"
        R"("packet_ndpi_classification_attempts":15,"packet_ndpi_flow_created":16,)"
        R"("packet_ndpi_flow_pruned":17,"packet_ndpi_flow_overflow_pruned":18,"packet_ndpi_attempt_full_feed":19,)"
        R"("packet_ndpi_attempt_backoff_budget":20,"packet_ndpi_attempt_backoff_grant":21,)"
        R"("packet_ndpi_skip_frozen":22,"packet_ndpi_skip_backoff_wait":23,"hostname_classification_attempts":24},)"
        R"("commands":{"flow_evidence":25,"icmp_probe":26,"trace_round":27,"access_demarcation_evidence":28,)"
        R"("helper_version":29,"timing_diagnostics":30,"service_catalog":31},)"
        R"("evidence_pull":{"last_row_count":32,"last_build_duration_us":33},)"
        R"("icmp_lane":{"reusable_stream_open":34,"reusable_stream_opened":35,"reusable_stream_closed":36,)"
        R"("reusable_stream_idle_closed":37,"reusable_stream_rejected":38,"active_requests":39,)"
        R"("max_active_requests":40,"busy_rejected":41,"malformed_stream_command_closed":42},)"
        R"("trace_lane":{"queue_depth":43,"worker_count":44,"active_workers":45,"enqueued":46,"busy_rejected":47,)"
        R"("started":48,"completed":49,"timeout":50,"error":51,"max_duration_ms":52,"median_duration_ms":53},)"
        R"("timing":{"enabled":true,"packet_flow_observe_count":54,"packet_flow_observe_total_us":55,)"
        R"("packet_flow_observe_max_us":56,"packet_ndpi_classification_count":57,)"
        R"("packet_ndpi_classification_total_us":58,"packet_ndpi_classification_max_us":59,)"
        R"("flow_evidence_update_count":60,"flow_evidence_update_total_us":61,"flow_evidence_update_max_us":62,)"
        R"("hostname_classification_count":63,"hostname_classification_total_us":64,)"
        R"("hostname_classification_max_us":65,"evidence_pull_count":66,"evidence_pull_total_us":67,)"
        R"("evidence_pull_max_us":68}})";
    // Comparing from reverse_dns to the end also pins the closing braces of timing and the
    // envelope.
    EXPECT_EQ(groups, expected);
}

// ---- trace rounds ----

TEST(TraceRoundOutcome, ErrorTextDecidesTheCounter) {
    // Pairs an optional error text with the outcome it must produce.
    struct Case {
        std::optional<std::string_view> error;
        TraceRoundOutcome outcome;
    };
    // Per the table, no error means Completed; an error containing "timed out" or "timeout" in any
    // letter case means Timeout; any other text, including "time out", "timedout" and the empty
    // string, means Error. An empty but present error is not a completion.
    const Case cases[] = {
        {std::nullopt, TraceRoundOutcome::Completed},
        {"Connection TIMED OUT", TraceRoundOutcome::Timeout},
        {"read timeout", TraceRoundOutcome::Timeout},
        {"trace round execution failed: TimeOut waiting", TraceRoundOutcome::Timeout},
        {"connection refused", TraceRoundOutcome::Error},
        {"time out", TraceRoundOutcome::Error},
        {"timedout", TraceRoundOutcome::Error},
        {"", TraceRoundOutcome::Error},
    };
    for (const auto& c : cases) {
        const std::string what(c.error.value_or("<none>"));
        EXPECT_EQ(classify_trace_round(c.error), c.outcome) << what;

        // A fresh stats object per case so counts from earlier cases cannot leak in.
        TraceLaneStats stats;
        stats.record_round_started();
        // record_round_finished must route by the same classification that classify_trace_round
        // gives.
        stats.record_round_finished(5, c.error);
        // Exactly one of completed, timeout and error rises per finished round.
        EXPECT_EQ(stats.completed, c.outcome == TraceRoundOutcome::Completed ? 1u : 0u) << what;
        EXPECT_EQ(stats.timeout, c.outcome == TraceRoundOutcome::Timeout ? 1u : 0u) << what;
        EXPECT_EQ(stats.error, c.outcome == TraceRoundOutcome::Error ? 1u : 0u) << what;
        // A start followed by a finish returns active_workers to zero.
        EXPECT_EQ(stats.active_workers, 0u) << what;
        EXPECT_EQ(stats.started, 1u) << what;
    }
}

// active_workers is a gauge raised by record_round_started and lowered by record_round_finished,
// floored at zero; max_duration_ms keeps the largest finished duration.
TEST(TraceLane, ActiveWorkersFollowRoundsAndStopAtZero) {
    TraceLaneStats stats;
    // A finish with no round started must not underflow the gauge.
    stats.record_round_finished(3, std::nullopt);
    EXPECT_EQ(stats.active_workers, 0u);
    stats.record_round_started();
    stats.record_round_started();
    // A round that ends in error still lowers the gauge and still counts toward the maximum
    // duration.
    stats.record_round_finished(9, "refused");
    EXPECT_EQ(stats.active_workers, 1u);
    EXPECT_EQ(stats.started, 2u);
    EXPECT_EQ(stats.max_duration_ms, 9u);
    // A shorter round leaves the maximum at 9.
    stats.record_round_finished(4, std::nullopt);
    EXPECT_EQ(stats.max_duration_ms, 9u);
    EXPECT_EQ(stats.active_workers, 0u);
}

// record_enqueue and record_reject overwrite the queue_depth and worker_count gauges with the
// values given and count enqueued or busy_rejected; record_dequeue updates only queue_depth.
TEST(TraceLane, QueueGaugesAndCounts) {
    TraceLaneStats stats;
    stats.record_enqueue(3, 40);
    stats.record_enqueue(4, 41);
    // The gauges hold the last reported values, 2560 and 80, not a sum of calls.
    stats.record_reject(2560, 80);
    EXPECT_EQ(stats.queue_depth, 2560u);
    EXPECT_EQ(stats.worker_count, 80u);
    // Dequeue lowers depth to the given value and leaves worker_count as it was.
    stats.record_dequeue(2559);
    EXPECT_EQ(stats.queue_depth, 2559u);
    EXPECT_EQ(stats.worker_count, 80u);
    EXPECT_EQ(stats.enqueued, 2u);
    EXPECT_EQ(stats.busy_rejected, 1u);
}

// The median is taken over a window of the last 64 finished durations, picking index size/2 of the
// sorted window, while max_duration_ms covers every round ever finished.
TEST(TraceLane, MedianOverTheLastSixtyFourDurations) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> durations;
        std::optional<std::uint64_t> median;
        std::uint64_t max;
    };
    // 65 rounds, one more than the window, so the first entry must be dropped.
    std::vector<std::uint64_t> one_to_65;
    for (std::uint64_t d = 1; d <= 65; ++d) one_to_65.push_back(d);
    // One slow round followed by 64 fast ones: the slow round is the one pushed out.
    std::vector<std::uint64_t> slow_then_fast{1000};
    slow_then_fast.insert(slow_then_fast.end(), 64, 1);
    std::vector<std::uint64_t> long_run;
    // 37 shares no factor with 200, which is why the sequence visits each value once, giving a
    // shuffled input with no repeats.
    for (std::uint64_t d = 0; d < 200; ++d) long_run.push_back((d * 37) % 200);  // a permutation of 0..199

    // Worked medians: {40,10,30,20} sorts to 10,20,30,40 and index 2 is 30; {5,6} gives index 1,
    // 6; {9,9,1,9} sorts to 1,9,9,9 and index 2 is 9; {MAX,0,MAX} sorts to 0,MAX,MAX and index 1
    // is MAX. With no round the median stays null and the maximum 0.
    const Case cases[] = {
        {"no round", {}, std::nullopt, 0},
        {"one round", {7}, 7, 7},
        {"odd count", {30, 10, 20}, 20, 30},
        {"even count takes the upper middle", {40, 10, 30, 20}, 30, 40},
        {"two", {5, 6}, 6, 6},
        {"duplicates", {9, 9, 1, 9}, 9, 9},
        // 1 dropped: 2..65, index 32 of 64 sorted is 34.
        {"sixty-five rounds", one_to_65, 34, 65},
        // The slow first round leaves the window but stays the maximum.
        {"oldest slides out", slow_then_fast, 1, 1000},
        {"large values", {U64_MAX, 0, U64_MAX}, U64_MAX, U64_MAX},
    };
    for (const auto& c : cases) {
        TraceLaneStats stats;
        for (const auto d : c.durations) stats.record_round_finished(d, std::nullopt);
        EXPECT_EQ(stats.median_duration_ms, c.median) << c.what;
        EXPECT_EQ(stats.max_duration_ms, c.max) << c.what;
        // The stored window never grows past 64 entries.
        EXPECT_EQ(stats.recent_trace_durations_ms.size(), std::min<std::size_t>(c.durations.size(), 64)) << c.what;
    }

    // Sliding over many rounds: after each one the median is that of the last 64 entries.
    TraceLaneStats stats;
    for (std::size_t n = 0; n < long_run.size(); ++n) {
        stats.record_round_finished(long_run[n], std::nullopt);
        // Index of the oldest entry still in the window; for n = 64, the 65th round, it is 1.
        const std::size_t first = n + 1 > 64 ? n + 1 - 64 : 0;
        std::vector<std::uint64_t> window(long_run.begin() + static_cast<std::ptrdiff_t>(first),
                                          long_run.begin() + static_cast<std::ptrdiff_t>(n + 1));
        std::sort(window.begin(), window.end());
        // ASSERT stops at the first bad round so one error does not flood the output with up to
        // 200 failures.
        ASSERT_EQ(stats.median_duration_ms, window[window.size() / 2]) << "after round " << n;
    }
}

// ---- ICMP lane, commands, reverse DNS, packet path ----

TEST(IcmpLane, GaugesMoveBothWaysAndKeepTheirPeak) {
    // active_requests and reusable_stream_open are gauges floored at zero, max_active_requests
    // keeps their peak, and the other fields count calls.
    IcmpLaneStats s;
    s.record_request_started();
    s.record_request_started();
    s.record_request_started();
    s.record_request_finished();
    s.record_request_finished();
    s.record_request_started();
    // Three starts, two finishes, one start leaves 2 active; the peak of 3 was reached at the
    // third start.
    EXPECT_EQ(s.active_requests, 2u);
    EXPECT_EQ(s.max_active_requests, 3u);
    // Four finishes against two active requests: the gauge stops at zero.
    for (int i = 0; i < 4; ++i) s.record_request_finished();
    EXPECT_EQ(s.active_requests, 0u);

    s.record_reusable_stream_opened();
    s.record_reusable_stream_opened();
    // A close with true also counts an idle close; a close with false counts only the close.
    s.record_reusable_stream_closed(true);
    s.record_reusable_stream_closed(false);
    s.record_reusable_stream_closed(false);  // one close too many: the gauge stays at 0
    s.record_reusable_stream_rejected();
    s.record_malformed_stream_command_closed();
    s.record_request_busy_rejected();
    // reusable_stream_closed expects 3 although only two streams were open: the counter counts
    // every close call even when the gauge is already at zero.
    IcmpLaneStats expected;
    expected.active_requests = 0;
    expected.max_active_requests = 3;
    expected.reusable_stream_open = 0;
    expected.reusable_stream_opened = 2;
    expected.reusable_stream_closed = 3;
    expected.reusable_stream_idle_closed = 1;
    expected.reusable_stream_rejected = 1;
    expected.malformed_stream_command_closed = 1;
    expected.busy_rejected = 1;
    // Whole-struct comparison also catches any field that changed without being expected.
    EXPECT_EQ(s, expected);
}

// count() routes each HelperCommand to one counter; counting twice must leave 2 there and zero
// everywhere else.
TEST(CommandStats, EachCommandRaisesOnlyItsCounter) {
    struct Case {
        HelperCommand command;
        // Pointer to the member that the command must raise, so one loop covers every command.
        std::uint64_t HelperCommandStats::*field;
    };
    const Case cases[] = {
        {HelperCommand::FlowEvidence, &HelperCommandStats::flow_evidence},
        {HelperCommand::IcmpProbe, &HelperCommandStats::icmp_probe},
        {HelperCommand::TraceRound, &HelperCommandStats::trace_round},
        {HelperCommand::AccessDemarcationEvidence, &HelperCommandStats::access_demarcation_evidence},
        {HelperCommand::HelperVersion, &HelperCommandStats::helper_version},
        {HelperCommand::TimingDiagnostics, &HelperCommandStats::timing_diagnostics},
        {HelperCommand::ServiceCatalog, &HelperCommandStats::service_catalog},
    };
    for (const auto& c : cases) {
        HelperCommandStats stats;
        stats.count(c.command);
        stats.count(c.command);
        HelperCommandStats expected;
        // Only the chosen field is set on a default struct; all others must stay zero.
        expected.*c.field = 2;
        // Prints the enum's numeric value to name the failing case.
        EXPECT_EQ(stats, expected) << static_cast<int>(c.command);
    }
}

// count() routes each ReverseDnsEvent to one counter; one call leaves 1 there and zero elsewhere.
TEST(ReverseDnsStats, EachEventRaisesOnlyItsCounter) {
    struct Case {
        ReverseDnsEvent event;
        std::uint64_t ReverseDnsStats::*field;
    };
    const Case cases[] = {
        {ReverseDnsEvent::PositiveCacheHit, &ReverseDnsStats::positive_cache_hits},
        {ReverseDnsEvent::NegativeCacheHit, &ReverseDnsStats::negative_cache_hits},
        {ReverseDnsEvent::LookupEnqueued, &ReverseDnsStats::lookup_enqueued},
        {ReverseDnsEvent::PendingDuplicateSuppressed, &ReverseDnsStats::pending_duplicate_suppressed},
        {ReverseDnsEvent::PendingCapSuppressed, &ReverseDnsStats::pending_cap_suppressed},
        {ReverseDnsEvent::SharedNegativeRetrySuppressed, &ReverseDnsStats::shared_negative_retry_suppressed},
        {ReverseDnsEvent::CompletedWithHostname, &ReverseDnsStats::completed_with_hostname},
        {ReverseDnsEvent::CompletedEmpty, &ReverseDnsStats::completed_empty},
        {ReverseDnsEvent::CommandTimeoutOrFailure, &ReverseDnsStats::command_timeout_or_failure},
    };
    for (const auto& c : cases) {
        ReverseDnsStats stats;
        stats.count(c.event);
        ReverseDnsStats expected;
        // Setting one field on a default struct gives the only state a single count may produce.
        expected.*c.field = 1;
        EXPECT_EQ(stats, expected) << static_cast<int>(c.event);
    }
}

// record_ingested_frame counts one seen frame and one flow observation, adds its answer count to
// dns_answer_mappings_emitted and adds one TLS SNI mapping when the flag is set;
// record_unparsed_frames adds its count to both frames_seen and frames_unparsed.
TEST(PacketCaptureStats, FramesIngestedAndUnparsed) {
    PacketCaptureStats s;
    s.record_ingested_frame(3, false);  // a DNS response with three answers
    s.record_ingested_frame(0, true);   // a ClientHello
    s.record_unparsed_frames(1);
    s.record_unparsed_frames(5);  // a native batch's tally
    // frames_seen is 2 ingested plus 1 plus 5 unparsed, which is 8; frames_unparsed is 6.
    PacketCaptureStats expected;
    expected.frames_seen = 8;
    expected.frames_unparsed = 6;
    expected.flow_observations_emitted = 2;
    expected.dns_answer_mappings_emitted = 3;
    expected.tls_sni_mappings_emitted = 1;
    EXPECT_EQ(s, expected);
}

// bump adds one, or the given amount, and stops at U64_MAX; lower subtracts one and stops at zero.
// Every record method must keep to these rules.
TEST(Saturation, CountersStopAtTheTopAndGaugesAtZero) {
    std::uint64_t counter = U64_MAX - 1;
    // MAX-1 rises to MAX, and the second bump leaves it there.
    bump(counter);
    bump(counter);
    EXPECT_EQ(counter, U64_MAX);
    // Adding a large amount to a full counter must not wrap.
    bump(counter, U64_MAX);
    EXPECT_EQ(counter, U64_MAX);
    std::uint64_t gauge = 0;
    lower(gauge);
    EXPECT_EQ(gauge, 0u);

    // Every counter starts at the top. The median is cleared so the three rounds below fill the
    // window with U64_MAX alone.
    HelperStatsEnvelope top = filled([](std::uint64_t) { return U64_MAX; });
    top.trace_lane.median_duration_ms.reset();
    // enqueued and busy_rejected stay at the top, while the gauges are overwritten with 1.
    top.trace_lane.record_enqueue(1, 1);
    top.trace_lane.record_reject(1, 1);
    // started and active_workers are already at the top and stay there.
    top.trace_lane.record_round_started();
    // Each outcome counter is already full and must stay full after its round.
    top.trace_lane.record_round_finished(U64_MAX, "timed out");
    top.trace_lane.record_round_finished(U64_MAX, "boom");
    top.trace_lane.record_round_finished(U64_MAX, std::nullopt);
    for (const auto command : {HelperCommand::FlowEvidence, HelperCommand::IcmpProbe, HelperCommand::TraceRound,
                               HelperCommand::AccessDemarcationEvidence, HelperCommand::HelperVersion,
                               HelperCommand::TimingDiagnostics, HelperCommand::ServiceCatalog}) {
        // Every command counter is already full; counting once more must leave it there.
        top.commands.count(command);
    }
    // A start at the top leaves both active_requests and its peak unchanged.
    top.icmp_lane.record_request_started();
    // The open gauge stays at the top on open, and the idle close then lowers it by one.
    top.icmp_lane.record_reusable_stream_opened();
    top.icmp_lane.record_reusable_stream_closed(true);
    top.icmp_lane.record_reusable_stream_rejected();
    top.icmp_lane.record_request_busy_rejected();
    top.icmp_lane.record_malformed_stream_command_closed();
    top.reverse_dns.count(ReverseDnsEvent::LookupEnqueued);
    // Adding U64_MAX answers to a full mapping counter must saturate.
    top.packet_capture.record_ingested_frame(U64_MAX, true);
    top.packet_capture.record_unparsed_frames(U64_MAX);
    // Recording a duration on full timing counters must keep count, total and maximum at the top.
    top.timing.evidence_pull.record(U64_MAX);

    EXPECT_EQ(top.trace_lane.timeout, U64_MAX);
    EXPECT_EQ(top.trace_lane.error, U64_MAX);
    EXPECT_EQ(top.trace_lane.completed, U64_MAX);
    EXPECT_EQ(top.trace_lane.enqueued, U64_MAX);
    EXPECT_EQ(top.trace_lane.started, U64_MAX);
    // The window holds only U64_MAX entries after the reset, so the median is U64_MAX.
    EXPECT_EQ(top.trace_lane.median_duration_ms, U64_MAX);
    EXPECT_EQ(top.trace_lane.active_workers, U64_MAX - 3);  // three rounds finished
    EXPECT_EQ(top.icmp_lane.reusable_stream_open, U64_MAX - 1);
    EXPECT_EQ(top.icmp_lane.reusable_stream_closed, U64_MAX);

    // Nothing but the gauges that were lowered moved off the top.
    HelperStatsEnvelope expected = filled([](std::uint64_t) { return U64_MAX; });
    // Both gauges were overwritten with 1 by record_enqueue and record_reject.
    expected.trace_lane.queue_depth = 1;
    expected.trace_lane.worker_count = 1;
    expected.trace_lane.active_workers = U64_MAX - 3;
    expected.icmp_lane.reusable_stream_open = U64_MAX - 1;
    // filled() leaves the duration window empty while the rounds above filled it, and operator==
    // compares the window too, so it is cleared before the whole-envelope check.
    top.trace_lane.recent_trace_durations_ms = {};
    EXPECT_EQ(top, expected);
}

// ---- timing diagnostics ----

TEST(TimingSwitch, SettingOnAndOff) {
    // set(on, ttl, now) turns the switch on with an expiry of now plus ttl milliseconds, or turns
    // it off and clears the expiry.
    struct Case {
        const char* what;
        bool on;
        std::optional<std::uint64_t> ttl;
        std::uint64_t now;
        TimingDiagnosticsSwitch expected;
    };
    // No TTL gives 600000 ms; a zero TTL counts as 1, so 1000 gives 1001; the sum saturates at
    // U64_MAX; turning off ignores the TTL and leaves no expiry.
    const Case cases[] = {
        {"no time-to-live: ten minutes", true, std::nullopt, 1000, {true, 601000}},
        {"zero counts as one", true, 0, 1000, {true, 1001}},
        {"given time-to-live", true, 5000, 1000, {true, 6000}},
        {"clock before the epoch", true, 7, 0, {true, 7}},
        {"saturating expiry", true, U64_MAX, 1000, {true, U64_MAX}},
        {"off", false, 5000, 1000, {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        TimingDiagnosticsSwitch timing;
        timing.set(c.on, c.ttl, c.now);
        EXPECT_EQ(timing, c.expected) << c.what;
    }

    TimingDiagnosticsSwitch timing;
    timing.set(true, 100, 1000);
    timing.set(true, 100, 1050);  // on again: the time-to-live restarts from now
    EXPECT_EQ(timing, (TimingDiagnosticsSwitch{true, 1150}));
    // Turning off returns the switch to its default state whatever the time.
    timing.set(false, std::nullopt, 1060);
    EXPECT_EQ(timing, (TimingDiagnosticsSwitch{}));
}

// A clock the test moves by hand; counts its readings.
struct FakeClock {
    // The reading the clock returns, set directly by the test.
    std::uint64_t now = 0;
    // Number of times the clock has been read, so tests can prove a clock was left untouched.
    int reads = 0;
    // Makes the clock a callable that counts each reading.
    std::uint64_t operator()() {
        ++reads;
        return now;
    }
};

TEST(TimingSwitch, ExpiresAtItsTimeAndTurnsItselfOff) {
    // The wall clock decides expiry in milliseconds; the monotonic clock gives start times, read
    // here as nanoseconds and recorded in microseconds.
    FakeClock wall{.now = 1000};
    FakeClock mono{.now = 5'000'000};
    TimingDiagnosticsSwitch timing;
    HelperTimingStats stats;

    // Off: neither clock is read and nothing is recorded.
    auto start = timing.begin(std::ref(wall), std::ref(mono));
    // When the switch is off, begin returns an empty start.
    EXPECT_FALSE(start);
    EXPECT_EQ(wall.reads + mono.reads, 0);
    // An empty start makes finish_timing record nothing.
    finish_timing(stats, TimedOperation::PacketFlowObserve, start, 9'000'000);
    EXPECT_EQ(stats, HelperTimingStats{});

    // The expiry becomes 1000 + 100 = 1100.
    timing.set(true, 100, wall.now);
    wall.now = 1099;
    // 1099 is before the expiry of 1100, so the switch still reports on.
    EXPECT_TRUE(timing.reported_enabled(wall.now));
    start = timing.begin(std::ref(wall), std::ref(mono));
    // While the switch is on, begin returns the monotonic reading as the start.
    ASSERT_EQ(start, 5'000'000u);
    finish_timing(stats, TimedOperation::PacketFlowObserve, start, 5'002'999);
    // 5'002'999 - 5'000'000 = 2999 ns, truncated to 2 us, gives count 1, total 2 and maximum 2.
    EXPECT_EQ(stats.packet_flow_observe, (TimingCounters{1, 2, 2}));

    // Reached: the snapshot already says off while the stored flag is still set...
    wall.now = 1100;
    // The expiry is exclusive: at exactly 1100 the switch already reports off.
    EXPECT_FALSE(timing.reported_enabled(wall.now));
    // The snapshot judges enabled by the time it is given, not by the stored flag alone.
    EXPECT_FALSE(timing_snapshot(stats, timing, wall.now).enabled);
    // reported_enabled and timing_snapshot only read the switch; neither clears it.
    EXPECT_TRUE(timing.enabled);
    // ...until the next measured operation clears it and measures nothing.
    start = timing.begin(std::ref(wall), std::ref(mono));
    // begin is where expiry takes effect: it resets the switch to default and returns no start.
    EXPECT_FALSE(start);
    EXPECT_EQ(timing, TimingDiagnosticsSwitch{});
    finish_timing(stats, TimedOperation::PacketFlowObserve, start, 9'000'000);
    EXPECT_EQ(stats.packet_flow_observe, (TimingCounters{1, 2, 2}));  // kept across the switch

    // The evidence pull decides at its end by the same rule, reading the clock only when on.
    wall.reads = 0;
    // measuring_by reads the wall clock only when the flag is set; when off it returns false
    // without a read.
    EXPECT_FALSE(timing.measuring_by(std::ref(wall)));
    EXPECT_EQ(wall.reads, 0);
    // The expiry becomes the current wall time plus 10.
    timing.set(true, 10, wall.now);
    wall.now += 9;
    // Nine milliseconds in, still before the expiry.
    EXPECT_TRUE(timing.measuring_by(std::ref(wall)));
    wall.now += 1;
    // At exactly the expiry it returns false and resets the switch, as begin does.
    EXPECT_FALSE(timing.measuring_by(std::ref(wall)));
    EXPECT_EQ(timing, TimingDiagnosticsSwitch{});

    // On without an expiry (never set by the command, but a valid state) stays on.
    timing = {true, std::nullopt};
    // With no expiry, the switch reports on even at the largest time.
    EXPECT_TRUE(timing.reported_enabled(U64_MAX));
    // measuring takes a time value directly instead of a clock.
    EXPECT_TRUE(timing.measuring(U64_MAX));
    // The snapshot honours the same rule at time zero.
    EXPECT_TRUE(timing_snapshot(stats, timing, 0).enabled);
}

// finish_timing routes each TimedOperation to its own TimingCounters and records the elapsed
// nanoseconds as whole microseconds.
TEST(TimingCounters, RecordsCountTotalAndMaximum) {
    struct Case {
        TimedOperation operation;
        TimingCounters HelperTimingStats::*field;
    };
    const Case cases[] = {
        {TimedOperation::PacketFlowObserve, &HelperTimingStats::packet_flow_observe},
        {TimedOperation::PacketNdpiClassification, &HelperTimingStats::packet_ndpi_classification},
        {TimedOperation::FlowEvidenceUpdate, &HelperTimingStats::flow_evidence_update},
        {TimedOperation::HostnameClassification, &HelperTimingStats::hostname_classification},
        {TimedOperation::EvidencePull, &HelperTimingStats::evidence_pull},
    };
    for (const auto& c : cases) {
        HelperTimingStats stats;
        finish_timing(stats, c.operation, 1'000, 8'999);   // 7.999 us: 7
        finish_timing(stats, c.operation, 1'000, 31'000);  // 30 us
        finish_timing(stats, c.operation, 5'000, 1'000);   // clock went back: 0
        HelperTimingStats expected;
        // Count 3, total 7 + 30 + 0 = 37, maximum 30.
        expected.*c.field = {3, 37, 30};
        EXPECT_EQ(stats, expected) << static_cast<int>(c.operation);
    }

    // elapsed_ms truncates: 7'999'999 ns is 7 ms.
    EXPECT_EQ(elapsed_ms(1'000'000, 8'999'999), 7u);
    // The full span divides without overflow.
    EXPECT_EQ(elapsed_ms(0, U64_MAX), U64_MAX / 1'000'000);
    // An end before the start gives 0, not a wrapped value.
    EXPECT_EQ(elapsed_ms(5, 4), 0u);

    // Count, total and maximum each saturate on their own.
    TimingCounters near_top{U64_MAX - 1, U64_MAX - 10, 5};
    near_top.record(11);
    near_top.record(U64_MAX);
    // record(11) lifts the count to MAX and the total past the top to MAX; record(U64_MAX) then
    // raises the maximum to MAX.
    EXPECT_EQ(near_top, (TimingCounters{U64_MAX, U64_MAX, U64_MAX}));
}

// ---- SET_HELPER_TIMING_DIAGNOSTICS payload ----

TEST(TimingDiagnosticsCommand, TokenTable) {
    // The first whitespace-separated token turns timing on only if it is exactly "true", "TRUE",
    // "on", "ON" or "1". The first token beginning with the case-sensitive "TTL_MS=" in any
    // position supplies the TTL, and a bad value there gives no TTL and is not retried on later
    // tokens. Separators include tab, CR, LF and non-ASCII spaces, and extra tokens are ignored.
    struct Case {
        std::string_view payload;
        TimingDiagnosticsRequest expected;
    };
    const Case cases[] = {
        {"", {false, std::nullopt}},
        {"   ", {false, std::nullopt}},
        {"true", {true, std::nullopt}},
        {"TRUE", {true, std::nullopt}},
        {"on", {true, std::nullopt}},
        {"ON", {true, std::nullopt}},
        {"1", {true, std::nullopt}},
        {"True", {false, std::nullopt}},
        {"On", {false, std::nullopt}},
        {"yes", {false, std::nullopt}},
        {"01", {false, std::nullopt}},
        {"false", {false, std::nullopt}},
        {"on TTL_MS=0", {true, 0}},
        {"1 TTL_MS=abc TTL_MS=5000", {true, std::nullopt}},
        {"on TTL_MS=5000 TTL_MS=7", {true, 5000}},
        {"TTL_MS=5000 on", {false, 5000}},
        {"on TTL_MS=+42", {true, 42}},
        {"on TTL_MS=", {true, std::nullopt}},
        {"on TTL_MS=-1", {true, std::nullopt}},
        {"on TTL_MS=18446744073709551615", {true, U64_MAX}},
        {"on TTL_MS=18446744073709551616", {true, std::nullopt}},
        {"on ttl_ms=5", {true, std::nullopt}},
        {"on xTTL_MS=5", {true, std::nullopt}},
        {"on\u3000TTL_MS=9", {true, 9}},
        {"\ton  extra\u00a0TTL_MS=12\r\n", {true, 12}},
        {"onTTL_MS=9", {false, std::nullopt}},
    };
    // The payload is printed in quotes so blank and whitespace-only cases are readable in
    // failures.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_timing_diagnostics_request(c.payload), c.expected) << '"' << c.payload << '"';
    }
}

// Shows the parsed request feeding set(): a bad TTL falls back to the ten-minute default, zero
// becomes 1, and a payload that is not an on-word turns the switch off whatever its TTL.
TEST(TimingDiagnosticsCommand, RequestDrivesTheSwitch) {
    struct Case {
        std::string_view payload;
        TimingDiagnosticsSwitch expected;
    };
    // Current wall time in milliseconds for every case.
    constexpr std::uint64_t now = 1'700'000'000'000;
    const Case cases[] = {
        {"", {false, std::nullopt}},
        {"on TTL_MS=0", {true, now + 1}},
        {"1 TTL_MS=abc TTL_MS=5000", {true, now + 600000}},
        {"ON TTL_MS=250", {true, now + 250}},
        {"True TTL_MS=250", {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The starting state {true, 5} is always replaced, proving set() does not merge with the
        // old expiry.
        TimingDiagnosticsSwitch timing{true, 5};
        const auto request = parse_timing_diagnostics_request(c.payload);
        timing.set(request.enabled, request.ttl_ms, now);
        EXPECT_EQ(timing, c.expected) << c.payload;
    }
}

// parse_command_decimal accepts one optional '+', then one or more ASCII digits with any number of
// leading zeros, as long as the value fits in 64 bits. Anything else gives nullopt, including '-',
// whitespace, a second sign, trailing characters, a hex prefix, non-ASCII digits and an embedded
// NUL, which is passed by explicit length.
TEST(CommandDecimal, Table) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"42", 42},
        {"+42", 42},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", U64_MAX},
        {"+18446744073709551615", U64_MAX},
        {"00000000000000000000018446744073709551615", U64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {" 1", std::nullopt},
        {"1x", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
        {std::string_view("1\0", 2), std::nullopt},
    };
    // Prints the text in quotes to show empty input and stray spaces in failures.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_command_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace quillvane_capture::stats
