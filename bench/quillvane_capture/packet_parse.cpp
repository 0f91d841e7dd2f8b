// Frames per second of the capture-side parsing (frame, flow observation, DNS answers and TLS
// server name), over a mix of frames and over a real capture, with the heap allocations per
// frame counted by a global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture/tests/support/frame_builder.hpp"

namespace {
// Counts every call to the global operator new in the process. run reads it before and after its
// timed loop. Relaxed ordering is enough because only the total is read.
std::atomic<std::uint64_t> ALLOCATIONS{0};
}  // namespace

// Replaces the global scalar operator new so that each allocation is counted before it is served
// by malloc. A zero-byte request asks malloc for one byte, so a non-null pointer still comes back.
// A failed malloc throws std::bad_alloc, as operator new must.
void* operator new(std::size_t size) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the scalar form, so each array allocation is counted exactly once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Every delete overload releases with free to match the malloc above. The sized forms ignore the
// size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quillvane_capture::test;
using quillvane_capture::packet::ParsedPacketFrame;

// A frame's link-layer type as passed to from_linktype (1 for the ethernet builder frames, 276 for
// the linux_sll2 ones), with its bytes.
struct Frame {
    std::int32_t linktype;
    Bytes bytes;
};

// What the ingest does with each frame before it takes the state lock.
std::size_t ingest_work(const Frame& frame) {
    // A frame that does not parse contributes 0 and skips the three extractions.
    auto parsed = ParsedPacketFrame::from_linktype(frame.linktype, view(frame.bytes));
    if (!parsed) return 0;
    // A fixed time argument keeps the observation the same on every iteration.
    auto observation = parsed->flow_observation(1700000000000);
    // The observation is not otherwise used, so this keeps its computation from being dropped.
    benchmark::DoNotOptimize(observation);
    auto answers = parsed->dns_answer_mappings();
    auto name = parsed->tls_server_name_mapping();
    // One for the parsed frame, one per DNS answer mapping and one for a server name. For example,
    // two mappings and no name give 3.
    return 1 + answers.size() + (name ? 1 : 0);
}

// TCP segments with data, and UDP datagrams that are not DNS: the common path, no names.
std::vector<Frame> common_frames() {
    // A 1200-byte payload shared by the two data-carrying TCP segments; the empty segment and the
    // UDP datagrams use their own bodies.
    Bytes data(1200, 0x42);
    return {
        {1, ethernet(0x0800, ipv4(SERVER4, CLIENT4, 6, tcp(443, 50000, data)))},
        {1, ethernet(0x0800, ipv4(CLIENT4, SERVER4, 6, tcp(50000, 443, {})))},
        {276, linux_sll2(0x86DD, ipv6(SERVER6, CLIENT6, 6, tcp(8443, 44962, data)))},
        {276, linux_sll2(0x0800, ipv4(CLIENT4, SERVER4, 17, udp(51000, 443, Bytes(1350, 1))))},
        {1, ethernet(0x86DD, ipv6(CLIENT6, SERVER6, 17, udp(51000, 443, Bytes(1200, 2))), {0x8100})},
    };
}

// The common frames plus one DNS response and two TLS ClientHellos, so the name-producing paths
// run too.
std::vector<Frame> mixed_frames() {
    std::vector<Frame> frames = common_frames();
    // One answer of type 5 followed by two of type 1, all class 1. The name fields start with
    // 0xC0, the DNS compression-pointer prefix.
    Bytes dns = dns_message(dns_name("www.youtube.com"),
                            {{{0xC0, 0x0C}, 5, 1, dns_name("youtube-ui.l.google.com")},
                             {{0xC0, 0x2D}, 1, 1, a_data({198, 51, 100, 10})},
                             {{0xC0, 0x2D}, 1, 1, a_data({198, 51, 100, 11})}});
    // Sent from port 53 to the client, so the DNS message travels as a response.
    frames.push_back({1, ethernet(0x0800, ipv4({192, 0, 2, 1}, CLIENT4, 17, udp(53, 40000, dns)))});
    // A ClientHello for a TCP flow to port 443 over IPv4.
    frames.push_back({276, linux_sll2(0x0800, ipv4(CLIENT4, SERVER4, 6,
                                                   tcp(46280, 443, typical_client_hello("www.youtube.com"))))});
    // A second ClientHello, over IPv6 to port 8443, with a different server name.
    frames.push_back({276, linux_sll2(0x86DD, ipv6(CLIENT6, SERVER6, 6,
                                                   tcp(55756, 8443, typical_client_hello("api.spotify.com"))))});
    return frames;
}

// Runs ingest_work over every frame once per iteration and reports frames per second and heap
// allocations per frame.
void run(benchmark::State& state, const std::vector<Frame>& frames) {
    std::uint64_t processed = 0;
    // The frames are built before this snapshot, so their own allocations are not counted.
    std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        for (const Frame& frame : frames) benchmark::DoNotOptimize(ingest_work(frame));
        // Counts every frame handed to ingest_work, including any that fail to parse.
        processed += frames.size();
    }
    std::uint64_t allocations = ALLOCATIONS.load() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    // kIsRate divides the total by the elapsed time, which turns a frame count into frames per
    // second.
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
    // The guard avoids dividing by zero when no frame was processed.
    state.counters["allocations_per_frame"] =
        processed ? static_cast<double>(allocations) / static_cast<double>(processed) : 0.0;
}

void BM_ParseCommonFrames(benchmark::State& state) { run(state, common_frames()); }
BENCHMARK(BM_ParseCommonFrames);

void BM_ParseMixedFrames(benchmark::State& state) { run(state, mixed_frames()); }
BENCHMARK(BM_ParseMixedFrames);

// Every record of the known-traffic capture (little-endian microsecond pcap).
std::vector<Frame> capture_frames() {
    // A missing or unreadable file yields no data, so frames comes back empty.
    std::ifstream in(std::string(QUILLVANE_TESTDATA_DIR) + "/captures/linux-any-sll2.pcap", std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Frame> frames;
    auto bytes = view(data);
    // The pcap global header is 24 bytes, with the link type at offset 20. u32le gives nothing
    // when the data is shorter than that.
    auto linktype = bytes.u32le(20);
    if (!linktype) return frames;
    for (std::size_t at = 24;;) {
        // Each record header is 16 bytes, with the captured length at offset 8. Reading past the
        // end stops the loop.
        auto length = bytes.u32le(at + 8);
        if (!length) break;
        // A record whose length runs past the end of the file ends the loop, so a truncated tail
        // is dropped.
        auto record = bytes.slice(at + 16, *length);
        if (!record) break;
        // Keeps only the low 16 bits of the link-type field. The record bytes are copied, so each
        // frame owns its data.
        frames.push_back({static_cast<std::int32_t>(*linktype & 0xFFFF), Bytes(record->span().begin(), record->span().end())});
        // Moves past the header and the body. For example, a record at 24 with length 60 puts the
        // next one at 100.
        at += 16 + *length;
    }
    return frames;
}

void BM_ParseCapture(benchmark::State& state) {
    auto frames = capture_frames();
    // Empty means the capture could not be read or held no complete record.
    if (frames.empty()) {
        state.SkipWithError("known-traffic capture not found");
        return;
    }
    run(state, frames);
}
BENCHMARK(BM_ParseCapture);

}  // namespace

BENCHMARK_MAIN();
