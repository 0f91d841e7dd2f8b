// Frames per second of the shared packet mix (packet_mix.hpp: 3000 TLS flows, each a DNS
// answer, the handshake, a ClientHello with a server name and data, one in ten over IPv6)
// through the capture stream reader, the frame parser and the capture state as the helper
// runs them: read from a pipe that `cat` fills, the machine's addresses as the client side,
// the active built-in catalog, and the reverse-DNS worker asked for nameless addresses.
// Beside it a plain libpcap pcap_next_ex loop over the same file in the same run. The file
// has 300,000 packets; a run with a --benchmark_min_time below 0.1 s (as CI's quick pass)
// uses 20,000 to stay cheap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/helper_runtime/packet_mix.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;

namespace {

quillvane_bench::PacketMix MIX;
std::size_t PACKETS = 0;
std::string FILE_PATH;

state::SharedCaptureState bench_state() {
    return *state::CaptureState::with_ndpi_classifier(quillvane_bench::binary_environment());
}

std::size_t libpcap_pass() {
    char errors[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = ::pcap_open_offline(FILE_PATH.c_str(), errors);
    if (handle == nullptr) std::abort();
    std::size_t frames = 0;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (::pcap_next_ex(handle, &header, &bytes) == 1) {
        benchmark::DoNotOptimize(bytes);
        ++frames;
    }
    ::pcap_close(handle);
    return frames;
}

void BM_ReaderParserAndState(benchmark::State& run) {
    std::size_t frames = 0;
    for (auto _ : run) {
        // Every pass meets its flows new, as the helper does the first time it sees them.
        run.PauseTiming();
        auto shared = bench_state();
        run.ResumeTiming();
        frames += quillvane_bench::helper_pass(FILE_PATH, shared);
        run.PauseTiming();
        shared.reset();
        run.ResumeTiming();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

// The same without the capture state: how much of the cost is reading and parsing.
void BM_ReaderAndParser(benchmark::State& run) {
    std::size_t frames = 0;
    for (auto _ : run) {
        collector::DescriptorStreamSource source{
            quillvane_support::UniqueFd(::open(FILE_PATH.c_str(), O_RDONLY | O_CLOEXEC))};
        auto result = collector::read_packet_capture_stream(
            source,
            [&](const collector::CaptureStreamPacket& packet) {
                auto frame = quillvane_capture::packet::ParsedPacketFrame::from_linktype(packet.linktype, packet.bytes);
                if (frame) {
                    benchmark::DoNotOptimize(frame->dns_answer_mappings());
                    benchmark::DoNotOptimize(frame->tls_server_name_mapping());
                }
                ++frames;
            },
            quillvane_support::now_ms);
        if (!result) std::abort();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void BM_LibpcapNextEx(benchmark::State& run) {
    std::size_t frames = 0;
    for (auto _ : run) frames += libpcap_pass();
    run.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

BENCHMARK(BM_ReaderParserAndState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderAndParser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpcapNextEx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (quillvane_bench::quick_pass(argc, argv)) MIX.flows = 200;
    // The helper builds its catalog at start-up, not on its first packet.
    (void)quillvane_service_catalog::active_matcher_catalog();
    const auto dir = std::filesystem::temp_directory_path();
    FILE_PATH = (dir / ("bench-capture-stream-" + std::to_string(::getpid()) + ".pcap")).string();
    PACKETS = quillvane_bench::write_packet_mix(FILE_PATH, MIX);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(FILE_PATH);
    return 0;
}
