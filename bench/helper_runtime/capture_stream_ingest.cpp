// Frames per second from a generated pcap file (mixed DNS answers, TCP data, TLS
// ClientHellos with server names, one packet in ten over IPv6) through the capture stream
// reader, the frame parser and the capture state, beside a plain libpcap pcap_next_ex loop
// over the same file in the same run. The file has about 300,000 packets; a run with a
// --benchmark_min_time below 0.1 s (as CI's quick pass) uses 20,000 to stay cheap.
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

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/pcap_stream.hpp"

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;
namespace fb = quillvane_capture::test;

namespace {

// Read by write_file, so main must settle it before writing the file, and every pass of every
// benchmark then reads exactly that many packets.
std::size_t PACKETS = 300'000;
// Set in main from the temporary directory and the process id, so two runs at once write separate
// files. Removed once the benchmarks finish.
std::string FILE_PATH;

// Builds packet `index` only from the index, so every pass reads the same mix. For example, index
// 2009 is IPv6 (2009 % 10 == 9), flow 9, server byte 10 and name host9.example.com. Since 2009 % 8
// == 1, it becomes a ClientHello from port 50009 to 443.
fb::Bytes frame_for(std::size_t index) {
    const bool v6 = index % 10 == 9;
    const auto flow = static_cast<std::uint16_t>(index % 2000);
    const std::uint8_t server = static_cast<std::uint8_t>(1 + flow % 200);
    const std::string name = "host" + std::to_string(flow % 500) + ".example.com";
    fb::Bytes transport;
    std::uint8_t protocol = 6;
    bool to_client = false;
    // One packet in eight is a DNS answer and one in eight a ClientHello. The other six are data.
    // Because index % 8 has the parity of the index, cases 2, 4 and 6 go server to client and
    // cases 3, 5 and 7 go client to server.
    switch (index % 8) {
        case 0: {  // a DNS answer for the server of this flow
            const std::vector<fb::DnsRecord> answers = {
                v6 ? fb::DnsRecord{{0xC0, 0x0C}, 28, 1, fb::aaaa_data({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, server})}
                   : fb::DnsRecord{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, server})}};
            // Goes from the resolver's port 53 to client port 40000 + flow, so protocol becomes 17
            // and the direction is toward the client.
            transport = fb::udp(53, static_cast<std::uint16_t>(40000 + flow), fb::dns_message(fb::dns_name(name), answers));
            protocol = 17;
            to_client = true;
            break;
        }
        case 1: {  // a ClientHello naming the server
            fb::ClientHelloSpec hello;
            hello.extensions = {fb::sni(name)};
            transport = fb::tcp(static_cast<std::uint16_t>(50000 + flow), 443, fb::client_hello(hello));
            break;
        }
        default:  // data both ways
            if (index % 2 == 0) {
                transport = fb::tcp(443, static_cast<std::uint16_t>(50000 + flow), fb::Bytes(1200, 0x17), 0x10);
                to_client = true;
            } else {
                transport = fb::tcp(static_cast<std::uint16_t>(50000 + flow), 443, fb::Bytes(80, 0x17), 0x10);
            }
    }
    // Recomputed after the switch because the addressing below needs it. A DNS answer comes from
    // the resolver rather than from the flow's server.
    const bool dns = index % 8 == 0;
    if (v6) {
        const fb::V6 server6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, server};
        const fb::V6 resolver6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        const auto& remote = dns ? resolver6 : server6;
        return fb::ethernet(0x86DD, to_client ? fb::ipv6(remote, fb::CLIENT6, protocol, transport)
                                              : fb::ipv6(fb::CLIENT6, remote, protocol, transport));
    }
    const fb::V4 remote = dns ? fb::V4{192, 0, 2, 1} : fb::V4{198, 51, 100, server};
    return fb::ethernet(0x0800, to_client ? fb::ipv4(remote, fb::CLIENT4, protocol, transport)
                                          : fb::ipv4(fb::CLIENT4, remote, protocol, transport));
}

void write_file() {
    fb::Bytes out;
    // Classic little-endian pcap file header: microsecond timestamps, snap length 65535 and the
    // Ethernet link type, matching the Ethernet frames from frame_for.
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) fb::put32le(out, v);
    const auto start = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (std::size_t i = 0; i < PACKETS; ++i) {
        const fb::Bytes frame = frame_for(i);
        // Seconds advance once per 100,000 packets and microseconds step by 10, so they stay below
        // one second. For example, packet 150,000 is at start + 1 s and 500,000 µs.
        fb::put32le(out, start + static_cast<std::uint32_t>(i / 100'000));
        fb::put32le(out, static_cast<std::uint32_t>(i % 100'000) * 10);
        // Captured and original lengths are equal, so no frame is recorded as truncated.
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::append(out, frame);
    }
    // The whole file is built in memory and written once. main calls this before the benchmarks
    // start, so generating it is never timed.
    std::ofstream(FILE_PATH, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                    static_cast<std::streamsize>(out.size()));
}

// The local address set fixes which side of each flow counts as the machine's own. With
// resolve_no_name, no name comes from reverse lookups.
state::SharedCaptureState bench_state() {
    state::StateEnvironment environment;
    // Never look names up from a benchmark: that would send queries off the machine.
    environment.reverse_dns = state::resolve_no_name;
    environment.local_addresses = [] {
        return state::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
    };
    return *state::CaptureState::with_ndpi_classifier(std::move(environment));
}

// The stream reader hands each packet to the lambda, which ingests it into the shared state and
// counts it.
std::size_t helper_pass(const state::SharedCaptureState& shared) {
    std::size_t frames = 0;
    collector::DescriptorStreamSource source{quillvane_support::UniqueFd(::open(FILE_PATH.c_str(), O_RDONLY | O_CLOEXEC))};
    auto result = collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            collector::ingest_packet_capture_frame(packet.linktype, packet.bytes, packet.bytes.size(), packet.time_ms,
                                                   shared);
            ++frames;
        },
        quillvane_support::now_ms);
    // Aborting keeps a broken read from being reported as a fast pass.
    if (!result) std::abort();
    return frames;
}

// Reads only, with no parsing, as the baseline for the helper passes.
std::size_t libpcap_pass() {
    char errors[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle = ::pcap_open_offline(FILE_PATH.c_str(), errors);
    if (handle == nullptr) std::abort();
    std::size_t frames = 0;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (::pcap_next_ex(handle, &header, &bytes) == 1) {
        // Keeps the loop from being optimised away.
        benchmark::DoNotOptimize(bytes);
        ++frames;
    }
    ::pcap_close(handle);
    return frames;
}

// The state is built once and kept across iterations, so passes after the first meet flows it
// already holds.
void BM_ReaderParserAndState(benchmark::State& run) {
    const auto shared = bench_state();
    std::size_t frames = 0;
    for (auto _ : run) frames += helper_pass(shared);
    // Reporting frames as items turns the timing into frames per second.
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
                // Frames that fail to parse are still counted. Only parsed frames get the DNS and
                // server-name extraction, which DoNotOptimize keeps from being elided.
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

// Wall time rather than CPU time, since each pass also waits on file reads.
BENCHMARK(BM_ReaderParserAndState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReaderAndParser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpcapNextEx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Scanned before benchmark::Initialize, which removes the flags it recognises from argv.
    // strtod takes the leading number: "=0.01" gives 20,000 packets and "=2x" keeps 300,000. A
    // value with no number reads as 0 and also gives 20,000.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        constexpr std::string_view MIN_TIME = "--benchmark_min_time=";
        if (arg.starts_with(MIN_TIME) && std::strtod(std::string(arg.substr(MIN_TIME.size())).c_str(), nullptr) < 0.1) {
            PACKETS = 20'000;
        }
    }
    const auto dir = std::filesystem::temp_directory_path();
    FILE_PATH = (dir / ("bench-capture-stream-" + std::to_string(::getpid()) + ".pcap")).string();
    write_file();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after Shutdown, so the file stays in place while any benchmark still reads it.
    std::filesystem::remove(FILE_PATH);
    return 0;
}
