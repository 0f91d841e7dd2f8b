/*
 * Table tests for the own-traffic exclusion rules. They decide which port pairs, ICMP packets and
 * enrichment lookups count as self-generated, and when the ephemeral port range leaves own ports
 * unreserved. Small builders assemble IPv4, IPv6, ICMP and port headers byte by byte, so each row
 * states exactly what the classifiers see. The ICMP rows run twice: once whole against three
 * predicates, and once cut to every shorter length to check that reads stay in bounds. The
 * reservation tests cover both the pure diagnostic function and the variant that reads two files
 * from a directory.
 */
#include "quillvane_capture/exclusions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ex = quillvane_capture::exclusions;
using Bytes = std::vector<std::uint8_t>;
using quillvane_support::ByteView;

// Writes v big-endian at `at`. The vector must already hold at + 2 bytes.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An IPv4 packet with a 20-byte header around `payload`.
Bytes ipv4(std::uint8_t protocol, const Bytes& payload, std::uint16_t fragment_field = 0) {
    // 0x45 means version 4 with a 20-byte header. The total length covers header plus payload,
    // byte 8 is the TTL, byte 9 the protocol, and the fixed addresses follow. The checksum stays
    // zero.
    Bytes b(20, 0);
    b[0] = 0x45;
    put16(b, 2, static_cast<std::uint16_t>(20 + payload.size()));
    // The raw flags and fragment-offset word: 0x2000 sets More Fragments only, while nonzero low
    // 13 bits, such as 0x0001 or 0x1000, mark a later fragment.
    put16(b, 6, fragment_field);
    b[8] = 64;
    b[9] = protocol;
    b[12] = 192; b[13] = 0; b[14] = 2; b[15] = 1;
    b[16] = 198; b[17] = 51; b[18] = 100; b[19] = 7;
    return concat(b, payload);
}

// An IPv6 packet around `payload`, with optional extension headers (already encoded; the
// first header type is `first_next`).
Bytes ipv6(std::uint8_t first_next, const Bytes& payload) {
    Bytes b(40, 0);
    // 0x60 is version 6. The payload length includes any extension headers passed in `payload`,
    // and byte 6 is the first next-header value.
    b[0] = 0x60;
    put16(b, 4, static_cast<std::uint16_t>(payload.size()));
    b[6] = first_next;
    b[7] = 64;
    // Both addresses lie in 2001:db8::/32 and differ only in their last byte.
    b[8] = 0x20; b[9] = 0x01; b[10] = 0x0d; b[11] = 0xb8; b[23] = 1;
    b[24] = 0x20; b[25] = 0x01; b[26] = 0x0d; b[27] = 0xb8; b[39] = 2;
    return concat(b, payload);
}

Bytes icmp(std::uint8_t type, std::uint16_t identifier, const Bytes& payload) {
    // An 8-byte ICMP or ICMPv6 header with the type, zero code and checksum, the identifier at 4
    // and sequence 1 at 6. Error messages reuse this builder, with identifier 0 filling their
    // unused word.
    Bytes b(8, 0);
    b[0] = type;
    put16(b, 4, identifier);
    put16(b, 6, 1);
    return concat(b, payload);
}

Bytes ports(std::uint16_t source, std::uint16_t destination, std::size_t header_length) {
    // Only the first four bytes, the source and destination ports, are filled. A length of 8 gives
    // a UDP-sized header and 20 a TCP-sized one.
    Bytes b(header_length, 0);
    put16(b, 0, source);
    put16(b, 2, destination);
    return b;
}

// Defaults to the fill byte the classifier expects in trace echo payloads. fill(n) builds a
// matching payload and fill(n, other) a non-matching one.
Bytes fill(std::size_t count, std::uint8_t value = ex::TRACE_ECHO_FILL) { return Bytes(count, value); }

Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// ---- port pairs ----

struct PortCase {
    const char* name;
    bool source_local;
    bool destination_local;
    std::uint16_t source_port;
    std::uint16_t destination_port;
    std::uint8_t protocol;
    bool own;
};

// For UDP and protocol 0, the local side's port must be one above the remote port within
// 33434–33534, with 33434 following 33534 on wrap. For TCP only the local port counts, in
// 31760–35599 or 36000–37254, and protocol 132 is not own.
TEST(OwnProbePorts, Table) {
    const PortCase cases[] = {
        {"udp local successor of remote", true, false, 33500, 33499, 17, true},
        {"udp local predecessor of remote", true, false, 33499, 33500, 17, false},
        {"udp wrap 33434 after 33534", true, false, 33434, 33534, 17, true},
        {"udp 33534 is not before 33434", true, false, 33534, 33434, 17, false},
        {"udp outside range", true, false, 33535, 33534, 17, false},
        {"udp below range", true, false, 33434, 33433, 17, false},
        {"udp inbound, local destination successor", false, true, 33499, 33500, 17, true},
        {"udp inbound, local destination predecessor", false, true, 33500, 33499, 17, false},
        {"udp neither side local", false, false, 33500, 33499, 17, false},
        {"protocol 0 like udp", true, false, 33500, 33499, 0, true},
        {"tcp trace first", true, false, 36000, 443, 6, true},
        {"tcp trace last", true, false, 37254, 443, 6, true},
        {"tcp after trace range", true, false, 37255, 443, 6, false},
        {"tcp before trace range", true, false, 35999, 443, 6, false},
        {"tcp speed test first", true, false, 31760, 443, 6, true},
        {"tcp speed test last", true, false, 35599, 443, 6, true},
        {"tcp after speed test range", true, false, 35600, 443, 6, false},
        {"tcp before speed test range", true, false, 31759, 443, 6, false},
        {"tcp remote port in range is not own", true, false, 50000, 36000, 6, false},
        {"tcp inbound to local own port", false, true, 443, 31760, 6, true},
        {"tcp inbound from remote own port", false, true, 36000, 50000, 6, false},
        {"other protocol", true, false, 36000, 443, 132, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ex::is_self_generated_probe_flow(c.source_local, c.destination_local, c.source_port,
                                                   c.destination_port, c.protocol),
                  c.own)
            << c.name;
    }
}

// ---- ICMP packets ----

struct PacketCase {
    const char* name;
    Bytes packet;
    std::uint8_t protocol;
    bool source_local;
    bool destination_local;
    // The expected results of the three predicates checked below.
    bool own;
    bool monitorable;
    bool time_exceeded;
};

// 0x11 bytes followed by the marker, so the marker forms the payload's last bytes.
Bytes marker_at_end(std::size_t prefix) { return concat(fill(prefix, 0x11), text(ex::ICMP_PROBE_MARKER)); }

std::vector<PacketCase> packet_cases() {
    // One byte is replaced, so the payload is no longer made entirely of the fill byte.
    Bytes fifteen_fill_one_off = fill(16);
    fifteen_fill_one_off[9] = 0xA4;
    Bytes short_marker = text(ex::ICMP_PROBE_MARKER.substr(0, 13));
    // Ports 33501→33500 meet the UDP successor rule and TCP source 36010 lies in an own range, so
    // errors quoting these packets refer to own probes.
    Bytes udp_probe = ports(33501, 33500, 8);
    Bytes tcp_probe = ports(36010, 443, 20);
    Bytes quoted_udp4 = ipv4(17, udp_probe);
    Bytes quoted_tcp4 = ipv4(6, tcp_probe);
    Bytes quoted_udp6 = ipv6(17, udp_probe);
    // A nonzero fragment offset; rows expect such packets to be neither own nor monitorable.
    Bytes later_fragment = ipv4(1, icmp(8, 0x5953, fill(16)), 0x0001);
    // Only More Fragments is set, so this first fragment is judged like a whole packet.
    Bytes more_fragments_first = ipv4(1, icmp(8, 0x5953, fill(16)), 0x2000);
    // Echo reply padded after the declared length with fill bytes: the padding must not count.
    Bytes padded = ipv4(1, icmp(0, 0x5953, fill(15)));
    // The total length written by ipv4 covers only the 15 fill bytes, so this byte lies beyond it.
    padded.push_back(0xA5);
    // A hop-by-hop header (8 bytes) before ICMPv6.
    Bytes hop_by_hop{58, 0, 1, 4, 0, 0, 0, 0};
    // A fragment header with next header 58. The offset word 0x0008 holds fragment offset 1 in
    // 8-byte units, making this a later fragment.
    Bytes fragment_later{58, 0, 0x00, 0x08, 0, 0, 0, 1};
    // An echo counts as own when it has the trace identifier and at least 16 fill bytes, or when
    // its payload ends with the full marker. Both-local and both-remote rows are never own. Errors
    // count only when the local side receives them. Echoes are monitorable and errors are not.
    // Time exceeded (v4 type 11, v6 type 3) is flagged even when not own. A v6 error quoting IPv4
    // is not examined for ownership.
    return {
        {"v4 trace echo reply, 16 fill", ipv4(1, icmp(0, 0x5953, fill(16))), 1, false, true, true, true, false},
        {"v4 trace echo request, 40 fill", ipv4(1, icmp(8, 0x5953, fill(40))), 1, true, false, true, true, false},
        {"v4 trace echo, 15 fill", ipv4(1, icmp(0, 0x5953, fill(15))), 1, false, true, false, true, false},
        {"v4 trace echo, one byte 0xA4", ipv4(1, icmp(0, 0x5953, fifteen_fill_one_off)), 1, false, true, false, true, false},
        {"v4 trace echo, other identifier", ipv4(1, icmp(0, 0x5954, fill(16))), 1, false, true, false, true, false},
        {"v4 padding beyond declared length", padded, 1, false, true, false, true, false},
        {"v4 marker as last 14 bytes", ipv4(1, icmp(0, 7, marker_at_end(20))), 1, false, true, true, true, false},
        {"v4 marker alone", ipv4(1, icmp(8, 7, text(ex::ICMP_PROBE_MARKER))), 1, true, false, true, true, false},
        {"v4 marker cut by one", ipv4(1, icmp(8, 7, short_marker)), 1, true, false, false, true, false},
        {"v4 marker on non-echo type", ipv4(1, icmp(13, 7, text(ex::ICMP_PROBE_MARKER))), 1, true, false, false, false, false},
        {"v4 both sides local", ipv4(1, icmp(0, 0x5953, fill(16))), 1, true, true, false, true, false},
        {"v4 both sides remote", ipv4(1, icmp(0, 0x5953, fill(16))), 1, false, false, false, true, false},
        {"v4 later fragment", later_fragment, 1, false, true, false, false, false},
        {"v4 later fragment, top offset bit", ipv4(1, icmp(8, 0x5953, fill(16)), 0x1000), 1, true, false, false, false, false},
        {"v4 first fragment (MF only)", more_fragments_first, 1, true, false, true, true, false},
        {"v4 time exceeded quoting own udp, error to local", ipv4(1, icmp(11, 0, quoted_udp4)), 1, false, true, true, false, true},
        {"v4 time exceeded quoting own udp, error from local", ipv4(1, icmp(11, 0, quoted_udp4)), 1, true, false, false, false, true},
        {"v4 unreachable quoting own tcp", ipv4(1, icmp(3, 0, quoted_tcp4)), 1, false, true, true, false, false},
        {"v4 unreachable quoting foreign tcp", ipv4(1, icmp(3, 0, ipv4(6, ports(50000, 443, 20)))), 1, false, true, false, false, false},
        {"v4 error quoting only 3 transport bytes", ipv4(1, icmp(11, 0, ipv4(17, Bytes{0x82, 0xfd, 0x82}))), 1, false, true, false, false, true},
        {"v4 error quoting icmp", ipv4(1, icmp(11, 0, ipv4(1, icmp(8, 0x5953, fill(16))))), 1, false, true, false, false, true},
        {"v4 protocol byte not icmp", ipv4(17, icmp(8, 1, fill(4, 0))), 1, true, false, false, false, false},
        {"v4 too short for icmp type", ipv4(1, Bytes{8}), 1, true, false, false, false, false},
        {"v6 trace echo reply", ipv6(58, icmp(129, 0x5953, fill(16))), 58, false, true, true, true, false},
        {"v6 trace echo, 15 fill", ipv6(58, icmp(129, 0x5953, fill(15))), 58, false, true, false, true, false},
        {"v6 marker after hop-by-hop", ipv6(0, concat(hop_by_hop, icmp(128, 9, marker_at_end(3)))), 58, true, false, true, true, false},
        {"v6 time exceeded quoting own udp", ipv6(58, icmp(3, 0, quoted_udp6)), 58, false, true, true, false, true},
        {"v6 unreachable quoting own udp, error from local", ipv6(58, icmp(1, 0, quoted_udp6)), 58, true, false, false, false, false},
        {"v6 error quoting ipv4 is not examined", ipv6(58, icmp(3, 0, quoted_udp4)), 58, false, true, false, false, true},
        {"v6 later fragment", ipv6(44, concat(fragment_later, icmp(129, 0x5953, fill(16)))), 58, false, true, false, false, false},
        {"v6 packet flow not icmpv6", ipv6(17, udp_probe), 58, false, true, false, false, false},
        {"tcp is monitorable", ipv4(6, tcp_probe), 6, true, false, false, true, false},
        {"udp is monitorable", ipv4(17, udp_probe), 17, true, false, false, true, false},
        {"empty bytes as icmp", Bytes{}, 1, true, false, false, false, false},
        {"empty bytes as icmpv6", Bytes{}, 58, true, false, false, false, false},
    };
}

TEST(OwnIcmpProbes, Table) {
    for (const auto& c : packet_cases()) {
        ByteView view(c.packet);
        // The protocol argument comes from the flow, not from the packet. In the row where they
        // differ, all three predicates expect false.
        EXPECT_EQ(ex::is_self_generated_icmp_probe_flow(view, c.protocol, c.source_local, c.destination_local), c.own)
            << c.name;
        EXPECT_EQ(ex::is_monitorable_icmp_endpoint_flow(view, c.protocol), c.monitorable) << c.name;
        EXPECT_EQ(ex::is_transit_hop_icmp_time_exceeded_flow(view, c.protocol), c.time_exceeded) << c.name;
    }
}

// Every prefix of every case is judged without reading past its end (the sanitizer build
// checks the reads), and a packet cut below its ICMP header is never an own probe.
TEST(OwnIcmpProbes, EveryTruncationIsSafe) {
    for (const auto& c : packet_cases()) {
        // n stays below the full size, so every strict prefix from empty to one byte short is
        // tried.
        for (std::size_t n = 0; n < c.packet.size(); ++n) {
            // The copy holds exactly n bytes, so any read past n falls outside its allocation.
            Bytes cut(c.packet.begin(), c.packet.begin() + static_cast<std::ptrdiff_t>(n));
            ByteView view(cut);
            bool own = ex::is_self_generated_icmp_probe_flow(view, c.protocol, c.source_local, c.destination_local);
            (void)ex::is_monitorable_icmp_endpoint_flow(view, c.protocol);
            (void)ex::is_transit_hop_icmp_time_exceeded_flow(view, c.protocol);
            // 28 bytes is an IPv4 header plus an ICMP header (20 + 8). A shorter prefix cannot
            // hold an own probe.
            if (n < 28) {
                EXPECT_FALSE(own) << c.name << " cut at " << n;
            }
        }
    }
}

// ---- enrichment lookups ----

struct EnrichmentCase {
    const char* name;
    std::optional<std::string_view> dns_name;
    std::optional<std::string_view> tls_server_name;
    bool owned;
};

// Either name alone can make a flow owned. Matching ignores case, surrounding brackets and a
// trailing dot. It accepts the listed host or a subdomain separated by a dot, and empty or absent
// names do not match.
TEST(OwnedEnrichmentFlow, Table) {
    const EnrichmentCase cases[] = {
        {"dns name is the host", "rdap.arin.net", std::nullopt, true},
        {"no dns name, tls subdomain", std::nullopt, "eu.enrichment.quillvane.app", true},
        {"dns name foreign, tls owned", "example.com", "enrichment.quillvane.app.", true},
        {"dns owned in brackets and capitals", "[RDAP.ARIN.NET]", std::nullopt, true},
        {"suffix without a dot", "xrdap.arin.net", std::nullopt, false},
        {"both absent", std::nullopt, std::nullopt, false},
        {"both foreign", "example.com", "example.org", false},
        {"empty names", "", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ex::is_owned_enrichment_flow(c.dns_name, c.tls_server_name), c.owned) << c.name;
    }
}

// ---- own-port reservation ----

struct ReservationCase {
    const char* name;
    const char* range;
    const char* reserved;
    // Expected "unreserved_ports=" value, or empty for no diagnostic.
    const char* unreserved;
};

// Each row gives the port-range file (low and high, whitespace-separated) and the reserved-ports
// file (comma-separated ports and ranges). A line appears only when own ports inside the ephemeral
// range are unreserved. The value is clipped to the range, so 20000–31760 leaves only 31760.
// Unreadable, reversed or out-of-range input gives no line.
TEST(OwnPortReservation, Table) {
    const ReservationCase cases[] = {
        {"linux default, nothing reserved", "32768\t60999\n", "\n", "32768-35599,36000-37254"},
        {"linux default, recommended reservation", "32768\t60999\n", "31760-37254\n", ""},
        {"reservation among others", "32768 60999", "8080,31000-40000,50000\n", ""},
        {"reservation as two exact ranges", "32768 60999", "31760-35599,36000-37254", ""},
        {"one port left open", "32768 60999", "31760-35598,36000-37254", "35599"},
        {"trace range left open", "32768 60999", "31760-35599", "36000-37254"},
        {"range below own ports", "1024 31759", "", ""},
        {"range above own ports", "37255 60999", "", ""},
        {"range touching first own port", "20000 31760", "", "31760"},
        {"range touching last own port", "37254 60999", "", "37254"},
        {"range inside the gap", "35600 35999", "", ""},
        {"unreadable range", "garbage", "", ""},
        {"reversed range", "60999 32768", "", ""},
        {"unreadable reservation list", "32768 60999", "31760-", ""},
        {"port above 65535", "32768 70000", "", ""},
    };
    for (const auto& c : cases) {
        auto line = ex::own_port_reservation_diagnostic(c.range, c.reserved);
        // An empty expectation means no diagnostic. value_or prints any unexpected line in the
        // failure message.
        if (std::string_view(c.unreserved).empty()) {
            EXPECT_FALSE(line.has_value()) << c.name << ": " << line.value_or("");
            continue;
        }
        ASSERT_TRUE(line.has_value()) << c.name;
        EXPECT_TRUE(line->starts_with("quillvane_capture_helper own-traffic ports overlap the ephemeral port range: "))
            << *line;
        // The trailing space checks that the value ends there and is not the prefix of a longer
        // list.
        EXPECT_NE(line->find(std::string("unreserved_ports=") + c.unreserved + " "), std::string::npos)
            << c.name << ": " << *line;
        // The diagnostic must be a single line.
        EXPECT_EQ(line->find('\n'), std::string::npos);
    }
}

TEST(OwnPortReservation, ReadsBothFilesOfTheDirectory) {
    // The process id keeps concurrently running test processes from sharing one directory.
    auto dir = std::filesystem::temp_directory_path() /
               ("own-port-reservation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each call replaces the whole file. The temporary stream flushes and closes at the end of the
    // statement.
    auto write = [&](const char* name, const char* content) { std::ofstream(dir / name) << content; };

    // No diagnostic while either file is missing. Once both exist, an empty reservation list
    // reports the ephemeral range, and reserving 31760–37254 silences it again.
    EXPECT_FALSE(ex::read_own_port_reservation_diagnostic(dir.string()).has_value()) << "no files";
    write("ip_local_port_range", "32768\t60999\n");
    EXPECT_FALSE(ex::read_own_port_reservation_diagnostic(dir.string()).has_value()) << "reserved ports missing";
    write("ip_local_reserved_ports", "\n");
    auto line = ex::read_own_port_reservation_diagnostic(dir.string());
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("ephemeral_ports=32768-60999 "), std::string::npos) << *line;
    write("ip_local_reserved_ports", "31760-37254\n");
    EXPECT_FALSE(ex::read_own_port_reservation_diagnostic(dir.string()).has_value());
    std::filesystem::remove_all(dir);
}

}  // namespace
