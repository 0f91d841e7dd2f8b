/*
 * Serialises each wire record as one JSON object through a caller's `json::Writer` and reads the
 * catalog request. Keys are written in a fixed order that is the wire order, and nested records
 * are written by calling the matching overload after writing their key: an evidence envelope
 * writes its capture status, which writes two collector statuses. A checkpoint reply writes its
 * coverage and setup report, and the report writes each attempt, partly with `flow`'s writers.
 * Both public checkpoint entry points go through one private helper, so only the setup report
 * differs between them. The catalog reader parses the text once, then fills a request field by
 * field from an index-keyed callback.
 */
#include "quillvane_capture/protocol.hpp"

#include <array>

#include "quillvane_support/json_reader.hpp"

namespace quillvane_capture::protocol {

namespace json = quillvane_support::json;

// Only the state and the time are set; every other field keeps its default, so restarting a
// collector also clears its failure count, last error and retry delay.
CaptureCollectorStatusRecord CaptureCollectorStatusRecord::starting(std::uint64_t updated_at_ms) {
    CaptureCollectorStatusRecord record;
    record.state = COLLECTOR_STATE_STARTING;
    record.updated_at_ms = updated_at_ms;
    return record;
}

// The optional `last_error` and `next_retry_delay_secs` keys are always present, written as null
// when absent.
void write_json(json::Writer& writer, const CaptureCollectorStatusRecord& record) {
    writer.begin_object();
    writer.field("state", record.state);
    writer.field("consecutive_failures", record.consecutive_failures);
    writer.field("last_error", record.last_error);
    writer.field("next_retry_delay_secs", record.next_retry_delay_secs);
    writer.field("updated_at_ms", record.updated_at_ms);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperCaptureStatusRecord& record) {
    writer.begin_object();
    // `key` opens the member and the nested overload writes its value, so a key and its value must
    // always be written as a pair.
    writer.key("packet");
    write_json(writer, record.packet);
    writer.key("text");
    write_json(writer, record.text);
    writer.field("effective_local_ips", record.effective_local_ips);
    writer.field("discovered_local_ips", record.discovered_local_ips);
    writer.field("expected_local_ips", record.expected_local_ips);
    writer.field("expected_local_ips_present", record.expected_local_ips_present);
    writer.field("packet_restart_generation", record.packet_restart_generation);
    writer.field("packet_restart_pending", record.packet_restart_pending);
    writer.field("last_packet_restart_reason", record.last_packet_restart_reason);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperEvidenceRecord& record) {
    writer.begin_object();
    writer.field("endpoint", record.endpoint);
    writer.field("dns_name", record.dns_name);
    writer.field("tls_sni", record.tls_sni);
    writer.field("port", record.port);
    writer.field("l4_proto", record.l4_proto);
    writer.field("local_ip", record.local_ip);
    writer.field("local_port", record.local_port);
    writer.field("ndpi_service", record.ndpi_service);
    writer.field("ndpi_source", record.ndpi_source);
    writer.field("ndpi_confidence", record.ndpi_confidence);
    writer.field("ndpi_confidence_enum", record.ndpi_confidence_enum);
    writer.field("last_seen_ms", record.last_seen_ms);
    writer.field("flow_packet_count_5s", record.flow_packet_count_5s);
    writer.field("flow_byte_count_5s", record.flow_byte_count_5s);
    writer.field("flow_packet_count_30s", record.flow_packet_count_30s);
    writer.field("flow_byte_count_30s", record.flow_byte_count_30s);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperLocalIpThroughputCounters& record) {
    writer.begin_object();
    writer.field("local_ip", record.local_ip);
    writer.field("rx_bytes", record.rx_bytes);
    writer.field("tx_bytes", record.tx_bytes);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperInterfaceThroughputSnapshot& record) {
    writer.begin_object();
    writer.field("capture_instance_id", record.capture_instance_id);
    writer.field("capture_session_id", record.capture_session_id);
    writer.field("capture_elapsed_ms", record.capture_elapsed_ms);
    writer.key("local_ip_counters");
    // An empty counter list is written as `[]`, not left out.
    writer.begin_array();
    for (const auto& counters : record.local_ip_counters) write_json(writer, counters);
    writer.end_array();
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperEvidenceEnvelope& record) {
    writer.begin_object();
    writer.field("schema_version", record.schema_version);
    writer.field("captured_at_ms", record.captured_at_ms);
    writer.key("capture_status");
    write_json(writer, record.capture_status);
    writer.key("interface_throughput");
    write_json(writer, record.interface_throughput);
    writer.key("evidences");
    writer.begin_array();
    for (const auto& evidence : record.evidences) write_json(writer, evidence);
    writer.end_array();
    // Absent means the request did not ask; the key is then left out, not null.
    if (record.capture_checkpoint_v1) writer.field("capture_checkpoint_v1", *record.capture_checkpoint_v1);
    writer.end_object();
}

void write_json(json::Writer& writer, const CaptureCoverage& record) {
    writer.begin_object();
    writer.field("capture_session_id", record.capture_session_id);
    writer.field("from_ms", record.from_ms);
    writer.field("from_monotonic_ns", record.from_monotonic_ns);
    writer.field("through_ms", record.through_ms);
    writer.field("producer_through_ns", record.producer_through_ns);
    writer.field("producer_through_records", record.producer_through_records);
    writer.field("applied_records", record.applied_records);
    writer.field("observed_egress_records", record.observed_egress_records);
    writer.end_object();
}

void write_json(json::Writer& writer, const CapturedDnsName& record) {
    writer.begin_object();
    writer.field("name", record.name);
    writer.field("observed_at_ms", record.observed_at_ms);
    writer.end_object();
}

void write_json(json::Writer& writer, const CaptureSetupAttempt& record) {
    writer.begin_object();
    writer.field("interface", record.interface);
    // The addresses are written as socket address texts taken from `SocketAddress::text()`, not as
    // separate host and port keys.
    writer.field("initiator", record.initiator.text().view());
    writer.field("peer", record.peer.text().view());
    writer.key("evidence");
    // The TCP setup evidence is written by the `flow` namespace's writer, which owns that record's
    // format.
    flow::write_json(writer, record.evidence);
    // Unlike the nulls in a checkpoint reply, an absent `tcp_name` or `tls` leaves its key out
    // entirely.
    if (record.tcp_name) {
        writer.key("tcp_name");
        write_json(writer, *record.tcp_name);
    }
    if (record.tls) {
        writer.key("tls");
        flow::write_json(writer, *record.tls);
    }
    writer.end_object();
}

void write_json(json::Writer& writer, const CaptureSetupReport& record) {
    writer.begin_object();
    writer.field("from_ms", record.from_ms);
    writer.field("complete_from_ms", record.complete_from_ms);
    writer.key("attempts");
    writer.begin_array();
    for (const auto& attempt : record.attempts) write_json(writer, attempt);
    writer.end_array();
    writer.end_object();
}

namespace {

// This is the single writer behind both `write_json` for a checkpoint reply and
// `write_checkpoint_reply_or_null`. The setup report is read through its shared pointer and
// written in place, without a copy.
void write_checkpoint(json::Writer& writer, const CaptureCheckpointReply& record, CheckpointSetups setups) {
    writer.begin_object();
    writer.field("schema_version", record.schema_version);
    writer.field("capture_instance_id", record.capture_instance_id);
    writer.field("pending", record.pending);
    writer.key("coverage");
    if (record.coverage) {
        write_json(writer, *record.coverage);
    } else {
        writer.null();
    }
    writer.key("tcp_setups");
    // `tcp_setups` becomes null in two cases: when there is no report, and when the caller asked
    // to omit it even though one exists. The key itself is written in both cases, so readers
    // always find it.
    if (record.tcp_setups && setups == CheckpointSetups::Include) {
        write_json(writer, *record.tcp_setups);
    } else {
        writer.null();
    }
    writer.end_object();
}

}  // namespace

void write_json(json::Writer& writer, const CaptureCheckpointReply& record) {
    // The generic `write_json` and `to_json` templates reach this overload, so they always produce
    // the full form with the setup report.
    write_checkpoint(writer, record, CheckpointSetups::Include);
}

void write_checkpoint_reply_or_null(std::string& out, const std::optional<CaptureCheckpointReply>& reply,
                                    CheckpointSetups setups) {
    // The writer appends to `out`, so a caller can build a reply line by first writing a prefix
    // into the same buffer.
    json::Writer writer(out);
    if (reply) {
        write_checkpoint(writer, *reply, setups);
    } else {
        writer.null();
    }
}

void write_json(json::Writer& writer, const HelperVersionEnvelope& record) {
    writer.begin_object();
    writer.field("schema_version", record.schema_version);
    writer.field("helper_version", record.helper_version);
    writer.field("helper_build", record.helper_build);
    writer.field("helper_git_sha", record.helper_git_sha);
    writer.field("helper_protocol_version", record.helper_protocol_version);
    writer.field("supported_command_schema_version", record.supported_command_schema_version);
    writer.field("supported_features", record.supported_features);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperServiceCatalogResponse& record) {
    writer.begin_object();
    writer.field("schema_version", record.schema_version);
    writer.field("catalog_version", record.catalog_version);
    writer.end_object();
}

quillvane_support::Result<HelperServiceCatalogRequest> parse_helper_service_catalog_request(std::string_view text) {
    // A parse failure is returned as text, before any field is examined.
    auto value = json::parse(text);
    if (!value) return quillvane_support::error(value.error().text());

    // The position of each entry in this table is the index handed to the callback below: 0 is
    // schema_version, 1 is catalog_json, 2 is digest and 3 is signature. A fifth key added here
    // needs its own case, because the default would otherwise read it as text into `signature`.
    static constexpr std::array<json::FieldSpec, 4> FIELDS{{
        {"schema_version"},
        {"catalog_json"},
        {"digest"},
        {"signature"},
    }};
    HelperServiceCatalogRequest request;
    // A string that is read successfully is moved into its field. A type error is passed on
    // unchanged, so the reader's position is kept.
    auto read_text = [](const json::Value& field, std::string& into) -> std::expected<void, json::Error> {
        auto read = json::read_string(field);
        if (!read) return std::unexpected(read.error());
        into = std::move(*read);
        return {};
    };
    auto read = json::read_record(
        *value, "HelperServiceCatalogRequest", FIELDS, json::UnknownFields::Reject,
        [&](std::size_t index, const json::Value& field) -> std::expected<void, json::Error> {
            switch (index) {
                case 0: {
                    // `read_u32` refuses values that are negative, fractional or above the 32-bit
                    // range.
                    auto version = json::read_u32(field);
                    if (!version) return std::unexpected(version.error());
                    request.schema_version = *version;
                    return {};
                }
                case 1: return read_text(field, request.catalog_json);
                case 2: return read_text(field, request.digest);
                default: return read_text(field, request.signature);
            }
        });
    // On any field error the partly filled request is dropped, and only the error text is
    // returned.
    if (!read) return quillvane_support::error(read.error().text());
    return request;
}

}  // namespace quillvane_capture::protocol
