// Real traces for root tests: the engine on the real socket layer, run on the calling thread
// inside a test's network namespace, with the settings of a trace round (shorter waits).
#pragma once

#include <optional>
#include <vector>

#include "quillvane_support/testing/netns.hpp"
#include "vorrel-core/clock.hpp"
#include "vorrel-core/tracer.hpp"

namespace vorrel_core::testing {

// One round as a trace round runs it: privileged, extensions read, the identifier and payload
// pattern of trace rounds for ICMP, Dublin with both ports fixed for UDP, the target port fixed
// for TCP; up to 10 hops; the round ends 50 ms after the target answered.
Builder live_builder(const IpAddress& target, Protocol protocol);

struct LiveTrace {
    Expected<void> result;
    state::State snapshot{256, 64};
    clock::TraceTimingDiagnostics timing;
    RunProbeFlags flags;
    std::optional<IpAddress> source;
};

// Runs the built tracer once inside `ns` on the calling thread.
LiveTrace run_live(const quillvane_support::testing::Netns& ns, const Builder& builder);

// The most frequent responder of each hop (none for a hop nobody answered).
std::vector<std::optional<IpAddress>> hop_addresses(const state::State& state);
std::vector<std::optional<IpAddress>> some(const std::vector<IpAddress>& addresses);

}  // namespace vorrel_core::testing
