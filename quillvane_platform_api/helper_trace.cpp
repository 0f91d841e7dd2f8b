/*
 * Handles one trace round request end to end. It parses the request JSON, checks it, turns the
 * probe_mode and round_profile text into enums, hands a TraceRoundInput to the caller's runner,
 * and writes the result as JSON. trace_round_response drives this order. Every failure, up to and
 * including the runner's, becomes an envelope carrying only an error string, so the caller always
 * has a reply to send. The write_json overloads nest hop records and timing counters inside the
 * response envelope, and debug_name gives readable round-profile names.
 */
#include "quillvane_platform_api/helper_trace.hpp"

#include <array>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_api {

// Returns the enumerator's name. A value outside the five listed falls out of the switch and also
// gets "Initial".
std::string_view debug_name(TraceRoundProfile profile) {
    switch (profile) {
        case TraceRoundProfile::Initial: return "Initial";
        case TraceRoundProfile::Steady: return "Steady";
        case TraceRoundProfile::FallbackFast: return "FallbackFast";
        case TraceRoundProfile::SparseShort: return "SparseShort";
        case TraceRoundProfile::SparseLong: return "SparseLong";
    }
    return "Initial";
}

}  // namespace quillvane_platform_api

namespace quillvane_platform_api::helper_trace {

namespace json = quillvane_support::json;
using quillvane_support::error;
using quillvane_support::Result;

namespace {

using FieldRead = std::expected<void, json::Error>;

// Runs one reader and stores its value only on success. On failure the target keeps its earlier
// value, and the error goes back to read_record.
template <class T, class Read>
FieldRead read_into(const json::Value& field, T& target, Read read) {
    auto value = read(field);
    if (!value) return std::unexpected(value.error());
    target = std::move(*value);
    return {};
}

// An optional field: null gives none.
template <class T, class Read>
FieldRead read_optional_into(const json::Value& field, std::optional<T>& target, Read read) {
    // Null is handled here before read is called, so read only ever sees non-null values.
    if (field.is_null()) {
        target.reset();
        return {};
    }
    auto value = read(field);
    if (!value) return std::unexpected(value.error());
    target = std::move(*value);
    return {};
}

// Accepts only an array, and each element goes through read_u8. The first element read_u8 rejects
// ends the whole list with that error, so no partial list is returned.
std::expected<std::vector<std::uint8_t>, json::Error> read_ttl_list(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<std::uint8_t> ttls;
    ttls.reserve(value.items().size());
    for (const json::Value& item : value.items()) {
        auto ttl = json::read_u8(item);
        if (!ttl) return std::unexpected(ttl.error());
        ttls.push_back(*ttl);
    }
    return ttls;
}

// The index order must match the switch in parse_trace_round_request. The entries marked true are
// exactly those read through read_optional_into.
constexpr std::array<json::FieldSpec, 10> REQUEST_FIELDS{{
    {"schema_version"},
    {"target"},
    {"target_port"},
    {"interface_name", true},
    {"probe_mode"},
    {"round_profile"},
    {"hop_limit"},
    {"ttl_plan", true},
    {"slot_id"},
    {"udp_target_port", true},
}};

// Used for RTT fields that may be unset, so the key is always present and holds null instead of
// being dropped.
void write_number_or_null(json::Writer& writer, const std::optional<double>& value) {
    if (value) {
        writer.floating(*value);
    } else {
        writer.null();
    }
}

std::string address_text(const quillvane_support::IpAddress& address) { return address.to_string(); }

}  // namespace

// Copies the six counters by position in a braced list, so this order must follow the record's
// field order.
TraceRoundTimingDiagnosticsRecord TraceRoundTimingDiagnosticsRecord::from(
    const vorrel_core::clock::TraceTimingDiagnostics& counters) {
    return {counters.icmp_kernel_recv,
            counters.icmp_fallback_ready,
            counters.icmp_fallback_no_cmsg,
            counters.icmp_fallback_cmsg_truncated,
            counters.icmp_fallback_unsupported_or_parse_failure,
            counters.tcp_completion_observed};
}

// Only error is set; every other field keeps its default value.
TraceRoundResponseEnvelope TraceRoundResponseEnvelope::failure(std::string error) {
    TraceRoundResponseEnvelope envelope;
    envelope.error = std::move(error);
    return envelope;
}

Result<TraceRoundRequestEnvelope> parse_trace_round_request(std::string_view text) {
    auto invalid = [](const json::Error& failure) {
        return error(fmt::format("invalid trace request json: {}", failure.text()));
    };
    // Syntax errors and field errors share the "invalid trace request json" prefix. The checks
    // below use their own messages.
    auto value = json::parse(text);
    if (!value) return invalid(value.error());

    TraceRoundRequestEnvelope request;
    auto read = json::read_record(
        *value, "TraceRoundRequestEnvelope", REQUEST_FIELDS, json::UnknownFields::Ignore,
        [&request](std::size_t index, const json::Value& field) -> FieldRead {
            switch (index) {
                case 0: return read_into(field, request.schema_version, json::read_u32);
                case 1: return read_into(field, request.target, json::read_string);
                case 2: return read_into(field, request.target_port, json::read_u16);
                case 3: return read_optional_into(field, request.interface_name, json::read_string);
                case 4: return read_into(field, request.probe_mode, json::read_string);
                case 5: return read_into(field, request.round_profile, json::read_string);
                case 6: return read_into(field, request.hop_limit, json::read_u8);
                case 7: return read_optional_into(field, request.ttl_plan, read_ttl_list);
                case 8: return read_into(field, request.slot_id, json::read_u8);
                default: return read_optional_into(field, request.udp_target_port, json::read_u16);
            }
        });
    if (!read) return invalid(read.error());
    // The checks run in this order after all fields are read. A request with both a wrong version
    // and an empty target reports only the version mismatch.
    if (request.schema_version != TRACE_ROUND_SCHEMA_VERSION) {
        return error(fmt::format("trace request schema mismatch: {}", request.schema_version));
    }
    // A whitespace-only target counts as missing; a valid target keeps its spaces.
    if (quillvane_support::trim(request.target).empty()) return error("trace request target is required");
    if (request.hop_limit == 0) return error("trace request hop_limit must be >= 1");
    // Valid slots run from 0 to one less than TRACE_ROUND_SLOT_COUNT.
    if (request.slot_id >= TRACE_ROUND_SLOT_COUNT) return error("trace request slot_id must be in 0..20");
    return request;
}

Result<TraceProbeMode> parse_trace_probe_mode(std::string_view text) {
    // Matching ignores case and surrounding spaces, so " TCP " gives Tcp. The error quotes the
    // normalized text, so " Foo " is reported as 'foo'.
    const std::string mode = quillvane_support::ascii_lowercase(quillvane_support::trim(text));
    if (mode == "udp") return TraceProbeMode::Udp;
    if (mode == "tcp") return TraceProbeMode::Tcp;
    if (mode == "icmp") return TraceProbeMode::Icmp;
    return error(fmt::format("unsupported probe_mode '{}'", mode));
}

Result<TraceRoundProfile> parse_trace_round_profile(std::string_view text) {
    // Uses the same normalization as probe_mode: "Fallback_Fast" gives FallbackFast, while
    // "fallback-fast" is rejected.
    const std::string profile = quillvane_support::ascii_lowercase(quillvane_support::trim(text));
    if (profile == "initial") return TraceRoundProfile::Initial;
    if (profile == "steady") return TraceRoundProfile::Steady;
    if (profile == "fallback_fast") return TraceRoundProfile::FallbackFast;
    if (profile == "sparse_short") return TraceRoundProfile::SparseShort;
    if (profile == "sparse_long") return TraceRoundProfile::SparseLong;
    return error(fmt::format("unsupported round_profile '{}'", profile));
}

// Every key is written for each hop. The minimum and second-lowest RTT may be null, while loss,
// latency and jitter are always numbers.
void write_json(json::Writer& writer, const TraceRoundHopRecord& hop) {
    writer.begin_object();
    writer.field("hop_index", hop.hop_index);
    writer.field("address", hop.address);
    writer.field("hostname", hop.hostname);
    writer.key("loss_pct");
    writer.floating(hop.loss_pct);
    writer.key("latency_ms");
    writer.floating(hop.latency_ms);
    writer.key("min_rtt_ms");
    write_number_or_null(writer, hop.min_rtt_ms);
    writer.key("second_lowest_rtt_ms");
    write_number_or_null(writer, hop.second_lowest_rtt_ms);
    writer.key("jitter_ms");
    writer.floating(hop.jitter_ms);
    writer.field("sent_count", hop.sent_count);
    writer.field("received_count", hop.received_count);
    writer.field("timing_samples_count", hop.timing_samples_count);
    writer.key("successful_rtt_samples_ms");
    writer.begin_array();
    // Samples go out in stored order, one number each.
    for (double sample : hop.successful_rtt_samples_ms) writer.floating(sample);
    writer.end_array();
    writer.field("reachable", hop.reachable);
    writer.field("has_mpls_extension", hop.has_mpls_extension);
    writer.field("has_rfc5837_interface_info", hop.has_rfc5837_interface_info);
    writer.end_object();
}

void write_json(json::Writer& writer, const TraceRoundTimingDiagnosticsRecord& record) {
    writer.begin_object();
    writer.field("icmp_kernel_recv", record.icmp_kernel_recv);
    writer.field("icmp_fallback_ready", record.icmp_fallback_ready);
    writer.field("icmp_fallback_no_cmsg", record.icmp_fallback_no_cmsg);
    writer.field("icmp_fallback_cmsg_truncated", record.icmp_fallback_cmsg_truncated);
    writer.field("icmp_fallback_unsupported_or_parse_failure", record.icmp_fallback_unsupported_or_parse_failure);
    writer.field("tcp_completion_observed", record.tcp_completion_observed);
    writer.end_object();
}

void write_json(json::Writer& writer, const TraceRoundResponseEnvelope& envelope) {
    writer.begin_object();
    writer.field("schema_version", envelope.schema_version);
    writer.field("probe_mode", envelope.probe_mode);
    writer.field("resolved_target_ip", envelope.resolved_target_ip);
    writer.field("local_source_ip", envelope.local_source_ip);
    writer.key("timing_diagnostics");
    // trace_round_response sets this on every successful round. An unset value is written as null,
    // so the key is always present.
    if (envelope.timing_diagnostics) {
        write_json(writer, *envelope.timing_diagnostics);
    } else {
        writer.null();
    }
    writer.key("hops");
    writer.begin_array();
    for (const TraceRoundHopRecord& hop : envelope.hops) write_json(writer, hop);
    writer.end_array();
    writer.field("error", envelope.error);
    writer.end_object();
}

std::string serialize(const TraceRoundResponseEnvelope& envelope) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out);
    write_json(writer, envelope);
    return out;
}

// Stops at the first failure, in this order: request parse, probe mode, round profile, then the
// runner. Each failure yields an envelope holding that step's error.
TraceRoundResponseEnvelope trace_round_response(std::string_view text, const TraceRoundRunner& run_round) {
    auto request = parse_trace_round_request(text);
    if (!request) return TraceRoundResponseEnvelope::failure(std::move(request.error()));
    auto mode = parse_trace_probe_mode(request->probe_mode);
    if (!mode) return TraceRoundResponseEnvelope::failure(std::move(mode.error()));
    auto profile = parse_trace_round_profile(request->round_profile);
    if (!profile) return TraceRoundResponseEnvelope::failure(std::move(profile.error()));

    // The input gets probe_mode and round_profile as the parsed enums rather than the request
    // text.
    TraceRoundInput input;
    input.ttl_plan = request->ttl_plan;
    input.target = request->target;
    input.target_port = request->target_port;
    input.udp_target_port = request->udp_target_port;
    input.hop_limit = request->hop_limit;
    input.round_profile = *profile;
    input.probe_mode = *mode;

    auto evidence = run_round(input);
    // Runner errors gain a prefix: a runner error "no route" becomes "trace round execution
    // failed: no route".
    if (!evidence) {
        return TraceRoundResponseEnvelope::failure(fmt::format("trace round execution failed: {}", evidence.error()));
    }
    TraceRoundResponseEnvelope envelope;
    // The reply echoes probe_mode exactly as the client sent it, not the normalized form, so " TCP
    // " comes back unchanged.
    envelope.probe_mode = std::move(request->probe_mode);
    envelope.resolved_target_ip = address_text(evidence->resolved_target_ip);
    // local_source_ip is set only when the runner reported one, while resolved_target_ip is always
    // filled.
    if (evidence->local_source_ip) envelope.local_source_ip = address_text(*evidence->local_source_ip);
    envelope.timing_diagnostics = TraceRoundTimingDiagnosticsRecord::from(evidence->timing_diagnostics);
    // The hops are moved out of evidence, so evidence->hops must not be read after this line.
    envelope.hops = std::move(evidence->hops);
    return envelope;
}

}  // namespace quillvane_platform_api::helper_trace
