// The IPv6 record of a probe channel: builds the ICMPv6 and UDP parts of every IPv6 probe
// (the kernel adds the IPv6 header) and decodes the ICMPv6 messages that answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quillvane_support/byte_view.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

// Put at the start of the UDP payload of IPv6 Dublin probes.
inline constexpr std::string_view DUBLIN_MAGIC = "vorrel";

struct Ipv6 {
    static constexpr std::size_t TRANSPORT_BUFFER = 984;
    static constexpr std::size_t PAYLOAD_BUFFER = 976;
    static constexpr std::size_t HEADER_OVERHEAD = 48;
    static constexpr std::size_t MAX_PACKET_SIZE = 1024;

    IpAddress src_addr;
    IpAddress dest_addr;
    std::uint32_t source_scope_id = 0;
    std::uint32_t target_scope_id = 0;
    PacketSize packet_size{84};
    Sequence initial_sequence{33434};
    PayloadPattern payload_pattern{};
    TypeOfService tos{};
    Protocol protocol = Protocol::Icmp;
    PrivilegeMode privilege_mode = PrivilegeMode::Privileged;
    IcmpExtensionParseMode icmp_extension_parse_mode = IcmpExtensionParseMode::Disabled;

    // The record of a channel connected with `config` (an IPv6 source and target).
    static Ipv6 from_config(const ChannelConfig& config);

    // ICMPv6 echo request; the checksum covers the pseudo-header of the record's addresses.
    Expected<std::span<const std::uint8_t>> make_echo_request_icmp_packet(std::span<std::uint8_t> buffer,
                                                                          TraceId identifier, Sequence sequence,
                                                                          std::size_t payload_size) const;
    Expected<std::span<const std::uint8_t>> make_udp_packet(std::span<std::uint8_t> buffer, Port src_port,
                                                            Port dest_port, quillvane_support::ByteView payload) const;

    // The ICMPv6 or UDP part of a probe for the raw send socket.
    Expected<std::span<const std::uint8_t>> icmp_probe_packet(std::span<std::uint8_t, TRANSPORT_BUFFER> buffer,
                                                              const probe::Probe& probe) const;
    Expected<std::span<const std::uint8_t>> udp_probe_packet(std::span<std::uint8_t, TRANSPORT_BUFFER> buffer,
                                                             const probe::Probe& probe) const;

    // Decodes an ICMPv6 message received without its IPv6 header.
    Expected<std::optional<probe::Response>> extract_probe_resp(quillvane_support::ByteView message,
                                                                const IpAddress& source, Instant recv) const;
    Expected<std::optional<probe::ProtocolResponse>> extract_probe_proto_resp(Protocol quoted_protocol,
                                                                              quillvane_support::ByteView quoted) const;
};

}  // namespace vorrel_core::net
