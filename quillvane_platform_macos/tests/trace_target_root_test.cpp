// The trace target's name lookup in a private network whose name server never answers over
// TCP: the lookup stays on UDP, whether a UDP answer comes truncated or resolv.conf asks for
// TCP, instead of waiting on the connection.
#include <gtest/gtest.h>

#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_platform_macos {
namespace {

using namespace std::chrono_literals;
using namespace quillvane_platform_network::test_support;

TEST(TraceTargetRoot, NameLookupDoesNotFollowATruncatedAnswerOverTcp) {
    if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "trace target lab skipped: " << *reason;
    auto lab = AccessLab::create();
    ASSERT_TRUE(lab.has_value()) << lab.error();
    auto name_server = truncating_name_server(**lab, sock(DNS_SERVER, 53));
    ASSERT_TRUE(name_server.tcp);
    const auto found = lookup_with_resolv_conf_ending_within(resolv_conf_naming(DNS_SERVER), name_server.tcp, 8s, [] {
        return platform_runtime::probe_exec::resolve_trace_target("target.example");
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_EQ(*found, std::nullopt);
}

TEST(TraceTargetRoot, NameLookupStaysOnUdpWhenResolvConfAsksForTcp) {
    if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "trace target lab skipped: " << *reason;
    auto lab = AccessLab::create();
    ASSERT_TRUE(lab.has_value()) << lab.error();
    const SocketAddress server = sock(DNS_SERVER, 53);
    const auto dns = (*lab)->udp(server, dns_server({"64:ff9b::c000:aa"}));
    UniqueFd silent = silent_tcp_listener(**lab, server);
    ASSERT_TRUE(silent);
    const std::string resolv_conf =
        "nameserver " + std::string(DNS_SERVER) + "\noptions use-vc timeout:1 attempts:1\n";
    const auto found = lookup_with_resolv_conf_ending_within(resolv_conf, silent, 8s, [] {
        return platform_runtime::probe_exec::resolve_trace_target("ipv4only.arpa");
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_EQ(*found, ip("64:ff9b::c000:aa"));
}

}  // namespace
}  // namespace quillvane_platform_macos
