// The packet path with nDPI: a generated capture of mixed traffic (short TLS sessions that
// are new flows, long ones that freeze once nDPI names their service, long ones nDPI cannot
// name that stay within their inspection budget, DNS, NTP and UDP 443 flows) read through
// the capture stream reader into a capture state holding the adapter over Debian's nDPI 4.2,
// beside `ndpiReader -i FILE` on the same file in the same run (its own "nDPI throughput",
// the best of three runs).
// Also: the memory the packet flow table holds per flow, besides nDPI's own flow structure,
// and the whole heap per TLS flow with nDPI's own allocations;
// the endpoint label cache's hit path, which must call nDPI never and allocate nothing; and
// new labels for that cache once it is full, and new flows of one endpoint whose label it holds.
//
// The file has about 300,000 packets; a run with a --benchmark_min_time below 0.1 s (as CI's
// quick pass) uses 20,000. Without the adapter or ndpiReader the benchmarks that need them
// skip.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/helper_runtime/packet_mix.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"
#include "quillvane_label/tests/stand_in/ndpi_stand_in.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"

namespace {

// Live heap bytes and allocations made through operator new in this process.
std::atomic<std::int64_t> LIVE_BYTES{0};
std::atomic<std::uint64_t> ALLOCATIONS{0};

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    LIVE_BYTES.fetch_add(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    LIVE_BYTES.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;
namespace stand_in = quillvane_label::ndpi::stand_in;
namespace fb = quillvane_capture::test;
using quillvane_label::ndpi::NDpiClassifier;

std::size_t PACKETS = 300'000;
std::string FILE_PATH;
std::optional<NDpiClassifier> ADAPTER;

const char* const KNOWN_NAMES[] = {"www.youtube.com", "www.netflix.com", "api.spotify.com", "web.whatsapp.com",
                                   "teams.microsoft.com"};

// One session of the mix: its packets in order, made as they are taken.
class Session {
public:
    Session(std::size_t index) : index_(index) {
        kind_ = index % 10;
        server_ = {198, 51, static_cast<std::uint8_t>(100 + (index / 250) % 2), static_cast<std::uint8_t>(1 + index % 250)};
        client_port_ = static_cast<std::uint16_t>(10000 + index % 50000);
        tcp_.emplace(client_port_, 50000);
        switch (kind_) {
            case 0: case 1: case 2: case 3: length_ = 12; break;  // short TLS: new flows
            case 4: case 5: length_ = 200; break;                 // long TLS of a named service: frozen
            case 6: length_ = 200; break;                         // long TLS nDPI cannot name: budget
            case 7: length_ = 2; break;                           // DNS query and answer
            case 8: length_ = 20; break;                          // UDP 443
            default: length_ = 2; break;                          // NTP
        }
    }
    bool done() const { return step_ >= length_; }

    fb::Bytes next() {
        const std::size_t step = step_++;
        if (kind_ <= 6) return tls(step);
        if (kind_ == 7) return dns(step);
        if (kind_ == 8) {
            const bool out = step % 2 == 0;
            fb::Bytes payload(out ? 1200 : 300, static_cast<std::uint8_t>(step * 37 + index_));
            payload[0] = 0x40;
            return frame(out, 17, out ? fb::udp(client_port_, 443, payload) : fb::udp(443, client_port_, payload));
        }
        fb::Bytes ntp(48, 0);
        ntp[0] = step == 0 ? 0x23 : 0x24;  // version 4, client then server
        const fb::V4 time_server{203, 0, 113, static_cast<std::uint8_t>(1 + index_ % 4)};
        return step == 0 ? fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, time_server, 17, fb::udp(client_port_, 123, ntp)))
                         : fb::ethernet(0x0800, fb::ipv4(time_server, fb::CLIENT4, 17, fb::udp(123, client_port_, ntp)));
    }

private:
    fb::Bytes frame(bool out, std::uint8_t protocol, const fb::Bytes& transport) const {
        return fb::ethernet(0x0800, out ? fb::ipv4(fb::CLIENT4, server_, protocol, transport)
                                        : fb::ipv4(server_, fb::CLIENT4, protocol, transport));
    }
    fb::Bytes segment(bool out, std::uint8_t flags, const fb::Bytes& payload) {
        return frame(out, 6, tcp_->segment(out, flags, payload));
    }
    fb::Bytes tls(std::size_t step) {
        switch (step) {
            case 0: return segment(true, 0x02, {});
            case 1: return segment(false, 0x12, {});
            case 2: return segment(true, 0x10, {});
            case 3: {
                const std::string name = kind_ == 6 ? "svc-" + std::to_string(index_ % 997) + ".example.net"
                                                    : KNOWN_NAMES[index_ % std::size(KNOWN_NAMES)];
                return segment(true, 0x18, fb::typical_client_hello(name));
            }
            default: {
                const bool out = step % 3 == 0;
                return segment(out, out ? 0x10 : 0x18, out ? fb::Bytes{} : fb::Bytes(1200, 0x17));
            }
        }
    }
    fb::Bytes dns(std::size_t step) const {
        const fb::V4 resolver{192, 0, 2, 1};
        const fb::Bytes question = fb::dns_name("host" + std::to_string(index_ % 3000) + ".example.org");
        if (step == 0) {
            return fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, resolver, 17,
                                                 fb::udp(client_port_, 53, fb::dns_message(question, {}, false))));
        }
        const std::vector<fb::DnsRecord> answers = {{{0xC0, 0x0C}, 1, 1, fb::a_data(server_)}};
        return fb::ethernet(0x0800, fb::ipv4(resolver, fb::CLIENT4, 17,
                                             fb::udp(53, client_port_, fb::dns_message(question, answers))));
    }

    std::size_t index_;
    std::size_t kind_ = 0;
    std::size_t length_ = 0;
    std::size_t step_ = 0;
    fb::V4 server_{};
    std::uint16_t client_port_ = 0;
    std::optional<quillvane_bench::TcpExchange> tcp_;
};

// Sessions interleaved 256 at a time; one packet every 10 microseconds.
void write_file() {
    fb::Bytes out;
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) fb::put32le(out, v);
    const auto start = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::deque<Session> active;
    std::size_t sessions = 0;
    for (std::size_t i = 0; i < PACKETS;) {
        while (active.size() < 256) active.emplace_back(sessions++);
        Session session = std::move(active.front());
        active.pop_front();
        const fb::Bytes frame = session.next();
        fb::put32le(out, start + static_cast<std::uint32_t>(i / 100'000));
        fb::put32le(out, static_cast<std::uint32_t>(i % 100'000) * 10);
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::append(out, frame);
        ++i;
        if (!session.done()) active.push_back(std::move(session));
    }
    std::ofstream(FILE_PATH, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                    static_cast<std::streamsize>(out.size()));
}

// ndpiReader's own measure of its packet processing, in packets per second; none when it
// cannot be run.
std::optional<double> ndpi_reader_pass() {
    const std::string command = "ndpiReader -i " + FILE_PATH + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"(nDPI throughput:\s+([0-9.]+)\s*([KMG]?)\s*pps)"))) {
        return std::nullopt;
    }
    double pps = std::stod(match[1]);
    if (match[2] == "K") pps *= 1e3;
    if (match[2] == "M") pps *= 1e6;
    if (match[2] == "G") pps *= 1e9;
    return pps;
}

// The best of three runs of ndpiReader (its figure varies with the machine's load), measured
// once for the whole run.
std::optional<double> ndpi_reader_pps() {
    static const std::optional<double> best = [] {
        std::optional<double> best;
        for (int i = 0; i < 3; ++i) {
            if (auto pps = ndpi_reader_pass(); pps && (!best || *pps > *best)) best = pps;
        }
        return best;
    }();
    return best;
}

void BM_PacketPathWithNdpiBesideNdpiReader(benchmark::State& run) {
    if (!ADAPTER) {
        run.SkipWithError("the nDPI adapter over Debian's nDPI 4.2 is not built");
        return;
    }
    const auto reader = ndpi_reader_pps();
    std::size_t frames = 0;
    double seconds = 0;
    std::size_t flows = 0;
    for (auto _ : run) {
        // Every pass meets its flows new.
        run.PauseTiming();
        auto shared = *state::CaptureState::with_ndpi_classifier(ADAPTER, quillvane_bench::binary_environment());
        run.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        frames += quillvane_bench::helper_pass(FILE_PATH, shared);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        run.PauseTiming();
        flows = (*shared->lock())->packet_capture_stats.packet_ndpi_flow_created;
        shared.reset();
        run.ResumeTiming();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(frames));
    const double ours = static_cast<double>(frames) / seconds;
    run.counters["packet_flows"] = static_cast<double>(flows);
    if (reader) {
        run.counters["ndpireader_pps"] = *reader;
        run.counters["ratio_to_ndpireader"] = ours / *reader;
    } else {
        run.SetLabel("ndpiReader did not run");
    }
}

// The capture state's part alone: the same frames read and parsed before the clock runs,
// then handed to the state as the frame ingest does.
void BM_StatePacketPathWithNdpiBesideNdpiReader(benchmark::State& run) {
    if (!ADAPTER) {
        run.SkipWithError("the nDPI adapter over Debian's nDPI 4.2 is not built");
        return;
    }
    const auto reader = ndpi_reader_pps();
    struct Parsed {
        std::vector<std::uint8_t> bytes;
        std::uint64_t time_ms = 0;
    };
    std::vector<Parsed> records;
    collector::DescriptorStreamSource source{quillvane_support::UniqueFd(::open(FILE_PATH.c_str(), O_RDONLY | O_CLOEXEC))};
    (void)collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            const auto bytes = packet.bytes.span();
            records.push_back({std::vector<std::uint8_t>(bytes.begin(), bytes.end()), packet.time_ms});
        },
        quillvane_support::now_ms);
    std::vector<quillvane_capture::packet::ParsedPacketFrame> frames;
    std::vector<std::uint64_t> times;
    for (const auto& record : records) {
        if (auto frame = quillvane_capture::packet::ParsedPacketFrame::from_linktype(1, {record.bytes.data(), record.bytes.size()})) {
            frames.push_back(std::move(*frame));
            times.push_back(record.time_ms);
        }
    }
    std::size_t handed = 0;
    double seconds = 0;
    for (auto _ : run) {
        run.PauseTiming();
        auto shared = *state::CaptureState::with_ndpi_classifier(ADAPTER, quillvane_bench::binary_environment());
        run.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < frames.size(); ++i) collector::ingest_parsed_capture_frame(frames[i], times[i], shared);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        handed += frames.size();
        run.PauseTiming();
        shared.reset();
        run.ResumeTiming();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(handed));
    if (reader) {
        run.counters["ndpireader_pps"] = *reader;
        run.counters["ratio_to_ndpireader"] = static_cast<double>(handed) / seconds / *reader;
    }
}

// The bytes the packet flow table holds per flow (its slots and their texts), besides the
// flow structures nDPI allocates itself: measured by emptying the table.
void BM_PacketFlowTableBytesPerFlow(benchmark::State& run) {
    if (!ADAPTER) {
        run.SkipWithError("the nDPI adapter over Debian's nDPI 4.2 is not built");
        return;
    }
    constexpr std::size_t FLOWS = 4000;
    double per_flow = 0;
    for (auto _ : run) {
        auto shared = *state::CaptureState::with_ndpi_classifier(ADAPTER, quillvane_bench::binary_environment());
        for (std::size_t i = 0; i < FLOWS; ++i) {
            const fb::V4 server{198, 51, static_cast<std::uint8_t>(100 + i / 250), static_cast<std::uint8_t>(1 + i % 250)};
            const auto port = static_cast<std::uint16_t>(20000 + i);
            const auto hello = fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, server, 6,
                                                             fb::tcp(port, 443, fb::typical_client_hello("www.youtube.com"))));
            const auto data = fb::ethernet(0x0800, fb::ipv4(server, fb::CLIENT4, 6, fb::tcp(443, port, fb::Bytes(1200, 0x17))));
            for (const auto& frame : {hello, data}) {
                collector::ingest_packet_capture_frame(1, fb::view(frame), frame.size(), 1'700'000'000'000 + i, shared);
            }
        }
        auto guard = *shared->lock();
        const std::size_t flows = guard->packet_flows.size();
        const std::int64_t before = LIVE_BYTES.load();
        guard->packet_flows = {};
        const std::int64_t after = LIVE_BYTES.load();
        per_flow = static_cast<double>(before - after) / static_cast<double>(flows);
    }
    run.counters["table_bytes_per_flow"] = per_flow;
    run.counters["ndpi_flow_struct_bytes"] = ADAPTER->flow_struct_size();
}

// The whole heap per TLS flow over the real adapter, nDPI's own allocations included: the
// heap in use (mallinfo2) before and after the flows of the shared mix's kind (a DNS answer,
// the handshake, a ClientHello with a server name, data both ways) went through a fresh
// capture state, over the number of flows. Every table the flows fill counts, the evidence,
// name and classification tables as much as the packet flows and nDPI's flow structures.
void BM_WholeHeapBytesPerTlsFlow(benchmark::State& run) {
    if (!ADAPTER) {
        run.SkipWithError("the nDPI adapter over Debian's nDPI 4.2 is not built");
        return;
    }
    quillvane_bench::PacketMix mix;
    mix.flows = 3000;
    mix.packets_per_flow = 12;
    const std::string path = FILE_PATH + ".flows";
    const std::size_t frames = quillvane_bench::write_packet_mix(path, mix);
    std::vector<quillvane_capture::packet::ParsedPacketFrame> parsed;
    std::vector<std::vector<std::uint8_t>> kept;
    std::vector<std::uint64_t> times;
    kept.reserve(frames);
    {
        collector::DescriptorStreamSource source{quillvane_support::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))};
        (void)collector::read_packet_capture_stream(
            source,
            [&](const collector::CaptureStreamPacket& packet) {
                const auto bytes = packet.bytes.span();
                kept.emplace_back(bytes.begin(), bytes.end());
                times.push_back(packet.time_ms);
            },
            quillvane_support::now_ms);
    }
    std::filesystem::remove(path);
    parsed.reserve(kept.size());
    for (const auto& bytes : kept) {
        if (auto frame = quillvane_capture::packet::ParsedPacketFrame::from_linktype(1, {bytes.data(), bytes.size()})) {
            parsed.push_back(std::move(*frame));
        }
    }
    double per_flow = 0;
    std::size_t packet_flows = 0;
    std::size_t evidence_flows = 0;
    double packet_share = 0;
    double evidence_share = 0;
    for (auto _ : run) {
        auto shared = *state::CaptureState::with_ndpi_classifier(ADAPTER, quillvane_bench::binary_environment());
        ::malloc_trim(0);
        const std::size_t before = ::mallinfo2().uordblks;
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            collector::ingest_parsed_capture_frame(parsed[i], times[std::min(i, times.size() - 1)], shared);
        }
        const std::size_t after = ::mallinfo2().uordblks;
        auto guard = *shared->lock();
        packet_flows = guard->packet_flows.size();
        evidence_flows = guard->flow_evidence.size();
        per_flow = (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(mix.flows);
        // The shares of the two largest tables, by emptying them: the packet flows with
        // nDPI's flows, then the evidence.
        auto freed = [&](auto&& empty) {
            const double held = static_cast<double>(::mallinfo2().uordblks);
            empty();
            return (held - static_cast<double>(::mallinfo2().uordblks)) / static_cast<double>(mix.flows);
        };
        packet_share = freed([&] { guard->packet_flows = {}; });
        evidence_share = freed([&] { guard->flow_evidence.clear(); });
    }
    run.counters["packet_flows_with_ndpi_bytes_per_tls_flow"] = packet_share;
    run.counters["evidence_bytes_per_tls_flow"] = evidence_share;
    run.counters["whole_heap_bytes_per_tls_flow"] = per_flow;
    run.counters["packet_flows"] = static_cast<double>(packet_flows);
    run.counters["evidence_flows"] = static_cast<double>(evidence_flows);
    run.counters["ndpi_flow_struct_bytes"] = ADAPTER->flow_struct_size();
}

stand_in::Control& hit_control() {
    static stand_in::Control control;
    return control;
}
using HitStandIn = stand_in::StandIn<hit_control>;

// A capture state whose stand-in labels every packet "YouTube" with its detection done, on
// the packet-time wall clock `now`.
state::CaptureState labelled_capture(const std::uint64_t& now) {
    hit_control() = stand_in::Control{};
    hit_control().name(124, "YouTube");
    hit_control().packet_record.app_protocol = 124;
    hit_control().packet_record.detection_state = 2;
    auto environment = quillvane_bench::binary_environment();
    environment.wall_ms = [&now] { return now; };
    return state::CaptureState(std::move(environment), *NDpiClassifier::from_functions(HitStandIn::functions()));
}

// A packet of an established flow to an NTP server whose label the endpoint label cache
// holds: no packet flow, no nDPI call, and no allocation.
void BM_EndpointLabelCacheHit(benchmark::State& run) {
    const std::uint64_t now = 1'700'000'000'000;
    auto capture = labelled_capture(now);
    const fb::V4 server{198, 51, 100, 123};
    capture.observe_dns_answer_mapping("time.example.org", "198.51.100.123");
    std::vector<fb::Bytes> frames;
    for (std::uint16_t port : {40000, 40001}) frames.push_back(fb::ipv4(fb::CLIENT4, server, 17, fb::udp(port, 123, fb::Bytes(48, 0x23))));
    std::vector<quillvane_capture::packet::ParsedPacketFrame> parsed;
    for (const auto& frame : frames) parsed.push_back(*quillvane_capture::packet::ParsedPacketFrame::from_l3(fb::view(frame), frame.size()));
    // The first flow is inspected and its label shared; the second meets it in the cache.
    capture.observe_packet_flow_ref(parsed[0].flow_observation(1'700'000'000'000));
    capture.observe_packet_flow_ref(parsed[1].flow_observation(1'700'000'000'000));
    const auto observation = parsed[1].flow_observation(1'700'000'000'000);
    const std::uint32_t calls_before = hit_control().packets;
    // Counted outside the benchmark's own loop, which may allocate for itself.
    const std::uint64_t allocations_before = ALLOCATIONS.load();
    for (int i = 0; i < 1000; ++i) capture.observe_packet_flow_ref(observation);
    const std::uint64_t allocations = ALLOCATIONS.load() - allocations_before;
    std::size_t packets = 0;
    for (auto _ : run) {
        capture.observe_packet_flow_ref(observation);
        ++packets;
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(packets));
    run.counters["ndpi_calls"] = hit_control().packets - calls_before;
    run.counters["allocations_in_1000_hits"] = static_cast<double>(allocations);
    run.counters["packet_flows"] = static_cast<double>(capture.packet_flows.size());
    if (capture.packet_endpoint_classifications.size() != 1) run.SkipWithError("the label was not shared");
}

// Packets of new flows from ever new DNS resolvers whose label the endpoint label cache
// takes, once the cache is full: each takes its label in and makes the least recently used
// one go, as a flood of answers from spoofed resolver addresses would.
void BM_NewEndpointLabelAtTheCap(benchmark::State& run) {
    std::uint64_t now = 1'700'000'000'000;
    auto capture = labelled_capture(now);
    std::vector<quillvane_capture::packet::ParsedPacketFrame> parsed;
    for (std::uint32_t i = 0; i < 65536; ++i) {
        const fb::V4 resolver{203, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        const auto frame = fb::ipv4(resolver, fb::CLIENT4, 17, fb::udp(53, 40000, fb::Bytes(12, 0)));
        parsed.push_back(*quillvane_capture::packet::ParsedPacketFrame::from_l3(fb::view(frame), frame.size()));
    }
    std::size_t next = 0;
    auto packet = [&] {
        // 10 microseconds apart in packet time, as 100,000 packets a second would be.
        now += (next % 100 == 0) ? 1 : 0;
        capture.observe_packet_flow_ref(parsed[next % parsed.size()].flow_observation(now));
        ++next;
    };
    while (capture.packet_endpoint_classifications.size() < 3072) packet();
    std::size_t packets = 0;
    for (auto _ : run) {
        packet();
        ++packets;
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(packets));
    if (capture.packet_endpoint_classifications.size() != 3072) run.SkipWithError("the cache is not at its cap");
}

// Packets of ever new flows from one resolver whose label the endpoint label cache holds
// (answers to ever new local ports, as a busy client's queries or a spoofed flood give):
// each meets the label in the cache, and the resolver's evidence flows fill the flow
// evidence table.
void BM_NewFlowsOfOneCachedEndpoint(benchmark::State& run) {
    std::uint64_t now = 1'700'000'000'000;
    auto capture = labelled_capture(now);
    const fb::V4 resolver{198, 51, 100, 53};
    capture.observe_dns_answer_mapping("resolver.example.net", "198.51.100.53");
    std::vector<quillvane_capture::packet::ParsedPacketFrame> parsed;
    for (std::uint32_t port = 1024; port < 65535; ++port) {
        const auto frame = fb::ipv4(resolver, fb::CLIENT4, 17, fb::udp(53, static_cast<std::uint16_t>(port), fb::Bytes(12, 0)));
        parsed.push_back(*quillvane_capture::packet::ParsedPacketFrame::from_l3(fb::view(frame), frame.size()));
    }
    std::size_t next = 0;
    auto packet = [&] {
        now += (next % 100 == 0) ? 1 : 0;
        capture.observe_packet_flow_ref(parsed[next % parsed.size()].flow_observation(now));
        ++next;
    };
    while (capture.flow_evidence.size() < 4096) packet();
    const std::uint32_t calls_before = hit_control().packets;
    std::size_t packets = 0;
    for (auto _ : run) {
        packet();
        ++packets;
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(packets));
    run.counters["ndpi_calls"] = hit_control().packets - calls_before;
    if (capture.packet_endpoint_classifications.size() != 1) run.SkipWithError("the label was not shared");
}

BENCHMARK(BM_PacketPathWithNdpiBesideNdpiReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatePacketPathWithNdpiBesideNdpiReader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacketFlowTableBytesPerFlow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WholeHeapBytesPerTlsFlow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EndpointLabelCacheHit);
BENCHMARK(BM_NewEndpointLabelAtTheCap);
BENCHMARK(BM_NewFlowsOfOneCachedEndpoint);

}  // namespace

int main(int argc, char** argv) {
    if (quillvane_bench::quick_pass(argc, argv)) PACKETS = 20'000;
#ifdef QUILLVANE_NDPI_ADAPTER
    quillvane_label::ndpi::NDpiLoader loader;
    loader.set_override_library_path(QUILLVANE_NDPI_ADAPTER);
    loader.required_owner_uid = ::geteuid();
    if (auto classifier = loader.load_classifier()) ADAPTER = std::move(*classifier);
#endif
    // The helper builds its catalog at start-up, not on its first packet.
    (void)quillvane_service_catalog::active_matcher_catalog();
    const auto dir = std::filesystem::temp_directory_path();
    FILE_PATH = (dir / ("bench-ndpi-packet-path-" + std::to_string(::getpid()) + ".pcap")).string();
    write_file();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(FILE_PATH);
    ADAPTER.reset();
    return 0;
}
