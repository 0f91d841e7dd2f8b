/*
 * Tests the native capture decoders against hand-built records: decode_pktap on platform metadata
 * records, decode_sll2 on LINUX_SLL2 records, and has_complete_ip_packet on bare IP packets.
 * MetadataRecord and sll2() serialise a record field by field, and with() starts from a default
 * record (Ethernet carrying V4_PACKET) and changes one thing. Each case then checks the returned
 * status and, only for a Packet, the source address, completeness, interface name and direction.
 * The SLL2 and refresh tests also count interface enumerations, because InterfaceNames caches
 * names and decides from the passed millisecond time when to read them again.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/native_packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {
namespace {

using namespace quillvane_capture::test;

// A metadata record: the 52-byte header (fields as the platform lays them out) followed by
// the frame and `post` trailing bytes.
struct MetadataRecord {
    // 12 bytes of three words, plus 24 name bytes, plus four words makes the 52 bytes, so 52 is
    // the unpadded header and other values pad or cut it.
    std::uint32_t header_length = 52;
    std::uint32_t follows = 1;
    std::uint32_t link_type = 1;
    std::string interface = "en0";
    // When set, the name field has no NUL terminator at all, and interface is ignored.
    bool fill_interface = false;  // all 24 bytes non-NUL
    std::uint32_t flags = 1;
    std::uint32_t family = 2;
    std::uint32_t pre_length = 14;
    std::uint32_t post_length = 0;
    Bytes frame;

    // Field order and widths here define the wire layout the decoder is tested against, so
    // reordering the put32le calls changes every case.
    Bytes bytes() const {
        Bytes out;
        put32le(out, header_length);
        put32le(out, follows);
        put32le(out, link_type);
        Bytes name(24, 0);
        if (fill_interface) {
            name.assign(24, 'x');
        } else {
            // A name longer than 24 bytes would write past the buffer, so cases keep names short.
            std::copy(interface.begin(), interface.end(), name.begin());
        }
        append(out, name);
        put32le(out, flags);
        put32le(out, family);
        put32le(out, pre_length);
        put32le(out, post_length);
        // Zero-pads the header when header_length exceeds 52, or truncates it: at 48 the
        // post_length word is cut off, which HeaderLengthBelowMinimum relies on.
        out.resize(header_length, 0);
        append(out, frame);
        // Trailing 0xEE bytes make post_length real bytes that the decoder has to strip from the
        // frame end.
        out.insert(out.end(), post_length, 0xEE);
        return out;
    }
};

const Bytes V4_PACKET = ipv4(CLIENT4, SERVER4, 17, udp(5000, 53, Bytes(4, 1)));
const Bytes V6_PACKET = ipv6(CLIENT6, SERVER6, 17, udp(5000, 53, Bytes(4, 1)));

// An ARP reply from the Ethernet frame's own source address (02:00:00:00:00:02).
Bytes arp_body() {
    Bytes body;
    // Hardware type 1 and protocol 0x0800 with address sizes 6 and 4; opcode 2 marks a reply.
    put16(body, 1);
    put16(body, 0x0800);
    body.push_back(6);
    body.push_back(4);
    put16(body, 2);
    append(body, Bytes{0x02, 0, 0, 0, 0, 2});
    append(body, Bytes{192, 0, 2, 2});
    append(body, Bytes(6, 0));
    append(body, Bytes{192, 0, 2, 1});
    return body;
}

struct PktapCase {
    const char* name;
    MetadataRecord record;
    // SIZE_MAX means no cut; the test only resizes when cut_to is below the record size.
    std::size_t cut_to = SIZE_MAX;  // the record's captured length, when shorter
    DecodeStatus status;
    std::string source = "";        // the parsed packet's source address
    // Expected packet.complete; false where the IP bytes are truncated or the packet's position is
    // ambiguous.
    bool complete = true;
};

MetadataRecord with(std::function<void(MetadataRecord&)> change) {
    MetadataRecord record;
    record.frame = ethernet(0x0800, V4_PACKET);
    // The change runs after the default frame is set, so a case can replace the frame and also
    // adjust pre_length or family to match it.
    change(record);
    return record;
}

class PktapHeader : public ::testing::TestWithParam<PktapCase> {};

TEST_P(PktapHeader, Decodes) {
    const PktapCase& c = GetParam();
    Bytes bytes = c.record.bytes();
    if (c.cut_to < bytes.size()) bytes.resize(c.cut_to);
    DecodeResult result = decode_pktap(view(bytes));
    ASSERT_EQ(result.status, c.status);
    // Non-Packet results carry no packet to check, so only the status is compared.
    if (c.status != DecodeStatus::Packet) return;
    EXPECT_EQ(result.packet.frame.src_ip.view(), c.source);
    EXPECT_EQ(result.packet.complete, c.complete);
}

std::vector<PktapCase> pktap_cases() {
    using S = DecodeStatus;
    // Twelve 0x02 bytes stand in for both MAC addresses, and 0x1234 is an ethertype the decoder
    // does not know, so only pre_length (default 14) can locate the IPv4 packet.
    const Bytes unknown_ethertype_v4 = concat({Bytes(12, 0x02), Bytes{0x12, 0x34}, V4_PACKET});
    return {
        {"Ethernet", with([](auto&) {}), SIZE_MAX, S::Packet, "192.0.2.2"},
        {"FiftyOneBytes", with([](auto&) {}), 51, S::Malformed},
        {"HeaderLengthBelowMinimum", with([](auto& r) { r.header_length = 48; }), SIZE_MAX, S::Malformed},
        {"UnsupportedLayoutFlag", with([](auto& r) { r.flags |= 0x80000; }), SIZE_MAX, S::Malformed},
        {"PostLengthPastRecord", with([](auto& r) { r.post_length = 1000; }), 80, S::Malformed},
        {"NothingFollows", with([](auto& r) { r.follows = 0; }), SIZE_MAX, S::Skipped},
        {"UnknownFollowingType", with([](auto& r) { r.follows = 2; }), SIZE_MAX, S::Malformed},
        {"NestedMetadata", with([](auto& r) { r.link_type = 149; }), SIZE_MAX, S::Malformed},
        {"TwoTagsBeforeIpv6",
         with([](auto& r) {
             // Two 4-byte tags after the 14-byte Ethernet header put the IPv6 packet at 14 + 8 =
             // 22, matching pre_length.
             r.frame = ethernet(0x86DD, V6_PACKET, {0x88A8, 0x8100});
             r.family = 30;
             r.pre_length = 22;
         }),
         SIZE_MAX, S::Packet, "2001:db8::2"},
        {"GratuitousArpAtPreLength", with([](auto& r) { r.frame = ethernet(0x0806, arp_body()); }), SIZE_MAX,
         S::Skipped},
        {"ArpWithoutPreLength",
         with([](auto& r) {
             r.frame = ethernet(0x0806, arp_body());
             // With pre_length 0, the ARP frame must still be skipped rather than parsed from byte
             // zero.
             r.pre_length = 0;
         }),
         SIZE_MAX, S::Skipped},
        {"UnknownEthertypeFallsBackToPreLength", with([&](auto& r) { r.frame = unknown_ethertype_v4; }), SIZE_MAX,
         S::Packet, "192.0.2.2"},
        {"UnknownEthertypeOtherFamilySkipped",
         with([&](auto& r) {
             r.frame = unknown_ethertype_v4;
             // The fallback needs a family the decoder accepts; with family 0 the record is
             // skipped, not malformed.
             r.family = 0;
         }),
         SIZE_MAX, S::Skipped},
        {"UnknownEthertypeNoPacketAtPreLength",
         with([&](auto& r) {
             r.frame = unknown_ethertype_v4;
             // At offset 2 no IP packet starts, so the fallback fails and the record is malformed.
             r.pre_length = 2;
         }),
         SIZE_MAX, S::Malformed},
        {"LoopbackFamilyWord",
         with([](auto& r) {
             r.link_type = 0;
             // Four-byte family word 30 little-endian before the IPv6 packet, matching pre_length
             // 4.
             r.frame = concat({Bytes{30, 0, 0, 0}, V6_PACKET});
             r.family = 30;
             r.pre_length = 4;
         }),
         SIZE_MAX, S::Packet, "2001:db8::2"},
        {"RawIpTruncated",
         with([](auto& r) {
             r.link_type = 12;
             // Two bytes short of the IPv4 total length still yields a Packet, flagged incomplete.
             r.frame = Bytes(V4_PACKET.begin(), V4_PACKET.end() - 2);
             r.pre_length = 0;
         }),
         SIZE_MAX, S::Packet, "192.0.2.2", false},
        // The platform's pre-length lies inside the link header the Ethernet layer names:
        // both positions parse, so the packet is not trusted as complete.
        {"TwoPlausiblePositions",
         with([](auto& r) {
             // The outer IPv4 packet with protocol 4 carries V4_PACKET whole, so pre_length 34
             // lands inside the Ethernet payload on a second valid IPv4 header.
             r.frame = ethernet(0x0800, concat({ipv4(CLIENT4, SERVER4, 4, V4_PACKET)}));
             r.pre_length = 34;
         }),
         SIZE_MAX, S::Packet, "192.0.2.2", false},
    };
}

INSTANTIATE_TEST_SUITE_P(Records, PktapHeader, ::testing::ValuesIn(pktap_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Flags 1 gives inbound, 2 outbound, and 0 or 3 no direction; names that are empty, lack a NUL in
// 24 bytes or hold the escaped bytes give no interface, while the packet still decodes.
TEST(PktapHeader, InterfaceNameAndDirection) {
    struct Case {
        MetadataRecord record;
        std::optional<std::string> interface;
        std::optional<bool> inbound;
    };
    const std::vector<Case> cases = {
        {with([](auto& r) { r.interface = "en0"; }), "en0", true},
        {with([](auto& r) { r.fill_interface = true; }), std::nullopt, true},
        {with([](auto& r) { r.interface = ""; }), std::nullopt, true},
        {with([](auto& r) { r.interface = "\xC3\x28x"; }), std::nullopt, true},
        {with([](auto& r) { r.flags = 2; }), "en0", false},
        {with([](auto& r) { r.flags = 3; }), "en0", std::nullopt},
        {with([](auto& r) { r.flags = 0; }), "en0", std::nullopt},
    };
    for (const Case& c : cases) {
        const Bytes bytes = c.record.bytes();
        DecodeResult result = decode_pktap(view(bytes));
        ASSERT_EQ(result.status, DecodeStatus::Packet);
        EXPECT_EQ(result.packet.interface, c.interface);
        EXPECT_EQ(result.packet.inbound, c.inbound);
    }
}

TEST(CompleteIpPacket, Table) {
    Bytes v6_empty = ipv6(CLIENT6, SERVER6, 59, {});
    Bytes v6_empty_tcp = ipv6(CLIENT6, SERVER6, 6, {});
    Bytes v4_padded = concat({V4_PACKET, Bytes(6, 0)});
    Bytes v4_short = Bytes(V4_PACKET.begin(), V4_PACKET.end() - 1);
    Bytes v4_header_past_total = V4_PACKET;
    // Sets the IPv4 total-length field to 16, smaller than the header itself, so the packet is
    // rejected.
    set16(v4_header_past_total, 2, 16);
    // Next header 59 needs no payload, so an empty IPv6 body counts as complete, while protocol 6
    // with no bytes does not.
    EXPECT_TRUE(has_complete_ip_packet(view(v6_empty)));
    EXPECT_FALSE(has_complete_ip_packet(view(v6_empty_tcp)));
    // Bytes after the IPv4 total length are tolerated; a packet one byte short is not.
    EXPECT_TRUE(has_complete_ip_packet(view(v4_padded)));
    EXPECT_FALSE(has_complete_ip_packet(view(v4_short)));
    EXPECT_FALSE(has_complete_ip_packet(view(v4_header_past_total)));
    EXPECT_FALSE(has_complete_ip_packet({}));
    // Version 4 with header length nibble 4, below the minimum of 5, and only 4 bytes in all.
    EXPECT_FALSE(has_complete_ip_packet(view(Bytes{0x44, 0, 0, 20})));
}

// ---- LINUX_SLL2 records ----

Bytes sll2(std::uint16_t protocol, std::uint32_t index, std::uint8_t packet_type, const Bytes& payload) {
    // Header is 2 + 2 + 4 + 2 + 1 + 1 + 8 = 20 bytes before the payload; the Bytes(19, 0) case is
    // one short and must be malformed.
    Bytes out;
    put16(out, protocol);
    put16(out, 0);
    put32(out, index);
    put16(out, 1);
    out.push_back(packet_type);
    out.push_back(6);
    append(out, Bytes{0x02, 0, 0, 0, 0, 1, 0, 0});
    append(out, payload);
    return out;
}

TEST(Sll2Record, DirectionInterfaceAndProtocol) {
    int listed = 0;
    InterfaceNames names([&listed] {
        ++listed;
        // Index 99 is deliberately missing from this listing to drive the unknown-index refresh.
        return std::vector<InterfaceNames::Entry>{{1, "lo"}, {7, "veth-a"}};
    });
    struct Case {
        Bytes record;
        DecodeStatus status;
        std::optional<std::string> interface;
        std::optional<bool> inbound;
    };
    // Packet type 4 decodes as outbound, 0, 1 and 2 as inbound, 6 with no direction, and 3 is
    // skipped; ARP is skipped, and a 3-byte IPv4 payload is malformed.
    const std::vector<Case> cases = {
        {sll2(0x0800, 7, 4, V4_PACKET), DecodeStatus::Packet, "veth-a", false},
        {sll2(0x86DD, 7, 0, V6_PACKET), DecodeStatus::Packet, "veth-a", true},
        {sll2(0x0800, 7, 1, V4_PACKET), DecodeStatus::Packet, "veth-a", true},
        {sll2(0x0800, 7, 2, V4_PACKET), DecodeStatus::Packet, "veth-a", true},
        {sll2(0x0800, 7, 3, V4_PACKET), DecodeStatus::Skipped, std::nullopt, std::nullopt},
        {sll2(0x0800, 7, 6, V4_PACKET), DecodeStatus::Packet, "veth-a", std::nullopt},
        {sll2(0x0800, 99, 0, V4_PACKET), DecodeStatus::Packet, std::nullopt, true},
        {sll2(0x0806, 7, 0, arp_body()), DecodeStatus::Skipped, std::nullopt, std::nullopt},
        {Bytes(19, 0), DecodeStatus::Malformed, std::nullopt, std::nullopt},
        {sll2(0x0800, 1, 0, Bytes{0x45, 0, 0}), DecodeStatus::Malformed, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // All cases share time 100, so the first decode lists the names and index 99 forces one
        // more listing in the same millisecond.
        DecodeResult result = decode_sll2(view(cases[i].record), names, 100);
        ASSERT_EQ(result.status, cases[i].status) << i;
        if (result.status != DecodeStatus::Packet) continue;
        EXPECT_EQ(result.packet.interface, cases[i].interface) << i;
        EXPECT_EQ(result.packet.inbound, cases[i].inbound) << i;
        EXPECT_TRUE(result.packet.complete) << i;
    }
    // One enumeration serves every known index; an unknown one reads them again at once,
    // then at most once a second.
    EXPECT_EQ(listed, 2);
    (void)decode_sll2(view(cases[6].record), names, 1099);
    // 1099 is 999 ms after the listing at 100, too soon for another read for an unknown index.
    EXPECT_EQ(listed, 2);
    (void)decode_sll2(view(cases[6].record), names, 1100);
    // At 1100 a full 1000 ms has passed, so the unknown index reads again.
    EXPECT_EQ(listed, 3);
    (void)decode_sll2(view(cases[0].record), names, 2000);
    // A known index at 2000, 900 ms after the last listing, uses the cache.
    EXPECT_EQ(listed, 3);
    (void)decode_sll2(view(cases[0].record), names, 6100);
    // 6100 is 5000 ms after the listing at 1100, and a known index then triggers the regular
    // refresh.
    EXPECT_EQ(listed, 4);
}

// A failed enumeration keeps the names known before it, both at the regular refresh and at
// one an unknown index asks for; the next enumeration that works replaces them.
TEST(InterfaceNamesRefresh, FailedEnumerationKeepsTheKnownNames) {
    std::optional<std::vector<InterfaceNames::Entry>> listing =
        std::vector<InterfaceNames::Entry>{{1, "lo"}, {7, "veth-a"}};
    int listed = 0;
    InterfaceNames names([&] {
        ++listed;
        return listing;
    });
    EXPECT_EQ(names.name(7, 100), "veth-a");
    listing.reset();
    // The listing now returns nothing, so the refresh fails and the cached name survives.
    EXPECT_EQ(names.name(7, 100 + InterfaceNames::REFRESH_MS), "veth-a") << "the regular refresh failed";
    // The unknown index still causes a read 1 ms after the failed refresh; that read also fails,
    // giving nullopt and the third listing.
    EXPECT_EQ(names.name(9, 100 + InterfaceNames::REFRESH_MS + 1), std::nullopt) << "an unknown index";
    EXPECT_EQ(listed, 3);
    EXPECT_EQ(names.name(1, 100 + InterfaceNames::REFRESH_MS + 2), "lo") << "after the failed read for index 9";
    listing = std::vector<InterfaceNames::Entry>{{9, "veth-b"}};
    // A working listing replaces the cache wholesale, so index 9 appears and index 7 disappears.
    EXPECT_EQ(names.name(9, 100 + 2 * InterfaceNames::REFRESH_MS), "veth-b");
    EXPECT_EQ(names.name(7, 100 + 2 * InterfaceNames::REFRESH_MS), std::nullopt) << "gone from a listing that worked";
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::native_capture
