// The local half of access discovery: the default routes and their interface, the IPv6
// prefixes and addresses of that interface, further prefixes routed through its link-local
// router, and whether DNS synthesises IPv6 addresses for IPv4-only names (NAT64 with
// DNS64); then the network discovery, which adds the gateway and public-address evidence.
// On Linux the facts come from the kernel's main routing table over rtnetlink, getifaddrs,
// and one DNS query for the AAAA records of ipv4only.arpa; no tool is run. Nothing here
// fails: what cannot be read stays null or empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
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

// One route of the kernel's main routing table, as rtnetlink reports it.
struct KernelRoute {
    IpAddress destination;  // of the route's family; the zero address when the route has none
    std::uint8_t prefix_len = 0;
    std::uint8_t source_prefix_len = 0;  // IPv6 source-specific routes
    std::optional<IpAddress> gateway;    // of the route's first next hop
    std::uint32_t metric = 0;
    std::uint8_t type = 0;             // RTN_UNICAST, RTN_UNREACHABLE, RTN_BLACKHOLE, ...
    std::uint32_t interface_index = 0;  // of the route's first next hop; 0 for none

    friend bool operator==(const KernelRoute&, const KernelRoute&) = default;
};

// The routes of the main table in the messages of an rtnetlink route dump (RTM_NEWROUTE
// messages of IPv4 and IPv6, read up to the dump's end, an error message or the first
// message whose length does not fit). Routes of other tables (policy routing) are left out;
// a route message or attribute that does not read is skipped.
std::vector<KernelRoute> parse_main_table_routes(std::span<const std::uint8_t> dump);

// The name of an interface by its index, none when it has none.
using InterfaceNamer = std::function<std::optional<std::string>(std::uint32_t index)>;

// The default route of one family: the unicast route to 0/0 without a source prefix whose
// interface has a name, with the lowest metric, the first of equals. Its interface, and its
// gateway (IPv4 or IPv6 by `ipv6`) when it has one.
RouteEvidence default_route(std::span<const KernelRoute> routes, bool ipv6, const InterfaceNamer& name_of);

// The kernel's answer to an rtnetlink dump of one family's routes (AF_INET or AF_INET6):
// every message as received, in order; empty when it cannot be had within 2 seconds.
std::vector<std::uint8_t> dump_kernel_routes(int family);

// if_indextoname.
std::optional<std::string> system_interface_name(std::uint32_t index);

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
    std::function<std::vector<std::uint8_t>(int family)> route_dump = dump_kernel_routes;
    InterfaceNamer interface_name = system_interface_name;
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
