/*
 * Turns the access-demarcation evidence records into JSON through one shared json::Writer. The
 * envelope overload writes schema_version and then hands the nested evidence record to its own
 * overload. That overload calls the gateway, STUN v4 and STUN v6 overloads and the prefix-list
 * helper, so one writer carries the whole tree in a single pass. Keys come out in the fixed order
 * written here. The string overload wraps the caller's string in a writer and delegates to the
 * envelope overload.
 */
#include "quillvane_platform_api/access_demarcation.hpp"

namespace quillvane_platform_api::access_demarcation {

namespace json = quillvane_support::json;

namespace {

// Writes the key and then an array of prefix objects. An empty list still yields the key with an
// empty array, so the key is never missing. The three prefix lists of the evidence record all
// share this helper.
void write_prefixes(json::Writer& writer, std::string_view key, const std::vector<HelperIpv6PrefixRecord>& list) {
    writer.key(key);
    writer.begin_array();
    for (const auto& prefix : list) write_json(writer, prefix);
    writer.end_array();
}

}  // namespace

void write_json(json::Writer& writer, const HelperIpv6PrefixRecord& record) {
    writer.begin_object();
    writer.field("network", record.network);
    // The key and unsigned_integer calls are written out so the uint8_t length goes out as a plain
    // number, such as 64.
    writer.key("prefix_len");
    writer.unsigned_integer(record.prefix_len);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperGatewayEvidenceRecord& record) {
    writer.begin_object();
    writer.field("igd_present", record.igd_present);
    writer.field("igd_wan_ip_v4", record.igd_wan_ip_v4);
    writer.field("nat_pmp_external_ip_v4", record.nat_pmp_external_ip_v4);
    writer.field("pcp_external_ip_v4", record.pcp_external_ip_v4);
    writer.field("mapping_tuple_match_public_v4", record.mapping_tuple_match_public_v4);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperStunV4EvidenceRecord& record) {
    writer.begin_object();
    writer.field("public_ip", record.public_ip);
    writer.field("public_port", record.public_port);
    writer.field("local_ip", record.local_ip);
    writer.field("local_port", record.local_port);
    writer.field("public_ip_candidates", record.public_ip_candidates);
    writer.field("consensus_ok", record.consensus_ok);
    writer.field("inconsistent", record.inconsistent);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperStunV6EvidenceRecord& record) {
    writer.begin_object();
    writer.field("reflexive_ip", record.reflexive_ip);
    writer.field("local_source_ip", record.local_source_ip);
    writer.field("local_source_port", record.local_source_port);
    writer.field("consensus_ok", record.consensus_ok);
    writer.field("inconsistent", record.inconsistent);
    writer.field("reflexive_matches_local_source", record.reflexive_matches_local_source);
    writer.field("rewrite_confirmed", record.rewrite_confirmed);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperAccessDemarcationEvidenceRecord& record) {
    writer.begin_object();
    writer.field("interface_name", record.interface_name);
    writer.field("gateway_ipv4", record.gateway_ipv4);
    writer.field("gateway_ipv6", record.gateway_ipv6);
    writer.field("default_router_link_locals", record.default_router_link_locals);
    write_prefixes(writer, "on_link_prefixes", record.on_link_prefixes);
    write_prefixes(writer, "route_info_prefixes", record.route_info_prefixes);
    write_prefixes(writer, "pref64_prefixes", record.pref64_prefixes);
    writer.field("local_global_addresses", record.local_global_addresses);
    writer.field("local_ula_addresses", record.local_ula_addresses);
    writer.field("nat64_or_dns64_present", record.nat64_or_dns64_present);
    // Each nested record is written as a key followed by that record's own write_json, which opens
    // and closes its object. The key call must come directly before that call.
    writer.key("gateway");
    write_json(writer, record.gateway);
    writer.key("stun_v4");
    write_json(writer, record.stun_v4);
    writer.key("stun_v6");
    write_json(writer, record.stun_v6);
    writer.end_object();
}

void write_json(json::Writer& writer, const HelperAccessDemarcationEvidenceEnvelope& record) {
    writer.begin_object();
    writer.field("schema_version", record.schema_version);
    writer.key("evidence");
    write_json(writer, record.evidence);
    writer.end_object();
}

void write_json(std::string& out, const HelperAccessDemarcationEvidenceEnvelope& envelope) {
    // The writer lives only for this call and writes straight into out, so out holds the whole
    // object once the envelope overload returns.
    json::Writer writer(out);
    write_json(writer, envelope);
}

}  // namespace quillvane_platform_api::access_demarcation
