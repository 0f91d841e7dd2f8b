// ICMP and ICMPv6 echo requests of the helper's probes, the test that recognises the echo
// reply to one of them, and the two timing rules of a probe's round trip.
#pragma once

#include <linux/filter.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_platform_network::icmp {

// Identifier of every echo request of the helper (shared with the trace engine's echo probes,
// which carry another payload).
inline constexpr std::uint16_t ICMP_PROBE_IDENTIFIER = 0x5953;
// The whole payload of a probe's echo request; the capture side recognises own traffic by it.
inline constexpr std::string_view ICMP_PROBE_PAYLOAD = "ZODODARIZEREZI";

using Clock = std::chrono::steady_clock;

// The Internet checksum of RFC 1071 over `prefix` followed by `bytes`: an odd last byte
// counts as the high byte of a word; the one's complement of the folded sum.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix = {});

// Type 8, code 0, checksum, identifier, sequence (big-endian), then the payload.
std::vector<std::uint8_t> build_icmpv4_echo_packet(std::uint16_t identifier, std::uint16_t sequence,
                                                   std::span<const std::uint8_t> payload);

// Type 128, code 0; the checksum covers the IPv6 pseudo-header of `source` and
// `destination` (16 bytes each) and the message.
std::vector<std::uint8_t> build_icmpv6_echo_packet(std::span<const std::uint8_t, 16> source,
                                                   std::span<const std::uint8_t, 16> destination,
                                                   std::uint16_t identifier, std::uint16_t sequence,
                                                   std::span<const std::uint8_t> payload);

// True when `packet`, as read from a raw ICMP (IPv4) socket with or without its IPv4
// header, is the echo reply to the probe with this sequence: type 0, code 0, the probe's
// identifier and sequence, and the probe's payload.
bool is_probe_echo_reply_v4(quillvane_support::ByteView packet, std::uint16_t sequence);
// The same for a raw ICMPv6 socket (type 129), with or without a 40-byte IPv6 header.
bool is_probe_echo_reply_v6(quillvane_support::ByteView packet, std::uint16_t sequence);

// True when `quoted`, the part of an echo request that an ICMP or ICMPv6 error message
// quotes (its ICMP header first), is the request of the probe with this sequence: type 8
// (128 for ICMPv6), the probe's identifier and sequence, and the probe's payload as far as
// the error quotes it.
bool quotes_probe_echo_request(quillvane_support::ByteView quoted, bool v6, std::uint16_t sequence);

// A classic BPF socket filter that lets through only echo replies to the helper's probes:
// type 0 (129 for ICMPv6), code 0, the probe's identifier and payload, and, when given, this
// sequence. For a raw ICMP (IPv4) socket, whose packets start with the IPv4 header, the
// ICMP message is found through the header length; a raw ICMPv6 socket reads the message
// alone. Anything shorter is dropped.
std::vector<sock_filter> probe_echo_reply_filter(bool v6, std::optional<std::uint16_t> sequence = std::nullopt);

// The time from `sent` to `received`; zero when `received` is the earlier.
Clock::duration icmp_probe_rtt(Clock::time_point sent, Clock::time_point received);

// Whole milliseconds of a round trip (fractions dropped), 65535 for 65.535 s or more.
std::uint16_t rtt_whole_ms(Clock::duration rtt);

// Stores `now` in an empty slot; gives the stored instant. All packets of one run of
// back-to-back receives thus share the instant of the run's first receive.
Clock::time_point observe_receive_ready_streak(std::optional<Clock::time_point>& slot, Clock::time_point now);

}  // namespace quillvane_platform_network::icmp
