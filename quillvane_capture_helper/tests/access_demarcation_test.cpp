// The local access evidence from fixture rtnetlink route dumps, injected interface names and
// addresses, and injected NAT64 answers.
#include "quillvane_capture_helper/access_demarcation.hpp"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_capture_helper::access_demarcation {
namespace {

using quillvane_platform_api::access_demarcation::HelperIpv6PrefixRecord;
using helper_runtime::collector::InterfaceAddressEntry;
using quillvane_platform_network::test_support::ip;

// Interfaces by index, as the kernel names them in these fixtures.
constexpr std::array<const char*, 9> INTERFACES = {"", "lo", "eth0", "eth1", "wlan0", "ppp0", "wg0", "eth9", "ETH0"};

// Position 0 holds "" so that a real name never maps to 0. An unknown name records a test failure
// and yields 0, which fixture_interface_name turns into no name.
std::uint32_t index_of(const char* name) {
    for (std::size_t i = 1; i < INTERFACES.size(); ++i) {
        if (std::string_view(INTERFACES[i]) == name) return static_cast<std::uint32_t>(i);
    }
    ADD_FAILURE() << "no fixture interface " << name;
    return 0;
}

// Index 0 and indexes past the table have no name, like an interface the kernel cannot name.
std::optional<std::string> fixture_interface_name(std::uint32_t index) {
    if (index == 0 || index >= INTERFACES.size()) return std::nullopt;
    return std::string(INTERFACES[index]);
}

// Bits of the kernel's text route-table flags column: up, gateway and reject.
constexpr unsigned UP = 0x1, GATEWAY = 0x2, REJECT = 0x200;

// The bytes of rtnetlink records: host byte order, each padded to four bytes.
void put16(std::string& out, std::uint16_t value) { out.append(reinterpret_cast<const char*>(&value), 2); }
void put32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), 4); }

// The length field counts the 4-byte header plus the value but not the padding. For example, a
// 3-byte value gives length 7 and takes 8 bytes.
std::string attribute(std::uint16_t type, std::string_view value) {
    std::string out;
    put16(out, static_cast<std::uint16_t>(4 + value.size()));
    put16(out, type);
    out += value;
    out.resize((out.size() + 3) / 4 * 4, '\0');
    return out;
}

// Four bytes for an IPv4 address and sixteen for IPv6, in the address's own byte order.
std::string address_bytes(const char* text) {
    const IpAddress parsed = ip(text);
    const auto bytes = parsed.bytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string u32_bytes(std::uint32_t value) {
    std::string out;
    put32(out, value);
    return out;
}

// A 16-byte netlink header (length including the header, type, multipart flag, sequence 1, port 0)
// followed by the payload.
std::string message(std::uint16_t type, std::string_view payload) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(16 + payload.size()));
    put16(out, type);
    put16(out, NLM_F_MULTI);
    put32(out, 1);
    put32(out, 0);
    out += payload;
    return out;
}

// The defaults describe an IPv4 default unicast route of the main table. It has no gateway, metric
// or interface, so only the table attribute is written.
struct RouteMessage {
    int family = AF_INET;
    const char* destination = nullptr;  // none: no destination attribute
    unsigned prefix_len = 0;
    unsigned source_prefix_len = 0;
    const char* gateway = nullptr;
    std::optional<std::uint32_t> metric;
    unsigned type = RTN_UNICAST;
    std::uint32_t table = RT_TABLE_MAIN;
    const char* interface = nullptr;
    // The next hop in a multipath attribute instead of the route's own attributes.
    bool multipath = false;
};

// The first 12 bytes are the route header: family, lengths, tos, table, protocol, scope, type and
// 4 flag bytes. The table byte holds only values below 256, so larger tables such as 1000 carry
// RT_TABLE_COMPAT there. The full number always goes in RTA_TABLE.
std::string route_message(const RouteMessage& route) {
    std::string payload;
    payload += static_cast<char>(route.family);
    payload += static_cast<char>(route.prefix_len);
    payload += static_cast<char>(route.source_prefix_len);
    payload += '\0';
    payload += static_cast<char>(route.table < 256 ? route.table : RT_TABLE_COMPAT);
    payload += static_cast<char>(RTPROT_BOOT);
    payload += static_cast<char>(RT_SCOPE_UNIVERSE);
    payload += static_cast<char>(route.type);
    put32(payload, 0);
    payload += attribute(RTA_TABLE, u32_bytes(route.table));
    if (route.destination) payload += attribute(RTA_DST, address_bytes(route.destination));
    if (route.metric) payload += attribute(RTA_PRIORITY, u32_bytes(*route.metric));
    // One next-hop record: its 8-byte header (length, flags, hops, interface index) and then its
    // own gateway attribute. For an IPv4 gateway the record is 8 + 8 = 16 bytes.
    if (route.multipath) {
        std::string hop;
        const std::string hop_gateway = route.gateway ? attribute(RTA_GATEWAY, address_bytes(route.gateway)) : "";
        put16(hop, static_cast<std::uint16_t>(8 + hop_gateway.size()));
        hop += '\0';
        hop += '\0';
        put32(hop, route.interface ? index_of(route.interface) : 0);
        hop += hop_gateway;
        payload += attribute(RTA_MULTIPATH, hop);
    } else {
        if (route.gateway) payload += attribute(RTA_GATEWAY, address_bytes(route.gateway));
        if (route.interface) payload += attribute(RTA_OIF, u32_bytes(index_of(route.interface)));
    }
    return message(RTM_NEWROUTE, payload);
}

// The netmask's length.
unsigned mask_length(const char* mask) {
    unsigned length = 0;
    const IpAddress parsed = ip(mask);
    for (std::uint8_t byte : parsed.bytes()) length += static_cast<unsigned>(std::popcount(byte));
    return length;
}

// A route of the main table in the columns the kernel's text tables have: a route without
// UP is a blackhole, one with REJECT unreachable; GATEWAY gives it its gateway.
std::string route_row(const char* interface, const char* destination, const char* gateway, unsigned flags,
                      unsigned metric, const char* mask) {
    RouteMessage route;
    route.destination = std::string_view(destination) == "0.0.0.0" ? nullptr : destination;
    route.prefix_len = mask_length(mask);
    route.gateway = (flags & GATEWAY) != 0 ? gateway : nullptr;
    route.metric = metric;
    // REJECT is checked first, so a route marked both reject and down counts as unreachable.
    route.type = (flags & REJECT) != 0 ? RTN_UNREACHABLE : (flags & UP) == 0 ? RTN_BLACKHOLE : RTN_UNICAST;
    route.interface = interface;
    return route_message(route);
}

// A zero length leaves the destination out. A nonzero source_length makes the route
// source-specific.
std::string route6_row(const char* destination, unsigned length, const char* next_hop, unsigned metric, unsigned flags,
                       const char* interface, unsigned source_length = 0) {
    RouteMessage route;
    route.family = AF_INET6;
    route.destination = length == 0 ? nullptr : destination;
    route.prefix_len = length;
    route.source_prefix_len = source_length;
    route.gateway = (flags & GATEWAY) != 0 ? next_hop : nullptr;
    route.metric = metric;
    route.type = (flags & REJECT) != 0 ? RTN_UNREACHABLE : (flags & UP) == 0 ? RTN_BLACKHOLE : RTN_UNICAST;
    route.interface = interface;
    return route_message(route);
}

// The 4-byte zero after the header is the done message's status; parsing stops here.
const std::string DUMP_DONE = message(NLMSG_DONE, u32_bytes(0));
// Every host has this entry.
const std::string LO_REJECT = route6_row("::", 0, "::", 0xffffffff, 0x00200200, "lo");

std::vector<KernelRoute> routes_of(const std::string& dump) {
    return parse_main_table_routes(std::span(reinterpret_cast<const std::uint8_t*>(dump.data()), dump.size()));
}

class LocalEvidence : public testing::Test {
protected:
    // Each dump ends with the done message, as the kernel's dumps do.
    void tables(const std::string& route, const std::string& route6) {
        route_ = route + DUMP_DONE;
        route6_ = route6 + DUMP_DONE;
    }

    // Each family gets its own stored dump. Interface names come from the fixture table, and the
    // entries and NAT64 answers are returned as given.
    NativeAccessDemarcationInputs collect(std::vector<InterfaceAddressEntry> entries = {},
                                          std::vector<IpAddress> nat64 = {}) {
        LocalEvidenceSystem system;
        system.route_dump = [this](int family) {
            const std::string& dump = family == AF_INET6 ? route6_ : route_;
            return std::vector<std::uint8_t>(dump.begin(), dump.end());
        };
        system.interface_name = fixture_interface_name;
        system.interface_addresses = [entries] {
            return quillvane_support::Result<std::vector<InterfaceAddressEntry>>(entries);
        };
        system.nat64_addresses = [nat64] { return nat64; };
        return collect_local_access_evidence(system);
    }

    std::string route_;
    std::string route6_;
};

// Each case feeds one IPv4 dump to default_route and expects the chosen interface and gateway; an
// IPv4 dump never gives an IPv6 gateway.
TEST_F(LocalEvidence, Ipv4DefaultRoute) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> interface;
        std::optional<std::string> gateway;
    };
    const std::string lan = route_row("eth0", "192.0.2.0", "0.0.0.0", UP, 0, "255.255.255.0");
    const std::vector<Case> cases = {
        {"default via a gateway", lan + route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"lowest metric wins",
         route_row("wlan0", "0.0.0.0", "198.51.100.1", UP | GATEWAY, 600, "0.0.0.0") +
             route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"metric tie: the first",
         route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0") +
             route_row("wlan0", "0.0.0.0", "198.51.100.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"point-to-point default without a gateway", route_row("ppp0", "0.0.0.0", "0.0.0.0", UP, 0, "0.0.0.0"),
         "ppp0", std::nullopt},
        {"reject and down routes are not defaults",
         route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY | REJECT, 0, "0.0.0.0") +
             route_row("eth1", "0.0.0.0", "192.0.2.9", GATEWAY, 0, "0.0.0.0"),
         std::nullopt, std::nullopt},
        {"no default", lan, std::nullopt, std::nullopt},
        {"a default with a mask is no default",
         route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 0, "128.0.0.0"), std::nullopt, std::nullopt},
        {"unreadable route messages are skipped",
         [] {
             // A destination of three bytes, then a message of another kind.
             std::string cut = route_row("eth1", "0.0.0.0", "192.0.2.9", UP | GATEWAY, 1, "0.0.0.0");
             // Appends a three-byte destination and rewrites the length's first byte to the new
             // size, so the message itself claims the broken attribute. It stays below 256 bytes.
             cut += attribute(RTA_DST, "\xc6\x33\x64");
             cut[0] = static_cast<char>(cut.size());
             // A link message of zeros between routes must be passed over, not read as a route.
             return cut + message(RTM_NEWLINK, std::string(16, '\0'));
         }() + route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"a default of another table is not taken",
         route_message({.gateway = "198.51.100.1", .metric = 1, .table = 100, .interface = "wlan0"}) +
             route_message({.gateway = "198.51.100.2", .metric = 1, .table = 1000, .interface = "wlan0"}) +
             route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"a default over several next hops: the first",
         route_message({.gateway = "192.0.2.1", .metric = 100, .interface = "eth1", .multipath = true}), "eth1",
         "192.0.2.1"},
        {"a default on an interface without a name is passed over",
         route_message({.gateway = "198.51.100.1", .metric = 1, .interface = nullptr}) +
             route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
         "eth0", "192.0.2.1"},
        {"nothing read past the end of the dump",
         DUMP_DONE + route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"), std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        // false asks for the IPv4 default; names resolve through the fixture table.
        const RouteEvidence route = default_route(routes_of(c.table), false, fixture_interface_name);
        EXPECT_EQ(route.interface_name, c.interface) << c.name;
        EXPECT_EQ(route.gateway_ipv4, c.gateway) << c.name;
        EXPECT_EQ(route.gateway_ipv6, std::nullopt) << c.name;
    }
}

// Here the tie-break prefers lower metrics and then the first of equals, whether the gateway is
// link-local or global. A route with a source prefix is not a default.
TEST_F(LocalEvidence, Ipv6DefaultRoute) {
    struct Case {
        const char* name;
        std::string table;
        std::optional<std::string> interface;
        std::optional<std::string> gateway;
    };
    const std::vector<Case> cases = {
        {"via a link-local router", LO_REJECT + route6_row("::", 0, "fe80::1", 1024, 0x450003, "eth0"), "eth0",
         "fe80::1"},
        {"the null reject entry alone", LO_REJECT, std::nullopt, std::nullopt},
        {"lowest metric, first of equals",
         route6_row("::", 0, "fe80::2", 1024, UP | GATEWAY, "wlan0") +
             route6_row("::", 0, "2001:db8::1", 256, UP | GATEWAY, "eth0") +
             route6_row("::", 0, "fe80::3", 256, UP | GATEWAY, "eth1"),
         "eth0", "2001:db8::1"},
        {"source-specific defaults are passed over",
         route6_row("::", 0, "fe80::9", 1, UP | GATEWAY, "eth9", 48) +
             route6_row("::", 0, "fe80::1", 1024, UP | GATEWAY, "eth0"),
         "eth0", "fe80::1"},
        {"a device route", route6_row("::", 0, "::", 1024, UP, "wg0"), "wg0", std::nullopt},
        {"a default of another table is not taken",
         route_message({.family = AF_INET6, .gateway = "fe80::99", .metric = 1, .table = 100, .interface = "eth1"}) +
             route6_row("::", 0, "fe80::1", 1024, UP | GATEWAY, "eth0"),
         "eth0", "fe80::1"},
        {"the IPv4 default is not an IPv6 one", route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 0, "0.0.0.0"),
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const RouteEvidence route = default_route(routes_of(c.table), true, fixture_interface_name);
        EXPECT_EQ(route.interface_name, c.interface) << c.name;
        EXPECT_EQ(route.gateway_ipv6, c.gateway) << c.name;
        EXPECT_EQ(route.gateway_ipv4, std::nullopt) << c.name;
    }
    // Text in the layout of /proc's route table is not netlink and yields no routes.
    EXPECT_TRUE(routes_of("00 zz\nnot a route table\n").empty());
    // A message that claims more bytes than the dump holds ends the reading.
    std::string cut = route6_row("::", 0, "fe80::1", 1024, UP | GATEWAY, "eth0");
    // One byte short, the message claims more bytes than the dump holds.
    cut.pop_back();
    EXPECT_TRUE(routes_of(cut).empty());
}

// Both dumps are empty, so no default interface is found and the test expects eth0's address to
// give no evidence. The NAT64 answer still sets nat64_or_dns64_present, though it adds no 64:ff9b
// prefix.
TEST_F(LocalEvidence, NothingReadableStillAsksForNat64) {
    const auto inputs = collect({{"eth0", ip("2001:db8::5"), ip("ffff:ffff:ffff:ffff::")}}, {ip("2001:db8::1")});
    EXPECT_EQ(inputs.interface_name, std::nullopt);
    EXPECT_EQ(inputs.gateway_ipv4, std::nullopt);
    EXPECT_EQ(inputs.gateway_ipv6, std::nullopt);
    EXPECT_TRUE(inputs.interface_evidence.on_link_prefixes.empty());
    EXPECT_TRUE(inputs.interface_evidence.local_global_addresses.empty());
    EXPECT_TRUE(inputs.nat64_or_dns64_present);
    EXPECT_TRUE(inputs.pref64_prefixes.empty());
}

TEST_F(LocalEvidence, InterfaceAddressesAndRoutedPrefixes) {
    // Of the routed IPv6 prefixes only the /48 and /47 via fe80::1 on eth0 are expected. The ones
    // excluded are: ETH0, which is another interface despite the case; another router; eth1; a
    // /128; the on-link /64; multicast; link-local; and a global next hop.
    tables(route_row("eth1", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
           LO_REJECT + route6_row("::", 0, "fe80::1", 1024, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:9::", 48, "fe80::1", 1024, UP | GATEWAY, "ETH0") +
               route6_row("2001:db8:9::", 48, "fe80::1", 1024, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:a::", 48, "fe80::2", 1024, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:b::", 48, "fe80::1", 1024, UP | GATEWAY, "eth1") +
               route6_row("2001:db8:c::1", 128, "fe80::1", 1024, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:1:2::", 64, "fe80::1", 1024, UP | GATEWAY, "eth0") +
               route6_row("ff00::", 8, "fe80::1", 256, UP | GATEWAY, "eth0") +
               route6_row("fe80::", 64, "fe80::1", 256, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:d::", 48, "2001:db8::1", 1024, UP | GATEWAY, "eth0") +
               route6_row("2001:db8:e::", 47, "fe80::1", 1024, UP | GATEWAY, "eth0"));
    // Only eth0's entries count. lo and eth1 are dropped, and so are the IPv4 and link-local
    // addresses and the entry without an address. An address without a mask is expected to give a
    // /64, and fd00::5 counts as ULA.
    const std::vector<InterfaceAddressEntry> entries = {
        {"lo", ip("::1"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
        {"eth0", ip("2001:db8:1:2::6"), ip("ffff:ffff:ffff:ffff::")},
        {"eth0", ip("192.0.2.10"), ip("255.255.255.0")},
        {"eth0", ip("fe80::1234"), ip("ffff:ffff:ffff:ffff::")},
        {"eth0", ip("2001:db8:1:2::5"), ip("ffff:ffff:ffff:ffff::")},
        {"eth0", ip("fd00::5"), ip("ffff:ffff:ffff::")},
        {"eth0", ip("2001:db8:7::1"), std::nullopt},
        {"eth0", std::nullopt, std::nullopt},
        {"eth1", ip("2001:db8:ff::1"), ip("ffff:ffff:ffff:ffff::")},
    };
    // Two answers under 64:ff9b::/96 give that prefix once. 2001:db8::1 only marks NAT64 or DNS64
    // as present.
    const auto inputs = collect(entries, {ip("64:ff9b::c000:ab"), ip("2001:db8::1"), ip("64:ff9b::c000:aa")});
    // The IPv6 default route's interface wins over the IPv4 one's.
    EXPECT_EQ(inputs.interface_name, "eth0");
    EXPECT_EQ(inputs.gateway_ipv4, "192.0.2.1");
    EXPECT_EQ(inputs.gateway_ipv6, "fe80::1");
    EXPECT_EQ(inputs.default_router_link_locals, std::vector<std::string>{"fe80::1"});
    using Prefixes = std::vector<HelperIpv6PrefixRecord>;
    EXPECT_EQ(inputs.interface_evidence.on_link_prefixes,
              (Prefixes{{"2001:db8:1:2::", 64}, {"2001:db8:7::", 64}, {"fd00::", 48}}));
    EXPECT_EQ(inputs.interface_evidence.local_global_addresses,
              (std::vector<std::string>{"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:7::1"}));
    EXPECT_EQ(inputs.interface_evidence.local_ula_addresses, std::vector<std::string>{"fd00::5"});
    EXPECT_EQ(inputs.route_info_prefixes, (Prefixes{{"2001:db8:9::", 48}, {"2001:db8:e::", 47}}));
    EXPECT_TRUE(inputs.nat64_or_dns64_present);
    EXPECT_EQ(inputs.pref64_prefixes, (Prefixes{{"64:ff9b::", 96}}));
}

TEST_F(LocalEvidence, WithoutALinkLocalRouterNoRoutedPrefixes) {
    // The IPv4 dump is empty. The IPv6 default's gateway is global, so no link-local router exists
    // and the /48 via fe80::1 is not taken as routed.
    tables("", route6_row("::", 0, "2001:db8::1", 1024, UP | GATEWAY, "eth0") +
                             route6_row("2001:db8:9::", 48, "fe80::1", 1024, UP | GATEWAY, "eth0"));
    const auto inputs = collect({{"eth0", ip("2001:db8:1::5"), ip("ffff:ffff:ffff:ffff::")}});
    EXPECT_EQ(inputs.gateway_ipv6, "2001:db8::1");
    EXPECT_TRUE(inputs.default_router_link_locals.empty());
    EXPECT_TRUE(inputs.route_info_prefixes.empty());
    EXPECT_EQ(inputs.interface_evidence.local_global_addresses, std::vector<std::string>{"2001:db8:1::5"});
    EXPECT_FALSE(inputs.nat64_or_dns64_present);
}

// The query is ID 0x1234 with recursion desired and one question, ipv4only.arpa, type 28 (AAAA),
// class 1.
TEST(Nat64Answers, AaaaRecordsOfTheAnswerSection) {
    using quillvane_platform_network::test_support::Datagram;
    using quillvane_platform_network::test_support::dns_server;
    // A query for ipv4only.arpa AAAA as a resolver sends it.
    const std::vector<std::uint8_t> query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 8, 'i', 'p', 'v', '4', 'o',
                                             'n', 'l', 'y', 4, 'a', 'r', 'p', 'a', 0, 0, 28, 0, 1};
    const auto replies = dns_server({"64:ff9b::c000:aa", "64:ff9b::c000:ab"})(
        Datagram{query, quillvane_platform_network::test_support::sock("127.0.0.1", 5353)});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(aaaa_answers(replies[0].bytes), (std::vector<IpAddress>{ip("64:ff9b::c000:aa"), ip("64:ff9b::c000:ab")}));
    auto cut = replies[0].bytes;
    // Cutting 3 bytes breaks the last record, so at most the first address survives.
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(aaaa_answers(cut).size() <= 1u);
    // A query has no answer section and empty input has nothing to read; both yield no addresses.
    EXPECT_TRUE(aaaa_answers(query).empty());
    EXPECT_TRUE(aaaa_answers({}).empty());
}

}  // namespace
}  // namespace quillvane_capture_helper::access_demarcation
