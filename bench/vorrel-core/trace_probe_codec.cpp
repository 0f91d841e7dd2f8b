// Cost of building a probe and decoding the time-exceeded message that answers it.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "vorrel-core/net/ipv4.hpp"

using namespace vorrel_core;

namespace {

net::Ipv4 record() {
    const std::uint8_t src[4] = {192, 0, 2, 1};
    const std::uint8_t dst[4] = {198, 51, 100, 7};
    net::Ipv4 r;
    r.src_addr = IpAddress::v4(src);
    r.dest_addr = IpAddress::v4(dst);
    r.protocol = Protocol::Udp;
    r.icmp_extension_parse_mode = IcmpExtensionParseMode::Enabled;
    return r;
}

// The same seq value serves as both sequence and identifier, with fixed ports, a TTL of 5 and the
// Dublin payload-length flag.
probe::Probe dublin_probe(std::uint16_t seq) {
    probe::Probe p;
    p.sequence = Sequence(seq);
    p.identifier = TraceId(seq);
    p.src_port = Port(33435);
    p.dest_port = Port(33434);
    p.ttl = TimeToLive(5);
    p.flags = Flags{Flags::DUBLIN_IPV6_PAYLOAD_LENGTH};
    return p;
}

// The buffer is reused, and seq rises each iteration so each probe differs. The uint16 counter
// wraps after 65535.
void BuildUdpProbe(benchmark::State& state) {
    const auto r = record();
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buffer{};
    std::uint16_t seq = 33434;
    for (auto _ : state) {
        auto bytes = r.udp_probe_packet(buffer, dublin_probe(seq++));
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BuildUdpProbe);

void DecodeTimeExceeded(benchmark::State& state) {
    const auto r = record();
    std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buffer{};
    // The probe is built once, and its bytes become the quoted datagram of the reply.
    auto probe_bytes = r.udp_probe_packet(buffer, dublin_probe(33440));
    // A 20-byte IPv4 header and an 8-byte ICMP header, zero-filled apart from the bytes set below.
    std::vector<std::uint8_t> message(20 + 8);
    // 0x45 is IPv4 with a header length of 5 words, that is 20 bytes.
    message[0] = 0x45;
    // Protocol 1 is ICMP.
    message[9] = 1;
    // The first octet of the source address; the other three stay 0.
    message[12] = 203;
    // ICMP type 11 is time exceeded; the code and checksum stay 0.
    message[20] = 11;
    // The probe follows the ICMP header as the quoted original datagram.
    message.insert(message.end(), probe_bytes->begin(), probe_bytes->end());
    for (auto _ : state) {
        auto decoded = r.extract_probe_resp(quillvane_support::ByteView(message), Instant{});
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(DecodeTimeExceeded);

}  // namespace

BENCHMARK_MAIN();
