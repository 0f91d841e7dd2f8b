/*
 * Configures and runs a real trace inside a network namespace for tests, then picks each hop's
 * responder from the result. `live_builder` sets the shared waits and limits first, then
 * per-protocol identity, strategy and port choices. `run_live` builds, enters the namespace, runs
 * on the real platform with the system clock, and collects the result, timing counters, snapshot
 * and source address. The timing counters are per thread, so they are reset just before the run
 * and taken right after it on the same thread.
 */
#include "live_trace.hpp"

#include <algorithm>
#include <chrono>

#include "vorrel-core/net/platform/unix/platform.hpp"

namespace vorrel_core::testing {

using namespace std::chrono_literals;

Builder live_builder(const IpAddress& target, Protocol protocol) {
    Builder b(target);
    b.protocol(protocol)
        .icmp_extension_parse_mode(IcmpExtensionParseMode::Enabled)
        .read_timeout(10ms)
        .tcp_connect_timeout(2s)
        .grace_duration(50ms)
        .min_round_duration(10ms)
        .max_round_duration(3s)
        .max_ttl(TimeToLive(10))
        .max_inflight(MaxInflight(10))
        .max_rounds(MaxRounds(1));
    // UDP fixes both ports, which the builder accepts only with Dublin, so the strategy is set
    // together with the ports; TCP fixes only the destination port.
    switch (protocol) {
        case Protocol::Icmp:
            b.trace_identifier(TraceId(0x5953))
                .payload_pattern(PayloadPattern(0xA5))
                .multipath_strategy(MultipathStrategy::Paris);
            break;
        case Protocol::Udp:
            b.multipath_strategy(MultipathStrategy::Dublin)
                .port_direction(PortDirection::fixed_both(Port(33521), Port(33520)));
            break;
        case Protocol::Tcp:
            b.multipath_strategy(MultipathStrategy::Paris)
                .port_direction(PortDirection::fixed_dest(Port(80)))
                .initial_sequence(Sequence(36000));
            break;
    }
    return b;
}

LiveTrace run_live(const quillvane_support::testing::Netns& ns, const Builder& builder) {
    // The result starts as an error, so a returned `LiveTrace` never looks successful when a step
    // fails before the run.
    LiveTrace out{fail(error::Error::other("not run"))};
    auto tracer = builder.build();
    // A build error returns before the namespace is entered; snapshot and source keep their
    // defaults.
    if (!tracer) {
        out.result = std::unexpected(tracer.error());
        return out;
    }
    // The scope stays alive until return, so the run and the reads after it happen inside `ns`.
    auto scope = quillvane_support::testing::NetnsScope::enter(ns);
    if (!scope) {
        out.result = fail(error::Error::other(scope.error()));
        return out;
    }
    net::platform::unix::PlatformImpl platform;
    const clock::SystemClock clock;
    // Clears counts left by earlier work on this thread, so `timing` reflects only this run.
    clock::reset_thread_local_trace_timing_diagnostics();
    out.result = tracer->run_with(out.flags, platform, clock);
    out.timing = clock::take_thread_local_trace_timing_diagnostics();
    out.snapshot = tracer->snapshot();
    out.source = tracer->source_addr();
    return out;
}

std::vector<std::optional<IpAddress>> hop_addresses(const state::State& state) {
    std::vector<std::optional<IpAddress>> out;
    for (const auto& hop : state.hops()) {
        if (hop.addresses.empty()) {
            out.emplace_back();
            continue;
        }
        // Picks the address with the highest paired count; on ties `max_element` keeps the first.
        // A hop with no addresses gets an empty entry so positions still line up with hops.
        auto best = std::max_element(hop.addresses.begin(), hop.addresses.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        out.emplace_back(best->first);
    }
    return out;
}

// Wraps each address so expected lists compare directly with `hop_addresses` output.
std::vector<std::optional<IpAddress>> some(const std::vector<IpAddress>& addresses) {
    return {addresses.begin(), addresses.end()};
}

}  // namespace vorrel_core::testing
