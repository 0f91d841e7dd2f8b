// The readers of STUN, NAT-PMP and PCP answers, the budget, the prefix arithmetic and the
// STUN consensus rules of access discovery, on crafted bytes.
#include <gtest/gtest.h>

#include <thread>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_network::access_demarcation {
namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::ip;
using test_support::mapped_address;
using test_support::sock;
using test_support::stun_success;
using test_support::xor_mapped_address;

const std::array<std::uint8_t, 12> TRANSACTION = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Folds success and failure into one string, the address text or the error message, so a single
// table column can hold both kinds of expected outcome.
std::string outcome(const IoResult<SocketAddress>& result) {
    return result ? result->to_string() : result.error().message;
}

// Each answer is built by the lab helpers and differs from a good one in a single respect. The
// table shows which faults end the read with an error and which only cause an attribute to be
// passed over.
TEST(StunReader, MappedAddressesAndRefusals) {
    const SocketAddress v4 = sock("198.51.100.7", 40000);
    const SocketAddress v6 = sock("2001:db8::7", 40001);
    const Bytes good = stun_success(TRANSACTION, {xor_mapped_address(v4, TRANSACTION)});
    // Copies the valid XOR-mapped answer and overwrites one byte. Each refusal then differs from
    // an accepted message only at that index.
    auto with = [&](std::size_t index, std::uint8_t value) {
        Bytes bytes = good;
        bytes[index] = value;
        return bytes;
    };
    // An attribute whose value runs past the received bytes though the declared length covers
    // it: the message claims 12 attribute bytes, and the attribute claims 40.
    Bytes overrunning = stun_success(TRANSACTION, {{0x0020, Bytes(8, 0)}});
    // Bytes 22 and 23 are the first attribute's big-endian length field: the 20-byte header fills
    // bytes 0 to 19, and the attribute's 2-byte type sits at 20 and 21.
    overrunning[22] = 0;
    overrunning[23] = 40;
    // Byte 24 is the reserved byte of the MAPPED-ADDRESS value, and byte 25 is its family. Family
    // 3 is neither IPv4 nor IPv6, so the reader must step over the attribute rather than fail, and
    // ends with no address.
    Bytes unknown_family = stun_success(TRANSACTION, {mapped_address(v4)});
    unknown_family[25] = 3;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // The header cases alter one field each: 19 bytes is one short of the 20-byte header, byte 1
    // is the low byte of the message type, byte 5 lies inside the magic cookie and byte 19 is the
    // last transaction byte. Dropping the final byte makes the declared message length exceed what
    // arrived. In the last case the message length is consistent but the attribute's own length
    // overshoots it. The 0x0001 attribute with 4 value bytes is too short to hold an IPv4 address,
    // which needs 8.
    const std::vector<Case> cases = {
        {"xor ipv4", good, "198.51.100.7:40000"},
        {"plain ipv4", stun_success(TRANSACTION, {mapped_address(v4)}), "198.51.100.7:40000"},
        {"xor ipv6", stun_success(TRANSACTION, {xor_mapped_address(v6, TRANSACTION)}), "[2001:db8::7]:40001"},
        {"plain ipv6", stun_success(TRANSACTION, {mapped_address(v6)}), "[2001:db8::7]:40001"},
        {"first in message order wins",
         stun_success(TRANSACTION, {mapped_address(sock("192.0.2.1", 1)), xor_mapped_address(v4, TRANSACTION)}),
         "192.0.2.1:1"},
        {"other attributes and odd lengths are skipped",
         stun_success(TRANSACTION, {{0x8022, Bytes(5, 'x')}, {0x0001, Bytes(4, 0)}, xor_mapped_address(v4, TRANSACTION)}),
         "198.51.100.7:40000"},
        {"unknown family skipped", unknown_family, "STUN response missing mapped address"},
        {"short", Bytes(good.begin(), good.begin() + 19), "short STUN response"},
        {"not a success response", with(1, 0x11), "unexpected STUN message type"},
        {"cookie", with(5, 0x13), "unexpected STUN magic cookie"},
        {"transaction", with(19, 0xff), "unexpected STUN transaction id"},
        {"declared length past the datagram", Bytes(good.begin(), good.end() - 1), "truncated STUN attributes"},
        {"no attributes", stun_success(TRANSACTION, {}), "STUN response missing mapped address"},
        {"attribute past the datagram", overrunning, "STUN response missing mapped address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(parse_stun_binding_response(c.bytes, TRANSACTION)), c.expected) << c.name;
    }
    // A header cut short is reported with the end-of-file kind, not only with its message text.
    EXPECT_EQ(parse_stun_binding_response(Bytes(good.begin(), good.begin() + 19), TRANSACTION).error().kind,
              IoErrorKind::UnexpectedEof);
}

// The request is 20 bytes: type 0x0001, a zero length, the magic cookie 0x2112A442 and then the 12
// transaction bytes unchanged.
TEST(StunRequest, BindingRequestBytes) {
    const auto request = stun_binding_request(TRANSACTION);
    const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
    // Generating an id can fail, hence the ASSERT. Two calls in a row must not repeat an id.
    auto a = next_access_transaction_id();
    auto b = next_access_transaction_id();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

// The external-address answer is 12 bytes and the UDP mapping answer 16. Both readers accept an
// answer only when it comes from the gateway's own address at port 5351.
TEST(GatewayReaders, NatPmpAnswers) {
    const IpAddress gateway = ip("192.0.2.1");
    const SocketAddress from_gateway = sock("192.0.2.1", 5351);
    const Bytes external = test_support::nat_pmp_external_answer("203.0.113.9");
    const Bytes mapping = test_support::nat_pmp_mapping_answer(33535, 41000);
    auto changed = [](Bytes bytes, std::size_t index, std::uint8_t value) {
        bytes[index] = value;
        return bytes;
    };
    EXPECT_EQ(parse_nat_pmp_external_ipv4(external, from_gateway, gateway), "203.0.113.9");
    // The epoch seconds are not looked at.
    EXPECT_EQ(parse_nat_pmp_external_ipv4(changed(external, 5, 0xee), from_gateway, gateway), "203.0.113.9");
    // Eleven bytes is one short of the external-address answer.
    EXPECT_EQ(parse_nat_pmp_external_ipv4(Bytes(external.begin(), external.begin() + 11), from_gateway, gateway),
              std::nullopt);
    // Byte 0 is the version, byte 1 the response opcode and byte 3 the low byte of the result
    // code. A change to any of them refuses the answer.
    for (const Bytes& wrong : {changed(external, 0, 1), changed(external, 1, 0), changed(external, 3, 3)}) {
        EXPECT_EQ(parse_nat_pmp_external_ipv4(wrong, from_gateway, gateway), std::nullopt);
    }
    // A different source port, a different IPv4 host and an IPv6 sender are each refused.
    for (const SocketAddress& sender : {sock("192.0.2.1", 5352), sock("192.0.2.2", 5351), sock("::1", 5351)}) {
        EXPECT_EQ(parse_nat_pmp_external_ipv4(external, sender, gateway), std::nullopt) << sender.to_string();
        EXPECT_EQ(parse_nat_pmp_udp_mapping(mapping, sender, gateway), std::nullopt) << sender.to_string();
    }

    // The reader yields the external port the gateway assigned, here 41000.
    EXPECT_EQ(parse_nat_pmp_udp_mapping(mapping, from_gateway, gateway), 41000);
    // Twelve bytes stop short of the port fields.
    EXPECT_EQ(parse_nat_pmp_udp_mapping(Bytes(mapping.begin(), mapping.begin() + 12), from_gateway, gateway),
              std::nullopt);
    // The answer must echo the internal port 33535 that was asked for. An echo of 33536 is
    // refused.
    EXPECT_EQ(parse_nat_pmp_udp_mapping(test_support::nat_pmp_mapping_answer(33536, 41000), from_gateway, gateway),
              std::nullopt);
    // Opcode byte 0x82 belongs to a different mapping answer than the UDP one read here, so it is
    // refused.
    EXPECT_EQ(parse_nat_pmp_udp_mapping(changed(mapping, 1, 0x82), from_gateway, gateway), std::nullopt);
}

TEST(GatewayReaders, PcpMapAnswers) {
    const IpAddress gateway = ip("192.0.2.1");
    const SocketAddress from_gateway = sock("192.0.2.1", 5351);
    const std::array<std::uint8_t, 12> nonce = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The internal port is fixed at 33535, which appears in the request as 0x82 0xff (0x82 * 256 +
    // 0xff = 33535). The client address is written IPv4-mapped.
    const auto request = pcp_map_request(ip("192.0.2.10"), nonce);
    const Bytes expected_request = {
        2, 1, 0, 0, 0, 0, 0, 60,                                       // version, MAP, lifetime 60
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10,       // client, IPv4-mapped
        9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,                            // nonce
        17, 0, 0, 0, 0x82, 0xff, 0, 0,                                 // UDP, internal 33535, any port
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};               // any external address
    ASSERT_EQ(Bytes(request.begin(), request.end()), expected_request);

    // The answer echoes the request's nonce, protocol and internal port and adds the assigned
    // external address and port.
    const Bytes answer = test_support::pcp_map_answer(expected_request, "203.0.113.9", 41000);
    using Mapping = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(parse_pcp_udp_mapping(answer, from_gateway, gateway, nonce), Mapping({"203.0.113.9", 41000}));
    // A longer answer (options) is read; lifetime, epoch and the reserved byte are not looked at.
    Bytes longer = answer;
    // Bytes past the 60th are padded with 0xaa and must be ignored. Byte 2 is the reserved byte
    // and byte 5 lies inside the lifetime.
    longer.resize(96, 0xaa);
    longer[2] = 0x7f;
    longer[5] = 0x10;
    EXPECT_EQ(parse_pcp_udp_mapping(longer, from_gateway, gateway, nonce), Mapping({"203.0.113.9", 41000}));
    auto changed = [&](std::size_t index, std::uint8_t value) {
        Bytes bytes = answer;
        bytes[index] = value;
        return bytes;
    };
    // The offsets follow the 60-byte layout: the nonce at 24 to 35, the protocol at 36, the
    // internal port at 40 and 41, and the assigned address at 44 to 59. Bytes 54 and 55 hold the
    // 0xff 0xff of the IPv4-mapped form, and byte 44 must stay zero. Protocol 6 replaces the UDP
    // value 17. Opcode 0x01 lacks the response bit.
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"short", Bytes(answer.begin(), answer.begin() + 59)},
        {"version", changed(0, 1)},
        {"request opcode", changed(1, 0x01)},
        {"result code", changed(3, 2)},
        {"nonce", changed(30, 8)},
        {"protocol", changed(36, 6)},
        {"internal port", changed(41, 0)},
        {"assigned address not IPv4-mapped", changed(54, 0xfe)},
        {"assigned address with a high byte", changed(44, 0x20)},
    };
    for (const auto& [name, bytes] : refused) {
        EXPECT_EQ(parse_pcp_udp_mapping(bytes, from_gateway, gateway, nonce), std::nullopt) << name;
    }
    // As with NAT-PMP, only the gateway's port 5351 is accepted as a source.
    EXPECT_EQ(parse_pcp_udp_mapping(answer, sock("192.0.2.1", 5350), gateway, nonce), std::nullopt);
}

// The remaining time is the smaller of the cap and the time to the deadline, and is empty once the
// deadline has passed. Cancellation is checked before the deadline, and capping keeps the earlier
// of the two deadlines.
TEST(DiscoveryBudgetTest, CancelFirstThenDeadlineThenTheCap) {
    DiscoveryBudget budget;
    budget.deadline = Clock::now() + 10s;
    // With 10 s left, a 900 ms cap wins.
    EXPECT_LE(*budget.remaining(900ms), 900ms);
    // A 20 s cap yields the time actually left, just under 10 s.
    EXPECT_GT(*budget.remaining(20s), 9s);

    budget.cancel = [] { return true; };
    // Both cancelled and past the deadline: the cancellation error is the one reported.
    budget.deadline = Clock::now() - 1ms;
    EXPECT_EQ(budget.check().error(), (IoError{IoErrorKind::Interrupted, "access discovery cancelled"}));
    budget.cancel = [] { return false; };
    EXPECT_EQ(budget.check().error(), (IoError{IoErrorKind::TimedOut, "access discovery deadline"}));
    EXPECT_FALSE(budget.remaining(500ms));

    const auto limit = Clock::now() + 1s;
    budget.deadline = Clock::now() + 10s;
    // The tighter limit replaces the budget's deadline.
    EXPECT_EQ(budget.capped(limit).deadline, limit);
    // A later limit leaves the budget's own deadline in place.
    EXPECT_EQ(budget.capped(Clock::now() + 20s).deadline, budget.deadline);
}

// The network keeps the first length bits and zeroes the rest. A length of 0 clears every bit, and
// a length above 128 acts as 128.
TEST(Ipv6Prefixes, NetworkAndNat64Prefix) {
    struct Case {
        const char* address;
        std::uint8_t length;
        const char* network;
    };
    // For /33, the first 32 bits keep 2001:0db8. The 33rd bit is the top bit of 0xffff, which
    // leaves 0x8000 in the third group.
    for (const Case& c : std::vector<Case>{{"2001:db8:1:2::5", 64, "2001:db8:1:2::"},
                                           {"fd00:1234:5678::5", 48, "fd00:1234:5678::"},
                                           {"2001:db8:ffff:ffff::1", 33, "2001:db8:8000::"},
                                           {"2001:db8::1", 0, "::"},
                                           {"2001:db8::1", 128, "2001:db8::1"},
                                           {"2001:db8::1", 200, "2001:db8::1"}}) {
        EXPECT_EQ(ipv6_network(ip(c.address), c.length).to_string(), c.network) << c.address << "/" << int(c.length);
    }
    using Prefix = std::optional<HelperIpv6PrefixRecord>;
    // The inferred prefix is the first 96 bits when the last 32 bits are c000:aa or c000:ab. The
    // prefix need not be 64:ff9b::, as the second case shows.
    EXPECT_EQ(infer_pref64_prefix(ip("64:ff9b::c000:aa")), Prefix({"64:ff9b::", 96}));
    EXPECT_EQ(infer_pref64_prefix(ip("2001:db8:64:ff9b:1:2:c000:ab")), Prefix({"2001:db8:64:ff9b:1:2::", 96}));
    EXPECT_EQ(infer_pref64_prefix(ip("2001:db8::1")), std::nullopt);
    // The low bits c000:ac are not accepted, so no prefix is inferred.
    EXPECT_EQ(infer_pref64_prefix(ip("64:ff9b::c000:ac")), std::nullopt);
}

// The list is expected to keep its built-in order when no server is preferred, when the preferred
// name is unknown or when it is only whitespace.
TEST(StunServerOrder, PreferredServerRotatesTheIpv4List) {
    auto hosts = [](const std::vector<StunServer>& order) {
        std::vector<std::string_view> names;
        for (const auto& server : order) names.push_back(server.host);
        return names;
    };
    const auto builtin = hosts(std::vector<StunServer>(STUN_SERVERS.begin(), STUN_SERVERS.end()));
    EXPECT_EQ(hosts(stun_v4_server_order(std::nullopt)), builtin);
    EXPECT_EQ(hosts(stun_v4_server_order("stun.unlisted.example")), builtin);
    EXPECT_EQ(hosts(stun_v4_server_order("  \t")), builtin);
    // The fourth host is lowercased and padded with a space and a tab, and then its first letter
    // is uppercased. Matching must therefore ignore surrounding whitespace and case.
    const std::string fourth = " " + quillvane_support::ascii_lowercase(STUN_SERVERS[3].host) + "\t";
    std::string mixed_case = fourth;
    mixed_case[1] = static_cast<char>(std::toupper(mixed_case[1]));
    // The list is rotated rather than reordered: it starts at the preferred entry and wraps
    // around. This assumes six built-in servers.
    const std::vector<std::string_view> rotated = {builtin[3], builtin[4], builtin[5], builtin[0], builtin[1],
                                                   builtin[2]};
    EXPECT_EQ(hosts(stun_v4_server_order(mixed_case)), rotated);
}

TEST(StunConsensus, Ipv4Record) {
    const SocketAddress local = sock("10.0.0.2", 33535);
    auto sample = [&](const char* public_ip, std::uint16_t port) { return StunV4Sample{sock(public_ip, port), local}; };
    // No samples give a default record.
    EXPECT_EQ(stun_v4_record({}), HelperStunV4EvidenceRecord{});

    const auto one = stun_v4_record(std::vector{sample("198.51.100.7", 40000)});
    // A single sample fills the address, port and local values and a one-entry candidate list, but
    // gives neither consensus nor inconsistency.
    EXPECT_EQ(one, (HelperStunV4EvidenceRecord{"198.51.100.7", 40000, "10.0.0.2", 33535, {"198.51.100.7"}, false, false}));

    const auto agree = stun_v4_record(std::vector{sample("198.51.100.7", 40000), sample("198.51.100.7", 40000)});
    EXPECT_TRUE(agree.consensus_ok);
    EXPECT_FALSE(agree.inconsistent);

    // The same address with different ports is inconsistent, and the candidate list still holds
    // that address only once.
    const auto ports_differ = stun_v4_record(std::vector{sample("198.51.100.7", 40000), sample("198.51.100.7", 40001)});
    EXPECT_FALSE(ports_differ.consensus_ok);
    EXPECT_TRUE(ports_differ.inconsistent);
    EXPECT_EQ(ports_differ.public_ip_candidates, std::vector<std::string>{"198.51.100.7"});

    // Candidates in text order, not numeric order; the first sample gives the values.
    const auto two = stun_v4_record(std::vector{sample("9.0.0.1", 1), sample("10.0.0.1", 2)});
    EXPECT_EQ(two.public_ip_candidates, (std::vector<std::string>{"10.0.0.1", "9.0.0.1"}));
    EXPECT_EQ(two.public_ip, "9.0.0.1");
    EXPECT_EQ(two.public_port, 1);
}

// A server is confirmed only when two of its answers agree, and consensus needs two confirmed
// servers that agree. The local source must be one of the listed global or ULA addresses,
// otherwise the record stays empty.
TEST(StunConsensus, Ipv6Record) {
    NativeAccessDemarcationInputs inputs;
    inputs.interface_evidence.local_global_addresses = {"2001:db8::5"};
    inputs.interface_evidence.local_ula_addresses = {"fd00::5"};
    auto sample = [](const char* server, const char* reflexive, const char* local, std::uint16_t port) {
        return StunV6Sample{server, ip(reflexive), ip(local), port};
    };
    struct Expect {
        std::optional<std::string> reflexive;
        bool consensus, inconsistent, matches, rewrite;
    };
    struct Case {
        const char* name;
        std::vector<StunV6Sample> samples;
        Expect expect;
    };
    // A rewrite is confirmed when the agreed reflexive address differs from the listed ULA source.
    // The first case's reflexive address equals its source, so it counts as a match instead.
    const std::vector<Case> cases = {
        {"two confirmed servers agree, no translation",
         {sample("b", "2001:db8::5", "2001:db8::5", 33536), sample("b", "2001:db8::5", "2001:db8::5", 33536),
          sample("a", "2001:db8::5", "2001:db8::5", 33536), sample("a", "2001:db8::5", "2001:db8::5", 33536)},
         {"2001:db8::5", true, false, true, false}},
        {"two confirmed servers agree on a rewritten address",
         {sample("a", "2001:db8:ffff::9", "fd00::5", 33536), sample("a", "2001:db8:ffff::9", "fd00::5", 33536),
          sample("b", "2001:db8:ffff::9", "fd00::5", 33536), sample("b", "2001:db8:ffff::9", "fd00::5", 33536)},
         {"2001:db8:ffff::9", true, false, false, true}},
        {"two confirmed servers disagree; the first by name is chosen",
         {sample("b", "2001:db8::b", "2001:db8::5", 33536), sample("b", "2001:db8::b", "2001:db8::5", 33536),
          sample("a", "2001:db8::a", "2001:db8::5", 33536), sample("a", "2001:db8::a", "2001:db8::5", 33536)},
         {"2001:db8::a", false, true, false, false}},
        {"each server answered once: the first sample, nothing confirmed",
         {sample("b", "2001:db8::b", "2001:db8::5", 33536), sample("a", "2001:db8::a", "2001:db8::5", 33536)},
         {"2001:db8::b", false, false, false, false}},
        {"one confirmed server is no consensus",
         {sample("a", "2001:db8::5", "2001:db8::5", 33536), sample("a", "2001:db8::5", "2001:db8::5", 33536)},
         {"2001:db8::5", false, false, false, false}},
        {"a server whose two answers differ is not confirmed",
         {sample("a", "2001:db8::5", "2001:db8::5", 33536), sample("a", "2001:db8::6", "2001:db8::5", 33536),
          sample("b", "2001:db8::5", "2001:db8::5", 33536), sample("b", "2001:db8::5", "2001:db8::5", 33536)},
         {"2001:db8::5", false, false, false, false}},
        {"a local source that is not a listed address empties the record",
         {sample("a", "2001:db8::5", "2001:db8::77", 33536), sample("a", "2001:db8::5", "2001:db8::77", 33536),
          sample("b", "2001:db8::5", "2001:db8::77", 33536), sample("b", "2001:db8::5", "2001:db8::77", 33536)},
         {std::nullopt, false, false, false, false}},
    };
    for (const Case& c : cases) {
        const auto record = stun_v6_record(c.samples, inputs);
        EXPECT_EQ(record.reflexive_ip, c.expect.reflexive) << c.name;
        EXPECT_EQ(record.consensus_ok, c.expect.consensus) << c.name;
        EXPECT_EQ(record.inconsistent, c.expect.inconsistent) << c.name;
        EXPECT_EQ(record.reflexive_matches_local_source, c.expect.matches) << c.name;
        EXPECT_EQ(record.rewrite_confirmed, c.expect.rewrite) << c.name;
        // The local source port is present exactly when a reflexive address was kept.
        EXPECT_EQ(record.local_source_port.has_value(), c.expect.reflexive.has_value()) << c.name;
    }
}

// The STUN sample must have left from the mapped internal port 33535. A NAT-PMP address and port
// equal to the STUN public pair match. When the NAT-PMP port differs, a PCP answer with the same
// pair still matches, and PCP alone suffices.
TEST(MappingMatch, NatPmpFirstThenPcp) {
    HelperStunV4EvidenceRecord stun{"203.0.113.9", 41000, "10.0.0.2", 33535, {"203.0.113.9"}, false, false};
    using Pcp = std::optional<std::pair<std::string, std::uint16_t>>;
    struct Case {
        const char* name;
        std::optional<std::uint16_t> stun_local_port;
        std::optional<std::string> nat_pmp;
        std::optional<std::uint16_t> mapped;
        Pcp pcp;
        bool match;
    };
    const std::vector<Case> cases = {
        {"NAT-PMP address and port", 33535, "203.0.113.9", 41000, std::nullopt, true},
        {"NAT-PMP address, other port; PCP agrees", 33535, "203.0.113.9", 41001, Pcp({"203.0.113.9", 41000}), true},
        {"NAT-PMP address, other port; no PCP", 33535, "203.0.113.9", 41001, std::nullopt, false},
        {"NAT-PMP mapping not accepted", 33535, "203.0.113.9", std::nullopt, std::nullopt, false},
        {"PCP alone", 33535, std::nullopt, std::nullopt, Pcp({"203.0.113.9", 41000}), true},
        {"PCP other address", 33535, std::nullopt, std::nullopt, Pcp({"203.0.113.10", 41000}), false},
        {"STUN from an ephemeral port", 40999, "203.0.113.9", 41000, Pcp({"203.0.113.9", 41000}), false},
    };
    for (const Case& c : cases) {
        // One STUN record is reused for every case, with only its local port swapped.
        stun.local_port = c.stun_local_port;
        EXPECT_EQ(mapping_tuple_match_public_v4(stun, c.nat_pmp, c.mapped, c.pcp), c.match) << c.name;
    }
}

}  // namespace
}  // namespace quillvane_platform_network::access_demarcation
