// The TRACE_ROUND request and reply records, their readers and writers, and the reply of one
// request: the request is read, its round is run by the caller's round runner on the calling
// thread, and whatever happens becomes one reply envelope.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/json_writer.hpp"
#include "quillvane_support/result.hpp"
#include "vorrel-core/clock.hpp"

namespace quillvane_platform_api {

// Only FallbackFast changes a round (a shorter longest duration).
enum class TraceRoundProfile : std::uint8_t { Initial, Steady, FallbackFast, SparseShort, SparseLong };

// "Initial", "Steady", "FallbackFast", "SparseShort", "SparseLong": the form the round's log
// lines use.
std::string_view debug_name(TraceRoundProfile profile);

// One hop of a round; written on the wire as the reply's hop record, field by field.
struct MtrHopSample {
    std::uint8_t hop_index = 0;
    std::optional<std::string> address;
    std::optional<std::string> hostname;
    double loss_pct = 0;
    double latency_ms = 0;
    std::optional<double> min_rtt_ms;
    std::optional<double> second_lowest_rtt_ms;
    double jitter_ms = 0;
    std::uint16_t sent_count = 0;
    std::uint16_t received_count = 0;
    std::uint16_t timing_samples_count = 0;
    std::vector<double> successful_rtt_samples_ms;  // newest first
    bool reachable = false;
    bool has_mpls_extension = false;
    bool has_rfc5837_interface_info = false;

    friend bool operator==(const MtrHopSample&, const MtrHopSample&) = default;
};

}  // namespace quillvane_platform_api

namespace quillvane_platform_api::helper_trace {

inline constexpr std::uint32_t TRACE_ROUND_SCHEMA_VERSION = 1;
// Slot ids run from 0 to this value, exclusive.
inline constexpr std::uint8_t TRACE_ROUND_SLOT_COUNT = 20;

enum class TraceProbeMode : std::uint8_t { Udp, Tcp, Icmp };

struct TraceRoundRequestEnvelope {
    std::uint32_t schema_version = 0;
    std::string target;  // exactly as received
    std::uint16_t target_port = 0;
    std::optional<std::string> interface_name;  // accepted and ignored
    std::string probe_mode;                      // exactly as received
    std::string round_profile;                   // exactly as received
    std::uint8_t hop_limit = 0;
    std::optional<std::vector<std::uint8_t>> ttl_plan;
    std::uint8_t slot_id = 0;  // accepted and ignored
    std::optional<std::uint16_t> udp_target_port;

    friend bool operator==(const TraceRoundRequestEnvelope&, const TraceRoundRequestEnvelope&) = default;
};

using TraceRoundHopRecord = MtrHopSample;

struct TraceRoundTimingDiagnosticsRecord {
    std::uint32_t icmp_kernel_recv = 0;
    std::uint32_t icmp_fallback_ready = 0;
    std::uint32_t icmp_fallback_no_cmsg = 0;
    std::uint32_t icmp_fallback_cmsg_truncated = 0;
    std::uint32_t icmp_fallback_unsupported_or_parse_failure = 0;
    std::uint32_t tcp_completion_observed = 0;

    static TraceRoundTimingDiagnosticsRecord from(const vorrel_core::clock::TraceTimingDiagnostics& counters);
    friend bool operator==(const TraceRoundTimingDiagnosticsRecord&,
                           const TraceRoundTimingDiagnosticsRecord&) = default;
};

struct TraceRoundResponseEnvelope {
    std::uint32_t schema_version = TRACE_ROUND_SCHEMA_VERSION;
    std::optional<std::string> probe_mode;
    std::optional<std::string> resolved_target_ip;
    std::optional<std::string> local_source_ip;
    std::optional<TraceRoundTimingDiagnosticsRecord> timing_diagnostics;
    std::vector<TraceRoundHopRecord> hops;
    std::optional<std::string> error;

    // Every key null or empty but `schema_version` and `error`.
    static TraceRoundResponseEnvelope failure(std::string error);
};

// Reads a request given as an object (unknown keys ignored; `interface_name`, `ttl_plan` and
// `udp_target_port` may be absent or null) or as an array of its ten values. Errors, first
// failing check first: "invalid trace request json: {}", "trace request schema mismatch: {}",
// "trace request target is required", "trace request hop_limit must be >= 1", "trace request
// slot_id must be in 0..20".
quillvane_support::Result<TraceRoundRequestEnvelope> parse_trace_round_request(std::string_view text);

// Trimmed and ASCII-lower-cased, "udp", "tcp" or "icmp"; else "unsupported probe_mode '{}'"
// with that text.
quillvane_support::Result<TraceProbeMode> parse_trace_probe_mode(std::string_view text);
// Trimmed and ASCII-lower-cased, one of "initial", "steady", "fallback_fast", "sparse_short",
// "sparse_long"; else "unsupported round_profile '{}'".
quillvane_support::Result<TraceRoundProfile> parse_trace_round_profile(std::string_view text);

void write_json(quillvane_support::json::Writer& writer, const TraceRoundHopRecord& hop);
void write_json(quillvane_support::json::Writer& writer, const TraceRoundTimingDiagnosticsRecord& record);
void write_json(quillvane_support::json::Writer& writer, const TraceRoundResponseEnvelope& envelope);
// The envelope as one compact JSON object, without a newline; numbers that are not finite are
// written as null.
std::string serialize(const TraceRoundResponseEnvelope& envelope);

// What one round is asked to do.
struct TraceRoundInput {
    std::optional<std::string> interface;  // always none: no round selects an interface
    std::optional<std::vector<std::uint8_t>> ttl_plan;
    std::string target;  // as received
    std::uint64_t rounds = 1;
    std::uint16_t target_port = 0;
    std::optional<std::uint16_t> udp_target_port;
    std::uint8_t hop_limit = 0;
    TraceRoundProfile round_profile = TraceRoundProfile::Initial;
    TraceProbeMode probe_mode = TraceProbeMode::Icmp;
    bool privileged = true;

    friend bool operator==(const TraceRoundInput&, const TraceRoundInput&) = default;
};

// What one successful round found.
struct TraceProbeEvidence {
    std::vector<MtrHopSample> hops;  // in TTL order, cut after the target
    vorrel_core::clock::TraceTimingDiagnostics timing_diagnostics;
    quillvane_support::IpAddress resolved_target_ip;
    std::optional<quillvane_support::IpAddress> local_source_ip;
};

// Runs one round on the calling thread; the error is the round's own text.
using TraceRoundRunner = std::function<quillvane_support::Result<TraceProbeEvidence>(const TraceRoundInput&)>;

// The reply to the text of a TRACE_ROUND line (the JSON request): never fails. A request that
// cannot be read carries the reader's text in `error`, a failed round "trace round execution
// failed: {}"; a completed round repeats the request's `probe_mode` text as received.
TraceRoundResponseEnvelope trace_round_response(std::string_view text, const TraceRoundRunner& run_round);

}  // namespace quillvane_platform_api::helper_trace
