// Access discovery against small responders in a private pair of network namespaces: STUN
// servers, a NAT gateway speaking NAT-PMP and PCP, SSDP and UPnP devices. STUN names are
// resolved by an injected resolver; nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/probe_resolution.hpp"
#include "quillvane_platform_network/resolver.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_platform_network::access_demarcation {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Each test builds a fresh lab. When the host cannot provide one, AccessLab::unavailable gives a
// reason and the test is skipped. A lab that should be possible but fails to build fails the test
// instead.
class AccessDiscoveryTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "access discovery tests skipped: " << *reason;
        auto lab = AccessLab::create();
        ASSERT_TRUE(lab.has_value()) << lab.error();
        lab_ = std::move(*lab);
    }
    // Runs after the test body, whose responders are already destroyed by then, so no responder
    // outlives its lab.
    void TearDown() override { lab_.reset(); }

    // A budget of `seconds` whose resolver knows the built-in servers with the given indexes.
    static DiscoveryBudget budget(std::vector<std::size_t> v4 = {}, std::vector<std::size_t> v6 = {},
                                  Clock::duration length = DISCOVERY_BUDGET) {
        DiscoveryBudget budget;
        budget.cancel = [] { return false; };
        budget.deadline = Clock::now() + length;
        // The resolver matches a host only by name against STUN_SERVERS, and answers only when
        // that entry's index is listed for the requested family. For example, budget({0, 3})
        // resolves the first and fourth names over IPv4 and nothing over IPv6. An unknown host
        // gets none, and the port comes from the request rather than the table.
        budget.resolver = [v4, v6](std::string_view host, std::uint16_t port, bool ipv6,
                                   Clock::time_point) -> std::optional<SocketAddress> {
            for (std::size_t i = 0; i < STUN_SERVERS.size(); ++i) {
                if (STUN_SERVERS[i].host != host) continue;
                const auto& known = ipv6 ? v6 : v4;
                if (std::find(known.begin(), known.end(), i) == known.end()) return std::nullopt;
                return sock(ipv6 ? stun_v6_address(i) : stun_v4_address(i), port);
            }
            return std::nullopt;
        };
        return budget;
    }

    // These bind at the same address the budget's resolver hands out for that index, and at the
    // table's port, so discovery reaches them.
    [[nodiscard]] std::unique_ptr<UdpResponder> stun_v4(std::size_t index, UdpResponder::Handler handler) {
        return lab_->udp(sock(stun_v4_address(index), STUN_SERVERS[index].port), std::move(handler));
    }
    [[nodiscard]] std::unique_ptr<UdpResponder> stun_v6(std::size_t index, UdpResponder::Handler handler) {
        return lab_->udp(sock(stun_v6_address(index), STUN_SERVERS[index].port), std::move(handler));
    }

    std::unique_ptr<AccessLab> lab_;
};

// A handler that answers with the given bytes for the request's transaction.
UdpResponder::Handler answering(std::function<Bytes(const Bytes& transaction)> make) {
    // A datagram from which no transaction can be read gets no reply at all.
    return [make](const Datagram& request) -> std::vector<UdpReply> {
        const Bytes transaction = stun_request_transaction(request.bytes);
        if (transaction.empty()) return {};
        return {{make(transaction)}};
    };
}

void expect_binding_request(const Datagram& datagram) {
    // ASSERT_EQ inside a helper returns only from the helper, so the calling test continues after
    // a wrong size. The last 12 bytes are not compared because they differ from request to
    // request, as the IPv6 test shows.
    ASSERT_EQ(datagram.bytes.size(), 20u);
    EXPECT_EQ(Bytes(datagram.bytes.begin(), datagram.bytes.begin() + 8), (Bytes{0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42}));
}

TEST_F(AccessDiscoveryTest, StunNameLookupDoesNotFollowATruncatedAnswerOverTcp) {
    auto name_server = truncating_name_server(*lab_, sock(DNS_SERVER, 53));
    ASSERT_TRUE(name_server.tcp);
    // The outer optional has a value only when the lookup ended within 8 s. The empty inner result
    // shows that the truncated UDP answer yielded no address and was not retried over the accepted
    // TCP connection.
    const auto found = lookup_with_resolv_conf_ending_within(resolv_conf_naming(DNS_SERVER), name_server.tcp, 8s, [] {
        return resolver::system_lookup(std::string(STUN_SERVERS[0].host), STUN_SERVERS[0].port);
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_FALSE(found->has_value());
}

TEST_F(AccessDiscoveryTest, ProbeTargetLookupDoesNotFollowATruncatedAnswerOverTcp) {
    auto name_server = truncating_name_server(*lab_, sock(DNS_SERVER, 53));
    ASSERT_TRUE(name_server.tcp);
    // The same check as above, run through probe_resolution's blocking lookup.
    const auto found = lookup_with_resolv_conf_ending_within(resolv_conf_naming(DNS_SERVER), name_server.tcp, 8s, [] {
        return probe_resolution::system_blocking_resolution(std::string(STUN_SERVERS[0].host));
    });
    ASSERT_TRUE(found.has_value()) << "the lookup waited on the name server's TCP connection";
    EXPECT_FALSE(found->has_value());
}

// The name server of a resolv.conf that says `options use-vc` (every query over TCP) answers
// over UDP and takes TCP connections without ever answering them: STUN name and probe target
// lookups still ask over UDP and get the answer, also when resolv.conf gains the option
// between two lookups of one thread.
TEST_F(AccessDiscoveryTest, NameLookupsStayOnUdpWhenResolvConfAsksForTcp) {
    const SocketAddress server = sock(DNS_SERVER, 53);
    const auto dns = lab_->udp(server, dns_server({"64:ff9b::c000:aa"}));
    // timeout:1 attempts:1 keeps each unanswered UDP attempt short, so running past the 8 s limit
    // points at a wait on the silent TCP listener.
    const std::string plain = "nameserver " + std::string(DNS_SERVER) + "\noptions timeout:1 attempts:1\n";
    const std::string use_vc = "nameserver " + std::string(DNS_SERVER) + "\noptions use-vc timeout:1 attempts:1\n";
    const std::vector<std::string> expected = {"64:ff9b::c000:aa"};
    // An error result becomes an empty list, which never equals expected, so a failed lookup shows
    // up as a mismatch in EXPECT_EQ.
    auto texts = [](const auto& found) {
        std::vector<std::string> out;
        if (found) {
            for (const SocketAddress& address : *found) out.push_back(address.ip().to_string());
        }
        return out;
    };
    auto stun_name = [&] { return texts(resolver::system_lookup("ipv4only.arpa", 3478)); };
    auto probe_target = [&] { return texts(probe_resolution::system_blocking_resolution("ipv4only.arpa")); };
    struct Case {
        const char* path;
        const std::string& resolv_conf;
        std::function<std::vector<std::string>()> lookup;
    };
    const Case cases[] = {
        {"STUN name", use_vc, stun_name},
        {"probe target", use_vc, probe_target},
        {"STUN name, use-vc added after a lookup", plain,
         [&] {
             // Both lookups run in one lambda and therefore on one thread. The second lookup gets
             // the answer only if that thread reloads resolv.conf, now carrying use-vc, and still
             // stays on UDP. A wrong first answer or a failed rewrite returns an empty list and
             // fails the comparison.
             if (stun_name() != expected || !lay_resolv_conf(use_vc)) return std::vector<std::string>{};
             return stun_name();
         }},
    };
    for (const Case& c : cases) {
        // Each case gets its own silent listener on the name server's address.
        UniqueFd silent = silent_tcp_listener(*lab_, server);
        ASSERT_TRUE(silent);
        const auto found = lookup_with_resolv_conf_ending_within(c.resolv_conf, silent, 8s, c.lookup);
        ASSERT_TRUE(found.has_value()) << c.path << ": the lookup waited on the name server's TCP connection";
        EXPECT_EQ(*found, expected) << c.path;
    }
}

TEST_F(AccessDiscoveryTest, StunIpv4TakesTwoAnswersFromThePreferredServerOn) {
    const SocketAddress public_address = sock("198.51.100.7", 40000);
    std::vector<std::unique_ptr<UdpResponder>> servers;
    for (std::size_t i = 0; i < STUN_SERVERS.size(); ++i) servers.push_back(stun_v4(i, stun_server(public_address)));
    // Entry 4 preferred: entries 4 and 5 answer, the others are never asked.
    const auto samples =
        collect_stun_v4_samples(" " + std::string(STUN_SERVERS[3].host) + " ", budget({0, 1, 2, 3, 4, 5}));
    const auto record = stun_v4_record(samples);
    EXPECT_EQ(record, (HelperStunV4EvidenceRecord{"198.51.100.7", 40000, std::string(HELPER_V4), STUN_V4_LOCAL_PORT,
                                                  {"198.51.100.7"}, true, false}));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto received = servers[i]->received();
        EXPECT_EQ(received.size(), i == 3 || i == 4 ? 1u : 0u) << "server " << i;
        for (const Datagram& datagram : received) {
            expect_binding_request(datagram);
            // Both servers see the same sender port, so one local socket at STUN_V4_LOCAL_PORT
            // serves every request.
            EXPECT_EQ(datagram.sender, sock(HELPER_V4, STUN_V4_LOCAL_PORT));
        }
    }
}

TEST_F(AccessDiscoveryTest, StunIpv4PassesOverBadAnswers) {
    const SocketAddress seen = sock("198.51.100.7", 40000);
    const auto server_0 = stun_v4(0, answering([&](const Bytes& transaction) {
        Bytes other = transaction;
        // Flipping a bit of the transaction's first byte makes the answer belong to a different
        // transaction.
        other[0] ^= 1;
        return stun_success(other, {xor_mapped_address(seen, other)});
    }));
    const auto server_1 = stun_v4(1, answering([&](const Bytes& transaction) {
        Bytes whole = stun_success(transaction, {xor_mapped_address(seen, transaction)});
        // Cut to 16 bytes, the answer is too short to parse.
        whole.resize(16);
        return whole;
    }));
    const auto server_2 = stun_v4(2, answering([&](const Bytes& transaction) {
        return stun_success(transaction, {mapped_address(seen), xor_mapped_address(sock("192.0.2.99", 1), transaction)});
    }));
    const auto server_3 = stun_v4(3, answering([&](const Bytes& transaction) {
        return stun_success(transaction, {xor_mapped_address(sock("2001:db8::7", 1), transaction)});
    }));
    const auto server_4 = stun_v4(4, answering([&](const Bytes& transaction) {
        // Same IP as server 2 but port 40001, so two usable answers remain: servers 2 and 4.
        return stun_success(transaction, {xor_mapped_address(sock("198.51.100.7", 40001), transaction)});
    }));
    const auto record = stun_v4_record(collect_stun_v4_samples(std::nullopt, budget({0, 1, 2, 3, 4})));
    // Wrong transaction, short answer and an IPv6 address are passed over; the MAPPED-ADDRESS
    // that comes first wins; the two usable answers differ in their port.
    EXPECT_EQ(record.public_ip, "198.51.100.7");
    // The port kept is 40000, from server 2, the earlier of the two usable answers.
    EXPECT_EQ(record.public_port, 40000);
    EXPECT_EQ(record.public_ip_candidates, std::vector<std::string>{"198.51.100.7"});
    // One candidate IP, but no consensus, because the ports disagree.
    EXPECT_FALSE(record.consensus_ok);
    EXPECT_TRUE(record.inconsistent);
}

TEST_F(AccessDiscoveryTest, StunIpv6ConfirmsServersAndStopsAfterFourSamples) {
    std::vector<std::unique_ptr<UdpResponder>> servers;
    // Responders exist only at indexes 0 to 2, though all six indexes resolve.
    for (std::size_t i = 0; i < 3; ++i) servers.push_back(stun_v6(i, stun_server()));
    const auto samples = collect_stun_v6_samples(budget({}, {0, 1, 2, 3, 4, 5}));
    // Four samples are two answers each from servers 0 and 1, so collection stops before server 2
    // is asked.
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(servers[0]->received().size(), 2u);
    EXPECT_EQ(servers[1]->received().size(), 2u);
    EXPECT_EQ(servers[2]->received().size(), 0u);
    for (const Datagram& datagram : servers[0]->received()) {
        expect_binding_request(datagram);
        EXPECT_EQ(datagram.sender, sock(HELPER_V6, STUN_V6_LOCAL_PORT));
    }
    // Fresh transaction identifiers for each attempt.
    EXPECT_NE(servers[0]->received()[0].bytes, servers[0]->received()[1].bytes);

    NativeAccessDemarcationInputs inputs;
    inputs.interface_evidence.local_ula_addresses = {std::string(HELPER_V6)};
    // With HELPER_V6 listed as a local ULA the record is filled. The same samples give an empty
    // record once the listed ULA (fd77::99) no longer matches.
    const auto record = stun_v6_record(samples, inputs);
    EXPECT_EQ(record, (HelperStunV6EvidenceRecord{std::string(HELPER_V6), std::string(HELPER_V6), STUN_V6_LOCAL_PORT,
                                                  true, false, true, false}));
    inputs.interface_evidence.local_ula_addresses = {"fd77::99"};
    EXPECT_EQ(stun_v6_record(samples, inputs), HelperStunV6EvidenceRecord{});
}

TEST_F(AccessDiscoveryTest, GatewayAnswersAreCheckedAgainstTheRequest) {
    const IpAddress gateway = ip(GATEWAY_V4);
    const DiscoveryBudget limits = budget();
    {
        // Every answer from the gateway's address but another port.
        const auto responder = lab_->udp(sock(GATEWAY_V4, GATEWAY_PORT), [](const Datagram& request) {
            auto replies = nat_gateway("203.0.113.9", 41000)(request);
            // The replies come from the gateway's IP but port 5352. Three received datagrams for
            // three calls means each call sent once and then gave up on the mismatched answers.
            for (auto& reply : replies) reply.from = sock(GATEWAY_V4, 5352);
            return replies;
        });
        EXPECT_EQ(nat_pmp_external_address(gateway, limits), std::nullopt);
        EXPECT_EQ(nat_pmp_udp_mapping(gateway, limits), std::nullopt);
        EXPECT_EQ(pcp_udp_mapping(gateway, ip(HELPER_V4), limits), std::nullopt);
        EXPECT_EQ(responder->received().size(), 3u);
    }
    {
        // Short answers, and a PCP answer for another nonce.
        const auto responder = lab_->udp(sock(GATEWAY_V4, GATEWAY_PORT), [](const Datagram& request) {
            auto replies = nat_gateway("203.0.113.9", 41000)(request);
            for (auto& reply : replies) {
                // The tampering tells answers apart by length: the 12- and 16-byte answers are
                // shortened, and the 60-byte PCP answer gets byte 30 inverted.
                if (reply.bytes.size() == 12) reply.bytes.resize(11);
                if (reply.bytes.size() == 16) reply.bytes.resize(12);
                if (reply.bytes.size() == 60) reply.bytes[30] ^= 0xff;
            }
            return replies;
        });
        EXPECT_EQ(nat_pmp_external_address(gateway, limits), std::nullopt);
        EXPECT_EQ(nat_pmp_udp_mapping(gateway, limits), std::nullopt);
        EXPECT_EQ(pcp_udp_mapping(gateway, ip(HELPER_V4), limits), std::nullopt);
    }
    {
        const auto responder = lab_->udp(sock(GATEWAY_V4, GATEWAY_PORT), nat_gateway("203.0.113.9", 41000));
        EXPECT_EQ(nat_pmp_external_address(gateway, limits), "203.0.113.9");
        EXPECT_EQ(nat_pmp_udp_mapping(gateway, limits), 41000);
        using Mapping = std::optional<std::pair<std::string, std::uint16_t>>;
        EXPECT_EQ(pcp_udp_mapping(gateway, ip(HELPER_V4), limits), Mapping({"203.0.113.9", 41000}));
        const auto received = responder->received();
        ASSERT_EQ(received.size(), 3u);
        // received holds one request per call, in call order. The first is the 2-byte request of
        // nat_pmp_external_address.
        EXPECT_EQ(received[0].bytes, (Bytes{0, 0}));
        EXPECT_EQ(received[1].bytes, (Bytes{0, 1, 0, 0, 0x82, 0xff, 0, 0, 0, 0, 0, 0x3c}));
        const Bytes& pcp = received[2].bytes;
        ASSERT_EQ(pcp.size(), 60u);
        // Bytes 24 to 35 are not compared; byte 30, inverted by the block above, lies in that
        // span.
        EXPECT_EQ(Bytes(pcp.begin(), pcp.begin() + 24),
                  (Bytes{2, 1, 0, 0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 77, 2}));
        EXPECT_EQ(Bytes(pcp.begin() + 36, pcp.end()),
                  (Bytes{17, 0, 0, 0, 0x82, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        // Every request leaves from the helper's IPv4 address.
        for (const Datagram& datagram : received) EXPECT_TRUE(datagram.sender.ip() == ip(HELPER_V4));
    }
}

// Datagrams that are not the awaited answer arrive just before it: each is dropped and the
// answer that follows is still read within the step's one wait.
TEST_F(AccessDiscoveryTest, StrayDatagramsBeforeTheGatewaysAnswerAreDropped) {
    const IpAddress gateway = ip(GATEWAY_V4);
    const auto real = nat_gateway("203.0.113.9", 41000);
    // The strays and the real answer go out in one batch, with the real answer last.
    const auto responder = lab_->udp(sock(GATEWAY_V4, GATEWAY_PORT), [&](const Datagram& request) {
        std::vector<UdpReply> replies;
        const auto answer = real(request);
        // A request the gateway model leaves unanswered gets no strays either.
        if (answer.empty()) return replies;
        const Bytes& bytes = answer.front().bytes;
        // Another host of the link with a well-formed answer, as if it were the gateway.
        replies.push_back({bytes, sock(device_address(1), GATEWAY_PORT)});
        // Another port of the gateway.
        replies.push_back({bytes, sock(GATEWAY_V4, GATEWAY_PORT + 1)});
        // The answer to another opcode, and one cut short.
        if (request.bytes.size() == 2) {
            replies.push_back({nat_pmp_mapping_answer(STUN_V4_LOCAL_PORT, 1)});
        } else {
            replies.push_back({nat_pmp_external_answer("198.51.100.66")});
        }
        // The first 8 bytes of the real answer, sent as an incomplete stray.
        replies.push_back({Bytes(bytes.begin(), bytes.begin() + 8)});
        if (request.bytes.size() == 12) {
            // A mapping of another internal port.
            replies.push_back({nat_pmp_mapping_answer(STUN_V4_LOCAL_PORT + 1, 1)});
        }
        if (request.bytes.size() == 60) {
            // An answer to another nonce.
            Bytes other = bytes;
            other[30] ^= 0xff;
            replies.push_back({other});
        }
        // The real answer comes last; the expectations below pass only if every stray before it
        // was skipped.
        replies.push_back(answer.front());
        return replies;
    });
    const DiscoveryBudget limits = budget();
    EXPECT_EQ(nat_pmp_external_address(gateway, limits), "203.0.113.9");
    EXPECT_EQ(nat_pmp_udp_mapping(gateway, limits), 41000);
    using Mapping = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(pcp_udp_mapping(gateway, ip(HELPER_V4), limits), Mapping({"203.0.113.9", 41000}));
}

TEST_F(AccessDiscoveryTest, StrayDatagramsBeforeTheStunAnswerAreDropped) {
    const SocketAddress seen = sock("198.51.100.7", 40000);
    // An answer to another transaction just before each real answer.
    auto stray_first = [](SocketAddress reported) -> UdpResponder::Handler {
        return [reported](const Datagram& request) -> std::vector<UdpReply> {
            const Bytes transaction = stun_request_transaction(request.bytes);
            if (transaction.empty()) return {};
            Bytes other = transaction;
            other[0] ^= 1;
            return {{stun_success(other, {xor_mapped_address(sock("192.0.2.99", 1), other)})},
                    {stun_success(transaction, {xor_mapped_address(reported, transaction)})}};
        };
    };
    // The first IPv4 server answers twice: its second answer is still queued on the shared
    // socket when the second server is asked.
    const auto first = stun_v4(0, [&](const Datagram& request) -> std::vector<UdpReply> {
        const Bytes transaction = stun_request_transaction(request.bytes);
        if (transaction.empty()) return {};
        const Bytes answer = stun_success(transaction, {xor_mapped_address(seen, transaction)});
        // The duplicate stays queued on the shared socket and reaches the client while server 1 is
        // being asked, with server 0's transaction.
        return {{answer}, {answer}};
    });
    const auto second = stun_v4(1, stray_first(seen));
    const auto v4 = stun_v4_record(collect_stun_v4_samples(std::nullopt, budget({0, 1})));
    // The record equals the clean one, so neither the leftover duplicate nor server 1's stray was
    // counted.
    EXPECT_EQ(v4, (HelperStunV4EvidenceRecord{"198.51.100.7", 40000, std::string(HELPER_V4), STUN_V4_LOCAL_PORT,
                                              {"198.51.100.7"}, true, false}));

    const SocketAddress seen_v6 = sock("2001:db8::7", 40000);
    std::vector<std::unique_ptr<UdpResponder>> v6_servers;
    for (std::size_t i = 0; i < 2; ++i) v6_servers.push_back(stun_v6(i, stray_first(seen_v6)));
    const auto v6 = collect_stun_v6_samples(budget({}, {0, 1}));
    ASSERT_EQ(v6.size(), 4u);
    // Every one of the four samples reports seen_v6, so no stray was counted.
    for (const StunV6Sample& sample : v6) EXPECT_EQ(sample.reflexive, seen_v6.ip());
}

TEST_F(AccessDiscoveryTest, HttpExchangesAreLimitedAndEndWithTheStream) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // exact is HTTP_RESPONSE_LIMIT bytes including the status line; long_answer adds one byte.
    const std::string exact = head + std::string(HTTP_RESPONSE_LIMIT - head.size(), 'x');
    const auto whole_answer =
        lab_->http(sock(device_address(1), 5000), [&](const std::string&) { return HttpAnswer{exact}; });
    const auto long_answer =
        lab_->http(sock(device_address(2), 5000), [&](const std::string&) { return HttpAnswer{exact + "y"}; });
    const auto held_answer =
        lab_->http(sock(device_address(3), 5000), [&](const std::string&) { return HttpAnswer{http_ok("<a/>"), true}; });
    auto target = [](std::size_t device) {
        return *validate_upnp_http_url(nullptr, "http://" + device_address(device) + ":5000/d.xml",
                                       ip(device_address(device)));
    };
    const DiscoveryBudget limits = budget();

    // Standard error is captured so the test can require exactly one rejection line. It comes from
    // the over-long answer; the held connection logs nothing.
    testing::internal::CaptureStderr();
    const auto whole = http_request_text(target(1), "GET", {}, std::nullopt, limits);
    const auto over = http_request_text(target(2), "GET", {}, std::nullopt, limits);
    // A device that keeps the connection open after its answer fails the exchange at the
    // read time-out.
    const auto held = http_request_text(target(3), "GET", {}, std::nullopt, limits);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(whole.has_value());
    // An answer of exactly the limit is accepted whole.
    EXPECT_EQ(whole->size(), HTTP_RESPONSE_LIMIT);
    EXPECT_EQ(over, std::nullopt);
    EXPECT_EQ(held, std::nullopt);
    // The line shows the limit as 1048576 bytes.
    EXPECT_EQ(log, "quillvane access HTTP response rejected: HTTP response exceeds configured 1048576-byte limit\n");
    // Nobody listens on this device: refused at once.
    EXPECT_EQ(http_request_text(target(4), "GET", {}, std::nullopt, limits), std::nullopt);
}

TEST_F(AccessDiscoveryTest, UpnpAsksTheFirstUsableLocationInTextOrder) {
    // Device 1 (the gateway) serves a description whose control URL points at another host;
    // device 2 announces a location on another host; device 3 announces a location by name.
    const auto redirected = lab_->http(sock(device_address(1), 5000), [](const std::string&) {
        return HttpAnswer{http_ok(igd_description("urn:schemas-upnp-org:service:WANIPConnection:1",
                                                  "http://" + device_address(7) + ":5000/ctl"))};
    });
    const auto elsewhere = lab_->http(sock(device_address(7), 5000), igd_device("198.51.100.1"));
    const auto named = lab_->http(sock(device_address(3), 5000), igd_device("203.0.113.44", "ctl/IPConn"));
    // The a.xml description is fetched, but its control URL leads to device 7, so no POST follows.
    // b.xml, announced by device 2 for device 7, is never fetched. c.xml, named by host, is the
    // first location that yields an address. Device 2's repeat of a.xml counts once.
    std::vector<UdpReply> announcements = {
        {bytes_of(ssdp_answer("http://" + device_address(1) + ":5000/a.xml")), sock(device_address(1), 0)},
        {bytes_of(ssdp_answer("http://" + device_address(1) + ":5000/a.xml")), sock(device_address(2), 0)},
        {bytes_of(ssdp_answer("http://" + device_address(7) + ":5000/b.xml")), sock(device_address(2), 0)},
        {bytes_of(ssdp_answer("http://igd.lan:5000/dev/c.xml")), sock(device_address(3), 0)},
        {bytes_of("HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://ignored/\r\n\r\n"),
         sock(device_address(4), 0)},
    };
    // Filler locations with nobody listening bring the table to 17 distinct locations.
    for (int i = 0; i < 14; ++i) {
        announcements.push_back(
            {bytes_of(ssdp_answer("http://" + device_address(5) + ":5000/z" + std::to_string(10 + i) + ".xml")),
             sock(device_address(5), 0)});
    }
    // One batch of replies per search. The location limit of 16 is reached before every filler is
    // taken.
    const auto ssdp = lab_->ssdp([announcements](const Datagram&) { return announcements; });

    testing::internal::CaptureStderr();
    const UpnpEvidence evidence = collect_upnp(budget());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(evidence.igd_present);
    EXPECT_EQ(evidence.igd_wan_ip_v4, "203.0.113.44");
    EXPECT_EQ(log, "quillvane helper SSDP location limit reached: limit=16\n");

    const auto searches = ssdp->received();
    // A single search is sent, from the helper's IPv4 address.
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(std::string(searches[0].bytes.begin(), searches[0].bytes.end()), ssdp_search_request());
    EXPECT_EQ(searches[0].sender.ip(), ip(HELPER_V4));

    EXPECT_EQ(redirected->requests(), std::vector<std::string>{"GET /a.xml HTTP/1.1\r\nHost: " + device_address(1) +
                                                              ":5000\r\nConnection: close\r\n\r\n"});
    EXPECT_TRUE(elsewhere->requests().empty());
    const auto requests = named->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The relative control path ctl/IPConn is resolved against the description's directory /dev/,
    // giving /dev/ctl/IPConn.
    EXPECT_EQ(requests[0], "GET /dev/c.xml HTTP/1.1\r\nHost: igd.lan:5000\r\nConnection: close\r\n\r\n");
    const std::string body = upnp_external_address_body("urn:schemas-upnp-org:service:WANIPConnection:1");
    EXPECT_EQ(requests[1], "POST /dev/ctl/IPConn HTTP/1.1\r\nHost: igd.lan:5000\r\nConnection: close\r\n"
                           "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                           "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"
                           "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Every responder answers: the gateway is a NAT with public address 203.0.113.9 that maps
// port 33535 to 41000, and STUN sees that same address and port.
class FullNetwork : public AccessDiscoveryTest {
protected:
    void SetUp() override {
        // GTEST_SKIP in the base SetUp only returns from that function, so the check below keeps
        // this setup from using a null lab.
        AccessDiscoveryTest::SetUp();
        if (!lab_) return;
        gateway_ = lab_->udp(sock(GATEWAY_V4, GATEWAY_PORT), nat_gateway("203.0.113.9", 41000));
        // Both IPv4 STUN servers report the same address and port the gateway maps to.
        for (std::size_t i = 0; i < 2; ++i) stun_.push_back(stun_v4(i, stun_server(sock("203.0.113.9", 41000))));
        for (std::size_t i = 0; i < 2; ++i) stun_.push_back(stun_v6(i, stun_server()));
        igd_ = lab_->http(sock(GATEWAY_V4, 5000), igd_device("203.0.113.9"));
        ssdp_ = lab_->ssdp([](const Datagram&) {
            return std::vector<UdpReply>{{bytes_of(ssdp_answer("http://198.18.77.1:5000/rootDesc.xml"))}};
        });
    }

    // Without a gateway, gateway_ipv4 stays empty, while the IPv6 and interface inputs are the
    // same either way.
    static NativeAccessDemarcationInputs inputs(bool with_gateway) {
        NativeAccessDemarcationInputs inputs;
        inputs.interface_name = "qvh";
        if (with_gateway) inputs.gateway_ipv4 = std::string(GATEWAY_V4);
        inputs.gateway_ipv6 = std::string(ROUTER_LINK_LOCAL);
        inputs.default_router_link_locals = {std::string(ROUTER_LINK_LOCAL)};
        inputs.interface_evidence.local_ula_addresses = {std::string(HELPER_V6)};
        inputs.interface_evidence.on_link_prefixes = {{"fd77::", 64}};
        return inputs;
    }

    // Their handlers refer to nothing of a test's body.
    std::unique_ptr<UdpResponder> gateway_;
    std::vector<std::unique_ptr<UdpResponder>> stun_;
    std::unique_ptr<HttpResponder> igd_;
    std::unique_ptr<UdpResponder> ssdp_;
};

TEST_F(FullNetwork, EveryStageAnswers) {
    // Indexes 0 and 1 resolve for both families, matching the two responders per family.
    const auto record = collect_with_budget(inputs(true), std::nullopt, budget({0, 1}, {0, 1}));
    EXPECT_EQ(record.stun_v4, (HelperStunV4EvidenceRecord{"203.0.113.9", 41000, std::string(HELPER_V4),
                                                          STUN_V4_LOCAL_PORT, {"203.0.113.9"}, true, false}));
    EXPECT_EQ(record.stun_v6, (HelperStunV6EvidenceRecord{std::string(HELPER_V6), std::string(HELPER_V6),
                                                          STUN_V6_LOCAL_PORT, true, false, true, false}));
    EXPECT_EQ(record.gateway, (HelperGatewayEvidenceRecord{true, "203.0.113.9", "203.0.113.9", "203.0.113.9", true}));
    // The inputs are carried over unchanged.
    EXPECT_EQ(record.interface_name, "qvh");
    EXPECT_EQ(record.default_router_link_locals, std::vector<std::string>{std::string(ROUTER_LINK_LOCAL)});
    EXPECT_EQ(record.on_link_prefixes, (std::vector<HelperIpv6PrefixRecord>{{"fd77::", 64}}));
}

TEST_F(FullNetwork, StunFromAnEphemeralPortNeverMatchesTheMapping) {
    // Another socket holds port 33535.
    UniqueFd busy(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto [address, length] = detail::raw_address(sock("0.0.0.0", STUN_V4_LOCAL_PORT));
    ASSERT_EQ(::bind(busy.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    const auto record = collect_with_budget(inputs(true), std::nullopt, budget({0, 1}));
    ASSERT_TRUE(record.stun_v4.local_port.has_value());
    EXPECT_NE(record.stun_v4.local_port, STUN_V4_LOCAL_PORT);
    EXPECT_EQ(record.gateway.nat_pmp_external_ip_v4, "203.0.113.9");
    // The external IP still matches, but STUN's port no longer matches the gateway's mapping.
    EXPECT_FALSE(record.gateway.mapping_tuple_match_public_v4);
}

TEST_F(FullNetwork, WithoutAGatewayNatPmpAndPcpSendNothingAndUpnpStillRuns) {
    const auto record = collect_with_budget(inputs(false), std::nullopt, budget({0, 1}));
    // The gateway responder received nothing, so without a gateway address NAT-PMP and PCP sent
    // nothing; SSDP still sent one search.
    EXPECT_TRUE(gateway_->received().empty());
    EXPECT_EQ(ssdp_->received().size(), 1u);
    EXPECT_EQ(record.gateway, (HelperGatewayEvidenceRecord{true, "203.0.113.9", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(record.stun_v4.public_ip, "203.0.113.9");
}

TEST_F(FullNetwork, PastDeadlineEndsEveryStageAtOnce) {
    DiscoveryBudget late = budget({0, 1}, {0, 1});
    // A deadline already 1 ms in the past, so every stage starts out of time.
    late.deadline = Clock::now() - 1ms;
    const auto start = Clock::now();
    const auto record = collect_with_budget(inputs(true), std::nullopt, late);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(record.stun_v4, HelperStunV4EvidenceRecord{});
    EXPECT_EQ(record.stun_v6, HelperStunV6EvidenceRecord{});
    EXPECT_EQ(record.gateway, HelperGatewayEvidenceRecord{});
    // The gateway and SSDP responders received nothing, so no stage sent a request.
    EXPECT_TRUE(gateway_->received().empty());
    EXPECT_TRUE(ssdp_->received().empty());
    // Well inside the budget of a single step; no step waited.
    EXPECT_LT(elapsed, 500ms);
}

}  // namespace
}  // namespace quillvane_platform_network::access_demarcation
