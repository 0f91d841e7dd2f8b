// Cost per packet of the own-traffic tests that the flow table runs on every observation,
// and of showing a packet to an armed speed-test window.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_capture/speed_test.hpp"

namespace {

namespace ex = quillvane_capture::exclusions;
namespace st = quillvane_capture::speed_test;
using Bytes = std::vector<std::uint8_t>;

Bytes ipv4(std::uint8_t protocol, std::size_t payload_length, std::uint8_t fill) {
    Bytes b(20 + payload_length, fill);
    for (std::size_t i = 0; i < 20; ++i) b[i] = 0;
    b[0] = 0x45;
    b[2] = static_cast<std::uint8_t>(b.size() >> 8);
    b[3] = static_cast<std::uint8_t>(b.size());
    b[9] = protocol;
    return b;
}

// The four tests of the flow table, in its order.
bool excluded(quillvane_support::ByteView packet, std::uint8_t protocol, std::uint16_t sport, std::uint16_t dport) {
    return ex::is_transit_hop_icmp_time_exceeded_flow(packet, protocol) ||
           !ex::is_monitorable_icmp_endpoint_flow(packet, protocol) ||
           ex::is_self_generated_icmp_probe_flow(packet, protocol, true, false) ||
           ex::is_self_generated_probe_flow(true, false, sport, dport, protocol);
}

void BM_ExclusionsTcpSegment(benchmark::State& state) {
    Bytes tcp = ipv4(6, 1460, 0x41);
    for (auto _ : state) benchmark::DoNotOptimize(excluded(quillvane_support::ByteView(tcp), 6, 50000, 443));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExclusionsTcpSegment);

// An echo without the marker: the marker search walks the whole payload. The second argument
// picks the payload: 0 an ordinary ping payload (counting bytes), 1 only the marker's first
// letter (the search's worst case).
void BM_ExclusionsIcmpEchoWithoutMarker(benchmark::State& state) {
    const auto length = static_cast<std::size_t>(state.range(0));
    Bytes echo = ipv4(1, length, 'Z');
    echo[20] = 8;
    if (state.range(1) == 0) {
        for (std::size_t i = 28; i < echo.size(); ++i) echo[i] = static_cast<std::uint8_t>(i);
    }
    for (auto _ : state) benchmark::DoNotOptimize(excluded(quillvane_support::ByteView(echo), 1, 0, 0));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExclusionsIcmpEchoWithoutMarker)->Args({56, 0})->Args({1472, 0})->Args({1472, 1});

void BM_WindowObserveBackground(benchmark::State& state) {
    st::WindowRequest request;
    request.starts_ms = 1'000'000;
    request.upload = true;
    request.local = {*quillvane_support::SocketAddress::parse("192.0.2.10:31760")};
    request.remote = *quillvane_support::SocketAddress::parse("203.0.113.5:443");
    auto window = st::CaptureWindow::create(
        request, 1'000'000,
        {{*quillvane_support::IpAddress::parse("192.0.2.10"), *quillvane_support::IpAddress::parse("255.255.255.0")}});
    Bytes tcp = ipv4(6, 1460, 0x41);
    quillvane_capture::packet::PacketFlowObservation observation{
        .src_ip = "192.0.2.10", .dst_ip = "198.51.100.9", .ip_packet = quillvane_support::ByteView(tcp),
        .timestamp_ms = 1'000'100, .src_port = 50000, .dst_port = 443, .protocol = 6};
    for (auto _ : state) window->observe(observation, true, tcp.size());
    benchmark::DoNotOptimize(window->snapshot());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WindowObserveBackground);

}  // namespace

BENCHMARK_MAIN();
