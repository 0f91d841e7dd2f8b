// Response decoding: RFC 4884 boundaries, MPLS label stacks, malformed and truncated
// messages with their exact error texts, and which echo replies count.
#include <gtest/gtest.h>

#include "support/fake_network.hpp"
#include "vorrel-core/net/extension.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/ipv6.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using quillvane_support::ByteView;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The router addresses stand for a hop between source and target; the decoder treats echo replies
// from them differently from replies sent by DST4 or DST6.
const IpAddress SRC4 = ip("192.0.2.1");
const IpAddress DST4 = ip("198.51.100.7");
const IpAddress ROUTER4 = ip("203.0.113.9");
const IpAddress SRC6 = ip("2001:db8::1");
const IpAddress DST6 = ip("2001:db8::99");
const IpAddress ROUTER6 = ip("2001:db8:7::1");

// Every record built here expects a 0xA5 payload pattern, which is how the decoder tells this
// channel's own echoes from echoes that carry another payload.
net::Ipv4 record4(Protocol protocol, IcmpExtensionParseMode mode = IcmpExtensionParseMode::Enabled) {
    net::Ipv4 r;
    r.src_addr = SRC4;
    r.dest_addr = DST4;
    r.protocol = protocol;
    r.payload_pattern = PayloadPattern{0xA5};
    r.icmp_extension_parse_mode = mode;
    return r;
}

net::Ipv6 record6(Protocol protocol, IcmpExtensionParseMode mode = IcmpExtensionParseMode::Enabled) {
    net::Ipv6 r;
    r.src_addr = SRC6;
    r.dest_addr = DST6;
    r.protocol = protocol;
    r.payload_pattern = PayloadPattern{0xA5};
    r.icmp_extension_parse_mode = mode;
    return r;
}

// A quoted IPv4 packet of `protocol` with the given transport bytes, padded with zeros to
// `pad_to` bytes.
Bytes quoted4(std::uint8_t protocol, Bytes transport, std::size_t pad_to = 0) {
    // The buffer may be longer than the packet, but the total length in bytes 2 and 3 covers only
    // header and transport. For example, 8 transport bytes padded to 128 give a 128-byte buffer
    // whose total length is 28 (0x00, 0x1C).
    Bytes out(std::max(20 + transport.size(), pad_to));
    // 0x45 is IPv4 with a 5-word, 20-byte header, which is why the transport bytes start at offset
    // 20.
    out[0] = 0x45;
    out[1] = 0x20;  // type of service
    const std::size_t total = 20 + transport.size();
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    out[4] = 0x82;
    out[5] = 0xA0;  // identification 33440
    // Byte 8 is the TTL, set to 1, and byte 9 the protocol number; the header checksum stays zero.
    out[8] = 1;
    out[9] = protocol;
    std::copy(SRC4.bytes().begin(), SRC4.bytes().end(), out.begin() + 12);
    std::copy(DST4.bytes().begin(), DST4.bytes().end(), out.begin() + 16);
    std::copy(transport.begin(), transport.end(), out.begin() + 20);
    return out;
}

Bytes echo_request(std::uint16_t id, std::uint16_t seq) {
    // Type 8 code 0 with a zero checksum, then identifier and sequence in network byte order.
    return {8,
            0,
            0,
            0,
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(seq >> 8),
            static_cast<std::uint8_t>(seq)};
}

// Packs a 20-bit label, 3 exp bits, the bottom-of-stack bit and the TTL. For example, label
// 0x12345, exp 5, bos true, ttl 64 gives 0x12, 0x34, 0x5B, 0x40.
Bytes mpls_entry(std::uint32_t label, std::uint8_t exp, bool bos, std::uint8_t ttl) {
    return {static_cast<std::uint8_t>(label >> 12), static_cast<std::uint8_t>(label >> 4),
            static_cast<std::uint8_t>(((label & 0xF) << 4) | (exp << 1) | (bos ? 1 : 0)), ttl};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only the IPv4 path wraps the message in an IP packet from `from`; the IPv6 calls below pass the
// bare ICMPv6 message and its sender separately.
Expected<std::optional<probe::Response>> decode4(const net::Ipv4& r, const Bytes& icmp, IpAddress from = ROUTER4) {
    auto pkt = ipv4_icmp_packet(from, SRC4, ByteView(icmp));
    return r.extract_probe_resp(ByteView(pkt), Instant{});
}

}  // namespace

TEST(IcmpErrorSplit, Rfc4884LengthRules) {
    struct Case {
        const char* name;
        std::size_t body;      // bytes after the 8-byte header
        std::uint8_t length;   // length attribute
        std::size_t word;      // 4 (ICMP) or 8 (ICMPv6)
        std::size_t datagram;  // expected datagram size
        std::optional<std::size_t> ext_offset;
    } cases[] = {
        {"short message: everything is datagram", 128, 32, 4, 128, std::nullopt},
        {"length beyond the body", 200, 60, 4, 200, std::nullopt},
        {"compliant 128 + extension", 140, 32, 4, 128, 136},
        {"compliant 160 + extension", 172, 40, 4, 160, 168},
        {"compliant 160, fewer than 4 bytes after", 162, 40, 4, 162, std::nullopt},
        {"non-compliant length 0", 136, 0, 4, 128, 136},
        {"non-compliant, exactly 136 bytes", 128 + 1, 0, 4, 129, std::nullopt},
        {"icmpv6 words of 8 bytes", 140, 16, 8, 128, 136},
        {"icmpv6 168 + extension", 180, 21, 8, 168, 176},
        {"short length, structure at 136", 148, 8, 4, 32, 136},
    };
    for (const auto& c : cases) {
        Bytes msg(8 + c.body, 0);
        // The length attribute sits in byte 5 of an ICMP header and in byte 4 of an ICMPv6 header,
        // and the same index is passed to split_icmp_error.
        msg[c.word == 4 ? 5 : 4] = c.length;
        // With an all-zero message, the only input that varies is the length attribute against the
        // body size. For example, length 32 in 4-byte words gives a 128-byte datagram, and with
        // 140 body bytes the extension starts at 8 + 128 = 136.
        auto parts = net::extension::split_icmp_error(ByteView(msg), c.word == 4 ? 5 : 4, c.word);
        EXPECT_EQ(parts.datagram.size(), c.datagram) << c.name;
        ASSERT_EQ(parts.extension.has_value(), c.ext_offset.has_value()) << c.name;
        if (c.ext_offset) {
            EXPECT_EQ(parts.extension->size(), msg.size() - *c.ext_offset) << c.name;
            // Comparing data pointers checks that the extension is a view into msg at that offset,
            // not a copy.
            EXPECT_EQ(parts.extension->span().data(), msg.data() + *c.ext_offset) << c.name;
        }
    }
}

TEST(ExtensionObjects, StructuresObjectsAndErrors) {
    using net::extension::parse_extensions;
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<probe::Extensions> expected;
        const char* error = nullptr;
    };
    // The fields are label, exp, bottom of stack and TTL, in that order, matching the arguments of
    // mpls_entry.
    probe::MplsLabelStack one_member{{{0x12345, 5, 1, 64}}};
    probe::MplsLabelStack two_members{{{16, 0, 0, 1}, {17, 7, 1, 255}}};
    probe::UnknownExtension interface_info{2, 7, {1, 2, 3, 4, 5}};
    // A success with an empty Extensions is an expected outcome of its own, as in the version 1
    // case, and differs from an error.
    Case cases[] = {
        {"one MPLS entry", extension_structure(2, {extension_object(1, 1, mpls_entry(0x12345, 5, true, 64))}),
         probe::Extensions{{one_member}}},
        {"entries stop at bottom of stack",
         extension_structure(2, {extension_object(1, 9,
                                                  concat({mpls_entry(16, 0, false, 1), mpls_entry(17, 7, true, 255),
                                                          mpls_entry(18, 0, true, 2)}))}),
         probe::Extensions{{two_members}}},
        {"trailing partial entry ignored",
         extension_structure(2, {extension_object(1, 1, concat({mpls_entry(0x12345, 5, false, 64), Bytes{1, 2}}))}),
         probe::Extensions{{probe::MplsLabelStack{{{0x12345, 5, 0, 64}}}}}},
        {"unknown class kept with its payload", extension_structure(2, {extension_object(2, 7, {1, 2, 3, 4, 5})}),
         probe::Extensions{{interface_info}}},
        {"version 1 gives nothing", extension_structure(1, {extension_object(1, 1, mpls_entry(1, 0, true, 1))}),
         probe::Extensions{}},
        {"length 2 ends the walk",
         concat({extension_structure(2, {extension_object(2, 7, {1, 2, 3, 4, 5})}), Bytes{0, 2, 1, 1, 9, 9}}),
         probe::Extensions{{interface_info}}},
        {"length beyond the bytes ends the walk",
         concat({extension_structure(2, {extension_object(2, 7, {1, 2, 3, 4, 5})}), Bytes{0, 40, 1, 1, 9, 9}}),
         probe::Extensions{{interface_info}}},
        {"empty MPLS object", extension_structure(2, {extension_object(1, 1, {})}), std::nullopt,
         "invalid packet: insufficient buffer for MplsLabelStackPacket packet, minimum=4, provided=0"},
        {"short structure", Bytes{0x20, 0, 0}, std::nullopt,
         "invalid packet: insufficient buffer for ExtensionsPacket packet, minimum=4, provided=3"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_extensions(ByteView(c.bytes));
        if (c.error) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().to_string(), c.error) << c.name;
        } else {
            // The error text is streamed only if the assertion fails, so error() is never read on
            // a success.
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
            EXPECT_EQ(*parsed, *c.expected) << c.name << ": " << probe::debug_string(*parsed);
        }
    }
}

// One received message and what the decoder must make of it.
struct DecodeCase {
    const char* name;
    bool v6;
    Protocol protocol;
    IcmpExtensionParseMode mode;
    Bytes message;  // ICMP / ICMPv6 message
    IpAddress from;
    enum Outcome { None, Some, Fails } outcome;
    const char* error = nullptr;
    // SIZE_MAX means the count is not checked; any other value also requires that extensions be
    // present.
    std::size_t extension_count = SIZE_MAX;  // checked when not SIZE_MAX; absent counts as 0 only if present
    // When set, the response must carry no extensions at all, which differs from an extension
    // count of 0.
    bool extensions_absent = false;
};

// gtest prints the parameter through this, so a failing case shows its name instead of a byte
// dump.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decoder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoder, Outcome) {
    const auto& c = GetParam();
    Expected<std::optional<probe::Response>> r;
    if (c.v6) {
        // extract_probe_resp for IPv6 takes the sender as an argument, because the bare ICMPv6
        // message holds no addresses.
        r = record6(c.protocol, c.mode).extract_probe_resp(ByteView(c.message), c.from, Instant{});
    } else {
        r = decode4(record4(c.protocol, c.mode), c.message, c.from);
    }
    switch (c.outcome) {
        case DecodeCase::Fails:
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
            break;
        case DecodeCase::None:
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            // None means a successful decode that yields no response, which differs from Fails.
            EXPECT_FALSE(*r) << c.name;
            break;
        case DecodeCase::Some:
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            ASSERT_TRUE(*r) << c.name;
            if (c.extensions_absent) {
                EXPECT_FALSE((*r)->extensions) << c.name;
            }
            if (c.extension_count != SIZE_MAX) {
                ASSERT_TRUE((*r)->extensions) << c.name;
                EXPECT_EQ((*r)->extensions->extensions.size(), c.extension_count) << c.name;
            }
            break;
    }
}

namespace {

Bytes mpls_te_message(std::uint8_t version) {
    // The echo quote is padded to 128 bytes so that length 32, in 4-byte words, ends the datagram
    // exactly where the extension structure starts.
    const Bytes quoted = quoted4(1, echo_request(0x5953, 33434), 128);
    const Bytes ext = extension_structure(version, {extension_object(1, 1, mpls_entry(100, 0, true, 1))});
    // Time exceeded, code 0, with the length attribute in byte 5.
    return icmp_error(11, 0, 5, 32, ByteView(quoted), ByteView(ext));
}

// The checksum is fixed at 0x1234 so the decoder's reading of it can be checked as
// actual_udp_checksum.
Bytes udp_header(std::uint16_t src, std::uint16_t dst, std::uint16_t len) {
    return {static_cast<std::uint8_t>(src >> 8),
            static_cast<std::uint8_t>(src),
            static_cast<std::uint8_t>(dst >> 8),
            static_cast<std::uint8_t>(dst),
            static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len),
            0x12,
            0x34};
}

std::vector<DecodeCase> decode_cases() {
    using IM = IcmpExtensionParseMode;
    // A quoted echo with no payload, for cases where only the message type or the sender decides
    // the outcome.
    const Bytes echo_quote = quoted4(1, echo_request(0x5953, 33434));
    const Bytes tcp8 = {0x82, 0x9a, 0x01, 0xbb, 0, 0, 0, 1};
    const Bytes payload56(56, 0xA5);
    // Holds the marker text followed by zeros, 56 bytes in all, the same length as payload56, so
    // the contents and not the length set it apart.
    const Bytes marker_payload = [] {
        Bytes b(56, 0);
        const std::string m = "ZODODARIZEREZI";
        std::copy(m.begin(), m.end(), b.begin());
        return b;
    }();
    const Bytes quoted6_udp_truncated = [] {
        // The quoted IPv6 header claims 1000 payload bytes; the router sent 14.
        Bytes udp = concat({udp_header(33435, 33434, 16), Bytes{'v', 'o', 'r', 'r', 'e', 'l'}});
        Bytes pkt = ipv6_packet(SRC6, DST6, 17, 1, 0, ByteView(udp));
        // Bytes 4 and 5 of the IPv6 header are the payload length, overwritten here to 0x03E8.
        pkt[4] = 0x03;
        pkt[5] = 0xE8;
        return pkt;
    }();
    const Bytes quoted6_tcp8 = ipv6_packet(SRC6, DST6, 6, 1, 0, ByteView(tcp8));
    // Echo requests as errors quote them: one of this channel's (56 pattern bytes), and one of
    // the ICMP probe lane, which shares identifier and sequence space but carries its marker.
    const std::string lane_marker = "ZODODARIZEREZI";
    const Bytes lane_payload(lane_marker.begin(), lane_marker.end());
    const Bytes own_echo4 = quoted4(1, concat({echo_request(0x5953, 33434), payload56}));
    const Bytes lane_echo4 = quoted4(1, concat({echo_request(0x5953, 33434), lane_payload}));
    Bytes own_echo6 =
        ipv6_packet(SRC6, DST6, 58, 1, 0, ByteView(concat({echo_request(0x5953, 33434), Bytes(36, 0xA5)})));
    Bytes lane_echo6 = ipv6_packet(SRC6, DST6, 58, 1, 0, ByteView(concat({echo_request(0x5953, 33434), lane_payload})));
    // Byte 40 is the first byte after the IPv6 header; echo_request writes the ICMPv4 type 8, so
    // it is replaced by 128, the ICMPv6 echo request type.
    own_echo6[40] = lane_echo6[40] = 128;
    // A router that quotes 12 bytes of the lane's echo (its first 4 payload bytes), and one that
    // quotes 16 bytes of this channel's own and pads the quote with zeros to 128 bytes.
    Bytes lane_echo4_cut = quoted4(1, concat({echo_request(0x5953, 33434), lane_payload}));
    // 20 header bytes plus 12 echo bytes: the 8-byte echo header and the first 4 marker bytes.
    lane_echo4_cut.resize(20 + 12);
    Bytes own_echo4_padded = quoted4(1, concat({echo_request(0x5953, 33434), payload56}), 128);
    // Keeps the 8-byte echo header and 16 pattern bytes, then zero-fills to 128. The quoted total
    // length still claims 84 bytes.
    own_echo4_padded.resize(20 + 8 + 16);
    own_echo4_padded.resize(128);
    Bytes bad_ihl = quoted4(17, udp_header(1, 2, 8));
    // An IHL of 15 words claims a 60-byte header, but the quote has only 20 + 8 = 28 bytes.
    bad_ihl[0] = 0x4F;  // 60-byte header in a 28-byte quote

    // For ICMPv4 the length attribute is in byte 5 and for ICMPv6 in byte 4; the fourth icmp_error
    // argument is that length, 0 where no extension is meant.
    return {
        {"time exceeded code 1 is ignored", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 1, 5, 0, ByteView(echo_quote)), ROUTER4, DecodeCase::None},
        {"port unreachable from the target", false, Protocol::Icmp, IM::Enabled,
         icmp_error(3, 3, 5, 0, ByteView(echo_quote)), DST4, DecodeCase::Some},
        {"echo request is not a response", false, Protocol::Icmp, IM::Enabled, echo_request(0x5953, 1), DST4,
         DecodeCase::None},
        {"echo reply on a UDP channel", false, Protocol::Udp, IM::Enabled,
         echo_reply(false, 0x5953, 33434, ByteView(payload56)), DST4, DecodeCase::None},
        {"echo reply with the trace payload from the target", false, Protocol::Icmp, IM::Enabled,
         echo_reply(false, 0x5953, 33434, ByteView(payload56)), DST4, DecodeCase::Some},
        {"echo reply from another host", false, Protocol::Icmp, IM::Enabled,
         echo_reply(false, 0x5953, 33434, ByteView(payload56)), ROUTER4, DecodeCase::None},
        {"echo reply of the ICMP probe lane", false, Protocol::Icmp, IM::Enabled,
         echo_reply(false, 0x5953, 33434, ByteView(marker_payload)), DST4, DecodeCase::None},
        {"echo reply with a shorter payload", false, Protocol::Icmp, IM::Enabled,
         echo_reply(false, 0x5953, 33434, ByteView(Bytes(16, 0xA5))), DST4, DecodeCase::None},
        {"icmpv6 echo reply from another host", true, Protocol::Icmp, IM::Enabled,
         echo_reply(true, 0x5953, 33434, ByteView(Bytes(36, 0xA5))), ROUTER6, DecodeCase::None},
        {"admin prohibited about an own echo", false, Protocol::Icmp, IM::Enabled,
         icmp_error(3, 13, 5, 0, ByteView(own_echo4)), DST4, DecodeCase::Some},
        {"admin prohibited about an ICMP probe lane echo", false, Protocol::Icmp, IM::Enabled,
         icmp_error(3, 13, 5, 0, ByteView(lane_echo4)), DST4, DecodeCase::None},
        {"time exceeded about an ICMP probe lane echo", false, Protocol::Icmp, IM::Disabled,
         icmp_error(11, 0, 5, 0, ByteView(lane_echo4)), ROUTER4, DecodeCase::None},
        {"lane echo quoted up to 4 payload bytes", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(lane_echo4_cut)), ROUTER4, DecodeCase::None},
        {"own echo quoted in part and padded by the router", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(own_echo4_padded)), ROUTER4, DecodeCase::Some},
        {"icmpv6 admin prohibited about an own echo", true, Protocol::Icmp, IM::Enabled,
         icmp_error(1, 1, 4, 0, ByteView(own_echo6)), DST6, DecodeCase::Some},
        {"icmpv6 admin prohibited about an ICMP probe lane echo", true, Protocol::Icmp, IM::Enabled,
         icmp_error(1, 1, 4, 0, ByteView(lane_echo6)), DST6, DecodeCase::None},
        {"icmpv6 time exceeded about an ICMP probe lane echo", true, Protocol::Icmp, IM::Disabled,
         icmp_error(3, 0, 4, 0, ByteView(lane_echo6)), ROUTER6, DecodeCase::None},
        {"icmpv6 echo reply from the target", true, Protocol::Icmp, IM::Enabled,
         echo_reply(true, 0x5953, 33434, ByteView(Bytes(36, 0xA5))), DST6, DecodeCase::Some},
        {"MPLS extension", false, Protocol::Icmp, IM::Enabled, mpls_te_message(2), ROUTER4, DecodeCase::Some, nullptr,
         1},
        {"extension version 1", false, Protocol::Icmp, IM::Enabled, mpls_te_message(1), ROUTER4, DecodeCase::Some,
         nullptr, 0},
        {"extensions disabled", false, Protocol::Icmp, IM::Disabled, mpls_te_message(2), ROUTER4, DecodeCase::Some,
         nullptr, SIZE_MAX, true},
        {"non-compliant length 0 reads the structure at 136", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(quoted4(1, echo_request(0x5953, 1), 128)),
                    ByteView(extension_structure(2, {extension_object(2, 1, {})}))),
         ROUTER4, DecodeCase::Some, nullptr, 1},
        {"empty MPLS object fails", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 0, 5, 32, ByteView(quoted4(1, echo_request(0x5953, 1), 128)),
                    ByteView(extension_structure(2, {extension_object(1, 1, {})}))),
         ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for MplsLabelStackPacket packet, minimum=4, provided=0"},
        {"tcp quote of 8 bytes over IPv4", false, Protocol::Tcp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(quoted4(6, tcp8))), ROUTER4, DecodeCase::Some},
        {"tcp quote of 8 bytes over IPv6", true, Protocol::Tcp, IM::Enabled,
         icmp_error(3, 0, 4, 0, ByteView(quoted6_tcp8)), ROUTER6, DecodeCase::Fails,
         "invalid packet: insufficient buffer for TcpPacket packet, minimum=20, provided=8"},
        {"quoted IPv6 payload length beyond the quote", true, Protocol::Udp, IM::Enabled,
         icmp_error(3, 0, 4, 0, ByteView(quoted6_udp_truncated)), ROUTER6, DecodeCase::Some},
        {"quote of another protocol", false, Protocol::Udp, IM::Enabled, icmp_error(11, 0, 5, 0, ByteView(echo_quote)),
         ROUTER4, DecodeCase::None},
        {"short ICMP message", false, Protocol::Icmp, IM::Enabled, Bytes{11, 0, 0, 0}, ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for IcmpPacket packet, minimum=8, provided=4"},
        {"short quoted IPv4 header", false, Protocol::Udp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(Bytes(12, 0x45))), ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for Ipv4Packet packet, minimum=20, provided=12"},
        {"short quoted IPv6 header", true, Protocol::Udp, IM::Enabled,
         icmp_error(3, 0, 4, 0, ByteView(Bytes(30, 0x60))), ROUTER6, DecodeCase::Fails,
         "invalid packet: insufficient buffer for Ipv6Packet packet, minimum=40, provided=30"},
        {"short quoted UDP header", false, Protocol::Udp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(quoted4(17, {0x82, 0x9b, 0x82, 0x9a}))), ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for UdpPacket packet, minimum=8, provided=4"},
        {"short quoted echo request", false, Protocol::Icmp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(quoted4(1, {8, 0, 0, 0}))), ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for EchoRequestPacket packet, minimum=8, provided=4"},
        {"quoted header length beyond the quote", false, Protocol::Udp, IM::Enabled,
         icmp_error(11, 0, 5, 0, ByteView(bad_ihl)), ROUTER4, DecodeCase::Fails,
         "invalid packet: insufficient buffer for Ipv4Packet header, header_length=60, provided=28"},
        {"icmpv6 time exceeded code 1", true, Protocol::Udp, IM::Enabled,
         icmp_error(3, 1, 4, 0, ByteView(quoted6_udp_truncated)), ROUTER6, DecodeCase::None},
        {"other ICMP types", false, Protocol::Icmp, IM::Enabled, icmp_error(5, 0, 5, 0, ByteView(echo_quote)), ROUTER4,
         DecodeCase::None},
    };
}

}  // namespace

// Test names allow only letters, digits and underscores, so every other character becomes '_',
// turning "time exceeded code 1 is ignored" into time_exceeded_code_1_is_ignored.
INSTANTIATE_TEST_SUITE_P(Messages, Decoder, ::testing::ValuesIn(decode_cases()), [](const auto& info) {
    std::string name;
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(DecoderFields, QuotedFieldsAreCarriedOver) {
    // UDP over IPv4: identification, destination, ports, type of service, both checksums.
    const Bytes udp = concat({udp_header(33435, 33434, 64), Bytes(56, 0)});
    auto r = decode4(record4(Protocol::Udp), icmp_error(11, 0, 5, 0, ByteView(quoted4(17, udp))));
    ASSERT_TRUE(r && *r);
    const auto& u = std::get<probe::UdpProtocolResponse>((*r)->data.proto_resp);
    // 33440 is the identification written by quoted4 into bytes 4 and 5.
    EXPECT_EQ(u.identifier, 33440);
    EXPECT_EQ(u.dest_addr, DST4);
    EXPECT_EQ(u.src_port, 33435);
    EXPECT_EQ(u.dest_port, 33434);
    // 0x20 is the type of service byte that quoted4 sets.
    EXPECT_EQ(u.tos, 0x20);
    EXPECT_EQ(u.actual_udp_checksum, 0x1234);
    EXPECT_EQ(u.payload_len, 56);
    // The payload is all zeros, so it carries no marker.
    EXPECT_FALSE(u.has_magic);

    // A quoted UDP length below 8 wraps in 16 bits.
    auto wrapped = decode4(record4(Protocol::Udp), icmp_error(11, 0, 5, 0, ByteView(quoted4(17, udp_header(1, 2, 4)))));
    ASSERT_TRUE(wrapped && *wrapped);
    // A length of 4 minus the 8-byte header, taken modulo 65536, is 65532.
    EXPECT_EQ(std::get<probe::UdpProtocolResponse>((*wrapped)->data.proto_resp).payload_len, 65532);

    // The truncated IPv6 quote still finds the marker in the bytes present.
    Bytes udp6 = concat({udp_header(33435, 33434, 16), Bytes{'v', 'o', 'r', 'r', 'e', 'l', 0, 0}});
    Bytes quoted = ipv6_packet(SRC6, DST6, 17, 1, 0xB8, ByteView(udp6));
    // Byte 5 is the low byte of the quoted payload length, so the header claims more bytes than
    // the 16 UDP bytes present.
    quoted[5] = 200;
    auto r6 = record6(Protocol::Udp)
                  .extract_probe_resp(ByteView(icmp_error(3, 0, 4, 0, ByteView(quoted))), ROUTER6, Instant{});
    ASSERT_TRUE(r6 && *r6);
    const auto& u6 = std::get<probe::UdpProtocolResponse>((*r6)->data.proto_resp);
    EXPECT_TRUE(u6.has_magic);
    EXPECT_EQ(u6.payload_len, 2);
    // For IPv6 the type of service comes from the traffic class, 0xB8 here, as given to
    // ipv6_packet.
    EXPECT_EQ(u6.tos, 0xB8);
    // The IPv6 header has no identification field, so the identifier is 0.
    EXPECT_EQ(u6.identifier, 0);
    EXPECT_EQ(u6.expected_udp_checksum, u6.actual_udp_checksum);

    // MPLS member fields.
    auto te = decode4(record4(Protocol::Icmp), mpls_te_message(2));
    ASSERT_TRUE(te && *te && (*te)->extensions);
    const auto& stack = std::get<probe::MplsLabelStack>((*te)->extensions->extensions.at(0));
    // Matches mpls_entry(100, 0, true, 1) in mpls_te_message, with the bottom-of-stack bit read
    // back as 1.
    EXPECT_EQ(stack.members, (std::vector<probe::MplsLabelStackMember>{{100, 0, 1, 1}}));
}
