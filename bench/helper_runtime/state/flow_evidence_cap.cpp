// New flows at the flow evidence cap: every new flow makes the least recently seen flow go.
// A port scan or a burst of short UDP flows pays this for each of its flows under the state
// mutex. One variant only opens new flows; the other keeps 64 established flows busy
// between them. Reports new flows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace state = quillvane_capture_helper::helper_runtime::state;
namespace evidence = quillvane_capture_helper::helper_runtime::evidence;

namespace {

constexpr std::uint64_t START_MS = 1'700'000'000'000;

state::StateEnvironment bench_environment() {
    state::StateEnvironment environment;
    environment.reverse_dns = state::resolve_no_name;  // no lookups leave the machine
    environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2"}; };
    return environment;
}

// A TCP observation from the device's `local_port` to `remote` port 443.
state::FlowObservationInput flow(const std::string& remote, std::uint16_t local_port) {
    state::FlowObservationInput input;
    input.bytes = 60;
    input.local_ip = "192.0.2.2";
    input.remote_ip = remote;
    input.l4_class = 0;
    input.protocol = 6;
    input.local_port = local_port;
    input.remote_port = 443;
    return input;
}

void new_flows_at_cap(benchmark::State& run, std::size_t busy_flows) {
    state::CaptureState capture(bench_environment());
    // A few remote addresses, each with a DNS-answer name, so that the flows make no
    // reverse-DNS lookups and the name tables stay small; flows differ by local port.
    std::vector<std::string> remotes;
    for (int i = 0; i < 16; ++i) {
        remotes.push_back("198.51.100." + std::to_string(10 + i));
        capture.dns_names.observe(remotes.back(), "scan-target.example.com", 1);
    }
    std::uint64_t now = START_MS;
    std::uint32_t next = 0;
    auto open_new_flow = [&] {
        const auto local_port = static_cast<std::uint16_t>(1024 + next % 60000);
        capture.observe_flow_with_classification_at(flow(remotes[(next / 60000) % remotes.size()], local_port), now,
                                                    false);
        ++next;
    };
    const std::string busy_remote = "203.0.113.7";
    capture.dns_names.observe(busy_remote, "busy.example.com", 1);
    for (std::size_t i = 0; i < busy_flows; ++i) {
        capture.observe_flow_with_classification_at(flow(busy_remote, static_cast<std::uint16_t>(i + 1)), now, false);
    }
    while (capture.flow_evidence.size() < evidence::FLOW_EVIDENCE_MAX) {
        ++now;
        open_new_flow();
    }
    std::size_t busy = 0;
    for (auto _ : run) {
        ++now;
        if (busy_flows != 0) {
            capture.observe_flow_with_classification_at(flow(busy_remote, static_cast<std::uint16_t>(busy + 1)), now,
                                                        true);
            busy = (busy + 1) % busy_flows;
        }
        open_new_flow();
    }
    if (capture.flow_evidence.size() != evidence::FLOW_EVIDENCE_MAX) run.SkipWithError("cap not held");
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
}

void BM_NewFlowAtCap(benchmark::State& run) { new_flows_at_cap(run, 0); }
void BM_NewFlowAtCapBesideBusyFlows(benchmark::State& run) { new_flows_at_cap(run, 64); }

BENCHMARK(BM_NewFlowAtCap);
BENCHMARK(BM_NewFlowAtCapBesideBusyFlows);

}  // namespace

BENCHMARK_MAIN();
