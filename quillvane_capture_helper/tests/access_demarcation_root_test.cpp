// Access demarcation on a real network: the local evidence read from the kernel of a private
// namespace with a veth pair, routes and addresses, and PULL_ACCESS_DEMARCATION_EVIDENCE
// served by the real helper binary in that namespace with every responder of the network
// side answering. The helper resolves the STUN servers through a hosts file and asks the
// network side's DNS server, both laid over its own /etc; nothing leaves the namespaces.
#include <gtest/gtest.h>

#include "quillvane_capture_helper/access_demarcation.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_capture_helper {
namespace {

using namespace std::chrono_literals;
using namespace quillvane_platform_network::test_support;
namespace network = quillvane_platform_network::access_demarcation;

// Each test gets a fresh lab. It adds a global address and a /48 routed through the link-local
// router on qvh, and a DNS responder answering with two addresses under 64:ff9b::/96. The tests
// expect that prefix back as pref64 evidence.
class AccessDemarcationLab : public testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp skips the test body when the lab cannot be built on this machine,
        // for example without the rights to make namespaces.
        if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "access demarcation lab skipped: " << *reason;
        auto lab = AccessLab::create();
        ASSERT_TRUE(lab.has_value()) << lab.error();
        lab_ = std::move(*lab);
        // Further evidence on the helper side: a global address and a prefix routed through
        // the link-local router.
        for (const char* command : {"ip -6 addr add 2001:db8:1:2::5/64 dev qvh nodad",
                                    "ip -6 route add 2001:db8:9::/48 via fe80::1 dev qvh"}) {
            // Output is silenced, so only the exit status tells a failed command apart; any
            // nonzero status stops the setup.
            ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;
        }
        dns_ = lab_->udp(sock(DNS_SERVER, 53), dns_server({"64:ff9b::c000:aa", "64:ff9b::c000:ab"}));
    }
    void TearDown() override {
        // The responder goes first, before the lab whose namespace it answers in.
        dns_.reset();
        lab_.reset();
    }

    std::unique_ptr<AccessLab> lab_;
    std::unique_ptr<UdpResponder> dns_;
};

// Only the main table's defaults may become evidence. The table-100 routes with metric 1 would win
// on metric if they were read.
TEST_F(AccessDemarcationLab, LocalEvidenceFromTheKernel) {
    // Defaults of another routing table (policy routing), preferred by their metric there:
    // not this machine's default routes.
    for (const char* command : {"ip route add default via 192.0.2.1 dev qvh onlink table 100 metric 1",
                                "ip -6 route add default via fe80::99 dev qvh table 100 metric 1"}) {
        ASSERT_EQ(std::system((std::string(command) + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    // Only the NAT64 lookup is injected, pointed at the lab's DNS server with a two-second
    // timeout. Routes and addresses come from the namespace's kernel.
    access_demarcation::LocalEvidenceSystem system;
    system.nat64_addresses = [] {
        return access_demarcation::lookup_ipv4only_aaaa({sock(DNS_SERVER, 53), std::chrono::seconds(2)});
    };
    const auto inputs = access_demarcation::collect_local_access_evidence(system);
    network::NativeAccessDemarcationInputs expected;
    expected.interface_name = "qvh";
    expected.gateway_ipv4 = std::string(GATEWAY_V4);
    expected.gateway_ipv6 = std::string(ROUTER_LINK_LOCAL);
    expected.default_router_link_locals = {std::string(ROUTER_LINK_LOCAL)};
    // These come from the lab's own ULA prefix and the address added in SetUp. The link-local
    // router gives both the IPv6 gateway and the sole default router.
    expected.interface_evidence.on_link_prefixes = {{"2001:db8:1:2::", 64}, {"fd77::", 64}};
    expected.interface_evidence.local_global_addresses = {"2001:db8:1:2::5"};
    expected.interface_evidence.local_ula_addresses = {std::string(HELPER_V6)};
    // The /48 added in SetUp via fe80::1 on qvh is the only routed prefix expected.
    expected.route_info_prefixes = {{"2001:db8:9::", 48}};
    expected.pref64_prefixes = {{"64:ff9b::", 96}};
    expected.nat64_or_dns64_present = true;
    EXPECT_EQ(inputs, expected);
}

// The name server answers truncated over UDP and also listens on TCP. The lookup must end within 8
// seconds without following the answer there, and it yields no addresses.
TEST_F(AccessDemarcationLab, Nat64CheckDoesNotFollowATruncatedAnswerOverTcp) {
    const SocketAddress server = sock(DNS_SERVER, 5353);
    auto name_server = truncating_name_server(*lab_, server);
    ASSERT_TRUE(name_server.tcp);
    const auto found = lookup_ending_within(name_server.tcp, 8s, [&] {
        return access_demarcation::lookup_ipv4only_aaaa({server, 2s});
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_TRUE(found->empty());
}

// use-vc in resolv.conf asks a resolver for TCP. Passing no server makes the lookup read
// resolv.conf, yet it must still get both addresses over UDP instead of waiting on the silent TCP
// listener.
TEST_F(AccessDemarcationLab, Nat64CheckStaysOnUdpWhenResolvConfAsksForTcp) {
    // The lab's name server answers over UDP; its TCP side takes connections and stays silent.
    const SocketAddress server = sock(DNS_SERVER, 53);
    UniqueFd silent = silent_tcp_listener(*lab_, server);
    ASSERT_TRUE(silent);
    const std::string resolv_conf =
        "nameserver " + std::string(DNS_SERVER) + "\noptions use-vc timeout:1 attempts:1\n";
    const auto found = lookup_with_resolv_conf_ending_within(resolv_conf, silent, 8s, [&] {
        return access_demarcation::lookup_ipv4only_aaaa({std::nullopt, 2s});
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_EQ(*found, (std::vector<IpAddress>{ip("64:ff9b::c000:aa"), ip("64:ff9b::c000:ab")}));
}

// End to end: the real helper binary runs with every responder of the network side answering, and
// its reply to one request must match the expected JSON byte for byte.
TEST_F(AccessDemarcationLab, HelperAnswersWithEveryResponderRunning) {
    if (auto reason = test_support::helper_sandbox_unavailable()) GTEST_SKIP() << *reason;
    std::vector<std::unique_ptr<UdpResponder>> udp;
    udp.push_back(lab_->udp(sock(GATEWAY_V4, network::GATEWAY_PORT), nat_gateway("203.0.113.9", 41000)));
    std::string hosts = "127.0.0.1 localhost\n";
    for (std::size_t i = 0; i < 2; ++i) {
        udp.push_back(lab_->udp(sock(stun_v4_address(i), network::STUN_SERVERS[i].port),
                                stun_server(sock("203.0.113.9", 41000))));
        udp.push_back(lab_->udp(sock(stun_v6_address(i), network::STUN_SERVERS[i].port), stun_server()));
        hosts += stun_v4_address(i) + " " + std::string(network::STUN_SERVERS[i].host) + "\n";
        hosts += stun_v6_address(i) + " " + std::string(network::STUN_SERVERS[i].host) + "\n";
    }
    const auto igd = lab_->http(sock(GATEWAY_V4, 5000), igd_device("203.0.113.9"));
    udp.push_back(lab_->ssdp([](const Datagram&) {
        return std::vector<UdpReply>{{bytes_of(ssdp_answer("http://198.18.77.1:5000/rootDesc.xml"))}};
    }));

    test_support::HelperSandboxOptions options;
    options.binary = QUILLVANE_HELPER_BINARY;
    // --no-capture keeps the helper from running capture commands, so only the evidence request is
    // exercised.
    options.args = {"--socket", std::string(test_support::SANDBOX_SOCKET), "--no-capture"};
    options.share_network_namespace = true;
    // Overlay files replace the sandbox's /etc/hosts and /etc/resolv.conf, so the STUN names and
    // NAT64 lookup resolve inside the lab.
    options.overlay_files = {{"/etc/hosts", hosts},
                             {"/etc/resolv.conf", "nameserver " + std::string(DNS_SERVER) + "\noptions timeout:1\n"}};
    auto sandbox = test_support::HelperSandbox::start(std::move(options));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    // The "connection lanes:" stderr line is taken as the sign that the helper is ready for
    // requests.
    ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();

    // The 40-second wait covers all the gateway, STUN and DNS exchanges the helper makes.
    const std::string reply = test_support::helper_exchange(*sandbox, test_support::SANDBOX_SOCKET,
                                                            "PULL_ACCESS_DEMARCATION_EVIDENCE\n", false, 40s);
    EXPECT_EQ(reply,
              R"({"schema_version":1,"evidence":{"interface_name":"qvh","gateway_ipv4":"198.18.77.1",)"
              R"("gateway_ipv6":"fe80::1","default_router_link_locals":["fe80::1"],)"
              R"("on_link_prefixes":[{"network":"2001:db8:1:2::","prefix_len":64},{"network":"fd77::","prefix_len":64}],)"
              R"("route_info_prefixes":[{"network":"2001:db8:9::","prefix_len":48}],)"
              R"("pref64_prefixes":[{"network":"64:ff9b::","prefix_len":96}],)"
              R"("local_global_addresses":["2001:db8:1:2::5"],"local_ula_addresses":["fd77::2"],)"
              R"("nat64_or_dns64_present":true,"gateway":{"igd_present":true,"igd_wan_ip_v4":"203.0.113.9",)"
              R"("nat_pmp_external_ip_v4":"203.0.113.9","pcp_external_ip_v4":"203.0.113.9",)"
              R"("mapping_tuple_match_public_v4":true},"stun_v4":{"public_ip":"203.0.113.9","public_port":41000,)"
              R"("local_ip":"198.18.77.2","local_port":33535,"public_ip_candidates":["203.0.113.9"],)"
              R"("consensus_ok":true,"inconsistent":false},"stun_v6":{"reflexive_ip":"fd77::2",)"
              R"("local_source_ip":"fd77::2","local_source_port":33536,"consensus_ok":true,"inconsistent":false,)"
              R"("reflexive_matches_local_source":true,"rewrite_confirmed":false}}})"
              "\n");
    // The stats counter must show exactly the one evidence request made above.
    const std::string stats =
        test_support::helper_exchange(*sandbox, test_support::SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    EXPECT_NE(stats.find(R"("access_demarcation_evidence":1,)"), std::string::npos) << stats;
}

}  // namespace
}  // namespace quillvane_capture_helper
