// Records per second through the native capture's record callback (LINUX_SLL2 adapter,
// setup capture, frame parsing and the capture state), replayed from a generated LINUX_SLL2
// pcap file, beside `tcpdump -n -r` of the same file in the same run. The file holds about
// 300,000 records of connections opened and used (handshakes, ClientHellos with server names,
// data both ways) and DNS answers, one in ten over IPv6; a run with a --benchmark_min_time
// below 0.1 s (as CI's quick pass) uses 20,000 to stay cheap.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/capture_progress.hpp"

namespace runtime = quillvane_capture_helper::helper_runtime;
namespace nc = runtime::native_capture;
namespace state = runtime::state;
namespace fb = quillvane_capture::test;

// Passed to posix_spawn so tcpdump inherits this process's environment.
extern char** environ;

namespace {

// Lowered by main for the quick pass, before write_file uses it.
std::size_t RECORDS = 300'000;
std::string FILE_PATH;
constexpr std::uint32_t ETH0 = 2;

struct Record {
    std::uint64_t stamp_us;
    fb::Bytes bytes;
};
// Filled once by load_file. Every iteration of both callback benchmarks replays it from memory.
std::vector<Record> REPLAY;

// Record `index` of a flow's life: one DNS answer for the flow's server, the handshake, a
// ClientHello naming the server, then data both ways.
fb::Bytes record_for(std::size_t index) {
    // Ten consecutive records make one flow, and flows repeat after 20,000 records. Index 12345
    // gives flow 1234 at step 5.
    const std::size_t flow = (index / 10) % 2000;
    const std::size_t step = index % 10;
    // One flow in ten is IPv6 (flows 9, 19, 29, ...).
    const bool v6 = flow % 10 == 9;
    const std::uint8_t server = static_cast<std::uint8_t>(1 + flow % 200);
    const auto client_port = static_cast<std::uint16_t>(40000 + flow);
    const std::string name = "host" + std::to_string(flow % 500) + ".example.com";
    // Initial sequence numbers differ per record and wrap modulo 2^32 for large indexes.
    const std::uint32_t isn = static_cast<std::uint32_t>(index * 7919);
    fb::Bytes transport;
    std::uint8_t protocol = 6;
    bool received = false;
    const fb::Bytes hello = fb::typical_client_hello(name);
    switch (step) {
        case 0: {
            // The answer maps the flow's name to the same server address its TCP records use, A or
            // AAAA by version.
            const std::vector<fb::DnsRecord> answers = {
                v6 ? fb::DnsRecord{{0xC0, 0x0C}, 28, 1, fb::aaaa_data({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, server})}
                   : fb::DnsRecord{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, server})}};
            transport = fb::udp(53, client_port, fb::dns_message(fb::dns_name(name), answers));
            protocol = 17;
            received = true;
            break;
        }
        // Steps 1 to 4 are SYN, SYN+ACK, ACK, and a PSH+ACK carrying the ClientHello.
        case 1: transport = fb::tcp(client_port, 443, {}, 0x02, isn, 0); break;
        case 2:
            transport = fb::tcp(443, client_port, {}, 0x12, 5000, isn + 1);
            received = true;
            break;
        case 3: transport = fb::tcp(client_port, 443, {}, 0x10, isn + 1, 5001); break;
        case 4: transport = fb::tcp(client_port, 443, hello, 0x18, isn + 1, 5001); break;
        default:
            // Steps 5, 7 and 9 bring 1200 bytes from the server; steps 6 and 8 send 80 bytes from
            // the client.
            if (step % 2 == 1) {
                transport = fb::tcp(443, client_port, fb::Bytes(1200, 0x17), 0x10, 5001, isn + 1);
                received = true;
            } else {
                transport = fb::tcp(client_port, 443, fb::Bytes(80, 0x17), 0x18, isn + 1, 5001);
            }
    }
    fb::Bytes packet;
    std::uint16_t ethertype = 0x0800;
    if (v6) {
        ethertype = 0x86DD;
        const fb::V6 server6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, server};
        packet = received ? fb::ipv6(server6, fb::CLIENT6, protocol, transport) : fb::ipv6(fb::CLIENT6, server6, protocol, transport);
    } else {
        const fb::V4 remote = step == 0 ? fb::V4{192, 0, 2, 1} : fb::V4{198, 51, 100, server};
        packet = received ? fb::ipv4(remote, fb::CLIENT4, protocol, transport) : fb::ipv4(fb::CLIENT4, remote, protocol, transport);
    }
    // LINUX_SLL2 header whose ethertype follows the IP version. Its packet-type byte is 0 for
    // received records and 4 for sent ones.
    fb::Bytes out{static_cast<std::uint8_t>(ethertype >> 8), static_cast<std::uint8_t>(ethertype), 0, 0, 0, 0, 0, ETH0,
                  0, 1, static_cast<std::uint8_t>(received ? 0 : 4), 6, 2, 0, 0, 0, 0, 1, 0, 0};
    fb::append(out, packet);
    return out;
}

void write_file() {
    fb::Bytes out;
    // Little-endian pcap file header: version 2.4, snap length 262144, link type 276 (LINUX_SLL2).
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 262144u, 276u}) fb::put32le(out, v);
    // Records are 10 µs apart from now, so 300,000 records span 3 s.
    const auto start_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    for (std::size_t i = 0; i < RECORDS; ++i) {
        const fb::Bytes record = record_for(i);
        const std::uint64_t stamp = start_us + i * 10;
        fb::put32le(out, static_cast<std::uint32_t>(stamp / 1'000'000));
        fb::put32le(out, static_cast<std::uint32_t>(stamp % 1'000'000));
        fb::put32le(out, static_cast<std::uint32_t>(record.size()));
        fb::put32le(out, static_cast<std::uint32_t>(record.size()));
        fb::append(out, record);
    }
    // The whole file is built in memory and written in one call.
    std::ofstream(FILE_PATH, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                    static_cast<std::streamsize>(out.size()));
}

// The file's records, read once with libpcap, to be replayed from memory.
void load_file() {
    char errors[PCAP_ERRBUF_SIZE] = {};
    // Any failure to open the file ends the process. pcap_next_ex returns 1 per record and stops
    // at the end or on error.
    pcap_t* handle = ::pcap_open_offline(FILE_PATH.c_str(), errors);
    if (handle == nullptr) std::abort();
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (::pcap_next_ex(handle, &header, &bytes) == 1) {
        // Seconds and microseconds are rejoined into one microsecond stamp, and the captured bytes
        // are copied.
        REPLAY.push_back({static_cast<std::uint64_t>(header->ts.tv_sec) * 1'000'000 + header->ts.tv_usec,
                          fb::Bytes(bytes, bytes + header->caplen)});
    }
    ::pcap_close(handle);
}

state::SharedCaptureState bench_state() {
    state::StateEnvironment environment;
    // Never look names up from a benchmark: that would send queries off the machine.
    environment.reverse_dns = state::resolve_no_name;
    environment.local_addresses = [] {
        return state::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
    };
    return *state::CaptureState::with_ndpi_classifier(std::move(environment));
}

nc::CaptureRunEnvironment bench_environment() {
    // Only the interfaces callback is set; every other member keeps its default.
    nc::CaptureRunEnvironment env;
    env.interfaces = [] { return std::vector<nc::InterfaceNames::Entry>{{ETH0, "eth0"}}; };
    return env;
}

void replay(nc::CaptureProgress& progress, const state::SharedCaptureState& shared, const nc::CaptureRunEnvironment& env) {
    // Link type 276 matches the file header. Each stored record goes in with captured and original
    // lengths equal.
    nc::RecordReceiver receiver(progress, 276, shared, env, 0);
    for (const Record& record : REPLAY) {
        const auto size = static_cast<std::uint32_t>(record.bytes.size());
        receiver.record({static_cast<std::int64_t>(record.stamp_us / 1'000'000),
                         static_cast<std::int64_t>(record.stamp_us % 1'000'000), size, size},
                        quillvane_support::ByteView(record.bytes.data(), record.bytes.size()));
    }
}

void BM_NativeRecordCallback(benchmark::State& run) {
    const auto shared = bench_state();
    const auto env = bench_environment();
    std::uint64_t attempts = 0;
    for (auto _ : run) {
        // A new progress per iteration, so setup tracking starts empty each pass. The shared
        // capture state carries over between iterations.
        nc::CaptureProgress progress(env.interfaces);
        replay(progress, shared, env);
        attempts = progress.setup.setups().live_size();
    }
    // Items are records, so the report reads as records per second.
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * REPLAY.size()));
    run.counters["setup_attempts"] = static_cast<double>(attempts);
}

// The same without the capture state: the adapter, the setup capture and the parser alone.
void BM_NativeRecordCallbackWithoutState(benchmark::State& run) {
    const auto shared = bench_state();
    auto env = bench_environment();
    // Touches the DNS and TLS name mappings so parsing can't be optimised away, but never reaches
    // the capture state.
    env.ingest = [](const quillvane_capture::packet::ParsedPacketFrame& frame, std::uint64_t, const auto&) {
        benchmark::DoNotOptimize(frame.dns_answer_mappings());
        benchmark::DoNotOptimize(frame.tls_server_name_mapping());
        return true;
    };
    for (auto _ : run) {
        nc::CaptureProgress progress(env.interfaces);
        replay(progress, shared, env);
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * REPLAY.size()));
}

void BM_TcpdumpRead(benchmark::State& run) {
    // Skipped when tcpdump is not executable at this fixed path.
    const char* tcpdump = "/usr/bin/tcpdump";
    if (::access(tcpdump, X_OK) != 0) {
        run.SkipWithError("tcpdump is not installed");
        return;
    }
    for (auto _ : run) {
        // Output goes to /dev/null, so tcpdump still formats every record but nothing reaches a
        // terminal. Each iteration includes starting the process.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A writable copy, because argv needs non-const char pointers.
        std::string path = FILE_PATH;
        char* argv[] = {const_cast<char*>("tcpdump"), const_cast<char*>("-n"), const_cast<char*>("-r"), path.data(),
                        nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, tcpdump, &actions, nullptr, argv, environ) != 0) std::abort();
        ::posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A signal or a non-zero exit ends the whole benchmark as skipped.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            run.SkipWithError("tcpdump failed");
            return;
        }
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * RECORDS));
}

// All three use wall time, since tcpdump's work happens in a child process.
BENCHMARK(BM_NativeRecordCallback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NativeRecordCallbackWithoutState)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpdumpRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Checked before benchmark::Initialize, which removes the flags it recognises from argv.
    if (quillvane_bench::quick_pass(argc, argv)) RECORDS = 20'000;
    // The process id keeps concurrent runs from sharing one file.
    FILE_PATH = (std::filesystem::temp_directory_path() / ("bench-native-records-" + std::to_string(::getpid()) + ".pcap")).string();
    write_file();
    // Reading back through libpcap means the callbacks replay the same bytes tcpdump reads.
    load_file();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(FILE_PATH);
    return 0;
}
