// The IPv4 record of a probe channel: builds the bytes of every IPv4 probe and decodes the
// ICMP messages that answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quillvane_support/byte_view.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

// The order in which the kernel reads the total-length and fragment fields of a
// header-included IPv4 packet.
enum class Ipv4ByteOrder { Host = 0, Network = 1 };

// Payload of an ICMP or UDP probe when no packet option asks for another.
void fill_pattern(std::span<std::uint8_t> payload, PayloadPattern pattern);

// Whether the payload bytes of a quoted echo request, as far as an ICMP error quotes them, are
// those of a probe with `payload_size` bytes of `pattern`. `quoted_payload` is what follows the
// quoted echo header within the length the quoted IP header declares. A router may cut its quote
// short and pad it with zeros (to the 128 bytes of an RFC 4884 quote): pattern bytes followed
// by zeros pass; bytes past the probe's payload size are not looked at.
bool quotes_probe_payload(quillvane_support::ByteView quoted_payload, std::size_t payload_size, PayloadPattern pattern);

// The 2-byte payload and checksum field of a Paris probe: the checksum field carries the
// sequence and the payload the checksum the part would have had, so the part still verifies.
// `udp` is a UDP part whose 2-byte payload holds the sequence and whose checksum is filled.
void apply_paris_exchange(std::span<std::uint8_t> udp, Sequence sequence);

struct Ipv4 {
    static constexpr std::size_t PACKET_BUFFER = 1024;
    static constexpr std::size_t TRANSPORT_BUFFER = 1004;
    static constexpr std::size_t PAYLOAD_BUFFER = 996;
    static constexpr std::size_t HEADER_OVERHEAD = 28;

    IpAddress src_addr;
    IpAddress dest_addr;
    PacketSize packet_size{84};
    PayloadPattern payload_pattern{};
    TypeOfService tos{};
    Protocol protocol = Protocol::Icmp;
    PrivilegeMode privilege_mode = PrivilegeMode::Privileged;
    IcmpExtensionParseMode icmp_extension_parse_mode = IcmpExtensionParseMode::Disabled;
    Ipv4ByteOrder byte_order = Ipv4ByteOrder::Network;

    // The record of a channel connected with `config` (an IPv4 source and target).
    static Ipv4 from_config(const ChannelConfig& config, Ipv4ByteOrder byte_order);

    // ICMP echo request with `payload_size` pattern bytes.
    Expected<std::span<const std::uint8_t>> make_echo_request_icmp_packet(std::span<std::uint8_t> buffer,
                                                                          TraceId identifier, Sequence sequence,
                                                                          std::size_t payload_size) const;
    // UDP header and payload with the checksum over the record's addresses.
    Expected<std::span<const std::uint8_t>> make_udp_packet(std::span<std::uint8_t> buffer, Port src_port,
                                                            Port dest_port, quillvane_support::ByteView payload) const;
    // A whole IPv4 packet (don't-fragment set, header checksum left to the kernel).
    Expected<std::span<const std::uint8_t>> make_ipv4_packet(std::span<std::uint8_t> buffer, std::uint8_t protocol,
                                                             TimeToLive ttl, std::uint16_t identification,
                                                             quillvane_support::ByteView payload) const;

    // The whole IPv4 packet of an ICMP or UDP probe for the header-included send socket.
    Expected<std::span<const std::uint8_t>> icmp_probe_packet(std::span<std::uint8_t, PACKET_BUFFER> buffer,
                                                              const probe::Probe& probe) const;
    Expected<std::span<const std::uint8_t>> udp_probe_packet(std::span<std::uint8_t, PACKET_BUFFER> buffer,
                                                             const probe::Probe& probe) const;

    // Decodes a received IPv4 packet; none when it answers no probe of this channel.
    Expected<std::optional<probe::Response>> extract_probe_resp(quillvane_support::ByteView packet, Instant recv) const;
    // Decodes the IP packet quoted inside an ICMP error.
    Expected<std::optional<probe::ProtocolResponse>> extract_probe_proto_resp(quillvane_support::ByteView quoted) const;
};

}  // namespace vorrel_core::net
