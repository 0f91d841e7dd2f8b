// Answering CAPTURE_CHECKPOINT while the native worker follows 4096 TCP setup paths: the
// worker's side alone (drained sample judged against the base, the setup report over every
// attempt, 128 of them in the window) and the whole round trip from the reader's request
// through the worker thread to the encoded reply line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"

namespace runtime = quillvane_capture_helper::helper_runtime;
namespace nc = runtime::native_capture;
namespace state = runtime::state;
namespace fb = quillvane_capture::test;
namespace packet_capture = quillvane_platform_macos::packet_capture;

namespace {

// Each path is one TCP SYN from its own local address, so the native worker has 4096 distinct
// setup attempts to follow.
constexpr std::size_t PATHS = 4096;
// The last 128 attempts get the late stamp. With the base set between the two stamps, only those
// 128 fall after it.
constexpr std::size_t IN_WINDOW = 128;
// Interface index written into each record's link header. The environment's `interfaces` callback
// maps it to "eth0".
constexpr std::uint32_t ETH0 = 2;

// Builds a 20-byte LINUX_SLL2 link header carrying ETH0, then an IPv4 TCP SYN (flags 0x02) from
// port 50000 to 443 with sequence number `path`.
fb::Bytes syn_record(std::size_t path) {
    // Local addresses never repeat within the 4096 paths: path 4095 gives 10.0.16.96. Peers repeat
    // every 200 paths.
    const fb::V4 local{10, 0, static_cast<std::uint8_t>(path / 250), static_cast<std::uint8_t>(1 + path % 250)};
    const fb::V4 peer{203, 0, 113, static_cast<std::uint8_t>(path % 200)};
    fb::Bytes out{0x08, 0x00, 0, 0, 0, 0, 0, ETH0, 0, 1, 4, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    fb::append(out, fb::ipv4(local, peer, 6, fb::tcp(50000, 443, {}, 0x02, static_cast<std::uint32_t>(path), 0)));
    return out;
}

// A capture that delivers its records once and then stays quiet.
class ReplayOnce final : public packet_capture::CaptureSource {
public:
    // The byte written into the pipe keeps the read end readable until `dispatch` drains it, so
    // anything waiting on `as_fd` wakes until every record has been handed over. If pipe2 fails,
    // both descriptors stay empty.
    explicit ReplayOnce(std::vector<std::pair<std::uint64_t, fb::Bytes>> records) : records_(std::move(records)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_ = quillvane_support::UniqueFd(ends[0]);
            write_ = quillvane_support::UniqueFd(ends[1]);
            const std::uint8_t byte = 1;
            (void)::write(write_.get(), &byte, 1);
        }
    }
    int as_fd() const override { return read_.get(); }
    quillvane_support::Result<packet_capture::PacketCaptureCounters> counters() override {
        return packet_capture::PacketCaptureCounters{records_.size(), 0, 0};
    }
    // Hands over at most DISPATCH_BATCH records per call, resuming at `next_`. Millisecond stamps
    // are split into seconds and microseconds, e.g. 1'000'500 ms gives 1000 s and 500'000 µs.
    quillvane_support::Result<std::size_t> dispatch(packet_capture::RecordSink& sink) override {
        std::size_t count = 0;
        for (; next_ < records_.size() && count < packet_capture::DISPATCH_BATCH; ++next_, ++count) {
            const auto& [stamp_ms, bytes] = records_[next_];
            packet_capture::RecordHeader header{static_cast<std::int64_t>(stamp_ms / 1000),
                                                static_cast<std::int64_t>(stamp_ms % 1000) * 1000,
                                                static_cast<std::uint32_t>(bytes.size()),
                                                static_cast<std::uint32_t>(bytes.size())};
            sink.record(header, quillvane_support::ByteView(bytes.data(), bytes.size()));
        }
        // After the last record the byte is read back, so the descriptor stops polling readable
        // and later calls deliver 0 records.
        if (next_ == records_.size()) {
            std::uint8_t scrap;
            (void)::read(read_.get(), &scrap, 1);
        }
        return count;
    }
    // Matches the SLL2 header that syn_record builds.
    int link_type() const override { return packet_capture::LINKTYPE_LINUX_SLL2; }

private:
    std::vector<std::pair<std::uint64_t, fb::Bytes>> records_;
    std::size_t next_ = 0;
    quillvane_support::UniqueFd read_;
    quillvane_support::UniqueFd write_;
};

// 4096 attempts: all but the last 128 started before `base_ms`, those 128 after it.
std::vector<std::pair<std::uint64_t, fb::Bytes>> attempts(std::uint64_t base_ms, std::uint64_t late_ms) {
    // Paths 0 to 3967 are stamped `base_ms`; paths 3968 to 4095 are stamped `late_ms`.
    std::vector<std::pair<std::uint64_t, fb::Bytes>> records;
    for (std::size_t path = 0; path < PATHS; ++path) {
        records.emplace_back(path + IN_WINDOW < PATHS ? base_ms : late_ms, syn_record(path));
    }
    return records;
}

// Ingest accepts every frame without doing anything and logs are dropped, so timing covers the
// native worker's own bookkeeping.
nc::NativeCaptureEnvironment quiet_environment() {
    nc::NativeCaptureEnvironment env;
    env.ingest = [](const auto&, std::uint64_t, const auto&) { return true; };
    env.interfaces = [] { return std::vector<nc::InterfaceNames::Entry>{{ETH0, "eth0"}}; };
    env.log = [](std::string_view) {};
    return env;
}

state::SharedCaptureState quiet_state() {
    state::StateEnvironment environment;
    // Never look names up from a benchmark: that would send queries off the machine.
    environment.reverse_dns = state::resolve_no_name;
    environment.local_addresses = [] { return state::LocalAddressSet{"10.0.0.2"}; };
    return *state::CaptureState::with_ndpi_classifier(std::move(environment));
}

// Replays all 4096 SYNs into `progress` before the timed loop, so only judging and reporting are
// measured.
void BM_CheckpointJudgeAndReport4096Paths(benchmark::State& run) {
    const auto shared = quiet_state();
    const auto env = quiet_environment();
    nc::CaptureProgress progress(env.interfaces);
    // Stamps 1'000'000 and 1'002'000 ms: the base at 1'000'500 sits between them.
    ReplayOnce source(attempts(1'000'000, 1'002'000));
    while (progress.applied_records < PATHS) (void)nc::apply(progress, source, shared, env);
    nc::CaptureSample base;
    base.through = {1'000'500, 0};
    base.start = base.through;
    std::size_t rows = 0;
    for (auto _ : run) {
        // Set afresh on each iteration so every judgement compares against the same base.
        progress.checkpoint_base = base;
        nc::CaptureSample next = base;
        // The new sample starts at 1'003'000 ms, after the late attempts at 1'002'000.
        next.start = {1'003'000, 2'500'000'000};
        next.through = next.start;
        auto checkpoint = nc::judge_checkpoint_sample(progress, next, 1);
        // Zero when no checkpoint is returned or it has no setup report.
        rows = checkpoint && checkpoint->setups ? checkpoint->setups->attempts.size() : 0;
        benchmark::DoNotOptimize(checkpoint);
    }
    run.counters["rows"] = static_cast<double>(rows);
}

void BM_CheckpointRoundTrip4096Paths(benchmark::State& run) {
    const auto shared = quiet_state();
    auto env = quiet_environment();
    const std::uint64_t now = quillvane_support::now_ms();
    // Stamps relative to the clock: most attempts 1 s ago, the last 128 set 700 ms ahead.
    auto records = std::make_shared<std::vector<std::pair<std::uint64_t, fb::Bytes>>>(attempts(now - 1000, now + 700));
    // Each open replays a fresh copy of the records. The shared_ptr keeps the vector alive for
    // every copy of this lambda.
    env.open_capture = [records]() -> quillvane_support::Result<nc::CaptureSourcePtr> {
        return nc::CaptureSourcePtr(std::make_unique<ReplayOnce>(*records));
    };
    {
        // Spawning and attaching the control happen while the state lock is held. On spawn failure
        // the benchmark is skipped and the guard releases the lock on return.
        auto guard = state::lock_capture_state(shared, state::CAPTURE_STATE_LOCK_POISONED);
        auto control = nc::spawn(shared, env);
        if (!control) {
            run.SkipWithError(control.error().c_str());
            return;
        }
        (**guard).attach_native_capture_control(std::move(*control));
    }
    // Wait (about a second) for a checkpoint whose window holds the late attempts.
    std::size_t rows = 0;
    // Gives up after 3 s; `rows` then reports how many late attempts the last reply held.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rows < IN_WINDOW && std::chrono::steady_clock::now() < give_up) {
        (void)state::with_capture_state(shared, [](state::CaptureState& s) { s.last_checkpoint_request_at.reset(); });
        auto reply = nc::read_checkpoint(shared);
        rows = reply && reply->tcp_setups ? reply->tcp_setups->attempts.size() : 0;
        if (rows < IN_WINDOW) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t bytes = 0;
    for (auto _ : run) {
        // Each read sends a request to the worker and waits for its answer.
        (void)state::with_capture_state(shared, [](state::CaptureState& s) { s.last_checkpoint_request_at.reset(); });
        // Times the request, the worker's answer and the encoding to one line; `bytes` keeps the
        // last line's length.
        const std::string line = nc::encode_checkpoint(nc::read_checkpoint(shared));
        bytes = line.size();
        benchmark::DoNotOptimize(line);
    }
    run.counters["rows"] = static_cast<double>(rows);
    run.counters["reply_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_CheckpointJudgeAndReport4096Paths)->Unit(benchmark::kMicrosecond);
// Wall time, since most of the round trip is spent waiting on the worker thread.
BENCHMARK(BM_CheckpointRoundTrip4096Paths)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
