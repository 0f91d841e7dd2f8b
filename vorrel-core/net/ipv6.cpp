/*
 * Builds the IPv6 probe parts of a channel and decodes the ICMPv6 messages received for them.
 * Unlike the IPv4 record, no IP header is built: the probe methods write the ICMPv6 or UDP part
 * straight into the caller's buffer. On receive, extract_probe_resp takes the ICMPv6 message
 * without its IP header plus the sender's address, splits errors with split_icmp_error (length at
 * byte 4, 8-byte words) and passes the quoted packet to extract_probe_proto_resp. UDP probes may
 * also carry their sequence in the UDP length, which the decoder recognises by a leading
 * DUBLIN_MAGIC marker.
 */
#include "vorrel-core/net/ipv6.hpp"

#include <algorithm>
#include <array>

#include "vorrel-core/net/checksum.hpp"
#include "vorrel-core/net/extension.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/packet_bytes.hpp"

namespace vorrel_core::net {

using detail::put16;
using detail::size_error;

using quillvane_support::ByteView;

// Unlike the IPv4 record, this also keeps both scope ids and the initial sequence, which
// Dublin-mode UDP probes count from.
Ipv6 Ipv6::from_config(const ChannelConfig& config) {
    Ipv6 r;
    r.src_addr = config.source_addr;
    r.dest_addr = config.target_addr;
    r.source_scope_id = config.source_scope_id;
    r.target_scope_id = config.target_scope_id;
    r.packet_size = config.packet_size;
    r.initial_sequence = config.initial_sequence;
    r.payload_pattern = config.payload_pattern;
    r.tos = config.tos;
    r.protocol = config.protocol;
    r.privilege_mode = config.privilege_mode;
    r.icmp_extension_parse_mode = config.icmp_extension_parse_mode;
    return r;
}

Expected<std::span<const std::uint8_t>> Ipv6::make_echo_request_icmp_packet(std::span<std::uint8_t> buffer,
                                                                            TraceId identifier, Sequence sequence,
                                                                            std::size_t payload_size) const {
    const std::size_t length = 8 + payload_size;
    if (buffer.size() < length) return fail(size_error("EchoRequestPacket", length, buffer.size()));
    auto out = buffer.first(length);
    // Zeroing sets code 0 and leaves the checksum field at 0 while the sum is taken.
    std::fill(out.begin(), out.end(), 0);
    out[0] = 128;
    put16(out, 4, identifier.value);
    put16(out, 6, sequence.value);
    fill_pattern(out.subspan(8), payload_pattern);
    ChecksumAccumulator acc;
    // Unlike the ICMPv4 checksum, the ICMPv6 checksum also covers a pseudo header of both
    // addresses, next header 58 and the message length.
    add_pseudo_header(acc, src_addr, dest_addr, 58, static_cast<std::uint32_t>(length));
    acc.add(out);
    put16(out, 2, acc.finish());
    return std::span<const std::uint8_t>(out);
}

Expected<std::span<const std::uint8_t>> Ipv6::make_udp_packet(std::span<std::uint8_t> buffer, Port src_port,
                                                              Port dest_port, ByteView payload) const {
    const std::size_t length = 8 + payload.size();
    // The upper bound keeps the length representable in the 16-bit UDP length field.
    if (buffer.size() < length || length > 0xFFFF) return fail(size_error("UdpPacket", length, buffer.size()));
    auto out = buffer.first(length);
    put16(out, 0, src_port.value);
    put16(out, 2, dest_port.value);
    put16(out, 4, static_cast<std::uint16_t>(length));
    // The checksum field must be zero while the checksum is computed.
    put16(out, 6, 0);
    std::copy(payload.span().begin(), payload.span().end(), out.begin() + 8);
    put16(out, 6, udp_checksum(src_addr, dest_addr, out));
    return std::span<const std::uint8_t>(out);
}

Expected<std::span<const std::uint8_t>> Ipv6::icmp_probe_packet(std::span<std::uint8_t, TRANSPORT_BUFFER> buffer,
                                                                const probe::Probe& probe) const {
    const std::size_t size = packet_size.value;
    // Only the ICMPv6 part is built here, with size - HEADER_OVERHEAD pattern bytes of payload.
    if (size < HEADER_OVERHEAD || size > MAX_PACKET_SIZE) return fail(error::Error::invalid_packet_size(size));
    return make_echo_request_icmp_packet(buffer, probe.identifier, probe.sequence, size - HEADER_OVERHEAD);
}

Expected<std::span<const std::uint8_t>> Ipv6::udp_probe_packet(std::span<std::uint8_t, TRANSPORT_BUFFER> buffer,
                                                               const probe::Probe& probe) const {
    const std::size_t size = packet_size.value;
    if (size < HEADER_OVERHEAD || size > MAX_PACKET_SIZE) return fail(error::Error::invalid_packet_size(size));
    std::array<std::uint8_t, PAYLOAD_BUFFER> payload{};
    // A Paris probe ignores the packet size: its payload is only the 2-byte big-endian sequence,
    // and the sequence is then swapped into the checksum field in place in the buffer.
    if (probe.flags.contains(Flags::PARIS_CHECKSUM)) {
        payload[0] = static_cast<std::uint8_t>(probe.sequence.value >> 8);
        payload[1] = static_cast<std::uint8_t>(probe.sequence.value);
        auto made = make_udp_packet(buffer, probe.src_port, probe.dest_port, ByteView(payload.data(), 2));
        if (!made) return std::unexpected(made.error());
        apply_paris_exchange(buffer.first(made->size()), probe.sequence);
        return made;
    }
    std::size_t payload_size = size - HEADER_OVERHEAD;
    if (probe.flags.contains(Flags::DUBLIN_IPV6_PAYLOAD_LENGTH)) {
        // The sequence travels in the UDP length: the marker plus one pattern byte per step
        // from the initial sequence.
        const std::size_t extra = static_cast<std::uint16_t>(probe.sequence.value - initial_sequence.value);
        payload_size = DUBLIN_MAGIC.size() + extra;
        if (payload_size > PAYLOAD_BUFFER) return fail(size_error("UdpPacket", 8 + payload_size, TRANSPORT_BUFFER));
        std::copy(DUBLIN_MAGIC.begin(), DUBLIN_MAGIC.end(), payload.begin());
        fill_pattern(std::span<std::uint8_t>(payload.data() + DUBLIN_MAGIC.size(), extra), payload_pattern);
    } else {
        fill_pattern(std::span<std::uint8_t>(payload.data(), payload_size), payload_pattern);
    }
    return make_udp_packet(buffer, probe.src_port, probe.dest_port, ByteView(payload.data(), payload_size));
}

Expected<std::optional<probe::ProtocolResponse>> Ipv6::extract_probe_proto_resp(Protocol quoted_protocol,
                                                                                ByteView quoted) const {
    if (quoted.size() < 40) return fail(size_error("Ipv6Packet", 40, quoted.size()));
    // The traffic class is the low nibble of byte 0 followed by the high nibble of byte 1; e.g.
    // bytes 6A B0 give 0xAB.
    const std::uint8_t traffic_class = static_cast<std::uint8_t>(((*quoted.u8(0) & 0x0F) << 4) | (*quoted.u8(1) >> 4));
    const std::uint16_t payload_length = *quoted.u16be(4);
    const std::uint8_t next = *quoted.u8(6);
    const IpAddress quoted_dest = IpAddress::v6(std::span<const std::uint8_t, 16>(quoted.span().subspan(24, 16)));
    // Only the bytes actually present are read, whatever the quoted payload length says.
    const ByteView transport = quoted.sub(40, payload_length);

    if (next == 58 && quoted_protocol == Protocol::Icmp) {
        if (transport.size() < 8) return fail(size_error("EchoRequestPacket", 8, transport.size()));
        // Other ICMP probes of this host share the identifier and sequence space: an error
        // about one of them quotes their payload, not this channel's.
        const std::size_t payload_size = packet_size.value >= HEADER_OVERHEAD ? packet_size.value - HEADER_OVERHEAD : 0;
        // The payload ends where the quoted payload length ends, because transport is cut to that
        // length, so padding past it is not read.
        if (!quotes_probe_payload(transport.sub(8), payload_size, payload_pattern)) {
            return std::optional<probe::ProtocolResponse>{};
        }
        return probe::ProtocolResponse(
            probe::IcmpProtocolResponse{*transport.u16be(4), *transport.u16be(6), traffic_class, quoted_dest});
    }
    if (next == 17 && quoted_protocol == Protocol::Udp) {
        if (transport.size() < 8) return fail(size_error("UdpPacket", 8, transport.size()));
        probe::UdpProtocolResponse udp;
        // IPv6 has no identification field, so no identifier comes back, and the checksum is not
        // rebuilt: expected is set equal to actual.
        udp.identifier = 0;
        udp.dest_addr = quoted_dest;
        udp.src_port = *transport.u16be(0);
        udp.dest_port = *transport.u16be(2);
        udp.tos = traffic_class;
        const std::uint16_t udp_length = *transport.u16be(4);
        udp.actual_udp_checksum = *transport.u16be(6);
        udp.expected_udp_checksum = udp.actual_udp_checksum;
        const ByteView payload = transport.sub(8);
        // A payload that opens with DUBLIN_MAGIC marks a Dublin probe, and payload_len then counts
        // from 14 rather than 8 bytes of the UDP length.
        udp.has_magic =
            payload.size() >= DUBLIN_MAGIC.size() && payload.first(DUBLIN_MAGIC.size()).as_chars() == DUBLIN_MAGIC;
        udp.payload_len = static_cast<std::uint16_t>(udp_length - (udp.has_magic ? 14 : 8));
        return probe::ProtocolResponse(udp);
    }
    if (next == 6 && quoted_protocol == Protocol::Tcp) {
        // Unlike the IPv4 decoder, a quote shorter than a full 20-byte TCP header is an error
        // here.
        if (transport.size() < 20) return fail(size_error("TcpPacket", 20, transport.size()));
        probe::TcpProtocolResponse tcp;
        tcp.dest_addr = quoted_dest;
        tcp.src_port = *transport.u16be(0);
        tcp.dest_port = *transport.u16be(2);
        tcp.tos = traffic_class;
        return probe::ProtocolResponse(tcp);
    }
    return std::optional<probe::ProtocolResponse>{};
}

Expected<std::optional<probe::Response>> Ipv6::extract_probe_resp(ByteView message, const IpAddress& source,
                                                                  Instant recv) const {
    // The message has no IP header, so the sender comes in as source.
    if (message.size() < 8) return fail(size_error("IcmpPacket", 8, message.size()));
    const std::uint8_t type = *message.u8(0);
    const std::uint8_t code = *message.u8(1);
    using Kind = probe::Response::Kind;
    if (type == 129) {
        if (protocol != Protocol::Icmp) return std::optional<probe::Response>{};
        // Other ICMP probes of this host share the identifier: accept only the target's echo
        // of this channel's own payload.
        const std::size_t expected = packet_size.value >= HEADER_OVERHEAD ? packet_size.value - HEADER_OVERHEAD : 0;
        const ByteView payload = message.sub(8);
        // The reply is ours only when it comes from the target with exactly the expected payload
        // length and every byte equal to the pattern.
        bool ours = source == dest_addr && payload.size() == expected;
        for (std::uint8_t b : payload.span()) ours = ours && b == payload_pattern.value;
        if (!ours) return std::optional<probe::Response>{};
        probe::Response response;
        response.kind = Kind::EchoReply;
        response.code = code;
        response.data = {recv, source, probe::IcmpProtocolResponse{*message.u16be(4), *message.u16be(6), std::nullopt}};
        return response;
    }
    // ICMPv6 type 3 counts only with code 0 (hop limit exceeded in transit); type 1, destination
    // unreachable, passes with any code.
    const bool time_exceeded = type == 3;
    if (!(time_exceeded && code == 0) && type != 1) return std::optional<probe::Response>{};

    // For ICMPv6 the RFC 4884 length field is byte 4 and counts 8-byte words.
    const auto parts = extension::split_icmp_error(message, 4, 8);
    const bool extensions_enabled = icmp_extension_parse_mode == IcmpExtensionParseMode::Enabled;
    // A time-exceeded message read with extensions disabled takes every byte after the 8-byte
    // header as the quote and ignores the split.
    const ByteView quoted = (time_exceeded && !extensions_enabled) ? message.sub(8) : parts.datagram;
    if (quoted.size() < 40) return fail(size_error("Ipv6Packet", 40, quoted.size()));
    std::optional<probe::Extensions> extensions;
    // Extensions are parsed before the quote is matched, so a malformed extension fails the call
    // even for a quote of another sender's probe.
    if (extensions_enabled && parts.extension) {
        auto parsed = extension::parse_extensions(*parts.extension);
        if (!parsed) return std::unexpected(parsed.error());
        extensions = std::move(*parsed);
    }
    auto proto = extract_probe_proto_resp(protocol, quoted);
    if (!proto) return std::unexpected(proto.error());
    if (!*proto) return std::optional<probe::Response>{};
    probe::Response response;
    response.kind = time_exceeded ? Kind::TimeExceeded : Kind::DestinationUnreachable;
    response.code = code;
    response.data = {recv, source, std::move(**proto)};
    response.extensions = std::move(extensions);
    return response;
}

}  // namespace vorrel_core::net
