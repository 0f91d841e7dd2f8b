/*
 * Builds the IPv4 probe packets of a channel and decodes the ICMP messages received for them. The
 * probe methods first build the ICMP or UDP part in a local array, then make_ipv4_packet wraps it
 * in a 20-byte header for a header-included send socket. On receive, extract_probe_resp reads the
 * outer header and the ICMP type, uses split_icmp_error to separate the quoted datagram from any
 * extensions, and hands the quote to extract_probe_proto_resp. That method matches the quote
 * against this record's protocol and payload pattern. Every method only reads the Ipv4 record.
 */
#include "vorrel-core/net/ipv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vorrel-core/net/checksum.hpp"
#include "vorrel-core/net/extension.hpp"
#include "vorrel-core/net/packet_bytes.hpp"

namespace vorrel_core::net {

using detail::put16;
using detail::size_error;

using quillvane_support::ByteView;

namespace {

// Hands back the built bytes as a read-only span of exactly the packet's length, not the whole
// buffer.
std::span<const std::uint8_t> written(std::span<std::uint8_t> buffer, std::size_t length) {
    return buffer.first(length);
}

// Whether an echo reply's payload is exactly the payload this channel puts into its probes.
bool carries_probe_payload(ByteView payload, std::size_t expected_length, PayloadPattern pattern) {
    // A reply whose payload is shorter or longer than the probe payload, or has any byte other
    // than the pattern, is not this channel's.
    if (payload.size() != expected_length) return false;
    for (std::uint8_t b : payload.span()) {
        if (b != pattern.value) return false;
    }
    return true;
}

}  // namespace

Ipv4 Ipv4::from_config(const ChannelConfig& config, Ipv4ByteOrder order) {
    Ipv4 r;
    r.src_addr = config.source_addr;
    r.dest_addr = config.target_addr;
    r.packet_size = config.packet_size;
    r.payload_pattern = config.payload_pattern;
    r.tos = config.tos;
    r.protocol = config.protocol;
    r.privilege_mode = config.privilege_mode;
    r.icmp_extension_parse_mode = config.icmp_extension_parse_mode;
    r.byte_order = order;
    return r;
}

bool quotes_probe_payload(ByteView quoted_payload, std::size_t payload_size, PayloadPattern pattern) {
    bool padding = false;
    for (std::uint8_t b : quoted_payload.first(payload_size).span()) {
        // Pattern bytes are skipped only until the first zero; from then on every byte must be
        // zero. With pattern 0xAA, AA AA 00 00 passes, but AA 00 AA fails because its third byte
        // comes after padding started and is not zero.
        if (!padding && b == pattern.value) continue;
        if (b != 0) return false;
        padding = true;
    }
    return true;
}

void fill_pattern(std::span<std::uint8_t> payload, PayloadPattern pattern) {
    std::fill(payload.begin(), payload.end(), pattern.value);
}

void apply_paris_exchange(std::span<std::uint8_t> udp, Sequence sequence) {
    // Swapping the checksum word with the payload word leaves the one's-complement sum unchanged,
    // which is why the part still verifies. The span must hold at least 10 bytes.
    const std::uint8_t c0 = udp[6], c1 = udp[7];
    put16(udp, 6, sequence.value);
    udp[8] = c0;
    udp[9] = c1;
}

Expected<std::span<const std::uint8_t>> Ipv4::make_echo_request_icmp_packet(std::span<std::uint8_t> buffer,
                                                                            TraceId identifier, Sequence sequence,
                                                                            std::size_t payload_size) const {
    const std::size_t length = 8 + payload_size;
    if (buffer.size() < length) return fail(size_error("EchoRequestPacket", length, buffer.size()));
    auto out = buffer.first(length);
    // Zeroing sets code 0 and leaves the checksum field at 0, as it must be while the checksum is
    // computed.
    std::fill(out.begin(), out.end(), 0);
    out[0] = 8;
    put16(out, 4, identifier.value);
    put16(out, 6, sequence.value);
    fill_pattern(out.subspan(8), payload_pattern);
    put16(out, 2, internet_checksum(out));
    return written(buffer, length);
}

Expected<std::span<const std::uint8_t>> Ipv4::make_udp_packet(std::span<std::uint8_t> buffer, Port src_port,
                                                              Port dest_port, ByteView payload) const {
    const std::size_t length = 8 + payload.size();
    // The upper bound keeps the length representable in the 16-bit UDP length field.
    if (buffer.size() < length || length > 0xFFFF) return fail(size_error("UdpPacket", length, buffer.size()));
    auto out = buffer.first(length);
    put16(out, 0, src_port.value);
    put16(out, 2, dest_port.value);
    put16(out, 4, static_cast<std::uint16_t>(length));
    // The checksum field must be zero while the checksum over the pseudo header and the part is
    // computed.
    put16(out, 6, 0);
    std::copy(payload.span().begin(), payload.span().end(), out.begin() + 8);
    put16(out, 6, udp_checksum(src_addr, dest_addr, out));
    return written(buffer, length);
}

Expected<std::span<const std::uint8_t>> Ipv4::make_ipv4_packet(std::span<std::uint8_t> buffer,
                                                               std::uint8_t protocol_number, TimeToLive ttl,
                                                               std::uint16_t identification, ByteView payload) const {
    const std::size_t length = 20 + payload.size();
    if (buffer.size() < length || length > 0xFFFF) return fail(size_error("Ipv4Packet", length, buffer.size()));
    auto out = buffer.first(length);
    std::fill(out.begin(), out.begin() + 20, 0);
    // Version 4 with a 5-word (20-byte) header and no options; bytes 10-11, the header checksum,
    // stay zero.
    out[0] = 0x45;
    out[1] = tos.value;
    const std::uint16_t total = static_cast<std::uint16_t>(length);
    const std::uint16_t flags = 0x4000;  // don't fragment, offset 0
    // Only total length and flags follow byte_order; e.g. a total of 84 is written 00 54 in
    // Network order and 54 00 in Host order, and the flags as 40 00 or 00 40.
    if (byte_order == Ipv4ByteOrder::Network) {
        put16(out, 2, total);
        put16(out, 6, flags);
    } else {
        out[2] = static_cast<std::uint8_t>(total);
        out[3] = static_cast<std::uint8_t>(total >> 8);
        out[6] = static_cast<std::uint8_t>(flags);
        out[7] = static_cast<std::uint8_t>(flags >> 8);
    }
    // Identification is always written big-endian; UDP probes put the probe identifier here, so
    // that a router's quote returns it.
    put16(out, 4, identification);
    out[8] = ttl.value;
    out[9] = protocol_number;
    auto src = src_addr.bytes();
    auto dst = dest_addr.bytes();
    std::copy(src.begin(), src.end(), out.begin() + 12);
    std::copy(dst.begin(), dst.end(), out.begin() + 16);
    std::copy(payload.span().begin(), payload.span().end(), out.begin() + 20);
    return written(buffer, length);
}

Expected<std::span<const std::uint8_t>> Ipv4::icmp_probe_packet(std::span<std::uint8_t, PACKET_BUFFER> buffer,
                                                                const probe::Probe& probe) const {
    const std::size_t size = packet_size.value;
    // HEADER_OVERHEAD is the 20-byte IP header plus the 8-byte ICMP or UDP header. The default
    // size of 84 therefore leaves 56 payload bytes, and the 1024-byte limit leaves at most 996,
    // which is PAYLOAD_BUFFER.
    if (size < HEADER_OVERHEAD || size > PACKET_BUFFER) return fail(error::Error::invalid_packet_size(size));
    std::array<std::uint8_t, TRANSPORT_BUFFER> icmp{};
    auto echo = make_echo_request_icmp_packet(icmp, probe.identifier, probe.sequence, size - HEADER_OVERHEAD);
    if (!echo) return std::unexpected(echo.error());
    // Protocol 1 is ICMP; echo probes carry identification 0 because their identifier sits in the
    // echo header.
    return make_ipv4_packet(buffer, 1, probe.ttl, 0, ByteView(*echo));
}

Expected<std::span<const std::uint8_t>> Ipv4::udp_probe_packet(std::span<std::uint8_t, PACKET_BUFFER> buffer,
                                                               const probe::Probe& probe) const {
    const std::size_t size = packet_size.value;
    if (size < HEADER_OVERHEAD || size > PACKET_BUFFER) return fail(error::Error::invalid_packet_size(size));
    std::array<std::uint8_t, PAYLOAD_BUFFER> payload{};
    std::array<std::uint8_t, TRANSPORT_BUFFER> udp{};
    std::span<const std::uint8_t> part;
    // A Paris probe ignores the packet size: its payload is only the 2-byte big-endian sequence,
    // giving a 30-byte packet, and the sequence then moves into the checksum field.
    if (probe.flags.contains(Flags::PARIS_CHECKSUM)) {
        payload[0] = static_cast<std::uint8_t>(probe.sequence.value >> 8);
        payload[1] = static_cast<std::uint8_t>(probe.sequence.value);
        auto made = make_udp_packet(udp, probe.src_port, probe.dest_port, ByteView(payload.data(), 2));
        if (!made) return std::unexpected(made.error());
        apply_paris_exchange(std::span<std::uint8_t>(udp.data(), made->size()), probe.sequence);
        part = *made;
    } else {
        const std::size_t payload_size = size - HEADER_OVERHEAD;
        fill_pattern(std::span<std::uint8_t>(payload.data(), payload_size), payload_pattern);
        auto made = make_udp_packet(udp, probe.src_port, probe.dest_port, ByteView(payload.data(), payload_size));
        if (!made) return std::unexpected(made.error());
        part = *made;
    }
    // Protocol 17 is UDP; the probe identifier goes into the IP identification field, from which
    // extract_probe_proto_resp reads it back out of the quote.
    return make_ipv4_packet(buffer, 17, probe.ttl, probe.identifier.value, ByteView(part));
}

namespace {

// The header length of an IPv4 header in bytes (at least 20); an error when the field points
// beyond the bytes present.
Expected<std::size_t> ipv4_header_length(ByteView packet) {
    if (packet.size() < 20) return fail(size_error("Ipv4Packet", 20, packet.size()));
    // An IHL field below 5 is read as a 20-byte header.
    const std::size_t ihl = std::max<std::size_t>((*packet.u8(0) & 0x0F) * 4u, 20);
    if (ihl > packet.size()) {
        return fail(error::Error::packet({fmt::format(
            "insufficient buffer for Ipv4Packet header, header_length={}, provided={}", ihl, packet.size())}));
    }
    return ihl;
}

}  // namespace

Expected<std::optional<probe::ProtocolResponse>> Ipv4::extract_probe_proto_resp(ByteView quoted) const {
    auto ihl = ipv4_header_length(quoted);
    if (!ihl) return std::unexpected(ihl.error());
    const std::uint8_t next = *quoted.u8(9);
    const std::uint8_t quoted_tos = *quoted.u8(1);
    // Routers quote truncated packets: only the bytes actually present are read.
    const ByteView transport = quoted.sub(*ihl);
    // The quoted destination at bytes 16-19 lies within the 20 bytes that ipv4_header_length
    // guarantees.
    const IpAddress quoted_dest = IpAddress::v4(std::span<const std::uint8_t, 4>(quoted.span().subspan(16, 4)));

    if (next == 1 && protocol == Protocol::Icmp) {
        if (transport.size() < 8) return fail(size_error("EchoRequestPacket", 8, transport.size()));
        // The ICMP probes of other senders on this host share the identifier and sequence
        // space: an error about one of them quotes their payload, not this channel's. Only the
        // quoted packet's own bytes count; a router may pad its quote.
        const std::uint16_t total_length = *quoted.u16be(2);
        // When the quoted total length covers at least the echo header, the payload ends where
        // that length ends, so router padding is dropped. E.g. a total of 84 with a 20-byte header
        // gives 64 transport bytes and a 56-byte payload, even inside a 128-byte quote. A smaller
        // total length falls back to every quoted byte after the echo header.
        const ByteView payload =
            total_length >= *ihl + 8 ? transport.first(total_length - *ihl).sub(8) : transport.sub(8);
        // A configured size below the overhead expects an empty payload instead of a
        // wrapped-around size.
        const std::size_t payload_size = packet_size.value >= HEADER_OVERHEAD ? packet_size.value - HEADER_OVERHEAD : 0;
        if (!quotes_probe_payload(payload, payload_size, payload_pattern)) {
            return std::optional<probe::ProtocolResponse>{};
        }
        probe::IcmpProtocolResponse icmp;
        icmp.identifier = *transport.u16be(4);
        icmp.sequence = *transport.u16be(6);
        icmp.tos = quoted_tos;
        icmp.dest_addr = quoted_dest;
        return probe::ProtocolResponse(icmp);
    }
    if (next == 17 && protocol == Protocol::Udp) {
        if (transport.size() < 8) return fail(size_error("UdpPacket", 8, transport.size()));
        probe::UdpProtocolResponse udp;
        // The identifier comes from the quoted IP identification field, where udp_probe_packet put
        // it.
        udp.identifier = *quoted.u16be(4);
        udp.dest_addr = quoted_dest;
        udp.src_port = *transport.u16be(0);
        udp.dest_port = *transport.u16be(2);
        udp.tos = quoted_tos;
        const std::uint16_t udp_length = *transport.u16be(4);
        udp.actual_udp_checksum = *transport.u16be(6);
        udp.payload_len = static_cast<std::uint16_t>(udp_length - 8);
        udp.has_magic = false;
        // What the checksum would be had nothing on the path rewritten addresses or ports.
        const std::size_t payload_size =
            std::min<std::size_t>(static_cast<std::uint16_t>(udp_length - 8), PAYLOAD_BUFFER);
        std::array<std::uint8_t, PAYLOAD_BUFFER> payload{};
        fill_pattern(std::span<std::uint8_t>(payload.data(), payload_size), payload_pattern);
        std::array<std::uint8_t, TRANSPORT_BUFFER> rebuilt{};
        // The rebuilt part uses the quoted ports, this record's addresses and a pattern payload of
        // the quoted UDP length, capped at PAYLOAD_BUFFER bytes.
        auto made =
            make_udp_packet(rebuilt, Port(udp.src_port), Port(udp.dest_port), ByteView(payload.data(), payload_size));
        if (!made) return std::unexpected(made.error());
        udp.expected_udp_checksum = *ByteView(*made).u16be(6);
        return probe::ProtocolResponse(udp);
    }
    if (next == 6 && protocol == Protocol::Tcp) {
        // Routers often quote only the first 8 bytes of the TCP header.
        std::array<std::uint8_t, 20> header{};
        // The present bytes, at most 20, are copied into a zeroed header, so ports can still be
        // read from an 8-byte quote; missing bytes read as zero.
        const ByteView present = transport.first(20);
        std::copy(present.span().begin(), present.span().end(), header.begin());
        const ByteView tcp_view(header);
        probe::TcpProtocolResponse tcp;
        tcp.dest_addr = quoted_dest;
        tcp.src_port = *tcp_view.u16be(0);
        tcp.dest_port = *tcp_view.u16be(2);
        tcp.tos = quoted_tos;
        return probe::ProtocolResponse(tcp);
    }
    return std::optional<probe::ProtocolResponse>{};
}

Expected<std::optional<probe::Response>> Ipv4::extract_probe_resp(ByteView packet, Instant recv) const {
    auto ihl = ipv4_header_length(packet);
    if (!ihl) return std::unexpected(ihl.error());
    const ByteView icmp = packet.sub(*ihl);
    if (icmp.size() < 8) return fail(size_error("IcmpPacket", 8, icmp.size()));
    // The responder is the outer packet's source address, at bytes 12-15.
    const IpAddress responder = IpAddress::v4(std::span<const std::uint8_t, 4>(packet.span().subspan(12, 4)));
    const std::uint8_t type = *icmp.u8(0);
    const std::uint8_t code = *icmp.u8(1);

    using Kind = probe::Response::Kind;
    if (type == 0) {
        if (protocol != Protocol::Icmp) return std::optional<probe::Response>{};
        // The ICMP probes of other senders on this host share the identifier: a reply counts
        // only when it comes from the target and echoes this channel's payload.
        const std::size_t payload_size = packet_size.value >= HEADER_OVERHEAD ? packet_size.value - HEADER_OVERHEAD : 0;
        // A reply from another address, or with a payload of other length or content, yields none
        // rather than an error.
        if (responder != dest_addr || !carries_probe_payload(icmp.sub(8), payload_size, payload_pattern)) {
            return std::optional<probe::Response>{};
        }
        probe::Response response;
        response.kind = Kind::EchoReply;
        response.code = code;
        response.data.recv = recv;
        response.data.addr = responder;
        response.data.proto_resp = probe::IcmpProtocolResponse{*icmp.u16be(4), *icmp.u16be(6), std::nullopt};
        return response;
    }
    const bool time_exceeded = type == 11;
    // Type 11 counts only with code 0 (TTL exceeded in transit), type 3 passes with any code, and
    // every other type is ignored.
    if (!(time_exceeded && code == 0) && type != 3) return std::optional<probe::Response>{};

    // For ICMP the RFC 4884 length field is byte 5 and counts 4-byte words.
    const auto parts = extension::split_icmp_error(icmp, 5, 4);
    const bool extensions_enabled = icmp_extension_parse_mode == IcmpExtensionParseMode::Enabled;
    // A time-exceeded message read with extensions disabled takes every byte after the ICMP header
    // as the quote and ignores the split; destination-unreachable always uses the split datagram.
    const ByteView quoted = (time_exceeded && !extensions_enabled) ? icmp.sub(8) : parts.datagram;
    if (quoted.size() < 20) return fail(size_error("Ipv4Packet", 20, quoted.size()));
    std::optional<probe::Extensions> extensions;
    // Extensions are parsed before the quote is matched, so a malformed extension fails the call
    // even when the quote belongs to no probe of this channel.
    if (extensions_enabled && parts.extension) {
        auto parsed = extension::parse_extensions(*parts.extension);
        if (!parsed) return std::unexpected(parsed.error());
        extensions = std::move(*parsed);
    }
    auto proto = extract_probe_proto_resp(quoted);
    if (!proto) return std::unexpected(proto.error());
    // A quote of another protocol or another sender's probe gives none, not an error.
    if (!*proto) return std::optional<probe::Response>{};
    probe::Response response;
    response.kind = time_exceeded ? Kind::TimeExceeded : Kind::DestinationUnreachable;
    response.code = code;
    response.data.recv = recv;
    response.data.addr = responder;
    response.data.proto_resp = std::move(**proto);
    response.extensions = std::move(extensions);
    return response;
}

}  // namespace vorrel_core::net
