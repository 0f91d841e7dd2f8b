// The parsed form of one captured packet: link headers stripped, the IP header and its
// extension headers walked, the ports and the transport payload located. Every later step of
// the helper reads packets through `ParsedPacketFrame` and its three views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture::packet {

using quillvane_support::AddressText;
using quillvane_support::ByteView;
using quillvane_support::IpAddress;

// pcap link types this parser understands.
inline constexpr std::int32_t LINKTYPE_NULL = 0;
inline constexpr std::int32_t LINKTYPE_ETHERNET = 1;
inline constexpr std::int32_t LINKTYPE_RAW = 12;
// Capture files write raw IP as 101 (and 228 or 229 when it is known to be IPv4 or IPv6);
// all three carry a bare IP packet like 12.
inline constexpr std::int32_t LINKTYPE_RAW_FILE = 101;
inline constexpr std::int32_t LINKTYPE_IPV4 = 228;
inline constexpr std::int32_t LINKTYPE_IPV6 = 229;
inline constexpr std::int32_t LINKTYPE_LINUX_SLL = 113;
inline constexpr std::int32_t LINKTYPE_PKTAP = 149;
inline constexpr std::int32_t LINKTYPE_PKTAP_ALT = 258;
inline constexpr std::int32_t LINKTYPE_LINUX_SLL2 = 276;

inline constexpr std::uint8_t PROTOCOL_TCP = 6;
inline constexpr std::uint8_t PROTOCOL_UDP = 17;

// One IPv4 or IPv6 fragment, or an IPv6 packet that carries a Fragment header.
struct IpFragment {
    std::uint64_t data_offset = 0;     // where the fragment's data begins in `ip_packet`
    std::uint32_t identification = 0;  // IPv4 identification (widened) or IPv6 identification
    std::uint16_t offset = 0;          // fragment offset in bytes
    std::uint8_t protocol = 0;         // IPv4 protocol, or the Fragment header's next header
    bool more_fragments = false;

    friend bool operator==(const IpFragment&, const IpFragment&) = default;
};

// Where the upper-layer header of an IPv6 packet starts, after the extension headers.
struct Ipv6TransportHeader {
    std::optional<IpFragment> fragment;
    std::uint64_t transport_offset = 0;
    std::uint8_t protocol = 0;
    bool has_transport_header = true;
    bool is_complete = true;

    friend bool operator==(const Ipv6TransportHeader&, const Ipv6TransportHeader&) = default;
};

// The bytes of a link-layer frame that should begin with the IP header, and the captured
// length of the frame that holds them.
struct LinkLayerPayload {
    ByteView bytes;
    std::uint64_t captured_len = 0;
};

// The flow-observation view of a parsed frame; borrows from the frame.
struct PacketFlowObservation {
    std::string_view src_ip;
    std::string_view dst_ip;
    ByteView ip_packet;
    std::uint64_t timestamp_ms = 0;
    std::uint32_t captured_len = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t protocol = 0;
};

// One address learned from a DNS response, attributed to the name that was asked for.
struct PacketDnsAnswerMapping {
    std::string hostname;
    std::string ip;

    friend bool operator==(const PacketDnsAnswerMapping&, const PacketDnsAnswerMapping&) = default;
    friend auto operator<=>(const PacketDnsAnswerMapping&, const PacketDnsAnswerMapping&) = default;
};

// One server name learned from a TLS ClientHello; the client is the source.
struct PacketTlsServerNameMapping {
    std::string server_name;
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;

    friend bool operator==(const PacketTlsServerNameMapping&, const PacketTlsServerNameMapping&) = default;
};

// What the DNS and TLS readers are given; borrowed from a frame with a transport payload.
struct TransportPayloadView {
    std::string_view src_ip;
    std::string_view dst_ip;
    ByteView payload;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t protocol = 0;
};

// One parsed packet. Owned by the caller; `ip_packet` and `transport_payload` borrow the
// caller's frame buffer and must not outlive it. The address texts live in fixed buffers so
// that parsing a frame allocates nothing.
struct ParsedPacketFrame {
    AddressText src_ip;
    AddressText dst_ip;
    std::uint8_t protocol = 0;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    // From the first byte of the IP header to the end of the captured data (link trailers and
    // padding beyond the declared length included).
    ByteView ip_packet;
    std::uint64_t captured_len = 0;
    std::uint64_t transport_offset = 0;
    // For a complete UDP or TCP packet: the bytes after the transport header up to the declared
    // end; present and empty for a segment without data.
    std::optional<ByteView> transport_payload;
    bool has_transport_header = false;
    bool is_complete = false;
    std::optional<IpFragment> fragment;

    // Strips the link header of `linktype` and parses the IP packet behind it; none when the
    // frame cannot be parsed.
    static std::optional<ParsedPacketFrame> from_linktype(std::int32_t linktype, ByteView frame);
    // Parses a bare IP packet; `captured_len` is stored unchanged.
    static std::optional<ParsedPacketFrame> from_l3(ByteView packet, std::uint64_t captured_len);

    // Source and destination addresses read again from `ip_packet`; none only when the bytes
    // are not there (never for a frame made by `from_l3`).
    std::optional<std::pair<IpAddress, IpAddress>> ip_addresses() const;
    PacketFlowObservation flow_observation(std::uint64_t timestamp_ms) const;
    // The view handed to the DNS and TLS readers; none without a transport payload.
    std::optional<TransportPayloadView> transport_payload_view() const;
    // Addresses from a DNS response carried by this frame, sorted and without duplicates.
    std::vector<PacketDnsAnswerMapping> dns_answer_mappings() const;
    // The server name of a TLS ClientHello carried by this frame.
    std::optional<PacketTlsServerNameMapping> tls_server_name_mapping() const;
};

// The bytes behind the link header of `linktype`; none for an unknown link type or a frame
// too short for its header.
std::optional<LinkLayerPayload> parse_l3_from_linktype(std::int32_t linktype, ByteView frame);

// Walks the IPv6 extension headers up to the upper-layer header; none for a packet shorter
// than the fixed header, an extension header past the data, or a second Fragment header.
std::optional<Ipv6TransportHeader> parse_ipv6_transport_header(ByteView packet);

// The captured length cut to the length the IP header declares.
std::uint64_t captured_ip_packet_len(ByteView packet);

// The length the IP header declares; none when the header is too short to say.
std::optional<std::uint64_t> declared_ip_packet_len(ByteView packet);

// The one normalisation of host texts: Unicode white space trimmed, every leading "[" and
// trailing "]" removed, trimmed again, ASCII letters lower-cased.
std::string normalize_host(std::string_view text);

}  // namespace quillvane_capture::packet
