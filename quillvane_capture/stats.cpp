/*
 * Keeps the helper's counters for trace rounds, ICMP streams, commands, reverse DNS, packet
 * capture and timed operations, plus a switch that turns timing diagnostics on for a limited time.
 * The record and count methods bump these counters as events happen. The write_json overloads
 * encode each group inside HelperStatsEnvelope with fixed key names and order. Timing is recorded
 * through finish_timing only when a start time exists, and timing_snapshot reports enabled from
 * the switch at reading time, while parse_timing_diagnostics_request reads the text payload that
 * drives that switch.
 */
#include "quillvane_capture/stats.hpp"

#include <algorithm>

#include "quillvane_support/text.hpp"

namespace quillvane_capture::stats {

namespace json = quillvane_support::json;

// ---- trace lane ----

void TraceDurationWindow::push(std::uint64_t duration_ms) {
    // Writes the newest value and moves next_ on, wrapping to slot 0, so once the ring is full
    // each push overwrites the oldest value. size_ stops at the ring's capacity.
    ring_[next_] = duration_ms;
    next_ = (next_ + 1) % ring_.size();
    if (size_ < ring_.size()) ++size_;
}

std::optional<std::uint64_t> TraceDurationWindow::median() const {
    if (size_ == 0) return std::nullopt;
    // Order does not matter for the median, so the ring's storage order will do.
    std::array<std::uint64_t, TRACE_DURATION_WINDOW> sorted = ring_;
    const auto first = sorted.begin();
    // Element size_/2 is the upper of the two middle values for an even count. For example,
    // durations 40, 10, 30, 20 give index 2 and a median of 30, not 25. nth_element works on the
    // copy, leaving ring_ untouched.
    const auto middle = first + static_cast<std::ptrdiff_t>(size_ / 2);
    std::nth_element(first, middle, first + static_cast<std::ptrdiff_t>(size_));
    return *middle;
}

TraceRoundOutcome classify_trace_round(std::optional<std::string_view> error) {
    // An absent error means the round completed.
    if (!error) return TraceRoundOutcome::Completed;
    const std::string lowered = quillvane_support::ascii_lowercase(*error);
    // The search is case-insensitive and anywhere in the text, so "Connection Timed Out" is a
    // Timeout. Any other text, including an empty one, is an Error.
    if (lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos) {
        return TraceRoundOutcome::Timeout;
    }
    return TraceRoundOutcome::Error;
}

void TraceLaneStats::record_enqueue(std::uint64_t queue_len, std::uint64_t workers) {
    // Queue depth and worker count are overwritten with the latest values; they are gauges, not
    // totals.
    queue_depth = queue_len;
    worker_count = workers;
    bump(enqueued);
}

void TraceLaneStats::record_reject(std::uint64_t queue_len, std::uint64_t workers) {
    queue_depth = queue_len;
    worker_count = workers;
    bump(busy_rejected);
}

void TraceLaneStats::record_round_started() {
    // active_workers is raised here and lowered by record_round_finished, so each started round
    // needs exactly one finish.
    bump(started);
    bump(active_workers);
}

void TraceLaneStats::record_round_abandoned() {
    // An abandoned round counts as started and as an error but never raises active_workers.
    // Calling record_round_finished for it as well would lower the gauge for a round that never
    // raised it.
    bump(started);
    bump(error);
}

void TraceLaneStats::record_round_finished(std::uint64_t duration_ms, std::optional<std::string_view> error) {
    lower(active_workers);
    switch (classify_trace_round(error)) {
        case TraceRoundOutcome::Completed: bump(completed); break;
        case TraceRoundOutcome::Timeout: bump(timeout); break;
        // `this->` is needed because the parameter `error` hides the member counter.
        case TraceRoundOutcome::Error: bump(this->error); break;
    }
    // The maximum and the median include every finished round, whatever its outcome. The median is
    // recomputed after each push.
    max_duration_ms = std::max(max_duration_ms, duration_ms);
    recent_trace_durations_ms.push(duration_ms);
    median_duration_ms = recent_trace_durations_ms.median();
}

// ---- ICMP lane ----

void IcmpLaneStats::record_reusable_stream_opened() {
    // reusable_stream_open counts streams open now and is lowered on close, while opened and
    // closed only grow.
    bump(reusable_stream_open);
    bump(reusable_stream_opened);
}

void IcmpLaneStats::record_reusable_stream_closed(bool idle) {
    lower(reusable_stream_open);
    bump(reusable_stream_closed);
    // Idle closes are also counted in reusable_stream_closed, so idle_closed never exceeds closed.
    if (idle) bump(reusable_stream_idle_closed);
}

void IcmpLaneStats::record_request_started() {
    bump(active_requests);
    // High-water mark of concurrent requests, taken after the increment.
    max_active_requests = std::max(max_active_requests, active_requests);
}

// ---- commands, reverse DNS, packet path ----

void HelperCommandStats::count(HelperCommand command) {
    // Each command kind bumps its own counter; a value outside these cases counts nothing.
    switch (command) {
        case HelperCommand::FlowEvidence: bump(flow_evidence); break;
        case HelperCommand::IcmpProbe: bump(icmp_probe); break;
        case HelperCommand::TraceRound: bump(trace_round); break;
        case HelperCommand::AccessDemarcationEvidence: bump(access_demarcation_evidence); break;
        case HelperCommand::HelperVersion: bump(helper_version); break;
        case HelperCommand::TimingDiagnostics: bump(timing_diagnostics); break;
        case HelperCommand::ServiceCatalog: bump(service_catalog); break;
    }
}

void ReverseDnsStats::count(ReverseDnsEvent event) {
    switch (event) {
        case ReverseDnsEvent::PositiveCacheHit: bump(positive_cache_hits); break;
        case ReverseDnsEvent::NegativeCacheHit: bump(negative_cache_hits); break;
        case ReverseDnsEvent::LookupEnqueued: bump(lookup_enqueued); break;
        case ReverseDnsEvent::PendingDuplicateSuppressed: bump(pending_duplicate_suppressed); break;
        case ReverseDnsEvent::PendingCapSuppressed: bump(pending_cap_suppressed); break;
        case ReverseDnsEvent::SharedNegativeRetrySuppressed: bump(shared_negative_retry_suppressed); break;
        case ReverseDnsEvent::CompletedWithHostname: bump(completed_with_hostname); break;
        case ReverseDnsEvent::CompletedEmpty: bump(completed_empty); break;
        case ReverseDnsEvent::CommandTimeoutOrFailure: bump(command_timeout_or_failure); break;
    }
}

void PacketCaptureStats::record_ingested_frame(std::uint64_t dns_answers, bool tls_server_name) {
    bump(frames_seen);
    // Each ingested frame yields one flow observation, and its DNS answers add their count to the
    // mappings total.
    bump(flow_observations_emitted);
    bump(dns_answer_mappings_emitted, dns_answers);
    if (tls_server_name) bump(tls_sni_mappings_emitted);
}

void PacketCaptureStats::record_unparsed_frames(std::uint64_t frames) {
    // Unparsed frames also raise frames_seen, so frames_seen covers frames whether or not they
    // parsed.
    bump(frames_seen, frames);
    bump(frames_unparsed, frames);
}

// ---- timing diagnostics ----

void TimingCounters::record(std::uint64_t elapsed) {
    bump(count);
    // elapsed is in microseconds; total_us divided by count gives the mean.
    bump(total_us, elapsed);
    max_us = std::max(max_us, elapsed);
}

TimingCounters& HelperTimingStats::operator[](TimedOperation operation) {
    switch (operation) {
        case TimedOperation::PacketFlowObserve: return packet_flow_observe;
        case TimedOperation::PacketNdpiClassification: return packet_ndpi_classification;
        case TimedOperation::FlowEvidenceUpdate: return flow_evidence_update;
        case TimedOperation::HostnameClassification: return hostname_classification;
        // EvidencePull leaves the switch to the final return, so every path returns a reference,
        // including a value outside the listed cases.
        case TimedOperation::EvidencePull: break;
    }
    return evidence_pull;
}

const TimingCounters& HelperTimingStats::operator[](TimedOperation operation) const {
    // The const overload reuses the mutable lookup and only returns the reference; nothing is
    // modified.
    return const_cast<HelperTimingStats&>(*this)[operation];
}

void TimingDiagnosticsSwitch::set(bool on, std::optional<std::uint64_t> ttl_ms, std::uint64_t now_ms) {
    // Turning off also clears the expiry.
    if (!on) {
        enabled = false;
        expires_at_ms.reset();
        return;
    }
    // A requested TTL of 0 is raised to 1 ms, and no TTL means the default. For example, now_ms
    // 1000 with TTL 0 expires at 1001. A huge TTL saturates instead of wrapping to an earlier
    // time.
    const std::uint64_t ttl = ttl_ms ? std::max<std::uint64_t>(*ttl_ms, 1) : DEFAULT_TIMING_DIAGNOSTICS_TTL_MS;
    enabled = true;
    expires_at_ms = quillvane_support::saturating_add(now_ms, ttl);
}

bool TimingDiagnosticsSwitch::measuring(std::uint64_t now_ms) {
    if (!enabled) return false;
    // Expiry is inclusive: at now_ms equal to the expiry, measuring stops. The switch is also
    // turned off, so later calls return at the first check. A missing expiry means no limit.
    if (expires_at_ms && now_ms >= *expires_at_ms) {
        enabled = false;
        expires_at_ms.reset();
        return false;
    }
    return true;
}

bool TimingDiagnosticsSwitch::reported_enabled(std::uint64_t now_ms) const {
    // Same expiry test as measuring, but changes no state, so a const snapshot can use it.
    return enabled && (!expires_at_ms || now_ms < *expires_at_ms);
}

void finish_timing(HelperTimingStats& stats, TimedOperation operation, std::optional<std::uint64_t> start_ns,
                   std::uint64_t end_ns) {
    // A missing start time records nothing.
    if (!start_ns) return;
    stats[operation].record(elapsed_us(*start_ns, end_ns));
}

HelperTimingStats timing_snapshot(const HelperTimingStats& stats, const TimingDiagnosticsSwitch& timing_switch,
                                  std::uint64_t now_ms) {
    HelperTimingStats snapshot = stats;
    // The counters are copied as they are; only enabled is replaced, judged at now_ms.
    snapshot.enabled = timing_switch.reported_enabled(now_ms);
    return snapshot;
}

// ---- wire form ----

void write_json(json::Writer& w, const TraceLaneStats& s) {
    // These key names and their order are the wire form; renaming one changes what readers of the
    // stats receive.
    w.begin_object();
    w.field("queue_depth", s.queue_depth);
    w.field("worker_count", s.worker_count);
    w.field("active_workers", s.active_workers);
    w.field("enqueued", s.enqueued);
    w.field("busy_rejected", s.busy_rejected);
    w.field("started", s.started);
    w.field("completed", s.completed);
    w.field("timeout", s.timeout);
    w.field("error", s.error);
    w.field("max_duration_ms", s.max_duration_ms);
    w.field("median_duration_ms", s.median_duration_ms);
    w.end_object();
}

void write_json(json::Writer& w, const IcmpLaneStats& s) {
    w.begin_object();
    w.field("reusable_stream_open", s.reusable_stream_open);
    w.field("reusable_stream_opened", s.reusable_stream_opened);
    w.field("reusable_stream_closed", s.reusable_stream_closed);
    w.field("reusable_stream_idle_closed", s.reusable_stream_idle_closed);
    w.field("reusable_stream_rejected", s.reusable_stream_rejected);
    w.field("active_requests", s.active_requests);
    w.field("max_active_requests", s.max_active_requests);
    w.field("busy_rejected", s.busy_rejected);
    w.field("malformed_stream_command_closed", s.malformed_stream_command_closed);
    w.end_object();
}

void write_json(json::Writer& w, const HelperCommandStats& s) {
    w.begin_object();
    w.field("flow_evidence", s.flow_evidence);
    w.field("icmp_probe", s.icmp_probe);
    w.field("trace_round", s.trace_round);
    w.field("access_demarcation_evidence", s.access_demarcation_evidence);
    w.field("helper_version", s.helper_version);
    w.field("timing_diagnostics", s.timing_diagnostics);
    w.field("service_catalog", s.service_catalog);
    w.end_object();
}

void write_json(json::Writer& w, const EvidencePullStats& s) {
    w.begin_object();
    w.field("last_row_count", s.last_row_count);
    w.field("last_build_duration_us", s.last_build_duration_us);
    w.end_object();
}

void write_json(json::Writer& w, const ReverseDnsStats& s) {
    w.begin_object();
    w.field("positive_cache_hits", s.positive_cache_hits);
    w.field("negative_cache_hits", s.negative_cache_hits);
    w.field("lookup_enqueued", s.lookup_enqueued);
    w.field("pending_duplicate_suppressed", s.pending_duplicate_suppressed);
    w.field("pending_cap_suppressed", s.pending_cap_suppressed);
    w.field("shared_negative_retry_suppressed", s.shared_negative_retry_suppressed);
    w.field("completed_with_hostname", s.completed_with_hostname);
    w.field("completed_empty", s.completed_empty);
    w.field("command_timeout_or_failure", s.command_timeout_or_failure);
    w.end_object();
}

void write_json(json::Writer& w, const PacketCaptureStats& s) {
    w.begin_object();
    w.field("frames_seen", s.frames_seen);
    w.field("frames_unparsed", s.frames_unparsed);
    w.field("flow_observations_emitted", s.flow_observations_emitted);
    w.field("dns_answer_mappings_emitted", s.dns_answer_mappings_emitted);
    w.field("tls_sni_mappings_emitted", s.tls_sni_mappings_emitted);
    w.field("packet_ndpi_classification_attempts", s.packet_ndpi_classification_attempts);
    w.field("packet_ndpi_flow_created", s.packet_ndpi_flow_created);
    w.field("packet_ndpi_flow_pruned", s.packet_ndpi_flow_pruned);
    w.field("packet_ndpi_flow_overflow_pruned", s.packet_ndpi_flow_overflow_pruned);
    w.field("packet_ndpi_attempt_full_feed", s.packet_ndpi_attempt_full_feed);
    w.field("packet_ndpi_attempt_backoff_budget", s.packet_ndpi_attempt_backoff_budget);
    w.field("packet_ndpi_attempt_backoff_grant", s.packet_ndpi_attempt_backoff_grant);
    w.field("packet_ndpi_skip_frozen", s.packet_ndpi_skip_frozen);
    w.field("packet_ndpi_skip_backoff_wait", s.packet_ndpi_skip_backoff_wait);
    w.field("hostname_classification_attempts", s.hostname_classification_attempts);
    w.end_object();
}

namespace {

// Key names for one timed operation, so its three counters are written as flat fields of the
// timing object.
struct TimingKeys {
    std::string_view count;
    std::string_view total_us;
    std::string_view max_us;
};

void write_timing_fields(json::Writer& w, const TimingKeys& keys, const TimingCounters& counters) {
    w.field(keys.count, counters.count);
    w.field(keys.total_us, counters.total_us);
    w.field(keys.max_us, counters.max_us);
}

}  // namespace

void write_json(json::Writer& w, const HelperTimingStats& s) {
    w.begin_object();
    // enabled comes first, then three flat keys for each of the five operations.
    w.field("enabled", s.enabled);
    write_timing_fields(w, {"packet_flow_observe_count", "packet_flow_observe_total_us", "packet_flow_observe_max_us"},
                        s.packet_flow_observe);
    write_timing_fields(w,
                        {"packet_ndpi_classification_count", "packet_ndpi_classification_total_us",
                         "packet_ndpi_classification_max_us"},
                        s.packet_ndpi_classification);
    write_timing_fields(w,
                        {"flow_evidence_update_count", "flow_evidence_update_total_us", "flow_evidence_update_max_us"},
                        s.flow_evidence_update);
    write_timing_fields(
        w, {"hostname_classification_count", "hostname_classification_total_us", "hostname_classification_max_us"},
        s.hostname_classification);
    write_timing_fields(w, {"evidence_pull_count", "evidence_pull_total_us", "evidence_pull_max_us"}, s.evidence_pull);
    w.end_object();
}

void write_json(json::Writer& w, const HelperStatsEnvelope& e) {
    // schema_version comes first, then each group as a nested object under its key. capture_status
    // is encoded by the protocol module's writer.
    w.begin_object();
    w.field("schema_version", e.schema_version);
    w.key("capture_status");
    protocol::write_json(w, e.capture_status);
    w.key("reverse_dns");
    write_json(w, e.reverse_dns);
    w.key("packet_capture");
    write_json(w, e.packet_capture);
    w.key("commands");
    write_json(w, e.commands);
    w.key("evidence_pull");
    write_json(w, e.evidence_pull);
    w.key("icmp_lane");
    write_json(w, e.icmp_lane);
    w.key("trace_lane");
    write_json(w, e.trace_lane);
    w.key("timing");
    write_json(w, e.timing);
    w.end_object();
}

void HelperStatsEnvelope::serialize(std::string& out) const {
    json::Writer writer(out);
    // Builds a writer on `out` and encodes the whole envelope as one JSON object.
    write_json(writer, *this);
}

// ---- SET_HELPER_TIMING_DIAGNOSTICS ----

std::optional<std::uint64_t> parse_command_decimal(std::string_view text) {
    // Allows one optional leading '+', then one or more ASCII digits and nothing else. For
    // example, "+42" gives 42, while "", "+", "-1", " 7" and "4x" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits only when value ≤ (UINT64_MAX − digit) / 10. For example, with
        // value 1844674407370955161, digit 5 gives exactly UINT64_MAX (18446744073709551615), and
        // digit 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

TimingDiagnosticsRequest parse_timing_diagnostics_request(std::string_view payload) {
    // Matching is exact and case-sensitive, so "On" or "yes" leaves diagnostics off.
    static constexpr std::string_view ON_WORDS[] = {"true", "TRUE", "on", "ON", "1"};
    static constexpr std::string_view TTL_PREFIX = "TTL_MS=";

    TimingDiagnosticsRequest request;
    const auto tokens = quillvane_support::split_whitespace(payload);
    // Only the first token decides enabled. An empty payload keeps the request's defaults.
    if (!tokens.empty()) {
        request.enabled = std::ranges::find(ON_WORDS, tokens.front()) != std::end(ON_WORDS);
    }
    for (const auto token : tokens) {
        // Finds the first TTL_MS= token anywhere, including the first token, and the prefix is
        // case-sensitive. The search stops there even when the value fails to parse. For example,
        // "on TTL_MS=x TTL_MS=5" leaves ttl_ms empty, which TimingDiagnosticsSwitch::set treats as
        // the default TTL.
        if (token.starts_with(TTL_PREFIX)) {
            request.ttl_ms = parse_command_decimal(token.substr(TTL_PREFIX.size()));
            break;
        }
    }
    return request;
}

}  // namespace quillvane_capture::stats
