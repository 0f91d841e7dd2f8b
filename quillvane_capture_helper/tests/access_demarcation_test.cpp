// The local access evidence from fixture /proc roots, injected interface addresses and
// injected NAT64 answers.
#include "quillvane_capture_helper/access_demarcation.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_capture_helper::access_demarcation {
namespace {

namespace fs = std::filesystem;
using quillvane_platform_api::access_demarcation::HelperIpv6PrefixRecord;
using helper_runtime::collector::InterfaceAddressEntry;
using quillvane_platform_network::test_support::ip;

constexpr const char* ROUTE_HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// A /proc/net/route row: the kernel prints each address's four bytes as one number in host
// byte order.
std::string route_row(const char* interface, const char* destination, const char* gateway, unsigned flags,
                      unsigned metric, const char* mask) {
    auto hex = [](const char* text) {
        const IpAddress parsed = ip(text);
        const auto bytes = parsed.bytes();
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data(), 4);
        return fmt::format("{:08X}", value);
    };
    return fmt::format("{}\t{}\t{}\t{:04X}\t0\t0\t{}\t{}\t0\t0\t0\n", interface, hex(destination), hex(gateway), flags,
                       metric, hex(mask));
}

// A /proc/net/ipv6_route row.
std::string route6_row(const char* destination, unsigned length, const char* next_hop, unsigned metric, unsigned flags,
                       const char* interface, unsigned source_length = 0) {
    auto hex = [](const char* text) {
        std::string out;
        const IpAddress parsed = ip(text);
        for (std::uint8_t byte : parsed.bytes()) out += fmt::format("{:02x}", byte);
        return out;
    };
    return fmt::format("{} {:02x} {} {:02x} {} {:08x} 00000001 00000000 {:08x} {:>8}\n", hex(destination), length,
                       hex("::"), source_length, hex(next_hop), metric, flags, interface);
}

constexpr unsigned UP = 0x1, GATEWAY = 0x2, REJECT = 0x200;
// Every host has this entry.
const std::string LO_REJECT = route6_row("::", 0, "::", 0xffffffff, 0x00200200, "lo");

class LocalEvidence : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("qv-proc-{}-{}", ::getpid(), testing::UnitTest::GetInstance()->random_seed());
        fs::remove_all(root_);
        fs::create_directories(root_ / "net");
    }
    void TearDown() override { fs::remove_all(root_); }

    void tables(const std::string& route, const std::string& route6) {
        std::ofstream(root_ / "net" / "route") << route;
        std::ofstream(root_ / "net" / "ipv6_route") << route6;
    }

    NativeAccessDemarcationInputs collect(std::vector<InterfaceAddressEntry> entries = {},
                                          std::vector<IpAddress> nat64 = {}) {
        LocalEvidenceSystem system;
        system.proc_root = root_;
        system.interface_addresses = [entries] {
            return quillvane_support::Result<std::vector<InterfaceAddressEntry>>(entries);
        };
        system.nat64_addresses = [nat64] { return nat64; };
        return collect_local_access_evidence(system);
    }

    fs::path root_;
};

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
        {"unreadable rows are skipped",
         "eth0 zz\n" + route_row("eth0", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"), "eth0", "192.0.2.1"},
    };
    for (const Case& c : cases) {
        const RouteEvidence route = ipv4_default_route(ROUTE_HEADER + c.table);
        EXPECT_EQ(route.interface_name, c.interface) << c.name;
        EXPECT_EQ(route.gateway_ipv4, c.gateway) << c.name;
        EXPECT_EQ(route.gateway_ipv6, std::nullopt) << c.name;
    }
}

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
    };
    for (const Case& c : cases) {
        const auto routes = parse_ipv6_route_table(c.table);
        const RouteEvidence route = ipv6_default_route(routes);
        EXPECT_EQ(route.interface_name, c.interface) << c.name;
        EXPECT_EQ(route.gateway_ipv6, c.gateway) << c.name;
    }
    EXPECT_TRUE(parse_ipv6_route_table("00 zz\nnot a route table\n").empty());
}

TEST_F(LocalEvidence, NothingReadableStillAsksForNat64) {
    fs::remove_all(root_ / "net");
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
    tables(std::string(ROUTE_HEADER) + route_row("eth1", "0.0.0.0", "192.0.2.1", UP | GATEWAY, 100, "0.0.0.0"),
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
    tables(ROUTE_HEADER, route6_row("::", 0, "2001:db8::1", 1024, UP | GATEWAY, "eth0") +
                             route6_row("2001:db8:9::", 48, "fe80::1", 1024, UP | GATEWAY, "eth0"));
    const auto inputs = collect({{"eth0", ip("2001:db8:1::5"), ip("ffff:ffff:ffff:ffff::")}});
    EXPECT_EQ(inputs.gateway_ipv6, "2001:db8::1");
    EXPECT_TRUE(inputs.default_router_link_locals.empty());
    EXPECT_TRUE(inputs.route_info_prefixes.empty());
    EXPECT_EQ(inputs.interface_evidence.local_global_addresses, std::vector<std::string>{"2001:db8:1::5"});
    EXPECT_FALSE(inputs.nat64_or_dns64_present);
}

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
    cut.resize(cut.size() - 3);
    EXPECT_TRUE(aaaa_answers(cut).size() <= 1u);
    EXPECT_TRUE(aaaa_answers(query).empty());
    EXPECT_TRUE(aaaa_answers({}).empty());
}

}  // namespace
}  // namespace quillvane_capture_helper::access_demarcation
