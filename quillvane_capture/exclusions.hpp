// Recognition of the helper's own traffic (its ICMP echo probes, the trace engine's UDP,
// TCP and ICMP probes and the ICMP errors they provoke, the application's speed-test
// connections and enrichment lookups) from what the probe side puts on the wire, so that
// none of it shows up as traffic of the machine; and the check that Linux does not hand the
// same local ports to ordinary outgoing connections.
//
// The probe side and the speed-test window use the same values; change them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture::exclusions {

// Port range of the trace engine's UDP probes (both ends included); within it the successor
// of p is p + 1, and that of the last port is the first.
inline constexpr std::uint16_t TRACE_UDP_PORT_FIRST = 33434;
inline constexpr std::uint16_t TRACE_UDP_PORT_LAST = 33534;
// Local TCP ports of the trace engine's TCP probes.
inline constexpr std::uint16_t TRACE_TCP_LOCAL_PORT_FIRST = 36000;
inline constexpr std::uint16_t TRACE_TCP_LOCAL_PORT_LAST = 37254;
// Local TCP ports of the application's speed-test connections.
inline constexpr std::uint16_t SPEED_TEST_LOCAL_PORT_FIRST = 31760;
inline constexpr std::uint16_t SPEED_TEST_LOCAL_PORT_LAST = 35599;
// Echo identifier of the trace engine's ICMP and ICMPv6 probes, and the byte their payload is
// filled with (at least TRACE_ECHO_MIN_FILL bytes of it).
inline constexpr std::uint16_t TRACE_ECHO_IDENTIFIER = 0x5953;
inline constexpr std::uint8_t TRACE_ECHO_FILL = 0xA5;
inline constexpr std::size_t TRACE_ECHO_MIN_FILL = 16;
// Marker found anywhere in the payload of the helper's own ICMP echo probes.
inline constexpr std::string_view ICMP_PROBE_MARKER = "ZODODARIZEREZI";

// True for a flow whose ports are those of an own probe: for UDP (and protocol 0) both ports
// in the trace range with the local port the successor of the remote one; for TCP a local
// port in the trace engine's or the speed test's range. Every other protocol gives false.
bool is_self_generated_probe_flow(bool source_is_local, bool destination_is_local,
                                  std::uint16_t source_port, std::uint16_t destination_port,
                                  std::uint8_t protocol);

// True for an ICMP (protocol 1) or ICMPv6 (58) packet, starting at its IP header, that is an
// own echo probe or its reply (trace fill pattern or marker), or an error quoting an own UDP or
// TCP probe. Exactly one side must be local. Short or malformed bytes give false.
bool is_self_generated_icmp_probe_flow(quillvane_support::ByteView ip_packet, std::uint8_t protocol,
                                       bool source_is_local, bool destination_is_local);

// False for ICMP traffic that is not echo traffic (the flow table keeps no other ICMP);
// true for every non-ICMP protocol.
bool is_monitorable_icmp_endpoint_flow(quillvane_support::ByteView ip_packet, std::uint8_t protocol);

// True for an ICMP time-exceeded message (ICMPv6 type 3), which a router on the path sends.
bool is_transit_hop_icmp_time_exceeded_flow(quillvane_support::ByteView ip_packet,
                                            std::uint8_t protocol);

// True when the DNS name, else the TLS server name, is one of the application's own enrichment
// lookup hosts or below one.
bool is_owned_enrichment_flow(std::optional<std::string_view> dns_name,
                              std::optional<std::string_view> tls_server_name);

// Where Linux keeps the ephemeral port range and the reserved ports (per network namespace).
inline constexpr std::string_view IPV4_SYSCTL_DIR = "/proc/sys/net/ipv4";
// What to reserve so that ordinary outgoing connections never get an own-traffic port.
inline constexpr std::string_view OWN_PORT_RESERVATION = "31760-37254";

// Given the contents of ip_local_port_range ("first<ws>last") and ip_local_reserved_ports
// (comma-separated ports and ranges, possibly empty), gives the one diagnostic line to print
// when the ephemeral range reaches into the own-traffic TCP ports (speed test or trace) and
// some of those ports are not reserved; none when they are safe or a text cannot be read.
std::optional<std::string> own_port_reservation_diagnostic(std::string_view ip_local_port_range,
                                                           std::string_view ip_local_reserved_ports);

// Reads both files from `sysctl_dir` and gives `own_port_reservation_diagnostic` of their
// contents; none when a file cannot be read.
std::optional<std::string> read_own_port_reservation_diagnostic(
    std::string_view sysctl_dir = IPV4_SYSCTL_DIR);

}  // namespace quillvane_capture::exclusions
