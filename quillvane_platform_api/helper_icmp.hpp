// The ICMP probe request and reply records: the reader of an ICMP_PROBE request and the
// compact JSON of the probe's observation and of the reply envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_support/json_writer.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_api::helper_icmp {

inline constexpr std::uint32_t ICMP_PROBE_SCHEMA_VERSION = 1;

struct IcmpProbeRequestEnvelope {
    std::uint32_t schema_version = 0;
    std::string target;  // kept exactly as received
    std::uint32_t timeout_ms = 0;

    friend bool operator==(const IcmpProbeRequestEnvelope&, const IcmpProbeRequestEnvelope&) = default;
};

struct IcmpProbeObservationRecord {
    bool success = false;
    std::optional<std::uint16_t> rtt_ms;
    std::optional<std::string> failure_class;  // "timeout", "unreachable" or "unknown"
    std::string address_family;                // "ipv4", "ipv6" or "unknown"

    friend bool operator==(const IcmpProbeObservationRecord&, const IcmpProbeObservationRecord&) = default;
};

struct IcmpProbeResponseEnvelope {
    std::uint32_t schema_version = ICMP_PROBE_SCHEMA_VERSION;
    std::optional<IcmpProbeObservationRecord> observation;
    std::optional<std::string> error;
};

// Reads the request text of an ICMP_PROBE line: an object with `schema_version`, `target`
// and `timeout_ms` (other keys ignored) or an array of these three values. Errors, first
// failing check first: "invalid icmp probe request json: {}", "icmp probe request schema
// mismatch: {}", "icmp probe request target is required", "icmp probe request timeout_ms
// must be >= 1".
quillvane_support::Result<IcmpProbeRequestEnvelope> parse_icmp_probe_request(std::string_view text);

namespace detail {
// The same reader without its shortcut for compact requests; both must always agree.
quillvane_support::Result<IcmpProbeRequestEnvelope> parse_icmp_probe_request_in_full(std::string_view text);
}  // namespace detail

void write_json(quillvane_support::json::Writer& writer, const IcmpProbeObservationRecord& record);
void write_json(quillvane_support::json::Writer& writer, const IcmpProbeResponseEnvelope& envelope);

// The envelope as one compact JSON object, without a newline.
std::string serialize(const IcmpProbeResponseEnvelope& envelope);

}  // namespace quillvane_platform_api::helper_icmp
