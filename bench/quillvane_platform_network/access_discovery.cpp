// Wall time of one whole access discovery in a private pair of network namespaces: with
// every responder answering (STUN over both families, NAT-PMP, PCP, SSDP and UPnP), and with
// every peer silent (all six STUN servers resolve over both families, a gateway is known,
// nothing answers), which must end within the 15-second budget. The silent run takes about
// 12 seconds and runs only with QUILLVANE_ACCESS_BENCH_FULL=1. Needs root.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace {

namespace access = quillvane_platform_network::access_demarcation;
using namespace quillvane_platform_network::test_support;

// Only the exact value "1" enables the full run.
bool full_run() {
    const char* value = std::getenv("QUILLVANE_ACCESS_BENCH_FULL");
    return value && std::string(value) == "1";
}

// The lab is created on the first call only. Later calls get the same lab, or null and the same
// failure text in why.
AccessLab* lab(std::string& why) {
    static std::unique_ptr<AccessLab> made;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        auto created = AccessLab::create();
        if (created) {
            made = std::move(*created);
        } else {
            failure = created.error();
        }
    }
    why = failure;
    return made.get();
}

// Never cancels, and the deadline is DISCOVERY_BUDGET from the moment of the call. The resolver
// maps each STUN server host to its lab address for the requested family, and any other host
// resolves to nothing.
access::DiscoveryBudget budget() {
    access::DiscoveryBudget budget;
    budget.cancel = [] { return false; };
    budget.deadline = access::Clock::now() + access::DISCOVERY_BUDGET;
    budget.resolver = [](std::string_view host, std::uint16_t port, bool ipv6,
                         access::Clock::time_point) -> std::optional<quillvane_support::SocketAddress> {
        for (std::size_t i = 0; i < access::STUN_SERVERS.size(); ++i) {
            // The requested port is kept as given.
            if (access::STUN_SERVERS[i].host == host) return sock(ipv6 ? stun_v6_address(i) : stun_v4_address(i), port);
        }
        return std::nullopt;
    };
    return budget;
}

// Inputs for the lab's "qvh" interface, with its IPv4 gateway and the helper's IPv6 address as
// local ULA evidence.
access::NativeAccessDemarcationInputs inputs() {
    access::NativeAccessDemarcationInputs inputs;
    inputs.interface_name = "qvh";
    inputs.gateway_ipv4 = std::string(GATEWAY_V4);
    inputs.interface_evidence.local_ula_addresses = {std::string(HELPER_V6)};
    return inputs;
}

// Times each discovery itself and reports it through SetIterationTime, which registration reads
// with UseManualTime. wall_s is the mean over iterations.
void run(benchmark::State& state) {
    double total = 0;
    for (auto _ : state) {
        const auto start = access::Clock::now();
        // A fresh budget per iteration gives each run its own deadline. Building the inputs and
        // the budget falls inside the timed span.
        auto record = access::collect_with_budget(inputs(), std::nullopt, budget());
        const double seconds = std::chrono::duration<double>(access::Clock::now() - start).count();
        benchmark::DoNotOptimize(record);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["wall_s"] = total / static_cast<double>(state.iterations());
}

// The responders are held in udp and igd until the function returns, so all of them are listening
// while run executes.
void AccessDiscoveryEveryResponderAnswers(benchmark::State& state) {
    std::string why;
    AccessLab* network = lab(why);
    if (!network) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<std::unique_ptr<UdpResponder>> udp;
    udp.push_back(network->udp(sock(GATEWAY_V4, access::GATEWAY_PORT), nat_gateway("203.0.113.9", 41000)));
    for (std::size_t i = 0; i < access::STUN_SERVERS.size(); ++i) {
        udp.push_back(network->udp(sock(stun_v4_address(i), access::STUN_SERVERS[i].port),
                                   stun_server(sock("203.0.113.9", 41000))));
        udp.push_back(network->udp(sock(stun_v6_address(i), access::STUN_SERVERS[i].port), stun_server()));
    }
    // An HTTP device description on the gateway at port 5000, which the SSDP answer points to.
    const auto igd = network->http(sock(GATEWAY_V4, 5000), igd_device("203.0.113.9"));
    udp.push_back(network->ssdp([](const Datagram&) {
        return std::vector<UdpReply>{{bytes_of(ssdp_answer("http://198.18.77.1:5000/rootDesc.xml"))}};
    }));
    run(state);
}

// Skipped unless the full run is asked for. It then uses the same lab as the answering case.
void AccessDiscoveryEveryPeerSilent(benchmark::State& state) {
    if (!full_run()) {
        state.SkipWithError("about 12 s per run: set QUILLVANE_ACCESS_BENCH_FULL=1");
        return;
    }
    std::string why;
    AccessLab* network = lab(why);
    if (!network) {
        state.SkipWithError(why.c_str());
        return;
    }
    // Listeners that never answer, so that no ICMP error cuts a wait short.
    const auto silent = [](const Datagram&) { return std::vector<UdpReply>{}; };
    std::vector<std::unique_ptr<UdpResponder>> udp;
    // Unlike the answering case, no HTTP responder is started, so only the UDP listeners exist.
    udp.push_back(network->udp(sock(GATEWAY_V4, access::GATEWAY_PORT), silent));
    for (std::size_t i = 0; i < access::STUN_SERVERS.size(); ++i) {
        udp.push_back(network->udp(sock(stun_v4_address(i), access::STUN_SERVERS[i].port), silent));
        udp.push_back(network->udp(sock(stun_v6_address(i), access::STUN_SERVERS[i].port), silent));
    }
    udp.push_back(network->ssdp(silent));
    run(state);
}

}  // namespace

// UseManualTime makes the reported time the discovery time measured in run.
BENCHMARK(AccessDiscoveryEveryResponderAnswers)->Unit(benchmark::kMillisecond)->UseManualTime();
// One iteration only, since each silent run waits out most of the budget.
BENCHMARK(AccessDiscoveryEveryPeerSilent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
