/*
 * Decides, from raw IP bytes and port numbers, whether captured traffic is the helper's own
 * probes, speed tests or enrichment lookups, and checks whether the kernel's ephemeral port range
 * could hand the own TCP ports to other connections. The packet tests first cut bytes to the IP
 * header's declared length through usable, then walk IPv4 or IPv6 headers down to the ICMP header.
 * An ICMP error is judged by running the port test on the transport header it quotes, with the
 * direction reversed. The port check parses the two sysctl texts into ranges and gathers the
 * unreserved own ports the ephemeral range covers into merged ranges for one diagnostic line.
 */
#include "quillvane_capture/exclusions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture/packet.hpp"
#include "quillvane_domain/enrichment_lookup.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_capture::exclusions {

using quillvane_support::ByteView;

namespace {

// IP protocol numbers as carried in the IPv4 protocol field and at the end of the IPv6 next-header
// chain.
constexpr std::uint8_t PROTOCOL_ICMP = 1;
constexpr std::uint8_t PROTOCOL_TCP = 6;
constexpr std::uint8_t PROTOCOL_UDP = 17;
constexpr std::uint8_t PROTOCOL_ICMPV6 = 58;

// Both bounds are inclusive, so the last port of each range counts as inside it.
bool in_range(std::uint16_t port, std::uint16_t first, std::uint16_t last) {
    return port >= first && port <= last;
}

bool is_trace_udp_port(std::uint16_t port) {
    return in_range(port, TRACE_UDP_PORT_FIRST, TRACE_UDP_PORT_LAST);
}

// The successor of a trace UDP port, wrapping from the last to the first.
std::uint16_t trace_udp_successor(std::uint16_t port) {
    // With the header's bounds, 33500 gives 33501 and 33534 gives 33434; the cast brings port + 1
    // back to 16 bits after integer promotion.
    return port == TRACE_UDP_PORT_LAST ? TRACE_UDP_PORT_FIRST : static_cast<std::uint16_t>(port + 1);
}

// Only the one port passed in is tested; the callers decide which end of the flow is local.
bool is_own_tcp_local_port(std::uint16_t port) {
    return in_range(port, TRACE_TCP_LOCAL_PORT_FIRST, TRACE_TCP_LOCAL_PORT_LAST) ||
           in_range(port, SPEED_TEST_LOCAL_PORT_FIRST, SPEED_TEST_LOCAL_PORT_LAST);
}

// The bytes cut to the length the IP header declares (never longer than what is present).
ByteView usable(ByteView bytes) { return bytes.first(packet::captured_ip_packet_len(bytes)); }

// The header length of an IPv4 header that the tests accept: version 4, at least 20 bytes,
// not a later fragment, header length of 20 or more.
std::optional<std::size_t> accepted_ipv4_header(ByteView packet) {
    // Twenty bytes is the fixed IPv4 header, so the reads of byte 0 and bytes 6–7 below are
    // present.
    if (packet.size() < 20) return std::nullopt;
    std::uint8_t first = *packet.u8(0);
    // The high nibble of the first byte is the IP version.
    if ((first >> 4) != 4) return std::nullopt;
    // The low 13 bits of bytes 6–7 are the fragment offset; a nonzero offset means a later
    // fragment with no transport header, while a first fragment (offset 0, more-fragments bit set)
    // still passes.
    if ((*packet.u16be(6) & 0x1FFF) != 0) return std::nullopt;
    // The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes and 0x46 gives 24; a
    // nibble below 5 is not a valid header.
    std::size_t header_length = static_cast<std::size_t>(first & 0x0F) * 4;
    if (header_length < 20) return std::nullopt;
    return header_length;
}

// The ICMPv6 header offset of an IPv6 packet whose upper layer is ICMPv6.
std::optional<std::size_t> icmpv6_offset(ByteView packet) {
    // The packet module walks the IPv6 extension headers; an offset comes back only when the final
    // upper layer is ICMPv6 and its header was located.
    auto transport = packet::parse_ipv6_transport_header(packet);
    if (!transport || transport->protocol != PROTOCOL_ICMPV6 || !transport->has_transport_header) {
        return std::nullopt;
    }
    return transport->transport_offset;
}

// An echo of the trace engine: its identifier and at least 16 payload bytes, all fill.
bool is_trace_echo(ByteView packet, std::size_t icmp_offset) {
    // The echo identifier sits 4 bytes into the ICMP header; an unreadable field gives an empty
    // optional, which compares unequal and rejects the packet.
    if (packet.u16be(icmp_offset + 4) != TRACE_ECHO_IDENTIFIER) return false;
    ByteView payload = packet.sub(icmp_offset + 8);
    // Everything after the 8-byte echo header is payload; it must be at least TRACE_ECHO_MIN_FILL
    // bytes and every byte the fill value, so a 20-byte payload with one other byte fails.
    if (payload.size() < TRACE_ECHO_MIN_FILL) return false;
    return std::ranges::all_of(payload.span(), [](std::uint8_t b) { return b == TRACE_ECHO_FILL; });
}

bool carries_marker(ByteView packet, std::size_t icmp_offset) {
    // glibc's memmem stays linear whatever the payload holds (echo payloads can be large and
    // made of the marker's letters).
    ByteView payload = packet.sub(icmp_offset + 8);
    // A payload shorter than the marker cannot hold it, and memmem is then never given a haystack
    // shorter than the needle.
    if (payload.size() < ICMP_PROBE_MARKER.size()) return false;
    return ::memmem(payload.span().data(), payload.size(), ICMP_PROBE_MARKER.data(), ICMP_PROBE_MARKER.size()) !=
           nullptr;
}

// The quoted transport header of an ICMP error, judged with the error's direction reversed.
bool quoted_is_own_probe(ByteView quoted_transport, std::uint8_t quoted_protocol,
                         bool source_is_local, bool destination_is_local) {
    // Bytes 0–1 and 2–3 are the source and destination ports in both UDP and TCP headers, which is
    // why the callers need only 4 quoted bytes.
    auto source_port = quoted_transport.u16be(0);
    auto destination_port = quoted_transport.u16be(2);
    if (!source_port || !destination_port) return false;
    // The quoted packet travelled the other way: for an error arriving at the local host the
    // quoted source is the local end, so the error's destination locality becomes the quoted
    // source locality.
    return is_self_generated_probe_flow(destination_is_local, source_is_local, *source_port,
                                        *destination_port, quoted_protocol);
}

bool is_own_icmpv4_probe(ByteView packet, bool source_is_local, bool destination_is_local) {
    // The outer header must pass the same checks as a quoted one; the caller has already cut the
    // bytes to the declared IP length.
    auto header_length = accepted_ipv4_header(packet);
    if (!header_length) return false;
    const std::size_t h = *header_length;
    const std::size_t length = packet.size();
    // The length guard in each test below runs before the type is compared, so the type is only
    // used where h + 8 bytes or more exist.
    auto type = packet.u8(h);
    // Echo request (8) or reply (0) carrying the trace fill; h + 8 covers type, code, checksum,
    // identifier and sequence.
    if (length >= h + 8 && (type == 0 || type == 8) && is_trace_echo(packet, h)) return true;
    // 22 is the 8-byte echo header plus the marker's 14 bytes, the least a payload holding the
    // marker can take.
    if (length >= h + 22 && (type == 0 || type == 8) && carries_marker(packet, h)) return true;
    // Destination unreachable (3) and time exceeded (11) quote the offending IP packet after their
    // own 8-byte header; 28 leaves room for a minimal 20-byte quoted header.
    if (length >= h + 28 && (type == 3 || type == 11)) {
        // The quote is cut to the shorter of its own declared length and the bytes actually
        // present.
        ByteView quoted = usable(packet.sub(h + 8));
        auto q = accepted_ipv4_header(quoted);
        // A quoted header that fails the IPv4 checks, or leaves fewer than 4 bytes for the ports,
        // gives false.
        if (!q || !quoted.has(*q, 4)) return false;
        // Byte 9 of the quoted IPv4 header names its transport protocol; only UDP and TCP probes
        // are judged by ports.
        std::uint8_t quoted_protocol = *quoted.u8(9);
        if (quoted_protocol != PROTOCOL_UDP && quoted_protocol != PROTOCOL_TCP) return false;
        return quoted_is_own_probe(quoted.sub(*q), quoted_protocol, source_is_local,
                                   destination_is_local);
    }
    return false;
}

bool is_own_icmpv6_probe(ByteView packet, bool source_is_local, bool destination_is_local) {
    // Without an ICMPv6 header the answer is false; the t + 8 check below then makes the type and
    // the echo identifier readable.
    auto offset = icmpv6_offset(packet);
    if (!offset) return false;
    const std::size_t t = *offset;
    const std::size_t length = packet.size();
    if (length < t + 8) return false;
    std::uint8_t type = *packet.u8(t);
    // ICMPv6 echo request (128) and reply (129) take the same fill and marker tests as their IPv4
    // counterparts.
    if ((type == 128 || type == 129) && is_trace_echo(packet, t)) return true;
    if (length >= t + 22 && (type == 128 || type == 129) && carries_marker(packet, t)) return true;
    // ICMPv6 destination unreachable (1) and time exceeded (3) quote the original IPv6 packet; 40
    // bytes is its fixed header, and its version nibble must read 6.
    if (type == 1 || type == 3) {
        ByteView quoted = usable(packet.sub(t + 8));
        if (quoted.size() < 40 || (*quoted.u8(0) >> 4) != 6) return false;
        // Extension headers inside the quote are walked by the same parser as an outer packet.
        auto transport = packet::parse_ipv6_transport_header(quoted);
        if (!transport || !transport->has_transport_header) return false;
        if (transport->protocol != PROTOCOL_UDP && transport->protocol != PROTOCOL_TCP) return false;
        // The 4 port bytes must be present after the quoted transport offset.
        if (!quoted.has(transport->transport_offset, 4)) return false;
        return quoted_is_own_probe(quoted.sub(transport->transport_offset), transport->protocol,
                                   source_is_local, destination_is_local);
    }
    return false;
}

// The ICMP or ICMPv6 type of a packet the ICMP tests accept, or none.
std::optional<std::uint8_t> icmp_type(ByteView ip_packet, std::uint8_t protocol) {
    // Protocols other than ICMP and ICMPv6 have no ICMP type to report.
    if (protocol != PROTOCOL_ICMP && protocol != PROTOCOL_ICMPV6) return std::nullopt;
    ByteView packet = usable(ip_packet);
    if (protocol == PROTOCOL_ICMP) {
        auto h = accepted_ipv4_header(packet);
        // Besides the caller's protocol, the IPv4 header's own protocol byte must say ICMP, and
        // type and code must follow the header.
        if (!h || packet.u8(9) != PROTOCOL_ICMP || !packet.has(*h, 2)) return std::nullopt;
        return packet.u8(*h);
    }
    if (protocol == PROTOCOL_ICMPV6) {
        auto t = icmpv6_offset(packet);
        // Two bytes past the ICMPv6 offset hold the type and code.
        if (!t || !packet.has(*t, 2)) return std::nullopt;
        return packet.u8(*t);
    }
    return std::nullopt;
}

}  // namespace

bool is_self_generated_probe_flow(bool source_is_local, bool destination_is_local,
                                  std::uint16_t source_port, std::uint16_t destination_port,
                                  std::uint8_t protocol) {
    switch (protocol) {
        case 0:
        case PROTOCOL_UDP:
            // Both ports must lie in the trace range before the successor pairing is tried, so a
            // wrapped successor never matches a port outside it.
            if (!is_trace_udp_port(source_port) || !is_trace_udp_port(destination_port)) return false;
            // Either end may be the local one: local 33435 to remote 33434 matches through the
            // source test, remote 33434 to local 33435 through the destination test, but local
            // 33434 to remote 33435 does not match.
            return (source_is_local && source_port == trace_udp_successor(destination_port)) ||
                   (destination_is_local && destination_port == trace_udp_successor(source_port));
        case PROTOCOL_TCP:
            // TCP ignores the remote port; only an end flagged local is checked against the own
            // ranges.
            return (source_is_local && is_own_tcp_local_port(source_port)) ||
                   (destination_is_local && is_own_tcp_local_port(destination_port));
        default:
            return false;
    }
}

bool is_self_generated_icmp_probe_flow(ByteView ip_packet, std::uint8_t protocol,
                                       bool source_is_local, bool destination_is_local) {
    // Both ends local or both remote gives false, since the direction rules below need exactly one
    // local end.
    if (source_is_local == destination_is_local) return false;
    // Each branch cuts the bytes to the declared IP length first, so trailing padding is never
    // read as payload.
    if (protocol == PROTOCOL_ICMP) return is_own_icmpv4_probe(usable(ip_packet), source_is_local, destination_is_local);
    if (protocol == PROTOCOL_ICMPV6) return is_own_icmpv6_probe(usable(ip_packet), source_is_local, destination_is_local);
    return false;
}

bool is_monitorable_icmp_endpoint_flow(ByteView ip_packet, std::uint8_t protocol) {
    // Non-ICMP protocols always pass; an ICMP packet whose type cannot be read does not.
    if (protocol != PROTOCOL_ICMP && protocol != PROTOCOL_ICMPV6) return true;
    auto type = icmp_type(ip_packet, protocol);
    if (!type) return false;
    // Only echo traffic passes: types 0 and 8 for ICMP, 128 and 129 for ICMPv6.
    return protocol == PROTOCOL_ICMP ? (*type == 0 || *type == 8) : (*type == 128 || *type == 129);
}

bool is_transit_hop_icmp_time_exceeded_flow(ByteView ip_packet, std::uint8_t protocol) {
    // An unreadable type, or a protocol other than ICMP and ICMPv6, gives false.
    auto type = icmp_type(ip_packet, protocol);
    if (!type) return false;
    // Type 11 in ICMP and type 3 in ICMPv6 are both time exceeded.
    return protocol == PROTOCOL_ICMP ? *type == 11 : *type == 3;
}

bool is_owned_enrichment_flow(std::optional<std::string_view> dns_name,
                              std::optional<std::string_view> tls_server_name) {
    // The DNS name is tried first; when it is absent or does not match, the TLS server name
    // decides.
    if (dns_name && quillvane_domain::matches_owned_enrichment_lookup_host(*dns_name)) return true;
    return tls_server_name && quillvane_domain::matches_owned_enrichment_lookup_host(*tls_server_name);
}

// ---- own-port reservation ----

namespace {

// 32-bit bounds let last + 1 and the port loop below reach 65535 without wrapping; a 16-bit
// counter would never exceed a range ending at 65535 and would loop forever.
struct PortRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
};

// Ascending and non-overlapping, so the walk below meets exposed ports in ascending order and
// merging with only the last range suffices.
constexpr std::array<PortRange, 2> OWN_TCP_LOCAL_RANGES{{
    {SPEED_TEST_LOCAL_PORT_FIRST, SPEED_TEST_LOCAL_PORT_LAST},
    {TRACE_TCP_LOCAL_PORT_FIRST, TRACE_TCP_LOCAL_PORT_LAST},
}};

// The characters trimming treats as white space, such as the newline that ends a sysctl text.
bool is_sysctl_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_sysctl(std::string_view text) {
    while (!text.empty() && is_sysctl_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_sysctl_space(text.back())) text.remove_suffix(1);
    return text;
}

// from_chars on an unsigned type rejects a sign and leading space, and the end check rejects
// trailing characters, so " 80", "80x" and "-1" all fail; 65536 fails the bound.
std::optional<std::uint32_t> parse_port(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value > 65535) {
        return std::nullopt;
    }
    return value;
}

// "first<white space>last", as ip_local_port_range holds it.
std::optional<PortRange> parse_port_range(std::string_view text) {
    text = trim_sysctl(text);
    // The first run of non-space characters is the first port; the rest, trimmed, must be exactly
    // one port.
    std::size_t gap = 0;
    while (gap < text.size() && !is_sysctl_space(text[gap])) ++gap;
    auto first = parse_port(text.substr(0, gap));
    // "32768\t60999\n" gives 32768 and 60999; a single number leaves an empty second part that
    // parse_port rejects, and "61000 32768" fails the order check.
    auto last = parse_port(trim_sysctl(text.substr(gap)));
    if (!first || !last || *first > *last) return std::nullopt;
    return PortRange{*first, *last};
}

// "a,b-c,..." as ip_local_reserved_ports holds it; an empty text reserves nothing.
std::optional<std::vector<PortRange>> parse_reserved_ports(std::string_view text) {
    // Each comma-separated item is trimmed and read as a single port or a dash-joined range; one
    // malformed item rejects the whole text.
    text = trim_sysctl(text);
    std::vector<PortRange> out;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trim_sysctl(text.substr(0, comma));
        // After the last item the rest becomes empty and the loop ends, so a trailing comma adds
        // nothing, while an empty item between two commas fails to parse.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        std::size_t dash = item.find('-');
        auto first = parse_port(item.substr(0, dash));
        // A bare port p becomes the range p-p: " 80, 1000-1002" yields 80-80 and 1000-1002.
        auto last = dash == std::string_view::npos ? first : parse_port(item.substr(dash + 1));
        if (!first || !last || *first > *last) return std::nullopt;
        out.push_back({*first, *last});
    }
    return out;
}

// Linear scan over the parsed ranges, both bounds inclusive.
bool is_reserved(std::uint32_t port, const std::vector<PortRange>& reserved) {
    return std::ranges::any_of(reserved, [port](const PortRange& r) { return port >= r.first && port <= r.last; });
}

std::optional<std::string> read_small_file(const std::string& path) {
    // UniqueFd closes the descriptor on every return; O_CLOEXEC keeps it out of child processes.
    quillvane_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    std::array<char, 4096> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error gives none.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
        // A text past 65536 bytes gives none, bounding the memory spent on one file.
        if (out.size() > 65536) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> own_port_reservation_diagnostic(std::string_view ip_local_port_range,
                                                           std::string_view ip_local_reserved_ports) {
    // Either text failing to parse gives no diagnostic at all.
    auto ephemeral = parse_port_range(ip_local_port_range);
    auto reserved = parse_reserved_ports(ip_local_reserved_ports);
    if (!ephemeral || !reserved) return std::nullopt;

    // The own ports that the kernel may hand out, as ranges.
    std::vector<PortRange> exposed;
    // Each own range is clipped to the ephemeral range; where they do not meet, first exceeds last
    // and the inner loop does not run.
    for (const PortRange& own : OWN_TCP_LOCAL_RANGES) {
        std::uint32_t first = std::max(own.first, ephemeral->first);
        std::uint32_t last = std::min(own.last, ephemeral->last);
        for (std::uint32_t port = first; port <= last; ++port) {
            // Reserved ports are ones the kernel does not pick as ephemeral ports, so they are
            // left out and break a run, making the next unreserved port start a new range.
            if (is_reserved(port, *reserved)) continue;
            // Adjacent ports extend the last range: ephemeral 32768-60999 with "33000-33100"
            // reserved gives 32768-32999, 33101-35599 and 36000-37254.
            if (!exposed.empty() && exposed.back().last + 1 == port) {
                exposed.back().last = port;
            } else {
                exposed.push_back({port, port});
            }
        }
    }
    // No exposed port means no line to print.
    if (exposed.empty()) return std::nullopt;

    std::string ports;
    // Ranges are joined by commas and single ports are written without a dash, e.g.
    // "32768-32999,33101-35599,36000-37254".
    for (const PortRange& range : exposed) {
        if (!ports.empty()) ports += ',';
        ports += range.first == range.last ? fmt::format("{}", range.first)
                                           : fmt::format("{}-{}", range.first, range.last);
    }
    // The line names the ephemeral range and the exposed ports, and suggests OWN_PORT_RESERVATION,
    // which spans both own ranges, as the value to reserve.
    return fmt::format(
        "quillvane_capture_helper own-traffic ports overlap the ephemeral port range: "
        "ephemeral_ports={}-{} unreserved_ports={} fix=\"add {} to net.ipv4.ip_local_reserved_ports\" "
        "effect=\"outgoing TCP connections from these ports are left out of flow evidence, "
        "checkpoints and speed-test windows\"",
        ephemeral->first, ephemeral->last, ports, OWN_PORT_RESERVATION);
}

std::optional<std::string> read_own_port_reservation_diagnostic(std::string_view sysctl_dir) {
    // Both files are read whole before parsing; a missing or unreadable file gives none, the same
    // as an unparsable text.
    std::string dir(sysctl_dir);
    auto range = read_small_file(dir + "/ip_local_port_range");
    if (!range) return std::nullopt;
    auto reserved = read_small_file(dir + "/ip_local_reserved_ports");
    if (!reserved) return std::nullopt;
    return own_port_reservation_diagnostic(*range, *reserved);
}

}  // namespace quillvane_capture::exclusions
