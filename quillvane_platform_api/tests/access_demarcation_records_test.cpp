// The access-demarcation reply on the wire: every key in its order, absent values as null,
// lists as arrays, nested objects always present.
#include "quillvane_platform_api/access_demarcation.hpp"

#include <gtest/gtest.h>

namespace quillvane_platform_api::access_demarcation {
namespace {

// Runs the writer on an empty string so each test compares the whole written text, with nothing
// before or after the object.
std::string json_of(const HelperAccessDemarcationEvidenceEnvelope& envelope) {
    std::string out;
    write_json(out, envelope);
    return out;
}

// A default-built envelope writes schema_version 1 and every evidence key: text fields as null,
// lists as empty arrays, flags as false, and the gateway, stun_v4 and stun_v6 objects in full,
// with their own nulls and falses.
TEST(AccessDemarcationRecords, EmptyRecordWritesEveryKeyInOrder) {
    EXPECT_EQ(json_of({}),
              R"({"schema_version":1,"evidence":{"interface_name":null,"gateway_ipv4":null,"gateway_ipv6":null,)"
              R"("default_router_link_locals":[],"on_link_prefixes":[],"route_info_prefixes":[],)"
              R"("pref64_prefixes":[],"local_global_addresses":[],"local_ula_addresses":[],)"
              R"("nat64_or_dns64_present":false,"gateway":{"igd_present":false,"igd_wan_ip_v4":null,)"
              R"("nat_pmp_external_ip_v4":null,"pcp_external_ip_v4":null,"mapping_tuple_match_public_v4":false},)"
              R"("stun_v4":{"public_ip":null,"public_port":null,"local_ip":null,"local_port":null,)"
              R"("public_ip_candidates":[],"consensus_ok":false,"inconsistent":false},)"
              R"("stun_v6":{"reflexive_ip":null,"local_source_ip":null,"local_source_port":null,)"
              R"("consensus_ok":false,"inconsistent":false,"reflexive_matches_local_source":false,)"
              R"("rewrite_confirmed":false}}})");
}

// Fills every field so each key carries a value, which checks that no written key takes its value
// from another field.
TEST(AccessDemarcationRecords, FullRecord) {
    HelperAccessDemarcationEvidenceEnvelope envelope;
    auto& e = envelope.evidence;
    e.interface_name = "en0";
    e.gateway_ipv4 = "192.0.2.1";
    e.gateway_ipv6 = "fe80::1";
    e.default_router_link_locals = {"fe80::1"};
    // Each prefix is a pair of network text and length, written as an object with "network" and
    // "prefix_len" keys; a list of two gives two objects in the order given.
    e.on_link_prefixes = {{"2001:db8:1:2::", 64}, {"fd00::", 48}};
    e.route_info_prefixes = {{"2001:db8:9::", 48}};
    e.pref64_prefixes = {{"64:ff9b::", 96}};
    e.local_global_addresses = {"2001:db8:1:2::5"};
    e.local_ula_addresses = {"fd00::5"};
    e.nat64_or_dns64_present = true;
    // The braced values go to the gateway fields in the order their keys are written: igd_present,
    // igd_wan_ip_v4, nat_pmp_external_ip_v4, pcp_external_ip_v4, mapping_tuple_match_public_v4.
    e.gateway = {true, "203.0.113.9", "203.0.113.9", "203.0.113.9", true};
    // In key order: public_ip, public_port, local_ip, local_port, public_ip_candidates,
    // consensus_ok, inconsistent.
    e.stun_v4 = {"203.0.113.9", 40000, "192.0.2.10", 33535, {"203.0.113.9"}, true, false};
    // In key order: reflexive_ip, local_source_ip, local_source_port, consensus_ok, inconsistent,
    // reflexive_matches_local_source, rewrite_confirmed.
    e.stun_v6 = {"2001:db8:1:2::5", "2001:db8:1:2::5", 33536, true, false, true, false};
    EXPECT_EQ(json_of(envelope),
              R"({"schema_version":1,"evidence":{"interface_name":"en0","gateway_ipv4":"192.0.2.1",)"
              R"("gateway_ipv6":"fe80::1","default_router_link_locals":["fe80::1"],)"
              R"("on_link_prefixes":[{"network":"2001:db8:1:2::","prefix_len":64},{"network":"fd00::","prefix_len":48}],)"
              R"("route_info_prefixes":[{"network":"2001:db8:9::","prefix_len":48}],)"
              R"("pref64_prefixes":[{"network":"64:ff9b::","prefix_len":96}],)"
              R"("local_global_addresses":["2001:db8:1:2::5"],"local_ula_addresses":["fd00::5"],)"
              R"("nat64_or_dns64_present":true,"gateway":{"igd_present":true,"igd_wan_ip_v4":"203.0.113.9",)"
              R"("nat_pmp_external_ip_v4":"203.0.113.9","pcp_external_ip_v4":"203.0.113.9",)"
              R"("mapping_tuple_match_public_v4":true},"stun_v4":{"public_ip":"203.0.113.9","public_port":40000,)"
              R"("local_ip":"192.0.2.10","local_port":33535,"public_ip_candidates":["203.0.113.9"],)"
              R"("consensus_ok":true,"inconsistent":false},"stun_v6":{"reflexive_ip":"2001:db8:1:2::5",)"
              R"("local_source_ip":"2001:db8:1:2::5","local_source_port":33536,"consensus_ok":true,)"
              R"("inconsistent":false,"reflexive_matches_local_source":true,"rewrite_confirmed":false}}})");
}

}  // namespace
}  // namespace quillvane_platform_api::access_demarcation
