// The capture state's per-frame step under its mutex: one flow observation of an ordinary
// connection, of the helper's own speed-test traffic, and of traffic between two remote
// hosts, with and without timing diagnostics.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace state = quillvane_capture_helper::helper_runtime::state;

namespace {

std::vector<std::uint8_t> ipv4_tcp(std::uint8_t first_src, std::uint16_t src_port, std::uint16_t dst_port) {
    std::vector<std::uint8_t> packet = {0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6, 0, 0, first_src, 0, 2, 2, 198, 51, 100, 10};
    // Ports go high byte first, in network order: 50000 is 0xC350, so it becomes 0xC3 then 0x50.
    // The 0x50 byte sets a data offset of 5 words, and 0x18 sets PSH and ACK.
    const std::uint8_t tcp[20] = {static_cast<std::uint8_t>(src_port >> 8), static_cast<std::uint8_t>(src_port),
                                  static_cast<std::uint8_t>(dst_port >> 8), static_cast<std::uint8_t>(dst_port),
                                  0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x18, 0, 0, 0, 0, 0, 0};
    packet.insert(packet.end(), tcp, tcp + 20);
    return packet;
}

state::StateEnvironment bench_environment() {
    state::StateEnvironment environment;
    // Never look names up from a benchmark: that would send queries off the machine.
    environment.reverse_dns = state::resolve_no_name;
    environment.local_addresses = [] {
        return state::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
    };
    return environment;
}

void observe(benchmark::State& run, const char* src, std::uint16_t src_port, bool timing) {
    state::CaptureState capture(bench_environment());
    // Diagnostics are switched on once, before the loop, so the timed variant differs from the
    // ordinary one only in that setting.
    if (timing) capture.timing_diagnostics.set(true, std::nullopt, quillvane_support::now_ms());
    // The packet bytes always carry the source 192.0.2.2. Each case differs only in the text
    // addresses and ports of the observation.
    const auto packet = ipv4_tcp(192, src_port, 443);
    // The ByteView points into `packet`, which must outlive every call in the loop below.
    const quillvane_capture::packet::PacketFlowObservation observation{
        src, "198.51.100.10", quillvane_support::ByteView(packet.data(), packet.size()), 1000, 54, src_port, 443, 6};
    // The same observation is fed on every iteration, so each pass after the first meets the state
    // that earlier passes left.
    for (auto _ : run) {
        capture.observe_packet_flow_ref(observation);
    }
    // Keeps the throughput table observable, so the loop's effects on it cannot be optimised away.
    benchmark::DoNotOptimize(capture.local_ip_throughput);
}

void BM_ObserveOrdinaryConnection(benchmark::State& run) { observe(run, "192.0.2.2", 50000, false); }
void BM_ObserveOrdinaryConnectionTimed(benchmark::State& run) { observe(run, "192.0.2.2", 50000, true); }
// Same as the ordinary case except for source port 31800.
void BM_ObserveOwnSpeedTestTraffic(benchmark::State& run) { observe(run, "192.0.2.2", 31800, false); }
void BM_ObserveTrafficBetweenRemoteHosts(benchmark::State& run) { observe(run, "198.51.100.9", 50000, false); }

BENCHMARK(BM_ObserveOrdinaryConnection);
BENCHMARK(BM_ObserveOrdinaryConnectionTimed);
BENCHMARK(BM_ObserveOwnSpeedTestTraffic);
BENCHMARK(BM_ObserveTrafficBetweenRemoteHosts);

}  // namespace

BENCHMARK_MAIN();
