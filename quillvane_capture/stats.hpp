// Counters the helper keeps about its own work (trace and ICMP lanes, commands served, the
// evidence pull, evidence reverse DNS, the packet path), the optional timing diagnostics of
// its hot paths, and the statistics reply that carries them. Every counter is unsigned and
// saturates instead of wrapping; a gauge that is lowered stops at 0. The capture state holds
// one value of each group and updates it under its mutex; nothing here locks or allocates
// on the update paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/json_writer.hpp"

namespace quillvane_capture::stats {

inline constexpr std::uint32_t HELPER_STATS_SCHEMA_VERSION = 1;

// How many finished trace rounds the duration median looks back over.
inline constexpr std::size_t TRACE_DURATION_WINDOW = 64;

// Time-to-live of timing diagnostics switched on without one.
inline constexpr std::uint64_t DEFAULT_TIMING_DIAGNOSTICS_TTL_MS = 600000;

// Adds `amount` to a counter, stopping at the largest value.
constexpr void bump(std::uint64_t& counter, std::uint64_t amount = 1) {
    counter = quillvane_support::saturating_add(counter, amount);
}

// Lowers a gauge by one, stopping at 0.
constexpr void lower(std::uint64_t& gauge) {
    if (gauge > 0) --gauge;
}

// The most recent trace round durations, oldest first, at most TRACE_DURATION_WINDOW.
class TraceDurationWindow {
public:
    // Appends a duration, dropping the oldest one when the window is full.
    void push(std::uint64_t duration_ms);
    // The entry at index n / 2 of the durations sorted ascending (for an even count the
    // upper of the two middle values); none while empty.
    std::optional<std::uint64_t> median() const;
    std::size_t size() const { return size_; }

    friend bool operator==(const TraceDurationWindow&, const TraceDurationWindow&) = default;

private:
    std::array<std::uint64_t, TRACE_DURATION_WINDOW> ring_{};
    std::size_t next_ = 0;  // where the next duration goes
    std::size_t size_ = 0;
};

// How a finished trace round ended, judged from its error text.
enum class TraceRoundOutcome { Completed, Timeout, Error };

// No error: completed. An error whose ASCII-lower-cased text contains "timeout" or
// "timed out": a time-out. Any other error: an error.
TraceRoundOutcome classify_trace_round(std::optional<std::string_view> error);

struct TraceLaneStats {
    std::uint64_t queue_depth = 0;
    std::uint64_t worker_count = 0;
    std::uint64_t active_workers = 0;
    std::uint64_t enqueued = 0;
    std::uint64_t busy_rejected = 0;
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    std::uint64_t timeout = 0;
    std::uint64_t error = 0;
    std::uint64_t max_duration_ms = 0;
    std::optional<std::uint64_t> median_duration_ms;
    // Not on the wire: the durations the median is taken over.
    TraceDurationWindow recent_trace_durations_ms;

    // A trace connection was queued: gauges set, `enqueued` + 1.
    void record_enqueue(std::uint64_t queue_len, std::uint64_t workers);
    // A trace connection was answered BUSY: gauges set, `busy_rejected` + 1.
    void record_reject(std::uint64_t queue_len, std::uint64_t workers);
    // A trace worker took a connection off the queue.
    void record_dequeue(std::uint64_t queue_len) { queue_depth = queue_len; }
    // A trace round starts: `started` + 1 and `active_workers` + 1.
    void record_round_started();
    // A trace round ended after `duration_ms` with or without an error text: lowers
    // `active_workers`, counts the outcome, and updates the longest duration and the median.
    void record_round_finished(std::uint64_t duration_ms, std::optional<std::string_view> error);
    // A queued round whose peer had gone was not run: counted as a round that started and
    // ended with an error, with no duration.
    void record_round_abandoned();

    friend bool operator==(const TraceLaneStats&, const TraceLaneStats&) = default;
};

struct IcmpLaneStats {
    std::uint64_t reusable_stream_open = 0;
    std::uint64_t reusable_stream_opened = 0;
    std::uint64_t reusable_stream_closed = 0;
    std::uint64_t reusable_stream_idle_closed = 0;
    std::uint64_t reusable_stream_rejected = 0;
    std::uint64_t active_requests = 0;
    std::uint64_t max_active_requests = 0;
    std::uint64_t busy_rejected = 0;
    std::uint64_t malformed_stream_command_closed = 0;

    void record_reusable_stream_opened();
    // Every end of an open stream; `idle` when it ended because no line came in time.
    void record_reusable_stream_closed(bool idle);
    void record_reusable_stream_rejected() { bump(reusable_stream_rejected); }
    // A probe starts: `active_requests` + 1, and the highest value so far is kept.
    void record_request_started();
    void record_request_finished() { lower(active_requests); }
    void record_request_busy_rejected() { bump(busy_rejected); }
    void record_malformed_stream_command_closed() { bump(malformed_stream_command_closed); }

    friend bool operator==(const IcmpLaneStats&, const IcmpLaneStats&) = default;
};

// The commands whose service is counted.
enum class HelperCommand {
    FlowEvidence,
    IcmpProbe,
    TraceRound,
    AccessDemarcationEvidence,
    HelperVersion,
    TimingDiagnostics,
    ServiceCatalog,
};

struct HelperCommandStats {
    std::uint64_t flow_evidence = 0;
    std::uint64_t icmp_probe = 0;
    std::uint64_t trace_round = 0;
    std::uint64_t access_demarcation_evidence = 0;
    std::uint64_t helper_version = 0;
    std::uint64_t timing_diagnostics = 0;
    std::uint64_t service_catalog = 0;

    // One more command of this kind served.
    void count(HelperCommand command);

    friend bool operator==(const HelperCommandStats&, const HelperCommandStats&) = default;
};

struct EvidencePullStats {
    std::uint64_t last_row_count = 0;
    std::uint64_t last_build_duration_us = 0;

    void record(std::uint64_t row_count, std::uint64_t build_duration_us) {
        last_row_count = row_count;
        last_build_duration_us = build_duration_us;
    }

    friend bool operator==(const EvidencePullStats&, const EvidencePullStats&) = default;
};

// What happened to one flow's need for a reverse-DNS name, or to one lookup.
enum class ReverseDnsEvent {
    PositiveCacheHit,
    NegativeCacheHit,
    LookupEnqueued,
    PendingDuplicateSuppressed,
    PendingCapSuppressed,
    SharedNegativeRetrySuppressed,
    CompletedWithHostname,
    CompletedEmpty,
    CommandTimeoutOrFailure,
};

struct ReverseDnsStats {
    std::uint64_t positive_cache_hits = 0;
    std::uint64_t negative_cache_hits = 0;
    std::uint64_t lookup_enqueued = 0;
    std::uint64_t pending_duplicate_suppressed = 0;
    std::uint64_t pending_cap_suppressed = 0;
    std::uint64_t shared_negative_retry_suppressed = 0;
    std::uint64_t completed_with_hostname = 0;
    std::uint64_t completed_empty = 0;
    std::uint64_t command_timeout_or_failure = 0;

    void count(ReverseDnsEvent event);

    friend bool operator==(const ReverseDnsStats&, const ReverseDnsStats&) = default;
};

struct PacketCaptureStats {
    std::uint64_t frames_seen = 0;
    std::uint64_t frames_unparsed = 0;
    std::uint64_t flow_observations_emitted = 0;
    std::uint64_t dns_answer_mappings_emitted = 0;
    std::uint64_t tls_sni_mappings_emitted = 0;
    std::uint64_t packet_ndpi_classification_attempts = 0;
    std::uint64_t packet_ndpi_flow_created = 0;
    std::uint64_t packet_ndpi_flow_pruned = 0;
    std::uint64_t packet_ndpi_flow_overflow_pruned = 0;
    std::uint64_t packet_ndpi_attempt_full_feed = 0;
    std::uint64_t packet_ndpi_attempt_backoff_budget = 0;
    std::uint64_t packet_ndpi_attempt_backoff_grant = 0;
    std::uint64_t packet_ndpi_skip_frozen = 0;
    std::uint64_t packet_ndpi_skip_backoff_wait = 0;
    std::uint64_t hostname_classification_attempts = 0;

    // One parsed frame handed to the state: it was seen, gave a flow observation, and
    // carried `dns_answers` answer mappings and possibly a TLS server name.
    void record_ingested_frame(std::uint64_t dns_answers, bool tls_server_name);
    // Frames that did not parse (one from a capture command, a batch's tally from the
    // native capture): both seen and unparsed.
    void record_unparsed_frames(std::uint64_t frames);

    friend bool operator==(const PacketCaptureStats&, const PacketCaptureStats&) = default;
};

// Measurements of one timed operation, in microseconds.
struct TimingCounters {
    std::uint64_t count = 0;
    std::uint64_t total_us = 0;
    std::uint64_t max_us = 0;

    void record(std::uint64_t elapsed_us);

    friend bool operator==(const TimingCounters&, const TimingCounters&) = default;
};

enum class TimedOperation {
    PacketFlowObserve,
    PacketNdpiClassification,
    FlowEvidenceUpdate,
    HostnameClassification,
    EvidencePull,
};

struct HelperTimingStats {
    // Only meaningful in a snapshot (see `timing_snapshot`); the state keeps it false.
    bool enabled = false;
    TimingCounters packet_flow_observe;
    TimingCounters packet_ndpi_classification;
    TimingCounters flow_evidence_update;
    TimingCounters hostname_classification;
    TimingCounters evidence_pull;

    TimingCounters& operator[](TimedOperation operation);
    const TimingCounters& operator[](TimedOperation operation) const;

    friend bool operator==(const HelperTimingStats&, const HelperTimingStats&) = default;
};

// Whole microseconds from `start_ns` to `end_ns` on the monotonic clock; 0 when the end
// lies before the start.
constexpr std::uint64_t elapsed_us(std::uint64_t start_ns, std::uint64_t end_ns) {
    return end_ns > start_ns ? (end_ns - start_ns) / 1000 : 0;
}

// Whole milliseconds from `start_ns` to `end_ns` on the monotonic clock (a trace round's
// duration); 0 when the end lies before the start.
constexpr std::uint64_t elapsed_ms(std::uint64_t start_ns, std::uint64_t end_ns) {
    return end_ns > start_ns ? (end_ns - start_ns) / 1000000 : 0;
}

// Whether timing diagnostics are switched on, and until when (wall-clock milliseconds).
struct TimingDiagnosticsSwitch {
    bool enabled = false;
    std::optional<std::uint64_t> expires_at_ms;

    // Switches on for `ttl_ms` (0 counts as 1; none means the default ten minutes) from
    // `now_ms`, saturating, restarting the time-to-live when already on; or switches off.
    void set(bool on, std::optional<std::uint64_t> ttl_ms, std::uint64_t now_ms);

    // Whether a measured operation measures now. A switch found expired turns itself off
    // and answers false.
    bool measuring(std::uint64_t now_ms);

    // What a statistics snapshot reports: on and not yet expired. Changes nothing.
    bool reported_enabled(std::uint64_t now_ms) const;

    // As above, reading the wall clock only when the switch is on. The evidence pull asks
    // this at its end, having measured from its start regardless.
    template <class WallMsClock>
    bool measuring_by(WallMsClock&& wall_ms) {
        return enabled && measuring(wall_ms());
    }

    // The start of a timed step: the monotonic reading when measuring, none otherwise.
    // The clocks are read only when the switch is on, so a switched-off helper pays
    // nothing but this test.
    template <class WallMsClock, class MonotonicNsClock>
    std::optional<std::uint64_t> begin(WallMsClock&& wall_ms, MonotonicNsClock&& monotonic_ns) {
        if (!measuring_by(wall_ms)) return std::nullopt;
        return monotonic_ns();
    }
    std::optional<std::uint64_t> begin() {
        return begin(quillvane_support::now_ms, quillvane_support::monotonic_ns);
    }

    friend bool operator==(const TimingDiagnosticsSwitch&, const TimingDiagnosticsSwitch&) = default;
};

// Ends a timed step begun with `TimingDiagnosticsSwitch::begin`: with a start, adds the
// microseconds up to `end_ns` to the operation's counters; without one, records nothing.
void finish_timing(HelperTimingStats& stats, TimedOperation operation, std::optional<std::uint64_t> start_ns,
                   std::uint64_t end_ns);
inline void finish_timing(HelperTimingStats& stats, TimedOperation operation,
                          std::optional<std::uint64_t> start_ns) {
    if (start_ns) finish_timing(stats, operation, start_ns, quillvane_support::monotonic_ns());
}

// The timing group as a statistics reply shows it: the counters as kept, `enabled` as the
// switch reports it at `now_ms`.
HelperTimingStats timing_snapshot(const HelperTimingStats& stats, const TimingDiagnosticsSwitch& timing_switch,
                                  std::uint64_t now_ms);

// The reply of PULL_HELPER_STATS. A default-constructed envelope is the one answered when
// the state cannot be read: default capture status, every counter 0, no median, timing off.
struct HelperStatsEnvelope {
    std::uint32_t schema_version = HELPER_STATS_SCHEMA_VERSION;
    protocol::HelperCaptureStatusRecord capture_status;
    ReverseDnsStats reverse_dns;
    PacketCaptureStats packet_capture;
    HelperCommandStats commands;
    EvidencePullStats evidence_pull;
    IcmpLaneStats icmp_lane;
    TraceLaneStats trace_lane;
    HelperTimingStats timing;

    // Appends the envelope as one compact JSON object (without the reply's newline).
    void serialize(std::string& out) const;

    friend bool operator==(const HelperStatsEnvelope&, const HelperStatsEnvelope&) = default;
};

void write_json(quillvane_support::json::Writer& writer, const TraceLaneStats& stats);
void write_json(quillvane_support::json::Writer& writer, const IcmpLaneStats& stats);
void write_json(quillvane_support::json::Writer& writer, const HelperCommandStats& stats);
void write_json(quillvane_support::json::Writer& writer, const EvidencePullStats& stats);
void write_json(quillvane_support::json::Writer& writer, const ReverseDnsStats& stats);
void write_json(quillvane_support::json::Writer& writer, const PacketCaptureStats& stats);
void write_json(quillvane_support::json::Writer& writer, const HelperTimingStats& stats);
void write_json(quillvane_support::json::Writer& writer, const HelperStatsEnvelope& envelope);

// ---- the SET_HELPER_TIMING_DIAGNOSTICS command's payload ----

struct TimingDiagnosticsRequest {
    bool enabled = false;
    std::optional<std::uint64_t> ttl_ms;

    friend bool operator==(const TimingDiagnosticsRequest&, const TimingDiagnosticsRequest&) = default;
};

// Reads the command's payload (white-space-separated tokens). The switch is on only when
// the first token is exactly "true", "TRUE", "on", "ON" or "1". The time-to-live is the
// decimal value after the first token that begins with "TTL_MS="; an invalid value gives
// none and later such tokens are not looked at. Never fails.
TimingDiagnosticsRequest parse_timing_diagnostics_request(std::string_view payload);

// A decimal number as commands take it: an optional "+", then one or more ASCII digits and
// nothing else, fitting 64 bits. Anything else (empty, a sign alone, "-", other
// characters, overflow) gives none.
std::optional<std::uint64_t> parse_command_decimal(std::string_view text);

}  // namespace quillvane_capture::stats
