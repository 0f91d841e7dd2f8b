// Wall time of one trace round across a chain of network namespaces with ten hops (nine
// routers and the target), beside `mtr --report -c 1` and `traceroute -I` over the same chain
// in the same run. Needs root; without it every benchmark is skipped.
//
// By default only the engine's own time is measured (the round ends as soon as the target has
// answered): cheap enough for CI. With QUILLVANE_TRACE_BENCH_FULL=1 the rounds also run with
// the trace round's settings (a round ends 2 s after the target's answer, at most 6 s after its
// start) and the anchors run beside them, each reported as a counter with the ratio to ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "quillvane_support/testing/netns.hpp"
#include "vorrel-core/clock.hpp"
#include "vorrel-core/net/platform/unix/platform.hpp"
#include "vorrel-core/tracer.hpp"

using namespace vorrel_core;
using namespace std::chrono_literals;
using quillvane_support::testing::Family;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;

namespace {

constexpr std::size_t ROUTERS = 9;
constexpr std::uint8_t HOP_LIMIT = 30;

bool full_run() {
    const char* value = std::getenv("QUILLVANE_TRACE_BENCH_FULL");
    return value && std::string(value) == "1";
}

const NetnsChain* chain(std::string& why) {
    static std::optional<NetnsChain> made;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (auto reason = quillvane_support::testing::netns_unavailable()) {
            failure = *reason;
        } else if (auto c = NetnsChain::create(ROUTERS)) {
            made = std::move(*c);
        } else {
            failure = c.error();
        }
    }
    why = failure;
    return made ? &*made : nullptr;
}

// The settings of a trace round (hop limit 30, the default profile), with the grace after the
// target's answer given.
Builder round_builder(const IpAddress& target, Protocol protocol, Duration grace, Duration min_round,
                      std::uint16_t initial_sequence) {
    Builder b(target);
    b.protocol(protocol)
        .privilege_mode(PrivilegeMode::Privileged)
        .initial_sequence(Sequence(initial_sequence))
        .icmp_extension_parse_mode(IcmpExtensionParseMode::Enabled)
        .first_ttl(TimeToLive(1))
        .max_ttl(TimeToLive(HOP_LIMIT))
        .max_inflight(MaxInflight(HOP_LIMIT))
        .read_timeout(10ms)
        .tcp_connect_timeout(5s)
        .grace_duration(grace)
        .min_round_duration(min_round)
        .max_round_duration(6s)
        .max_rounds(MaxRounds(1));
    switch (protocol) {
        case Protocol::Icmp:
            b.trace_identifier(TraceId(0x5953)).payload_pattern(PayloadPattern(0xA5));
            b.multipath_strategy(MultipathStrategy::Paris);
            break;
        case Protocol::Udp:
            b.multipath_strategy(MultipathStrategy::Dublin)
                .port_direction(PortDirection::fixed_both(Port(33521), Port(33520)));
            break;
        case Protocol::Tcp:
            b.multipath_strategy(MultipathStrategy::Paris).port_direction(PortDirection::fixed_dest(Port(443)));
            break;
    }
    return b;
}

// Runs one round in the prober; gives its wall time or the error.
std::optional<double> one_round(const NetnsChain& c, Family family, Protocol protocol, Duration grace,
                                Duration min_round, std::uint16_t sequence, std::string& error) {
    auto tracer = round_builder(c.target_address(family), protocol, grace, min_round, sequence).build();
    if (!tracer) {
        error = tracer.error().to_string();
        return std::nullopt;
    }
    auto scope = NetnsScope::enter(c.prober());
    if (!scope) {
        error = scope.error();
        return std::nullopt;
    }
    net::platform::unix::PlatformImpl platform;
    const clock::SystemClock clock;
    RunProbeFlags flags;
    const auto start = std::chrono::steady_clock::now();
    auto run = tracer->run_with(flags, platform, clock);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!run) {
        error = run.error().to_string();
        return std::nullopt;
    }
    const state::State snapshot = tracer->snapshot();
    const auto hops = snapshot.hops();
    if (hops.size() != ROUTERS + 1 || hops.back().addresses.empty() ||
        hops.back().addresses.front().first != c.target_address(family)) {
        error = "the round did not find all ten hops";
        return std::nullopt;
    }
    return seconds;
}

// Runs an anchor tool in the prober; gives its wall time when it found the target.
std::optional<double> anchor(const NetnsChain& c, Family family, std::vector<std::string> argv) {
    argv.push_back(c.target_address(family).to_string());
    const auto start = std::chrono::steady_clock::now();
    auto ran = c.prober().run(argv, {}, 30s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran || ran->exit_status != 0 || ran->output.find(c.target_address(family).to_string()) == std::string::npos) {
        return std::nullopt;
    }
    return seconds;
}

std::uint16_t next_sequence(Protocol protocol) {
    // Rounds of one protocol 512 sequence numbers apart, as the trace round's cursors give them.
    static std::uint16_t cursor[3] = {33434, 33434, 36000};
    auto& c = cursor[static_cast<int>(protocol)];
    const std::uint16_t value = c;
    c = static_cast<std::uint16_t>(protocol == Protocol::Tcp ? 36000 + (c - 36000 + 512) % 1000
                                                             : 33434 + (c - 33434 + 512) % 31078);
    return value;
}

// args: protocol, family (0 IPv4, 1 IPv6), grace and least round duration in ms.
void TraceRoundOverTenHops(benchmark::State& state) {
    std::string why;
    const NetnsChain* c = chain(why);
    if (!c) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto protocol = static_cast<Protocol>(state.range(0));
    const Family family = state.range(1) == 0 ? Family::V4 : Family::V6;
    const Duration grace = std::chrono::milliseconds(state.range(2));
    const Duration min_round = std::chrono::milliseconds(state.range(3));
    double total = 0;
    for (auto _ : state) {
        std::string error;
        auto seconds = one_round(*c, family, protocol, grace, min_round, next_sequence(protocol), error);
        if (!seconds) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(*seconds);
        total += *seconds;
    }
    const double ours = total / static_cast<double>(state.iterations());
    state.counters["round_s"] = ours;
    if (!full_run() || protocol != Protocol::Icmp) return;
    // The anchors probe with ICMP too.
    const std::vector<std::string> family_flag{family == Family::V4 ? "-4" : "-6"};
    std::vector<std::string> mtr{"mtr", "--report", "-c", "1", "-n"};
    mtr.insert(mtr.end(), family_flag.begin(), family_flag.end());
    std::vector<std::string> traceroute{"traceroute", "-I", "-n"};
    traceroute.insert(traceroute.end(), family_flag.begin(), family_flag.end());
    if (auto m = anchor(*c, family, mtr)) {
        state.counters["mtr_s"] = *m;
        state.counters["ours_per_mtr"] = ours / *m;
    }
    if (auto t = anchor(*c, family, traceroute)) {
        state.counters["traceroute_I_s"] = *t;
        state.counters["ours_per_traceroute"] = ours / *t;
    }
}

void register_all() {
    const auto add = [](const char* name, Protocol protocol, int family, int grace_ms, int min_round_ms = 100) {
        benchmark::RegisterBenchmark(name, TraceRoundOverTenHops)
            ->Args({static_cast<int>(protocol), family, grace_ms, min_round_ms})
            ->ArgNames({"protocol", "ipv6", "grace_ms", "min_round_ms"})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    };
    // The engine's own time: the round ends once the target answered and 100 ms have passed.
    add("TraceRoundOverTenHops/Icmp", Protocol::Icmp, 0, 0);
    if (!full_run()) return;
    add("TraceRoundOverTenHops/Icmp", Protocol::Icmp, 1, 0);
    add("TraceRoundOverTenHops/Udp", Protocol::Udp, 0, 0);
    add("TraceRoundOverTenHops/Udp", Protocol::Udp, 1, 0);
    add("TraceRoundOverTenHops/Tcp", Protocol::Tcp, 0, 0);
    add("TraceRoundOverTenHops/Tcp", Protocol::Tcp, 1, 0);
    // Probing alone: the round ends at the target's answer.
    add("TraceRoundOverTenHops/Icmp", Protocol::Icmp, 0, 0, 0);
    // As a trace round runs it: 2 s of grace after the target's answer.
    add("TraceRoundOverTenHops/Icmp", Protocol::Icmp, 0, 2000);
    add("TraceRoundOverTenHops/Icmp", Protocol::Icmp, 1, 2000);
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
