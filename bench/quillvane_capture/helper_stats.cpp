// Cost of the statistics on the paths that update them under the state mutex: a finished
// trace round (outcome and median), a timed step with diagnostics off and on, and writing
// the statistics reply.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "quillvane_capture/stats.hpp"

namespace {

namespace stats = quillvane_capture::stats;

// One finished round per iteration, always paired with its start, so the lane's in-flight
// bookkeeping stays balanced.
void BM_TraceRoundFinished(benchmark::State& state) {
    stats::TraceLaneStats lane;
    std::uint64_t duration = 1;
    for (auto _ : state) {
        // A 64-bit linear congruential step: both constants are odd, so the low bit flips each
        // iteration.
        duration = duration * 6364136223846793005ULL + 1442695040888963407ULL;
        lane.record_round_started();
        // The top 16 bits give durations of 0 to 65535 ms, and the flipping low bit makes every
        // second round carry a timeout error.
        lane.record_round_finished(duration >> 48, (duration & 1) ? std::optional<std::string_view>("read timeout")
                                                                   : std::nullopt);
        benchmark::DoNotOptimize(lane.median_duration_ms);
    }
}
BENCHMARK(BM_TraceRoundFinished);

void BM_TimedStep(benchmark::State& state) {
    stats::TimingDiagnosticsSwitch timing;
    if (state.range(0) != 0) timing.set(true, std::nullopt, quillvane_support::now_ms());
    stats::HelperTimingStats counters;
    for (auto _ : state) {
        const auto start = timing.begin();
        stats::finish_timing(counters, stats::TimedOperation::PacketFlowObserve, start);
    }
    benchmark::DoNotOptimize(counters);
    state.SetLabel(state.range(0) != 0 ? "diagnostics on" : "diagnostics off");
}
// Arg 0 keeps diagnostics off, Arg 1 switches them on before timing.
BENCHMARK(BM_TimedStep)->Arg(0)->Arg(1);

void BM_WriteStatsReply(benchmark::State& state) {
    stats::HelperStatsEnvelope envelope;
    envelope.capture_status.effective_local_ips = {"192.0.2.10", "2001:db8::10"};
    // The largest 64-bit value gives the longest decimal field, 20 digits.
    envelope.packet_capture.frames_seen = UINT64_MAX;
    envelope.trace_lane.median_duration_ms = 1234;
    std::string out;
    // clear() keeps this capacity, so the loop measures serializing rather than string growth.
    out.reserve(4096);
    for (auto _ : state) {
        out.clear();
        envelope.serialize(out);
        benchmark::DoNotOptimize(out.data());
    }
    // Every iteration writes the same envelope, so the last size times the iteration count gives
    // the total bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteStatsReply);

}  // namespace

BENCHMARK_MAIN();
