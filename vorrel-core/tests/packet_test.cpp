// Probe packets on the wire: every probe kind is built, answered by a synthetic ICMP message,
// decoded and matched back to its sequence; the probes the capture side recognises are
// checked byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/fake_network.hpp"
#include "vorrel-core/net/checksum.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/ipv6.hpp"
#include "vorrel-core/strategy/state.hpp"
#include "vorrel-core/strategy/strategy.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using quillvane_support::ByteView;

namespace {

// Two lowercase hex digits per byte, high nibble first; 0xA5 becomes "a5".
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// Fixed documentation addresses and parsing of ICMP extensions, so the golden bytes and the
// decoding below do not vary from run to run.
net::Ipv4 v4_record(Protocol protocol, PayloadPattern pattern = PayloadPattern{0}) {
    net::Ipv4 r;
    r.src_addr = ip("192.0.2.1");
    r.dest_addr = ip("198.51.100.7");
    r.protocol = protocol;
    r.payload_pattern = pattern;
    r.icmp_extension_parse_mode = IcmpExtensionParseMode::Enabled;
    return r;
}

net::Ipv6 v6_record(Protocol protocol, PayloadPattern pattern = PayloadPattern{0}) {
    net::Ipv6 r;
    r.src_addr = ip("2001:db8::1");
    r.dest_addr = ip("2001:db8::99");
    r.protocol = protocol;
    r.payload_pattern = pattern;
    r.icmp_extension_parse_mode = IcmpExtensionParseMode::Enabled;
    return r;
}

// Sets only the fields the packet builders read; flags are passed as the raw bit value.
probe::Probe make_probe(std::uint16_t seq, std::uint16_t id, std::uint16_t src, std::uint16_t dst, std::uint8_t ttl,
                        std::uint32_t flags) {
    probe::Probe p;
    p.sequence = Sequence(seq);
    p.identifier = TraceId(id);
    p.src_port = Port(src);
    p.dest_port = Port(dst);
    p.ttl = TimeToLive(ttl);
    p.flags = Flags{flags};
    return p;
}

}  // namespace

TEST(ProbeGolden, TraceRoundProbesAsTheCaptureSideSeesThem) {
    // The IPv4 builders write a whole IP packet, while the IPv6 builders return only the transport
    // part, hence the two buffer sizes.
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf4{};
    std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf6{};

    auto icmp4 = v4_record(Protocol::Icmp, PayloadPattern{0xA5});
    auto bytes = icmp4.icmp_probe_packet(buf4, make_probe(33434, 0x5953, 0, 0, 3, 0));
    ASSERT_TRUE(bytes);
    std::string a5_56;
    // The ICMPv4 echo payload is 56 bytes of the pattern byte 0xA5.
    for (int i = 0; i < 56; ++i) a5_56 += "a5";
    EXPECT_EQ(hex(*bytes), "450000540000400003010000c0000201c63364070800fdf35953829a" + a5_56);

    auto udp4 = v4_record(Protocol::Udp);
    // With pattern 0, the 56 payload bytes are zeros: 112 hex digits.
    bytes = udp4.udp_probe_packet(buf4, make_probe(33440, 33440, 33435, 33434, 5, Flags::DUBLIN_IPV6_PAYLOAD_LENGTH));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hex(*bytes), "4500005482a0400005110000c0000201c6336407829b829a00400dfc" + std::string(112, '0'));

    auto udp6 = v6_record(Protocol::Udp);
    // The IPv6 Dublin length depends on the sequence's offset from the initial sequence; here
    // 33436 − 33434 = 2.
    udp6.initial_sequence = Sequence(33434);
    bytes = udp6.udp_probe_packet(buf6, make_probe(33436, 33436, 33435, 33434, 5, Flags::DUBLIN_IPV6_PAYLOAD_LENGTH));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hex(*bytes), "829b829a0010503e766f7272656c0000");

    auto icmp6 = v6_record(Protocol::Icmp, PayloadPattern{0xA5});
    // The IPv6 echo carries 36 pattern bytes, not 56.
    bytes = icmp6.icmp_probe_packet(buf6, make_probe(33434, 0x5953, 0, 0, 3, 0));
    ASSERT_TRUE(bytes);
    std::string pattern;
    for (int i = 0; i < 36; ++i) pattern += "a5";
    EXPECT_EQ(hex(*bytes), "8000a1f95953829a" + pattern);
}

TEST(ProbePackets, HostByteOrderSwapsOnlyLengthAndFlags) {
    auto r = v4_record(Protocol::Icmp);
    // Host order writes only total length and flags/fragment offset in little-endian; the other
    // fields keep network order.
    r.byte_order = net::Ipv4ByteOrder::Host;
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf{};
    auto bytes = r.icmp_probe_packet(buf, make_probe(7, 0x1234, 0, 0, 9, 0));
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 84u);
    // An 84-byte packet is 0x0054, which appears as "5400" in host order.
    EXPECT_EQ(hex(bytes->subspan(2, 2)), "5400");
    EXPECT_EQ(hex(bytes->subspan(4, 2)), "0000");  // identification stays big-endian (0)
    // The don't-fragment value 0x4000 swapped to "0040".
    EXPECT_EQ(hex(bytes->subspan(6, 2)), "0040");
    // The ICMP part keeps a valid checksum: summing it together with its checksum field gives 0.
    EXPECT_EQ(net::internet_checksum(bytes->subspan(20)), 0);
}

TEST(ProbePackets, ParisChecksumCarriesTheSequenceAndStillVerifies) {
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf4{};
    std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf6{};
    auto r4 = v4_record(Protocol::Udp);
    // Ignored: the Paris probe's size is fixed at 30 bytes here.
    r4.packet_size = PacketSize(200);  // not used by Paris probes
    auto p = make_probe(33434, 0, 33434, 33434, 4, Flags::PARIS_CHECKSUM);
    auto bytes = r4.udp_probe_packet(buf4, p);
    ASSERT_TRUE(bytes);
    // 20-byte IP header + 8-byte UDP header + 2-byte payload = 30.
    ASSERT_EQ(bytes->size(), 30u);
    ByteView udp(bytes->subspan(20));
    // The UDP checksum field holds the sequence, 33434.
    EXPECT_EQ(*udp.u16be(6), 33434);
    // The payload holds the checksum the part had with the sequence as its payload.
    std::array<std::uint8_t, 10> original{};
    std::copy(udp.span().begin(), udp.span().end(), original.begin());
    // Rebuilds the datagram as it was with its checksum field zeroed and the sequence (33434) as
    // the 2-byte payload.
    original[6] = original[7] = 0;
    original[8] = 33434 >> 8;
    original[9] = 33434 & 0xFF;
    // The payload holds exactly the checksum of that rebuilt datagram.
    EXPECT_EQ(*udp.u16be(8), net::udp_checksum(r4.src_addr, r4.dest_addr, original));
    net::ChecksumAccumulator acc;
    // Whatever its contents, the sent datagram still verifies: pseudo-header with protocol 17 and
    // length 10, then all 10 bytes, must sum to 0.
    net::add_pseudo_header(acc, r4.src_addr, r4.dest_addr, 17, 10);
    acc.add(udp.span());
    EXPECT_EQ(acc.finish(), 0);

    auto r6 = v6_record(Protocol::Udp);
    auto part = r6.udp_probe_packet(buf6, p);
    ASSERT_TRUE(part);
    // The IPv6 builder returns the 10-byte UDP part alone, with the same sequence in its checksum
    // field.
    ASSERT_EQ(part->size(), 10u);
    net::ChecksumAccumulator acc6;
    net::add_pseudo_header(acc6, r6.src_addr, r6.dest_addr, 17, 10);
    acc6.add(*part);
    EXPECT_EQ(acc6.finish(), 0);
    EXPECT_EQ(*ByteView(*part).u16be(6), 33434);
}

TEST(ProbePackets, PacketSizeBoundsAreCheckedPerFamily) {
    struct Case {
        bool v6;
        std::uint16_t size;
        bool ok;
    } cases[] = {{false, 27, false}, {false, 28, true}, {false, 1024, true}, {false, 1025, false},
                 {true, 47, false},  {true, 48, true},  {true, 1024, true},  {true, 1025, false}};
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf4{};
    std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf6{};
    for (const auto& c : cases) {
        const auto p = make_probe(1, 1, 1, 1, 1, 0);
        // Overwritten in whichever branch runs below.
        Expected<std::span<const std::uint8_t>> built;
        if (c.v6) {
            auto r = v6_record(Protocol::Icmp);
            r.packet_size = PacketSize(c.size);
            built = r.icmp_probe_packet(buf6, p);
        } else {
            auto r = v4_record(Protocol::Udp);
            r.packet_size = PacketSize(c.size);
            built = r.udp_probe_packet(buf4, p);
        }
        EXPECT_EQ(built.has_value(), c.ok) << c.size;
        if (!c.ok) {
            // A refused size must produce exactly this message, the same one the live run in the
            // loopback tests reports.
            EXPECT_EQ(built.error().to_string(), "invalid packet size: " + std::to_string(c.size));
        }
    }
}

// One probe configuration of the round trip.
struct TripCase {
    const char* name;
    bool v6;
    Protocol protocol;
    MultipathStrategy strategy;
    PortDirection direction;
};

void PrintTo(const TripCase& c, std::ostream* os) { *os << c.name; }

class ProbeRoundTrip : public ::testing::TestWithParam<TripCase> {};

// For each probe kind, three consecutive probes are each quoted in a router's time-exceeded error
// and in the target's unreachable error, then decoded and traced back to their own sequence.
TEST_P(ProbeRoundTrip, ErrorsAndRepliesDecodeBackToTheProbe) {
    const auto& c = GetParam();
    const IpAddress source = c.v6 ? ip("2001:db8::1") : ip("192.0.2.1");
    const IpAddress target = c.v6 ? ip("2001:db8::99") : ip("198.51.100.7");
    const IpAddress router = c.v6 ? ip("2001:db8:7::1") : ip("203.0.113.9");

    StrategyConfig config;
    config.target_addr = target;
    config.protocol = c.protocol;
    config.trace_identifier = TraceId(0x5953);
    config.multipath_strategy = c.strategy;
    config.port_direction = c.direction;
    config.initial_sequence = Sequence(33434);
    FakeClock clock;
    // The tracer state hands out the probes; the strategy, whose round callback does nothing, is
    // used only to validate responses and check the trace identifier.
    strategy::state::TracerState st(config, clock);
    const strategy::Strategy strategy(config, clock, [](const Round&) {});

    net::Ipv4 r4 = v4_record(c.protocol, PayloadPattern{0xA5});
    net::Ipv6 r6 = v6_record(c.protocol, PayloadPattern{0xA5});
    // Must equal the config's initial sequence, or IPv6 Dublin probes would encode a different
    // offset.
    r6.initial_sequence = config.initial_sequence;

    for (int i = 0; i < 3; ++i) {
        const probe::Probe p = st.next_probe(clock.now());
        std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf4{};
        std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf6{};
        // What a router quotes: the probe's IP packet as it left the host.
        std::vector<std::uint8_t> quoted;
        // No TCP builder is used: a 20-byte header carries the ports in big-endian order, a data
        // offset of 5 words (0x50) and only the SYN flag.
        if (c.protocol == Protocol::Tcp) {
            std::array<std::uint8_t, 20> tcp{};
            tcp[0] = p.src_port.value >> 8;
            tcp[1] = p.src_port.value & 0xFF;
            tcp[2] = p.dest_port.value >> 8;
            tcp[3] = p.dest_port.value & 0xFF;
            tcp[12] = 0x50;
            tcp[13] = 0x02;  // SYN
            if (c.v6) {
                quoted = ipv6_packet(source, target, 6, 1, 0, ByteView(tcp));
            } else {
                auto built = r4.make_ipv4_packet(buf4, 6, p.ttl, 0, ByteView(tcp));
                ASSERT_TRUE(built);
                quoted.assign(built->begin(), built->end());
            }
        } else if (c.v6) {
            auto part = c.protocol == Protocol::Icmp ? r6.icmp_probe_packet(buf6, p) : r6.udp_probe_packet(buf6, p);
            ASSERT_TRUE(part);
            net::ChecksumAccumulator acc;
            // The IPv6 part must verify against a pseudo-header with protocol 58 for ICMPv6 or 17
            // for UDP.
            net::add_pseudo_header(acc, source, target, c.protocol == Protocol::Icmp ? 58 : 17,
                                   static_cast<std::uint32_t>(part->size()));
            acc.add(*part);
            EXPECT_EQ(acc.finish(), 0) << "checksum of the IPv6 probe part";
            quoted = ipv6_packet(source, target, c.protocol == Protocol::Icmp ? 58 : 17, 1, 0, ByteView(*part));
        } else {
            auto packet = c.protocol == Protocol::Icmp ? r4.icmp_probe_packet(buf4, p) : r4.udp_probe_packet(buf4, p);
            ASSERT_TRUE(packet);
            EXPECT_EQ(hex(packet->subspan(6, 2)), "4000") << "don't fragment";
            ByteView transport(packet->subspan(20));
            if (c.protocol == Protocol::Icmp) {
                // ICMPv4 checksums cover only the ICMP message; UDP needs the pseudo-header as
                // well.
                EXPECT_EQ(net::internet_checksum(transport.span()), 0);
            } else {
                net::ChecksumAccumulator acc;
                net::add_pseudo_header(acc, source, target, 17, static_cast<std::uint32_t>(transport.size()));
                acc.add(transport.span());
                EXPECT_EQ(acc.finish(), 0) << "UDP checksum";
            }
            quoted.assign(packet->begin(), packet->end());
        }

        struct Answer {
            IpAddress from;
            std::uint8_t type4, type6, code;
            probe::Response::Kind kind;
            bool target;
        } answers[] = {
            {router, 11, 3, 0, probe::Response::Kind::TimeExceeded, false},
            {target, 3, 1, 3, probe::Response::Kind::DestinationUnreachable, true},
        };
        for (const auto& a : answers) {
            std::optional<probe::Response> decoded;
            if (c.v6) {
                auto msg = icmp_error(a.type6, a.code, 4, 0, ByteView(quoted));
                // IPv6 messages are decoded without an IP header, so the sender's address is
                // passed on its own; IPv4 messages are first wrapped in a packet from that
                // address.
                auto r = r6.extract_probe_resp(ByteView(msg), a.from, clock.now());
                ASSERT_TRUE(r) << r.error().to_string();
                decoded = *r;
            } else {
                auto msg = icmp_error(a.type4, a.code, 5, 0, ByteView(quoted));
                auto pkt = ipv4_icmp_packet(a.from, source, ByteView(msg));
                auto r = r4.extract_probe_resp(ByteView(pkt), clock.now());
                ASSERT_TRUE(r) << r.error().to_string();
                decoded = *r;
            }
            ASSERT_TRUE(decoded) << c.name;
            EXPECT_EQ(decoded->kind, a.kind);
            EXPECT_EQ(decoded->code, a.code);
            EXPECT_EQ(decoded->data.addr, a.from);
            EXPECT_TRUE(strategy.validate(*decoded)) << c.name;
            // The sequence must be recovered from the quoted probe alone, and the response is
            // flagged as the target's only when it comes from the target.
            const auto sr = strategy::StrategyResponse::from(*decoded, config);
            EXPECT_EQ(sr.sequence, p.sequence) << c.name;
            EXPECT_TRUE(strategy.check_trace_id(sr));
            EXPECT_EQ(sr.is_target, a.target);
            if (c.strategy == MultipathStrategy::Dublin && !c.v6 && c.protocol == Protocol::Udp) {
                // The quoted datagram was not rewritten on the way, so the checksum the probe was
                // sent with and the one that comes back must match.
                ASSERT_TRUE(sr.expected_udp_checksum && sr.actual_udp_checksum);
                EXPECT_EQ(*sr.expected_udp_checksum, *sr.actual_udp_checksum) << "no rewrite on the path";
            }
        }
        if (c.protocol == Protocol::Icmp) {
            // The reply echoes the probe's payload size: 36 bytes over IPv6, 56 over IPv4.
            std::vector<std::uint8_t> payload(c.v6 ? 36 : 56, 0xA5);
            auto reply = echo_reply(c.v6, p.identifier.value, p.sequence.value, ByteView(payload));
            Expected<std::optional<probe::Response>> r;
            if (c.v6) {
                r = r6.extract_probe_resp(ByteView(reply), target, clock.now());
            } else {
                auto pkt = ipv4_icmp_packet(target, source, ByteView(reply));
                r = r4.extract_probe_resp(ByteView(pkt), clock.now());
            }
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->kind, probe::Response::Kind::EchoReply);
            EXPECT_EQ(strategy::StrategyResponse::from(**r, config).sequence, p.sequence);
        }
    }
}

// Thirteen configurations that together cover both families, all three protocols, all three
// multipath strategies and fixed source, destination or both ports; each is named by its name
// field.
INSTANTIATE_TEST_SUITE_P(
    AllProbeKinds, ProbeRoundTrip,
    ::testing::Values(
        TripCase{"icmp4", false, Protocol::Icmp, MultipathStrategy::Classic, PortDirection::none()},
        TripCase{"icmp6", true, Protocol::Icmp, MultipathStrategy::Paris, PortDirection::none()},
        TripCase{"udp4_classic_src", false, Protocol::Udp, MultipathStrategy::Classic,
                 PortDirection::fixed_src(Port(40000))},
        TripCase{"udp4_classic_dest", false, Protocol::Udp, MultipathStrategy::Classic,
                 PortDirection::fixed_dest(Port(33434))},
        TripCase{"udp6_classic_dest", true, Protocol::Udp, MultipathStrategy::Classic,
                 PortDirection::fixed_dest(Port(33434))},
        TripCase{"udp4_paris_dest", false, Protocol::Udp, MultipathStrategy::Paris,
                 PortDirection::fixed_dest(Port(33434))},
        TripCase{"udp6_paris_both", true, Protocol::Udp, MultipathStrategy::Paris,
                 PortDirection::fixed_both(Port(33500), Port(33499))},
        TripCase{"udp4_dublin_both", false, Protocol::Udp, MultipathStrategy::Dublin,
                 PortDirection::fixed_both(Port(33435), Port(33434))},
        TripCase{"udp6_dublin_both", true, Protocol::Udp, MultipathStrategy::Dublin,
                 PortDirection::fixed_both(Port(33435), Port(33434))},
        TripCase{"udp6_dublin_src", true, Protocol::Udp, MultipathStrategy::Dublin,
                 PortDirection::fixed_src(Port(33435))},
        TripCase{"tcp4_dest", false, Protocol::Tcp, MultipathStrategy::Paris, PortDirection::fixed_dest(Port(443))},
        TripCase{"tcp4_src", false, Protocol::Tcp, MultipathStrategy::Classic, PortDirection::fixed_src(Port(36000))},
        TripCase{"tcp6_dest", true, Protocol::Tcp, MultipathStrategy::Paris, PortDirection::fixed_dest(Port(443))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbePackets, DublinIpv6LengthCarriesTheSequenceOffset) {
    auto r = v6_record(Protocol::Udp);
    r.initial_sequence = Sequence(33434);
    std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf{};
    for (std::uint16_t offset : {0, 2, 300}) {
        auto part = r.udp_probe_packet(
            buf, make_probe(static_cast<std::uint16_t>(33434 + offset), 0, 1, 2, 1, Flags::DUBLIN_IPV6_PAYLOAD_LENGTH));
        ASSERT_TRUE(part);
        // The UDP length field equals 14 plus the offset from the initial sequence, e.g. 33734
        // gives 14 + 300 = 314; at offset 0 that is the 8-byte header plus the 6-byte payload.
        EXPECT_EQ(*ByteView(*part).u16be(4), 14 + offset);
        EXPECT_EQ(ByteView(*part).sub(8, 6).as_chars(), "vorrel");
    }
}
