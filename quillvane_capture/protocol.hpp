// The JSON wire records of the helper's replies and requests: flow evidence with capture
// status and throughput, capture checkpoints, the version reply and the catalog
// replacement request and reply. Writers append one compact JSON value to a caller's
// buffer (keys in declaration order, no white space, integers in plain decimal, absent
// values as null unless a record leaves the key out); the reply line's newline is the
// caller's. The request reader is strict: unknown, repeated and missing keys, wrong types
// and out-of-range numbers are refused with a positioned message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture/flow_records.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/json_writer.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture::protocol {

inline constexpr std::uint32_t HELPER_EVIDENCE_SCHEMA_VERSION = 4;
inline constexpr std::uint32_t CAPTURE_CHECKPOINT_SCHEMA_VERSION = 1;
inline constexpr std::uint32_t HELPER_VERSION_SCHEMA_VERSION = 1;
inline constexpr std::uint32_t HELPER_SERVICE_CATALOG_RESPONSE_SCHEMA_VERSION = 1;

// Collector states, kept as text in memory as on the wire.
inline constexpr std::string_view COLLECTOR_STATE_DISABLED = "disabled";
inline constexpr std::string_view COLLECTOR_STATE_STARTING = "starting";
inline constexpr std::string_view COLLECTOR_STATE_RUNNING = "running";
inline constexpr std::string_view COLLECTOR_STATE_RESTARTING = "restarting";

// ---- flow evidence ----

// The status of one capture source. A default-constructed record is a collector that was
// never started: "disabled", no failures, no error, no retry delay, updated at 0.
struct CaptureCollectorStatusRecord {
    std::string state{COLLECTOR_STATE_DISABLED};
    std::uint32_t consecutive_failures = 0;
    std::optional<std::string> last_error;
    std::optional<std::uint64_t> next_retry_delay_secs;
    std::uint64_t updated_at_ms = 0;

    // A collector being (re)started at `updated_at_ms`: "starting", no failures, no error,
    // no retry delay.
    static CaptureCollectorStatusRecord starting(std::uint64_t updated_at_ms);

    friend bool operator==(const CaptureCollectorStatusRecord&, const CaptureCollectorStatusRecord&) = default;
};

struct HelperCaptureStatusRecord {
    CaptureCollectorStatusRecord packet;
    CaptureCollectorStatusRecord text;
    std::vector<std::string> effective_local_ips;
    std::vector<std::string> discovered_local_ips;
    std::vector<std::string> expected_local_ips;
    bool expected_local_ips_present = false;
    std::uint64_t packet_restart_generation = 0;
    bool packet_restart_pending = false;
    std::optional<std::string> last_packet_restart_reason;

    // The status of a helper whose capture never started: both collectors disabled, no
    // addresses, no restart. Equal to a default-constructed record; named for the callers
    // that answer with it when the state cannot be read.
    static HelperCaptureStatusRecord make_default() { return {}; }

    friend bool operator==(const HelperCaptureStatusRecord&, const HelperCaptureStatusRecord&) = default;
};

// One row of flow evidence.
struct HelperEvidenceRecord {
    std::string endpoint;
    std::optional<std::string> dns_name;
    std::optional<std::string> tls_sni;
    std::uint16_t port = 0;
    std::optional<std::uint8_t> l4_proto;
    std::string local_ip;
    std::optional<std::uint16_t> local_port;
    std::optional<std::string> ndpi_service;
    std::optional<std::string> ndpi_source;
    std::optional<std::uint8_t> ndpi_confidence;
    std::optional<std::string> ndpi_confidence_enum;
    std::uint64_t last_seen_ms = 0;
    std::uint32_t flow_packet_count_5s = 0;
    std::uint64_t flow_byte_count_5s = 0;
    std::uint32_t flow_packet_count_30s = 0;
    std::uint64_t flow_byte_count_30s = 0;

    friend bool operator==(const HelperEvidenceRecord&, const HelperEvidenceRecord&) = default;
};

struct HelperLocalIpThroughputCounters {
    std::string local_ip;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    friend bool operator==(const HelperLocalIpThroughputCounters&, const HelperLocalIpThroughputCounters&) = default;
};

struct HelperInterfaceThroughputSnapshot {
    std::string capture_instance_id;
    std::uint64_t capture_session_id = 0;
    std::uint64_t capture_elapsed_ms = 0;
    std::vector<HelperLocalIpThroughputCounters> local_ip_counters;

    friend bool operator==(const HelperInterfaceThroughputSnapshot&, const HelperInterfaceThroughputSnapshot&) = default;
};

// The reply of PULL_FLOW_EVIDENCE. `capture_checkpoint_v1` is left out of the JSON
// altogether when absent (a request without the checkpoint-capability token).
struct HelperEvidenceEnvelope {
    std::uint32_t schema_version = HELPER_EVIDENCE_SCHEMA_VERSION;
    std::uint64_t captured_at_ms = 0;
    HelperCaptureStatusRecord capture_status;
    HelperInterfaceThroughputSnapshot interface_throughput;
    std::vector<HelperEvidenceRecord> evidences;
    std::optional<bool> capture_checkpoint_v1;

    friend bool operator==(const HelperEvidenceEnvelope&, const HelperEvidenceEnvelope&) = default;
};

// ---- capture checkpoints ----

// What a native capture run has covered; every value is always present.
struct CaptureCoverage {
    std::uint64_t capture_session_id = 0;
    std::uint64_t from_ms = 0;
    std::uint64_t from_monotonic_ns = 0;
    std::uint64_t through_ms = 0;
    std::uint64_t producer_through_ns = 0;
    std::uint64_t producer_through_records = 0;
    std::uint64_t applied_records = 0;
    std::uint64_t observed_egress_records = 0;

    friend bool operator==(const CaptureCoverage&, const CaptureCoverage&) = default;
};

struct CapturedDnsName {
    std::string name;
    std::uint64_t observed_at_ms = 0;

    friend bool operator==(const CapturedDnsName&, const CapturedDnsName&) = default;
};

// One TCP connection attempt. `initiator` and `peer` are written as socket address texts
// ("a.b.c.d:port", "[v6]:port", "[v6%scope]:port"); `tcp_name` and `tls` are left out of
// the JSON when absent.
struct CaptureSetupAttempt {
    std::string interface;
    quillvane_support::SocketAddress initiator;
    quillvane_support::SocketAddress peer;
    flow::TcpSetupEvidence evidence;
    std::optional<CapturedDnsName> tcp_name;
    std::optional<flow::TlsSetupEvidence> tls;

    friend bool operator==(const CaptureSetupAttempt&, const CaptureSetupAttempt&) = default;
};

struct CaptureSetupReport {
    std::uint64_t from_ms = 0;
    std::optional<std::uint64_t> complete_from_ms;
    std::vector<CaptureSetupAttempt> attempts;

    friend bool operator==(const CaptureSetupReport&, const CaptureSetupReport&) = default;
};

// The reply of a capture checkpoint request. The setup report is shared read-only with the
// capture worker that built it; writing the reply does not copy it. `coverage` and
// `tcp_setups` are always written, as null when absent.
struct CaptureCheckpointReply {
    std::uint32_t schema_version = CAPTURE_CHECKPOINT_SCHEMA_VERSION;
    std::string capture_instance_id;
    bool pending = false;
    std::optional<CaptureCoverage> coverage;
    std::shared_ptr<const CaptureSetupReport> tcp_setups;
};

// Whether a checkpoint reply is written with its setup report or with `tcp_setups` null
// (the smaller form for a reply whose full encoding is too long for one line).
enum class CheckpointSetups { Include, Omit };

// Appends the JSON value of a checkpoint reply line (without its newline): the reply's
// object, or the literal null when no checkpoint is available.
void write_checkpoint_reply_or_null(std::string& out, const std::optional<CaptureCheckpointReply>& reply,
                                    CheckpointSetups setups = CheckpointSetups::Include);

// ---- version and catalog ----

struct HelperVersionEnvelope {
    std::uint32_t schema_version = HELPER_VERSION_SCHEMA_VERSION;
    std::string helper_version;
    std::uint32_t helper_build = 0;
    std::optional<std::string> helper_git_sha;
    std::uint32_t helper_protocol_version = 0;
    std::uint32_t supported_command_schema_version = 0;
    std::vector<std::string> supported_features;

    friend bool operator==(const HelperVersionEnvelope&, const HelperVersionEnvelope&) = default;
};

// The JSON payload of SET_SERVICE_CATALOG. Only its shape is checked here; what the values
// must hold is the dispatcher's and the catalog's to decide.
struct HelperServiceCatalogRequest {
    std::uint32_t schema_version = 0;
    std::string catalog_json;
    std::string digest;
    std::string signature;

    friend bool operator==(const HelperServiceCatalogRequest&, const HelperServiceCatalogRequest&) = default;
};

// Reads a catalog request: one JSON object with exactly the four keys (any order) or an
// array of the four values in declaration order, with only JSON white space around it.
// The error is the reader's message with the line and column where reading stopped.
quillvane_support::Result<HelperServiceCatalogRequest> parse_helper_service_catalog_request(std::string_view text);

struct HelperServiceCatalogResponse {
    std::uint32_t schema_version = HELPER_SERVICE_CATALOG_RESPONSE_SCHEMA_VERSION;
    std::uint64_t catalog_version = 0;

    friend bool operator==(const HelperServiceCatalogResponse&, const HelperServiceCatalogResponse&) = default;
};

// ---- writers ----

// Each writes the record as one compact JSON object; nested records and lists use the
// same writers.
void write_json(quillvane_support::json::Writer& writer, const CaptureCollectorStatusRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperCaptureStatusRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperEvidenceRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperLocalIpThroughputCounters& record);
void write_json(quillvane_support::json::Writer& writer, const HelperInterfaceThroughputSnapshot& record);
void write_json(quillvane_support::json::Writer& writer, const HelperEvidenceEnvelope& record);
void write_json(quillvane_support::json::Writer& writer, const CaptureCoverage& record);
void write_json(quillvane_support::json::Writer& writer, const CapturedDnsName& record);
void write_json(quillvane_support::json::Writer& writer, const CaptureSetupAttempt& record);
void write_json(quillvane_support::json::Writer& writer, const CaptureSetupReport& record);
void write_json(quillvane_support::json::Writer& writer, const CaptureCheckpointReply& record);
void write_json(quillvane_support::json::Writer& writer, const HelperVersionEnvelope& record);
void write_json(quillvane_support::json::Writer& writer, const HelperServiceCatalogResponse& record);

// Appends the record's JSON object to `out` (a reply's byte buffer).
template <class Record>
    requires requires(quillvane_support::json::Writer& writer, const Record& record) {
        write_json(writer, record);
    }
void write_json(std::string& out, const Record& record) {
    quillvane_support::json::Writer writer(out);
    write_json(writer, record);
}

// The record's JSON object as a new text.
template <class Record>
    requires requires(std::string& out, const Record& record) { write_json(out, record); }
std::string to_json(const Record& record) {
    std::string out;
    write_json(out, record);
    return out;
}

}  // namespace quillvane_capture::protocol
