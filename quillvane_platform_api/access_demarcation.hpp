// The records of the access-demarcation reply: where this machine's access network ends
// (default routes, IPv6 prefixes and addresses, NAT64), what the gateway reports through
// NAT-PMP, PCP and UPnP, and the public addresses STUN servers saw. Writers only; every key
// is always written, absent values as null, lists as arrays, objects never null.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_support/json_writer.hpp"

namespace quillvane_platform_api::access_demarcation {

inline constexpr std::uint32_t HELPER_ACCESS_DEMARCATION_SCHEMA_VERSION = 1;

struct HelperIpv6PrefixRecord {
    std::string network;
    std::uint8_t prefix_len = 0;

    // By network text (byte-wise), then by length.
    friend auto operator<=>(const HelperIpv6PrefixRecord&, const HelperIpv6PrefixRecord&) = default;
    friend bool operator==(const HelperIpv6PrefixRecord&, const HelperIpv6PrefixRecord&) = default;
};

struct HelperGatewayEvidenceRecord {
    bool igd_present = false;
    std::optional<std::string> igd_wan_ip_v4;
    std::optional<std::string> nat_pmp_external_ip_v4;
    std::optional<std::string> pcp_external_ip_v4;
    bool mapping_tuple_match_public_v4 = false;

    friend bool operator==(const HelperGatewayEvidenceRecord&, const HelperGatewayEvidenceRecord&) = default;
};

struct HelperStunV4EvidenceRecord {
    std::optional<std::string> public_ip;
    std::optional<std::uint16_t> public_port;
    std::optional<std::string> local_ip;
    std::optional<std::uint16_t> local_port;
    std::vector<std::string> public_ip_candidates;
    bool consensus_ok = false;
    bool inconsistent = false;

    friend bool operator==(const HelperStunV4EvidenceRecord&, const HelperStunV4EvidenceRecord&) = default;
};

struct HelperStunV6EvidenceRecord {
    std::optional<std::string> reflexive_ip;
    std::optional<std::string> local_source_ip;
    std::optional<std::uint16_t> local_source_port;
    bool consensus_ok = false;
    bool inconsistent = false;
    bool reflexive_matches_local_source = false;
    bool rewrite_confirmed = false;

    friend bool operator==(const HelperStunV6EvidenceRecord&, const HelperStunV6EvidenceRecord&) = default;
};

struct HelperAccessDemarcationEvidenceRecord {
    std::optional<std::string> interface_name;
    std::optional<std::string> gateway_ipv4;
    std::optional<std::string> gateway_ipv6;
    std::vector<std::string> default_router_link_locals;
    std::vector<HelperIpv6PrefixRecord> on_link_prefixes;
    std::vector<HelperIpv6PrefixRecord> route_info_prefixes;
    std::vector<HelperIpv6PrefixRecord> pref64_prefixes;
    std::vector<std::string> local_global_addresses;
    std::vector<std::string> local_ula_addresses;
    bool nat64_or_dns64_present = false;
    HelperGatewayEvidenceRecord gateway;
    HelperStunV4EvidenceRecord stun_v4;
    HelperStunV6EvidenceRecord stun_v6;

    friend bool operator==(const HelperAccessDemarcationEvidenceRecord&,
                           const HelperAccessDemarcationEvidenceRecord&) = default;
};

struct HelperAccessDemarcationEvidenceEnvelope {
    std::uint32_t schema_version = HELPER_ACCESS_DEMARCATION_SCHEMA_VERSION;
    HelperAccessDemarcationEvidenceRecord evidence;
};

void write_json(quillvane_support::json::Writer& writer, const HelperIpv6PrefixRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperGatewayEvidenceRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperStunV4EvidenceRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperStunV6EvidenceRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperAccessDemarcationEvidenceRecord& record);
void write_json(quillvane_support::json::Writer& writer, const HelperAccessDemarcationEvidenceEnvelope& record);

// Appends the envelope as one compact JSON object (without the reply's newline).
void write_json(std::string& out, const HelperAccessDemarcationEvidenceEnvelope& envelope);

}  // namespace quillvane_platform_api::access_demarcation
