// The local half of access discovery: the default routes and their interface, the IPv6
// prefixes and addresses of that interface, further prefixes routed through its link-local
// router, and whether DNS synthesises IPv6 addresses for IPv4-only names (NAT64 with
// DNS64); then the network discovery, which adds the gateway and public-address evidence.
// On Linux the facts come from /proc/net/route and /proc/net/ipv6_route (the main routing
// table only), getifaddrs, and one DNS query for the AAAA records of ipv4only.arpa; no tool
// is run. Nothing here fails: what cannot be read stays null or empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/collector.hpp"
#include "quillvane_platform_api/access_demarcation.hpp"
#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::access_demarcation {

using quillvane_platform_api::access_demarcation::HelperAccessDemarcationEvidenceRecord;
using quillvane_platform_network::access_demarcation::NativeAccessDemarcationInputs;
using quillvane_support::IpAddress;

// One default route: its interface and its gateway, when it has one.
struct RouteEvidence {
    std::optional<std::string> interface_name;
    std::optional<std::string> gateway_ipv4;
    std::optional<std::string> gateway_ipv6;

    friend bool operator==(const RouteEvidence&, const RouteEvidence&) = default;
};

// One row of the IPv6 routing table.
struct Ipv6Route {
    IpAddress destination;
    std::uint8_t prefix_len = 0;
    std::uint8_t source_prefix_len = 0;
    IpAddress next_hop;
    std::uint32_t metric = 0;
    std::uint32_t flags = 0;
    std::string interface_name;
};

// The IPv4 default route of /proc/net/route text (gateways are in host byte order there):
// the usable 0.0.0.0/0 route with the lowest metric, the first of equals.
RouteEvidence ipv4_default_route(std::string_view route_table);

// The rows of /proc/net/ipv6_route text (addresses in network order); rows that do not read
// are skipped.
std::vector<Ipv6Route> parse_ipv6_route_table(std::string_view route_table);

// The IPv6 default route: the usable ::/0 route without a source prefix and with the lowest
// metric, the first of equals. Reject routes (every host has one on lo) are skipped.
RouteEvidence ipv6_default_route(std::span<const Ipv6Route> routes);

// The AAAA records in the answer section of a DNS response; none when it does not read.
std::vector<IpAddress> aaaa_answers(std::span<const std::uint8_t> message);

struct Nat64LookupSettings {
    // In place of the resolver configuration's name servers (an IPv4 address).
    std::optional<quillvane_support::SocketAddress> nameserver;
    // One attempt, the time-out spread over the name servers (at least one second each).
    std::chrono::seconds timeout{2};
};

// The IPv6 addresses DNS gives for ipv4only.arpa, asking for AAAA records only (never
// addresses synthesised from A records by the local resolver), over UDP only (a truncated
// answer is read as it is); empty on any failure.
std::vector<IpAddress> lookup_ipv4only_aaaa(const Nat64LookupSettings& settings = {});

// Where the local facts come from; the defaults read this machine.
struct LocalEvidenceSystem {
    std::filesystem::path proc_root = "/proc";
    std::function<quillvane_support::Result<std::vector<helper_runtime::collector::InterfaceAddressEntry>>()>
        interface_addresses = helper_runtime::collector::read_interface_addresses;
    std::function<std::vector<IpAddress>()> nat64_addresses = [] { return lookup_ipv4only_aaaa(); };
};

// The local evidence: routes, interface prefixes and addresses, routed prefixes and NAT64.
NativeAccessDemarcationInputs collect_local_access_evidence(const LocalEvidenceSystem& system);

// The whole access discovery for PULL_ACCESS_DEMARCATION_EVIDENCE: the local evidence of this
// machine, then the network discovery under its budget.
HelperAccessDemarcationEvidenceRecord collect_access_demarcation_evidence(
    const std::optional<std::string>& preferred_stun_server);

}  // namespace quillvane_capture_helper::access_demarcation
