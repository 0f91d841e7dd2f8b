/*
 * Turns captured link-layer frames into parsed IP packets. The link type picks a parser that
 * strips link headers down to the IP bytes: Ethernet with stacked VLAN tags, Linux SLL headers,
 * pktap headers, or none at all. from_l3 then dispatches on the IP version nibble. The IPv4 and
 * IPv6 parsers fill a ParsedPacketFrame with addresses, ports and fragment facts, and with the UDP
 * or TCP payload only for an unfragmented packet whose declared length fits the captured bytes.
 * The accessors at the end build flow, payload, DNS and TLS views from that frame, so a frame
 * without a payload gives empty DNS and TLS results.
 */
#include "quillvane_capture/packet.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "quillvane_capture/dns.hpp"
#include "quillvane_capture/tls.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture::packet {
namespace {

using quillvane_support::saturating_add;

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;

bool is_vlan_tag(std::uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// The bytes at `position` of a frame whose link header named `type`, past any number of VLAN
// tags (each tag's last two bytes name the next type); none unless the innermost type is
// IPv4 or IPv6.
std::optional<ByteView> ip_after_tags(ByteView frame, std::uint16_t type, std::size_t position) {
    // Example: an Ethernet frame with type 0x8100 at bytes 12-13 has its tag at 14-17, so the next
    // type is read at 16 and the IP bytes start at 18; a tag cut short by the capture ends the
    // walk with none.
    while (is_vlan_tag(type)) {
        auto next = frame.u16be(position + 2);
        if (!next || !frame.has(position, 4)) return std::nullopt;
        type = *next;
        position += 4;
    }
    if (type != ETHERTYPE_IPV4 && type != ETHERTYPE_IPV6) return std::nullopt;
    return frame.sub(position);
}

// Declared ahead because pktap_inner parses its inner frame with it, while parse_link in turn
// calls parse_pktap.
std::optional<LinkLayerPayload> parse_link(std::int32_t linktype, ByteView frame);

// One of the four pktap header forms, read with the byte order and field widths it uses.
struct PktapForm {
    std::uint64_t header_len;
    std::uint64_t inner_linktype;
    std::uint64_t link_header_len;
    std::uint64_t trailer_len;
};

// The header length is the first byte and must be at least 40 and fit the frame, and bit 0x08 of
// byte 38 (little-endian) or byte 37 (big-endian) must be set; the caller has checked for 40
// bytes, so the first read cannot fail.
std::optional<PktapForm> pktap_v2(ByteView frame, bool little_endian) {
    std::uint64_t header_len = *frame.u8(0);
    if (header_len < 40 || header_len > frame.size()) return std::nullopt;
    auto flag_byte = frame.u8(little_endian ? 38 : 37);
    if (!flag_byte || (*flag_byte & 0x08) == 0) return std::nullopt;
    auto read16 = [&](std::size_t at) { return little_endian ? frame.u16le(at) : frame.u16be(at); };
    auto linktype = read16(6);
    auto link_header = read16(8);
    auto trailer = read16(10);
    if (!linktype || !link_header || !trailer) return std::nullopt;
    return PktapForm{header_len, *linktype, *link_header, *trailer};
}

// With the 52-byte minimum checked first, none of the 32-bit reads at 0, 8, 44 and 48 can fail;
// the header length must then lie between 52 and the frame size.
std::optional<PktapForm> pktap_v1(ByteView frame, bool little_endian) {
    if (frame.size() < 52) return std::nullopt;
    auto read32 = [&](std::size_t at) { return little_endian ? frame.u32le(at) : frame.u32be(at); };
    auto header_len = read32(0);
    auto linktype = read32(8);
    auto link_header = read32(44);
    auto trailer = read32(48);
    if (!header_len || !linktype || !link_header || !trailer) return std::nullopt;
    if (*header_len < 52 || *header_len > frame.size()) return std::nullopt;
    return PktapForm{*header_len, *linktype, *link_header, *trailer};
}

// The inner frame of one pktap form, parsed by its inner link type, or skipped by the
// link-header length the pktap header gives when that link type is not understood.
std::optional<LinkLayerPayload> pktap_inner(ByteView frame, const PktapForm& form) {
    // A pktap frame nested inside pktap is refused, which keeps parse_link and parse_pktap from
    // recursing into each other.
    if (form.inner_linktype == static_cast<std::uint64_t>(LINKTYPE_PKTAP) ||
        form.inner_linktype == static_cast<std::uint64_t>(LINKTYPE_PKTAP_ALT)) {
        return std::nullopt;
    }
    // The sum saturates so a huge trailer length cannot wrap. The inner frame lies between header
    // and trailer: e.g. a 100-byte frame with a 52-byte header and a 4-byte trailer leaves 44
    // bytes starting at 52.
    std::uint64_t framing = saturating_add(form.header_len, form.trailer_len);
    if (framing > frame.size()) return std::nullopt;
    ByteView inner = frame.sub(form.header_len, frame.size() - framing);
    std::uint64_t inner_len = inner.size();
    // A link type wider than 32 bits cannot name any entry of the table.
    if (form.inner_linktype <= static_cast<std::uint64_t>(std::numeric_limits<std::uint32_t>::max())) {
        // The value is reinterpreted as signed to match parse_link's parameter.
        auto linktype = static_cast<std::int32_t>(static_cast<std::uint32_t>(form.inner_linktype));
        if (auto parsed = parse_link(linktype, inner)) {
            // The captured length reported is the inner frame's, not the whole pktap frame's.
            return LinkLayerPayload{parsed->bytes, inner_len};
        }
    }
    // This is the fallback for an unknown or unparsable inner link type: it skips the link-header
    // length the pktap header gives and hands the rest on without checking that it is IP.
    if (inner_len >= form.link_header_len) {
        return LinkLayerPayload{inner.sub(form.link_header_len), inner_len};
    }
    return std::nullopt;
}

std::optional<LinkLayerPayload> parse_pktap(ByteView frame) {
    if (frame.size() < 40) return std::nullopt;
    // Forms are tried in this order: v2 little-endian, v2 big-endian, v1 little-endian, v1
    // big-endian. The first whose header reads and whose inner frame parses wins, so a frame
    // plausible under several forms takes the earliest.
    const std::array<std::optional<PktapForm> (*)(ByteView, bool), 2> readers{pktap_v2, pktap_v1};
    for (auto reader : readers) {
        for (bool little_endian : {true, false}) {
            auto form = reader(frame, little_endian);
            if (!form) continue;
            if (auto inner = pktap_inner(frame, *form)) return inner;
        }
    }
    return std::nullopt;
}

std::optional<LinkLayerPayload> with_whole_length(std::optional<ByteView> bytes, std::uint64_t whole) {
    if (!bytes) return std::nullopt;
    return LinkLayerPayload{*bytes, whole};
}

std::optional<LinkLayerPayload> parse_link(std::int32_t linktype, ByteView frame) {
    // The captured length carried onward is the whole link frame, link header included, except for
    // pktap, which reports its inner frame.
    const std::uint64_t whole = frame.size();
    switch (linktype) {
        case LINKTYPE_NULL:
            // The 4-byte header is skipped without looking at its contents; from_l3 later rejects
            // bytes that are not IPv4 or IPv6.
            if (frame.size() < 4) return std::nullopt;
            return LinkLayerPayload{frame.sub(4), whole};
        case LINKTYPE_ETHERNET:
            if (frame.size() < 14) return std::nullopt;
            // The 14-byte check above makes the type read at offset 12 safe to dereference.
            return with_whole_length(ip_after_tags(frame, *frame.u16be(12), 14), whole);
        case LINKTYPE_RAW:
        case LINKTYPE_RAW_FILE:
        case LINKTYPE_IPV4:
        case LINKTYPE_IPV6:
            // These frames begin directly with the IP header.
            return LinkLayerPayload{frame, whole};
        case LINKTYPE_LINUX_SLL:
            // The protocol field (bytes 14-15) says what follows the 16-byte header.
            if (frame.size() < 16) return std::nullopt;
            return with_whole_length(ip_after_tags(frame, *frame.u16be(14), 16), whole);
        case LINKTYPE_LINUX_SLL2:
            // The protocol field (bytes 0-1) says what follows the 20-byte header.
            if (frame.size() < 20) return std::nullopt;
            return with_whole_length(ip_after_tags(frame, *frame.u16be(0), 20), whole);
        case LINKTYPE_PKTAP:
        case LINKTYPE_PKTAP_ALT:
            return parse_pktap(frame);
        default:
            return std::nullopt;
    }
}

// The transport payload of a complete UDP or TCP packet whose transport area is `area`;
// none when a length in the transport header does not fit.
std::optional<ByteView> cut_transport_payload(std::uint8_t protocol, ByteView area) {
    // The UDP length counts the 8-byte header, so it must lie between 8 and the area size. For
    // example, length 20 in a 30-byte area gives a 12-byte payload and drops the 10 trailing
    // bytes.
    if (protocol == PROTOCOL_UDP) {
        if (area.size() < 8) return std::nullopt;
        std::uint16_t udp_len = *area.u16be(4);
        if (udp_len < 8 || udp_len > area.size()) return std::nullopt;
        return area.slice(8, udp_len - 8u);
    }
    if (protocol == PROTOCOL_TCP) {
        if (area.size() < 20) return std::nullopt;
        std::uint8_t offset_byte = *area.u8(12);
        // The high nibble is the header length in 32-bit words, so a byte below 0x50 means fewer
        // than 20 bytes; e.g. 0x80 gives a 32-byte header, and the payload is the rest of the
        // area.
        if (offset_byte < 0x50) return std::nullopt;
        std::size_t header_len = static_cast<std::size_t>(offset_byte >> 4) * 4;
        if (header_len > area.size()) return std::nullopt;
        return area.sub(header_len);
    }
    return std::nullopt;
}

bool carries_ports(std::uint8_t protocol) { return protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP; }

std::optional<ParsedPacketFrame> parse_ipv4(ByteView packet, std::uint64_t captured_len) {
    if (packet.size() < 20) return std::nullopt;
    // The low nibble of the first byte counts 32-bit words, so 5 gives the minimum 20-byte header.
    std::size_t header_len = static_cast<std::size_t>(*packet.u8(0) & 0x0F) * 4;
    if (header_len < 20 || header_len > packet.size()) return std::nullopt;

    ParsedPacketFrame frame;
    frame.ip_packet = packet;
    frame.captured_len = captured_len;
    frame.protocol = *packet.u8(9);
    // Bit 0x2000 is more-fragments, and the low 13 bits are the offset in 8-byte units, scaled to
    // bytes below (at most 65528, which fits 16 bits).
    std::uint16_t flags_offset = *packet.u16be(6);
    bool more_fragments = (flags_offset & 0x2000) != 0;
    std::uint16_t fragment_offset = flags_offset & 0x1FFF;
    std::array<std::uint8_t, 4> address{};
    packet.copy_to(12, address);
    frame.src_ip = quillvane_support::format_ipv4(address);
    packet.copy_to(16, address);
    frame.dst_ip = quillvane_support::format_ipv4(address);

    // Ports exist only in a fragment at offset zero; if such a packet is too short to hold them,
    // the whole frame is refused rather than returned without ports.
    if (fragment_offset == 0 && carries_ports(frame.protocol)) {
        auto src_port = packet.u16be(header_len);
        auto dst_port = packet.u16be(header_len + 2);
        if (!src_port || !dst_port) return std::nullopt;
        frame.src_port = *src_port;
        frame.dst_port = *dst_port;
    }
    // A first fragment still carries its transport header, but only a packet that is neither
    // continued nor offset counts as complete and gets a payload cut.
    frame.has_transport_header = fragment_offset == 0;
    frame.is_complete = !more_fragments && fragment_offset == 0;
    frame.transport_offset = header_len;
    if (!frame.is_complete) {
        frame.fragment = IpFragment{
            .data_offset = header_len,
            .identification = *packet.u16be(4),
            .offset = static_cast<std::uint16_t>(fragment_offset * 8),
            .protocol = frame.protocol,
            .more_fragments = more_fragments,
        };
        return frame;
    }
    std::uint16_t total_len = *packet.u16be(2);
    // The slice ends at the declared total length, so link padding after the packet is excluded;
    // when the capture is shorter than that length, no payload is set.
    if (total_len >= header_len && total_len <= packet.size()) {
        frame.transport_payload = cut_transport_payload(frame.protocol, packet.slice(header_len, total_len - header_len).value());
    }
    return frame;
}

std::optional<ParsedPacketFrame> parse_ipv6(ByteView packet, std::uint64_t captured_len) {
    auto header = parse_ipv6_transport_header(packet);
    if (!header) return std::nullopt;

    ParsedPacketFrame frame;
    frame.ip_packet = packet;
    frame.captured_len = captured_len;
    frame.protocol = header->protocol;
    frame.transport_offset = header->transport_offset;
    frame.has_transport_header = header->has_transport_header;
    frame.is_complete = header->is_complete;
    frame.fragment = header->fragment;
    std::array<std::uint8_t, 16> address{};
    packet.copy_to(8, address);
    frame.src_ip = quillvane_support::format_ipv6(address);
    packet.copy_to(24, address);
    frame.dst_ip = quillvane_support::format_ipv6(address);

    if (carries_ports(frame.protocol) && frame.has_transport_header) {
        auto src_port = packet.u16be(header->transport_offset);
        // The add saturates, so an offset near the top of the range cannot wrap to a small index.
        auto dst_port = packet.u16be(saturating_add(header->transport_offset, 2));
        if (!src_port || !dst_port) return std::nullopt;
        frame.src_port = *src_port;
        frame.dst_port = *dst_port;
    }
    if (!frame.is_complete) return frame;

    std::uint16_t payload_len = *packet.u16be(4);
    // The IPv6 payload length counts the bytes after the 40-byte fixed header, and zero is taken
    // as running to the end of the captured bytes. A declared end past the capture leaves the
    // frame without a payload; one that falls before the transport offset means the extension
    // headers overran it, and the frame is refused.
    std::uint64_t declared_end = payload_len == 0 ? packet.size() : payload_len + 40u;
    if (declared_end > packet.size()) return frame;
    if (declared_end < frame.transport_offset) return std::nullopt;
    ByteView area = packet.slice(frame.transport_offset, declared_end - frame.transport_offset).value();
    frame.transport_payload = cut_transport_payload(frame.protocol, area);
    return frame;
}

}  // namespace

std::optional<LinkLayerPayload> parse_l3_from_linktype(std::int32_t linktype, ByteView frame) {
    return parse_link(linktype, frame);
}

std::optional<Ipv6TransportHeader> parse_ipv6_transport_header(ByteView packet) {
    if (packet.size() < 40) return std::nullopt;
    Ipv6TransportHeader header;
    // The walk starts after the 40-byte fixed header, using the next-header byte at offset 6. Each
    // step advances at least 8 bytes and stops with none once a header would end past the packet,
    // so the loop always ends.
    std::uint64_t offset = 40;
    std::uint8_t next = *packet.u8(6);
    const std::uint64_t size = packet.size();
    for (;;) {
        switch (next) {
            case 0:
            case 43:
            case 60:
            case 135:
            case 139:
            case 140:
            case 51: {
                if (!packet.has(offset, 2)) return std::nullopt;
                std::uint64_t length_byte = *packet.u8(offset + 1);
                // Value 51 counts its length in 4-byte units plus 2, the others in 8-byte units
                // plus 1: a length byte of 0 gives 8 bytes for the others, and a length byte of 4
                // gives 24 bytes for 51.
                std::uint64_t length = next == 51 ? (length_byte + 2) * 4 : (length_byte + 1) * 8;
                std::uint64_t end = saturating_add(offset, length);
                if (end > size) return std::nullopt;
                next = *packet.u8(offset);
                offset = end;
                continue;
            }
            case 44: {
                // A second fragment header in the same chain makes the packet unreadable here.
                if (header.fragment) return std::nullopt;
                if (!packet.has(offset, 8)) return std::nullopt;
                IpFragment fragment{
                    .data_offset = offset + 8,
                    .identification = *packet.u32be(offset + 4),
                    .offset = static_cast<std::uint16_t>(*packet.u16be(offset + 2) & 0xFFF8),
                    .protocol = *packet.u8(offset),
                    .more_fragments = (*packet.u8(offset + 3) & 0x01) != 0,
                };
                header.fragment = fragment;
                if (fragment.offset != 0 || fragment.more_fragments) header.is_complete = false;
                offset += 8;
                // A later fragment has no transport header, so the walk stops with the fragment's
                // next-header value as the protocol; a first fragment keeps walking to find its
                // transport header even though it is incomplete.
                if (fragment.offset != 0) {
                    header.transport_offset = offset;
                    header.protocol = fragment.protocol;
                    header.has_transport_header = false;
                    return header;
                }
                next = fragment.protocol;
                continue;
            }
            default:
                // Any value not listed above ends the chain and is taken as the transport protocol
                // at the current offset.
                header.protocol = next;
                header.transport_offset = offset;
                return header;
        }
    }
}

std::uint64_t captured_ip_packet_len(ByteView packet) {
    // Example: a 60-byte capture of an IPv4 packet declaring 46 bytes gives 46, excluding padding;
    // declaring 100 gives 60; an unknown version gives the captured size.
    if (packet.empty()) return 0;
    std::uint64_t count = packet.size();
    if (auto declared = declared_ip_packet_len(packet)) return std::min(count, *declared);
    return count;
}

std::optional<std::uint64_t> declared_ip_packet_len(ByteView packet) {
    auto first = packet.u8(0);
    if (!first) return std::nullopt;
    std::uint8_t version = *first >> 4;
    // The IPv6 payload length excludes the 40-byte fixed header, hence the +40; the size checks
    // guarantee both reads succeed.
    if (version == 6 && packet.size() >= 6) return std::uint64_t{*packet.u16be(4)} + 40;
    if (version == 4 && packet.size() >= 4) return std::uint64_t{*packet.u16be(2)};
    return std::nullopt;
}

std::string normalize_host(std::string_view text) {
    std::string_view host = quillvane_support::trim(text);
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return quillvane_support::ascii_lowercase(quillvane_support::trim(host));
}

std::optional<ParsedPacketFrame> ParsedPacketFrame::from_linktype(std::int32_t linktype, ByteView frame) {
    auto link = parse_l3_from_linktype(linktype, frame);
    if (!link) return std::nullopt;
    // The captured length passed on is the link frame's (or the pktap inner frame's), not the IP
    // packet's.
    return from_l3(link->bytes, link->captured_len);
}

std::optional<ParsedPacketFrame> ParsedPacketFrame::from_l3(ByteView packet, std::uint64_t captured_len) {
    auto first = packet.u8(0);
    if (!first) return std::nullopt;
    // Only the version nibble decides; what the link header said about the protocol is not
    // consulted.
    switch (*first >> 4) {
        case 4:
            return parse_ipv4(packet, captured_len);
        case 6:
            return parse_ipv6(packet, captured_len);
        default:
            return std::nullopt;
    }
}

std::optional<std::pair<IpAddress, IpAddress>> ParsedPacketFrame::ip_addresses() const {
    auto first = ip_packet.u8(0);
    if (!first) return std::nullopt;
    if ((*first >> 4) == 4) {
        std::array<std::uint8_t, 4> src{}, dst{};
        if (!ip_packet.copy_to(12, src) || !ip_packet.copy_to(16, dst)) return std::nullopt;
        return std::pair{IpAddress::v4(src), IpAddress::v4(dst)};
    }
    // Any version other than 4 is read as IPv6, with addresses at 8 and 24; a packet too short for
    // them gives none.
    std::array<std::uint8_t, 16> src{}, dst{};
    if (!ip_packet.copy_to(8, src) || !ip_packet.copy_to(24, dst)) return std::nullopt;
    return std::pair{IpAddress::v6(src), IpAddress::v6(dst)};
}

PacketFlowObservation ParsedPacketFrame::flow_observation(std::uint64_t timestamp_ms) const {
    // The captured length is clamped to the 32-bit field rather than truncated, so a length of
    // 2^32 + 5 becomes UINT32_MAX.
    return PacketFlowObservation{
        .src_ip = src_ip.view(),
        .dst_ip = dst_ip.view(),
        .ip_packet = ip_packet,
        .timestamp_ms = timestamp_ms,
        .captured_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(captured_len, UINT32_MAX)),
        .src_port = src_port,
        .dst_port = dst_port,
        .protocol = protocol,
    };
}

std::optional<TransportPayloadView> ParsedPacketFrame::transport_payload_view() const {
    // No view exists when parsing set no payload: a fragment, a capture shorter than the declared
    // length, or a transport length that did not fit.
    if (!transport_payload) return std::nullopt;
    return TransportPayloadView{
        .src_ip = src_ip.view(),
        .dst_ip = dst_ip.view(),
        .payload = *transport_payload,
        .src_port = src_port,
        .dst_port = dst_port,
        .protocol = protocol,
    };
}

std::vector<PacketDnsAnswerMapping> ParsedPacketFrame::dns_answer_mappings() const {
    auto view = transport_payload_view();
    // Without a payload there is nothing to scan, so the result is empty; tls_server_name_mapping
    // below likewise gives none.
    if (!view) return {};
    return dns_answer_mappings_from_transport(*view);
}

std::optional<PacketTlsServerNameMapping> ParsedPacketFrame::tls_server_name_mapping() const {
    auto view = transport_payload_view();
    if (!view) return std::nullopt;
    return tls_server_name_mapping_from_transport(*view);
}

}  // namespace quillvane_capture::packet
