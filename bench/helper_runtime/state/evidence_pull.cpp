// One evidence pull over 4096 evidence flows (labelled, named and active), with the
// housekeeping sweep, merging and both orderings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace runtime = quillvane_capture_helper::helper_runtime;
namespace state = runtime::state;

namespace {

// A fixed wall clock makes every record's age relative to one constant, so repeated runs see the
// same ages.
constexpr std::uint64_t NOW = 1'700'000'100'000;

void BM_PullEvidence4096Flows(benchmark::State& run) {
    state::StateEnvironment environment;
    // Never look names up from a benchmark: that would send queries off the machine.
    environment.reverse_dns = state::resolve_no_name;
    environment.wall_ms = [] { return NOW; };
    environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "2001:db8::2"}; };
    state::CaptureState capture(std::move(environment));
    for (std::uint32_t i = 0; i < 4096; ++i) {
        runtime::CachedFlowEvidence entry;
        entry.endpoint = "198.51." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ":443";
        entry.local_ip = "192.0.2.2";
        entry.local_port = static_cast<std::uint16_t>(40000 + i % 8);
        entry.l4_proto = 6;
        entry.port = 443;
        // Only 512 names and 32 services, so many flows share each label.
        entry.dns_name = "host" + std::to_string(i % 512) + ".example.com";
        entry.dns_name_source = 0;
        entry.ndpi_service = "Service" + std::to_string(i % 32);
        entry.ndpi_source = 0;
        // Each flow is 1 ms older than the one before: i=0 is seen at NOW and i=4095 at NOW-4095.
        // This gives recency orderings distinct values.
        entry.last_seen_ms = NOW - i;
        entry.confidence.record(NOW - 1000, 8);
        entry.activity.record(NOW - 1000, 10, 14000);
        // The key copies the fields before `entry` is moved into the table.
        runtime::FlowEvidenceKey key{entry.local_ip, entry.local_port, entry.endpoint, entry.l4_proto};
        capture.flow_evidence.emplace(std::move(key), std::move(entry));
    }
    const std::vector<std::string> expected = {"192.0.2.2"};
    for (auto _ : run) {
        auto rows = capture.pull_app_evidences(expected);
        benchmark::DoNotOptimize(rows);
    }
    run.counters["flows"] = 4096;
}

}  // namespace

BENCHMARK(BM_PullEvidence4096Flows)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
