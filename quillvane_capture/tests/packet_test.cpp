/*
 * Unit tests for turning captured frames into parsed packets. Link headers (BSD loopback, Ethernet
 * with VLAN tags, Linux cooked SLL and SLL2, pktap versions 1 and 2, raw IP) must be stripped down
 * to the IPv4 or IPv6 packet. The IP and extension headers must then yield ports, fragment data
 * and a transport payload held inside the declared lengths. Frames come from the frame_builder
 * helpers and the CLIENT/SERVER address constants. Most tests are tables that pair an input with
 * whether it parses and what it yields. Address text forms, flow observation lengths, captured
 * against declared IP lengths and host normalization are checked separately.
 */
#include "quillvane_capture/packet.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/frame_builder.hpp"

namespace quillvane_capture::packet {
namespace {

using namespace quillvane_capture::test;

Bytes dns_query_udp4() { return ipv4(CLIENT4, SERVER4, 17, udp(40000, 53, Bytes{1, 2, 3, 4})); }

// A pktap version 1 header (52 bytes + `extra`) in front of an inner frame.
Bytes pktap_v1(bool little_endian, std::uint32_t inner_linktype, std::uint32_t link_header_len, const Bytes& inner,
               std::uint32_t trailer_len = 0, std::size_t extra = 0) {
    Bytes out;
    // Writes the 32-bit fields in the chosen byte order: header length at offset 0, version at 4
    // and inner link type at 8.
    auto put = [&](std::uint32_t value) { little_endian ? put32le(out, value) : put32(out, value); };
    put(static_cast<std::uint32_t>(52 + extra));
    put(1);  // header version
    put(inner_linktype);
    // Zero fill up to offset 44, where link header length (44) and trailer length (48) follow.
    out.resize(44, 0);
    put(link_header_len);
    put(trailer_len);
    // Extra header bytes are 0xEE, so if the inner frame were read from offset 52 instead of from
    // the declared header length, pktap_v1_longer_header would see 0xEE bytes where its Ethernet
    // header should be.
    out.resize(52 + extra, 0xEE);
    append(out, inner);
    // The trailer bytes follow the inner frame; the cases expect them to be left out of
    // captured_len and of the payload.
    out.insert(out.end(), trailer_len, 0xCC);
    return out;
}

// A pktap version 2 header (40 bytes) in front of an inner frame.
Bytes pktap_v2(bool little_endian, std::uint16_t inner_linktype, std::uint16_t link_header_len, const Bytes& inner,
               std::uint16_t trailer_len = 0) {
    Bytes out{40, 2, 0, 0, 0, 0};
    // The three 16-bit fields land at offsets 6, 8 and 10.
    auto put = [&](std::uint16_t value) { little_endian ? put16le(out, value) : put16(out, value); };
    put(inner_linktype);
    put(link_header_len);
    put(trailer_len);
    out.resize(40, 0);
    // Treating offsets 36–39 as one 32-bit word, the value 0x00080000 has its 0x08 byte at offset
    // 38 when little-endian and at 37 when big-endian.
    out[little_endian ? 38 : 37] = 0x08;  // flag 0x80000: version 2 header
    append(out, inner);
    out.insert(out.end(), trailer_len, 0xCC);
    return out;
}

// A captured_len of 0 means the whole frame is expected; the pktap cases give the inner frame's
// size instead.
struct LinkCase {
    const char* name;
    std::int32_t linktype;
    Bytes frame;
    bool parses;
    std::uint64_t captured_len = 0;  // 0: the whole frame
};

class LinkTypes : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTypes, FindTheIpPacketBehindTheLinkHeader) {
    const LinkCase& c = GetParam();
    // Every case that parses must give the same addresses, ports and payload, whichever link
    // header wraps the packet.
    auto frame = ParsedPacketFrame::from_linktype(c.linktype, view(c.frame));
    ASSERT_EQ(frame.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(frame->src_ip.view(), "192.0.2.2");
    EXPECT_EQ(frame->dst_ip.view(), "198.51.100.10");
    EXPECT_EQ(frame->src_port, 40000);
    EXPECT_EQ(frame->dst_port, 53);
    EXPECT_EQ(frame->protocol, 17);
    EXPECT_EQ(frame->captured_len, c.captured_len ? c.captured_len : c.frame.size());
    ASSERT_TRUE(frame->transport_payload.has_value());
    // The payload must be exactly the four UDP bytes, so any link trailer is kept out of it.
    EXPECT_TRUE(frame->transport_payload->equals(view(Bytes{1, 2, 3, 4})));
}

std::vector<LinkCase> link_cases() {
    const Bytes ip = dns_query_udp4();
    Bytes eth = ethernet(0x0800, ip);
    // An Ethernet header typed 0x8100 with no payload, followed by only three of the tag's four
    // bytes.
    Bytes cut_tag = ethernet(0x8100, {}, {});
    cut_tag.insert(cut_tag.end(), {0x00, 0x64, 0x08});  // tag missing its last byte
    Bytes null_frame{2, 0, 0, 0};
    append(null_frame, ip);
    Bytes unknown_inner = Bytes(6, 0xAB);  // a 6-byte link header the parser does not know
    append(unknown_inner, ip);
    // The short cases fall one byte below each header: 3 of 4 for loopback, 13 of 14 for Ethernet,
    // 15 of 16 for SLL, 19 of 20 for SLL2 and 39 of 40 for pktap. Link type 229 is accepted with
    // an IPv4 packet. An unknown inner pktap link type skips the declared 6 bytes, while a
    // declared 500 runs past the data and fails. Inner link types 149 and 258 are rejected, as are
    // ARP (0x0806), SLL2 protocol 0x0004 and unknown or negative link types.
    return {
        {"bsd_loopback", 0, null_frame, true},
        {"bsd_loopback_short", 0, {2, 0, 0}, false},
        {"ethernet", 1, eth, true},
        {"ethernet_two_8100_tags", 1, ethernet(0x0800, ip, {0x8100, 0x8100}), true},
        {"ethernet_qinq_tags", 1, ethernet(0x0800, ip, {0x88A8, 0x8100}), true},
        {"ethernet_9100_tag", 1, ethernet(0x0800, ip, {0x9100}), true},
        {"ethernet_last_tag_cut", 1, cut_tag, false},
        {"ethernet_arp", 1, ethernet(0x0806, ip), false},
        {"ethernet_short", 1, Bytes(13, 0), false},
        {"raw", 12, ip, true},
        {"raw_file_linktype", 101, ip, true},
        {"ipv4_file_linktype", 228, ip, true},
        {"ipv6_file_linktype_reads_as_raw", 229, ip, true},
        {"linux_sll", 113, linux_sll(0x0800, ip), true},
        {"linux_sll_vlan", 113, [&] {
             // A 4-byte VLAN tag whose last two bytes give the inner type 0x0800.
             Bytes tag{0x00, 0x64, 0x08, 0x00};
             append(tag, ip);
             return linux_sll(0x8100, tag);
         }(), true},
        {"linux_sll_short", 113, Bytes(15, 0), false},
        {"linux_sll_arp", 113, linux_sll(0x0806, ip), false},
        {"linux_sll2", 276, linux_sll2(0x0800, ip), true},
        {"linux_sll2_short", 276, Bytes(19, 0), false},
        {"linux_sll2_vlan_with_ip_looking_tag", 276, [&] {
             // The parser must follow the 0x8100 type and skip the tag, not take the first byte as
             // the start of an IP header.
             Bytes tag{0x45, 0x64, 0x08, 0x00};  // priority bits that read as an IPv4 nibble
             append(tag, ip);
             return linux_sll2(0x8100, tag);
         }(), true},
        {"linux_sll2_llc", 276, linux_sll2(0x0004, ip), false},
        {"pktap_v1_le_ethernet", 149, pktap_v1(true, 1, 14, eth), true, eth.size()},
        {"pktap_v1_be_ethernet", 258, pktap_v1(false, 1, 14, eth), true, eth.size()},
        {"pktap_v1_longer_header", 149, pktap_v1(true, 1, 14, eth, 0, 12), true, eth.size()},
        {"pktap_v1_trailer", 149, pktap_v1(true, 1, 14, eth, 7), true, eth.size()},
        {"pktap_v1_unknown_inner_skips_link_header", 149, pktap_v1(true, 9999, 6, unknown_inner), true,
         unknown_inner.size()},
        {"pktap_v1_inner_shorter_than_link_header", 149, pktap_v1(true, 9999, 500, unknown_inner), false},
        {"pktap_v1_nested_pktap", 149, pktap_v1(true, 149, 0, ip), false},
        {"pktap_v1_nested_pktap_258", 149, pktap_v1(true, 258, 0, ip), false},
        {"pktap_v1_trailer_past_frame", 149, [&] {
             Bytes frame = pktap_v1(true, 12, 0, ip);
             // Offset 48 is the low byte of the little-endian trailer length, so the trailer grows
             // to 255 bytes, more than the frame holds.
             frame[48] = 0xFF;
             return frame;
         }(), false},
        {"pktap_v2_le_raw", 149, pktap_v2(true, 12, 0, ip), true, ip.size()},
        {"pktap_v2_be_ethernet", 149, pktap_v2(false, 1, 14, eth, 3), true, eth.size()},
        {"pktap_short", 149, Bytes(39, 0), false},
        {"unknown_linktype", 2, ip, false},
        {"negative_linktype", -1, ip, false},
    };
}

INSTANTIATE_TEST_SUITE_P(Frames, LinkTypes, ::testing::ValuesIn(link_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseL3, PktapCapturedLengthIsTheInnerFrame) {
    Bytes eth = ethernet(0x0800, dns_query_udp4());
    // Inner Ethernet frame with a 5-byte trailer.
    Bytes frame = pktap_v1(true, 1, 14, eth, 5);
    auto link = parse_l3_from_linktype(149, view(frame));
    ASSERT_TRUE(link);
    // captured_len leaves out both the 52-byte pktap header and the 5-byte trailer, and bytes
    // begins after the 14-byte Ethernet header.
    EXPECT_EQ(link->captured_len, eth.size());
    EXPECT_EQ(link->bytes.size(), eth.size() - 14);
}

// An empty payload means no transport_payload is expected at all, while an empty Bytes means a
// present but empty one.
struct Ipv4Case {
    const char* name;
    Bytes packet;
    bool parses;
    std::uint16_t src_port, dst_port;
    bool complete, has_transport;
    std::optional<IpFragment> fragment;
    std::optional<Bytes> payload;
};

class Ipv4Packets : public ::testing::TestWithParam<Ipv4Case> {};

TEST_P(Ipv4Packets, Parse) {
    const Ipv4Case& c = GetParam();
    // The 9999 passed in is reported back unchanged as captured_len, whatever the packet's size.
    auto frame = ParsedPacketFrame::from_l3(view(c.packet), 9999);
    ASSERT_EQ(frame.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(frame->captured_len, 9999u);
    EXPECT_EQ(frame->src_port, c.src_port);
    EXPECT_EQ(frame->dst_port, c.dst_port);
    EXPECT_EQ(frame->is_complete, c.complete);
    EXPECT_EQ(frame->has_transport_header, c.has_transport);
    EXPECT_EQ(frame->fragment, c.fragment);
    // ip_packet covers the whole input, including padding and bytes past the total length; only
    // the payload is cut to the declared lengths.
    EXPECT_EQ(frame->ip_packet.size(), c.packet.size());
    ASSERT_EQ(frame->transport_payload.has_value(), c.payload.has_value());
    if (c.payload) EXPECT_TRUE(frame->transport_payload->equals(view(*c.payload)));
}

std::vector<Ipv4Case> ipv4_cases() {
    Bytes data{9, 8, 7};
    Bytes padded = ipv4(CLIENT4, SERVER4, 6, tcp(443, 50000, {}));
    padded.insert(padded.end(), 6, 0);  // Ethernet minimum-size padding after the total length
    Bytes udp_len_7 = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    // Offset 24 is the UDP length field (20 IP bytes + 4). The true length is 8 + 3 = 11. A value
    // of 7 is below the UDP header, 12 runs past the data, and 9 leaves one payload byte, {9}.
    set16(udp_len_7, 24, 7);
    Bytes udp_len_big = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    set16(udp_len_big, 24, 12);
    Bytes udp_len_short = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    set16(udp_len_short, 24, 9);
    Bytes total_past_data = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    // A total length one byte past the data, or 19 (below the 20-byte header), still parses with
    // ports but gives no payload.
    set16(total_past_data, 2, total_past_data.size() + 1);
    Bytes total_below_header = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    set16(total_below_header, 2, 19);
    Bytes tcp_bad_offset = ipv4(CLIENT4, SERVER4, 6, tcp(1, 2, data));
    // Offset 32 holds the TCP data offset in its high nibble. 0x40 means 4 × 4 = 16 bytes, below
    // the 20-byte minimum, and 0xF0 means 60 bytes, past the packet. Both keep their ports but
    // lose the payload.
    tcp_bad_offset[20 + 12] = 0x40;
    Bytes tcp_offset_past_area = ipv4(CLIENT4, SERVER4, 6, tcp(1, 2, data));
    tcp_offset_past_area[20 + 12] = 0xF0;
    Bytes ihl_4 = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    // An IHL of 4 means a 16-byte header, below the 20-byte minimum; an IHL of 6 means 24 bytes
    // where only 20 are present. Both are rejected.
    ihl_4[0] = 0x44;
    Bytes ihl_past = ipv4(CLIENT4, SERVER4, 17, {});
    ihl_past[0] = 0x46;
    Bytes df_set = ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data));
    // Sets the don't-fragment bit; the packet must still count as complete and unfragmented.
    df_set[6] = 0x40;
    // Fragment offsets are in 8-byte units, so 3 units give 24 and 1 unit gives 8. Only a first
    // fragment has ports; later ones report 0 and no transport header. A first fragment too short
    // for its ports is rejected, like an unfragmented one. ICMP parses with ports 0 and no
    // payload.
    return {
        {"udp", ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data)), true, 5, 6, true, true, std::nullopt, data},
        {"udp_dont_fragment", df_set, true, 5, 6, true, true, std::nullopt, data},
        {"udp_with_options", ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data), {.option_bytes = 8}), true, 5, 6, true, true,
         std::nullopt, data},
        {"tcp_total_40_empty_payload", ipv4(CLIENT4, SERVER4, 6, tcp(443, 50000, {})), true, 443, 50000, true, true,
         std::nullopt, Bytes{}},
        {"tcp_padding_not_in_payload", padded, true, 443, 50000, true, true, std::nullopt, Bytes{}},
        {"tcp_with_options", ipv4(CLIENT4, SERVER4, 6, tcp(1, 2, data, 0x18, 1, 2, 12)), true, 1, 2, true, true,
         std::nullopt, data},
        {"tcp_data_offset_below_5", tcp_bad_offset, true, 1, 2, true, true, std::nullopt, std::nullopt},
        {"tcp_data_offset_past_area", tcp_offset_past_area, true, 1, 2, true, true, std::nullopt, std::nullopt},
        {"udp_length_7", udp_len_7, true, 5, 6, true, true, std::nullopt, std::nullopt},
        {"udp_length_past_area", udp_len_big, true, 5, 6, true, true, std::nullopt, std::nullopt},
        {"udp_length_cuts_payload", udp_len_short, true, 5, 6, true, true, std::nullopt, Bytes{9}},
        {"total_length_past_data", total_past_data, true, 5, 6, true, true, std::nullopt, std::nullopt},
        {"total_length_below_header", total_below_header, true, 5, 6, true, true, std::nullopt, std::nullopt},
        {"icmp_has_no_ports", ipv4(CLIENT4, SERVER4, 1, Bytes{8, 0, 0, 0, 0, 1, 0, 1}), true, 0, 0, true, true,
         std::nullopt, std::nullopt},
        {"udp_first_fragment", ipv4(CLIENT4, SERVER4, 17, udp(5, 6, data), {.identification = 77, .more_fragments = true}),
         true, 5, 6, false, true, IpFragment{20, 77, 0, 17, true}, std::nullopt},
        {"udp_later_fragment",
         ipv4(CLIENT4, SERVER4, 17, data, {.identification = 77, .more_fragments = false, .fragment_offset_units = 3}),
         true, 0, 0, false, false, IpFragment{20, 77, 24, 17, false}, std::nullopt},
        {"udp_middle_fragment_short",
         ipv4(CLIENT4, SERVER4, 17, Bytes{1}, {.identification = 1, .more_fragments = true, .fragment_offset_units = 1}),
         true, 0, 0, false, false, IpFragment{20, 1, 8, 17, true}, std::nullopt},
        {"udp_ports_cut", ipv4(CLIENT4, SERVER4, 17, Bytes{0, 5, 0}), false},
        {"tcp_first_fragment_ports_cut", ipv4(CLIENT4, SERVER4, 6, Bytes{0, 5}, {.more_fragments = true}), false},
        {"header_length_below_20", ihl_4, false},
        {"header_length_past_data", ihl_past, false},
        {"shorter_than_20", Bytes{0x45, 0, 0, 19, 0, 0, 0, 0, 64, 17, 0, 0, 1, 2, 3, 4, 5, 6, 7}, false},
        {"empty", Bytes{}, false},
        {"version_5", Bytes(40, 0x55), false},
    };
}

INSTANTIATE_TEST_SUITE_P(Packets, Ipv4Packets, ::testing::ValuesIn(ipv4_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct Ipv6Case {
    const char* name;
    Bytes packet;
    bool parses;
    std::uint8_t protocol = 0;
    std::uint64_t transport_offset = 0;
    std::uint16_t src_port = 0, dst_port = 0;
    bool complete = true, has_transport = true;
    std::optional<IpFragment> fragment;
    std::optional<Bytes> payload;
};

class Ipv6Packets : public ::testing::TestWithParam<Ipv6Case> {};

TEST_P(Ipv6Packets, Parse) {
    const Ipv6Case& c = GetParam();
    // Here captured_len is simply the packet's own size.
    auto frame = ParsedPacketFrame::from_l3(view(c.packet), c.packet.size());
    ASSERT_EQ(frame.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(frame->src_ip.view(), "2001:db8::2");
    EXPECT_EQ(frame->dst_ip.view(), "2001:db8:1::10");
    EXPECT_EQ(frame->protocol, c.protocol);
    EXPECT_EQ(frame->transport_offset, c.transport_offset);
    EXPECT_EQ(frame->src_port, c.src_port);
    EXPECT_EQ(frame->dst_port, c.dst_port);
    EXPECT_EQ(frame->is_complete, c.complete);
    EXPECT_EQ(frame->has_transport_header, c.has_transport);
    EXPECT_EQ(frame->fragment, c.fragment);
    ASSERT_EQ(frame->transport_payload.has_value(), c.payload.has_value());
    if (c.payload) EXPECT_TRUE(frame->transport_payload->equals(view(*c.payload)));

    // The stand-alone header walk must agree with from_l3 on transport offset and protocol for
    // every accepted case.
    auto header = parse_ipv6_transport_header(view(c.packet));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->transport_offset, c.transport_offset);
    EXPECT_EQ(header->protocol, c.protocol);
}

std::vector<Ipv6Case> ipv6_cases() {
    Bytes data{1, 2, 3, 4, 5};
    Bytes segment = tcp(50000, 443, data);
    Bytes zero_length = ipv6(CLIENT6, SERVER6, 17, udp(5, 6, data));
    // Offset 4 is the IPv6 payload length. With 0, the packet runs to the end of the data, and the
    // UDP length still bounds the payload, so the extra byte added below is kept out.
    set16(zero_length, 4, 0);
    Bytes zero_length_padded = zero_length;  // the UDP length still cuts a trailer off
    zero_length_padded.push_back(0);
    Bytes beyond = ipv6(CLIENT6, SERVER6, 17, udp(5, 6, data));
    // A payload length equal to the whole packet size puts the declared end 40 bytes past the
    // data, so no payload is given.
    set16(beyond, 4, beyond.size());
    Bytes trailer = ipv6(CLIENT6, SERVER6, 17, udp(5, 6, data));
    trailer.insert(trailer.end(), 4, 0xFF);
    // Its next header is 6, so TCP follows at 40 + 12 = 52.
    Bytes ah{6, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};  // (1 + 2) * 4 = 12 bytes
    return {
        {"tcp", ipv6(CLIENT6, SERVER6, 6, segment), true, 6, 40, 50000, 443, true, true, std::nullopt, data},
        {"hop_by_hop_and_destination_options",
         ipv6(CLIENT6, SERVER6, 0, concat({ipv6_option_header(60), ipv6_option_header(6, 2), segment})), true, 6, 64,
         50000, 443, true, true, std::nullopt, data},
        {"routing_header", ipv6(CLIENT6, SERVER6, 43, concat({ipv6_option_header(17), udp(5, 6, data)})), true, 17, 48,
         5, 6, true, true, std::nullopt, data},
        {"authentication_header", ipv6(CLIENT6, SERVER6, 51, concat({ah, segment})), true, 6, 52, 50000, 443, true,
         true, std::nullopt, data},
        {"mobility_and_shim_headers",
         ipv6(CLIENT6, SERVER6, 135, concat({ipv6_option_header(139), ipv6_option_header(140), ipv6_option_header(17),
                                              udp(5, 6, data)})),
         true, 17, 64, 5, 6, true, true, std::nullopt, data},
        {"atomic_fragment", ipv6(CLIENT6, SERVER6, 44, concat({ipv6_fragment_header(17, 0, false, 9), udp(5, 6, data)})),
         true, 17, 48, 5, 6, true, true, IpFragment{48, 9, 0, 17, false}, data},
        {"first_fragment", ipv6(CLIENT6, SERVER6, 44, concat({ipv6_fragment_header(6, 0, true, 9), segment})), true, 6,
         48, 50000, 443, false, true, IpFragment{48, 9, 0, 6, true}, std::nullopt},
        {"later_fragment", ipv6(CLIENT6, SERVER6, 44, concat({ipv6_fragment_header(6, 1232, false, 9), data})), true, 6,
         48, 0, 0, false, false, IpFragment{48, 9, 1232, 6, false}, std::nullopt},
        {"later_fragment_low_offset_bits_cleared",
         ipv6(CLIENT6, SERVER6, 44, concat({[] {
                  Bytes header = ipv6_fragment_header(17, 16, true, 9);
                  // The offset must still read as 16, so the reserved bits must be masked off.
                  header[3] |= 0x06;  // reserved bits beside M
                  return header;
              }(), data})),
         true, 17, 48, 0, 0, false, false, IpFragment{48, 9, 16, 17, true}, std::nullopt},
        {"no_next_header", ipv6(CLIENT6, SERVER6, 59, {}), true, 59, 40, 0, 0, true, true, std::nullopt, std::nullopt},
        {"icmpv6", ipv6(CLIENT6, SERVER6, 58, Bytes{128, 0, 0, 0, 0, 1, 0, 1}), true, 58, 40, 0, 0, true, true,
         std::nullopt, std::nullopt},
        {"payload_length_zero_takes_captured_end", zero_length, true, 17, 40, 5, 6, true, true, std::nullopt, data},
        {"payload_length_zero_with_trailer", zero_length_padded, true, 17, 40, 5, 6, true, true, std::nullopt, data},
        {"declared_end_beyond_data", beyond, true, 17, 40, 5, 6, true, true, std::nullopt, std::nullopt},
        {"link_trailer_not_in_payload", trailer, true, 17, 40, 5, 6, true, true, std::nullopt, data},
    };
}

INSTANTIATE_TEST_SUITE_P(Packets, Ipv6Packets, ::testing::ValuesIn(ipv6_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every packet in the list must be rejected by from_l3.
TEST(Ipv6PacketsRejected, ForEachFault) {
    Bytes segment = tcp(50000, 443, {1});
    Bytes declared_before_transport = ipv6(CLIENT6, SERVER6, 0, concat({ipv6_option_header(6), segment}));
    set16(declared_before_transport, 4, 4);  // declared end 44, transport header at 48
    Bytes ext_past_data = ipv6(CLIENT6, SERVER6, 0, concat({ipv6_option_header(6, 2)}));
    // Removing the last byte leaves the extension header longer than the data.
    ext_past_data.resize(ext_past_data.size() - 1);
    // The AH length byte 4 means (4 + 2) × 4 = 24 bytes, but only 8 follow.
    Bytes ah_past_data = ipv6(CLIENT6, SERVER6, 51, Bytes{6, 4, 0, 0, 0, 0, 0, 0});
    // Only the next-header byte is present; the length byte is missing.
    Bytes ext_header_cut = ipv6(CLIENT6, SERVER6, 60, Bytes{6});
    // A length byte of 255 means (255 + 1) × 8 = 2048 bytes.
    Bytes huge_length = ipv6(CLIENT6, SERVER6, 60, Bytes{6, 255});
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"two_fragment_headers",
         ipv6(CLIENT6, SERVER6, 44,
              concat({ipv6_fragment_header(44, 0, false), ipv6_fragment_header(6, 0, false), segment}))},
        {"fragment_header_cut", ipv6(CLIENT6, SERVER6, 44, Bytes{6, 0, 0, 0, 0, 0, 0})},
        {"extension_header_past_data", ext_past_data},
        {"authentication_header_past_data", ah_past_data},
        {"extension_header_length_byte_missing", ext_header_cut},
        {"extension_header_length_past_data", huge_length},
        {"ports_cut", ipv6(CLIENT6, SERVER6, 17, Bytes{0, 5, 0})},
        {"declared_end_before_transport_offset", declared_before_transport},
        {"shorter_than_40", Bytes(39, 0x60)},
    };
    for (const auto& [name, packet] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ParsedPacketFrame::from_l3(view(packet), packet.size()).has_value());
    }
    // The header walk alone also rejects a second fragment header and a packet shorter than 40
    // bytes.
    EXPECT_FALSE(parse_ipv6_transport_header(view(cases[0].second)).has_value());
    EXPECT_FALSE(parse_ipv6_transport_header(view(Bytes(39, 0x60))).has_value());
}

TEST(AddressTexts, FollowTheCanonicalForms) {
    // Hex is lower case and an IPv4-mapped address ends in dotted form. Only the longest run of
    // zero groups becomes "::", and when two runs tie the first one does, as in 2001:db8::1:0:0:1
    // and fe80::abcd:0:0:0.
    const std::vector<std::pair<V6, const char*>> cases{
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
    };
    for (const auto& [address, text] : cases) {
        // Next header 59 needs no transport header, so only the addresses are under test.
        Bytes packet = ipv6(address, address, 59, {});
        auto frame = ParsedPacketFrame::from_l3(view(packet), packet.size());
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->src_ip.view(), text);
        auto addresses = frame->ip_addresses();
        ASSERT_TRUE(addresses);
        EXPECT_EQ(addresses->first.to_string(), text);
    }
    Bytes v4 = dns_query_udp4();
    auto frame = ParsedPacketFrame::from_l3(view(v4), v4.size());
    ASSERT_TRUE(frame);
    auto addresses = frame->ip_addresses();
    ASSERT_TRUE(addresses);
    EXPECT_TRUE(addresses->first.is_v4());
    EXPECT_EQ(addresses->first.to_string(), "192.0.2.2");
    EXPECT_EQ(addresses->second.to_string(), "198.51.100.10");
    // A default-built frame has no addresses to report.
    EXPECT_FALSE(ParsedPacketFrame{}.ip_addresses().has_value());
}

TEST(FlowObservation, CopiesTheFrameAndSaturatesTheLength) {
    Bytes packet = ipv4(CLIENT4, SERVER4, 6, tcp(50000, 443, {1, 2}));
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> lengths{
        {0, 0}, {1500, 1500}, {4294967295ull, 4294967295u}, {4294967296ull, 4294967295u}, {UINT64_MAX, 4294967295u}};
    for (const auto& [captured, expected] : lengths) {
        auto frame = ParsedPacketFrame::from_l3(view(packet), captured);
        ASSERT_TRUE(frame);
        PacketFlowObservation observation = frame->flow_observation(1700000000123);
        EXPECT_EQ(observation.captured_len, expected);
        EXPECT_EQ(observation.timestamp_ms, 1700000000123u);
        EXPECT_EQ(observation.src_ip, "192.0.2.2");
        EXPECT_EQ(observation.dst_ip, "198.51.100.10");
        EXPECT_EQ(observation.src_port, 50000);
        EXPECT_EQ(observation.dst_port, 443);
        EXPECT_EQ(observation.protocol, 6);
        // The observation's ip_packet must start at packet's own data, so packet has to outlive
        // it.
        EXPECT_EQ(observation.ip_packet.span().data(), packet.data());
        EXPECT_EQ(observation.ip_packet.size(), packet.size());
    }
}

TEST(IpPacketLengths, CutToTheDeclaredLength) {
    struct Case {
        Bytes packet;
        std::uint64_t captured;
        std::optional<std::uint64_t> declared;
    };
    Bytes v4 = ipv4(CLIENT4, SERVER4, 17, udp(1, 2, {1, 2, 3}));  // 31 bytes
    Bytes v4_padded = v4;
    v4_padded.resize(60, 0);
    Bytes v6 = ipv6(CLIENT6, SERVER6, 17, udp(1, 2, {}));  // 48 bytes
    Bytes v6_zero = v6;
    set16(v6_zero, 4, 0);
    Bytes v6_short_declared = v6;
    set16(v6_short_declared, 4, 200);
    // captured is the smaller of the data size and the declared length, or the data size when
    // nothing is declared. For example, 60 bytes declaring 31 give 31, and {0x45,0,0,0} gives 0.
    // IPv4 needs bytes 2–3 and IPv6 needs bytes 4–5 to declare a length (40 plus payload length).
    // Version 1 declares nothing.
    const std::vector<Case> cases{
        {{}, 0, std::nullopt},
        {v4, 31, 31},
        {v4_padded, 31, 31},
        {Bytes(v4.begin(), v4.begin() + 10), 10, 31},
        {Bytes{0x45, 0, 0}, 3, std::nullopt},
        {Bytes{0x45, 0, 0, 0}, 0, 0},
        {v6, 48, 48},
        {v6_zero, 40, 40},
        {v6_short_declared, 48, 240},
        {Bytes{0x60, 0, 0, 0, 0}, 5, std::nullopt},
        {Bytes{0x60, 0, 0, 0, 0, 0}, 6, 40},
        {Bytes{0x10, 0, 0, 0, 0, 0, 0}, 7, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(captured_ip_packet_len(view(cases[i].packet)), cases[i].captured);
        EXPECT_EQ(declared_ip_packet_len(view(cases[i].packet)), cases[i].declared);
    }
}

TEST(NormalizeHost, TrimsBracketsAndLowerCasesAscii) {
    // White space and brackets are stripped from both ends, including nested brackets and spaces
    // inside them, and only ASCII letters are lower-cased. Reversed brackets stay as they are, and
    // input made only of space or brackets becomes empty.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"\t[2001:DB8::1]\n", "2001:db8::1"},
        {"[[Example.COM]]", "example.com"},
        {" [ Example.COM ] ", "example.com"},
        {"\xC3\x84PFEL.de", "\xC3\x84pfel.de"},  // non-ASCII letters keep their case
        {"\xE2\x80\x83host\xE3\x80\x80", "host"},  // Unicode white space
        {"]host[", "]host["},
        {"   ", ""},
        {"", ""},
        {"[]", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(normalize_host(text), expected) << text;
    }
}

}  // namespace
}  // namespace quillvane_capture::packet
