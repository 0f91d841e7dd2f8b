// Wall time of one TRACE_ROUND answered by the real helper binary, run in the prober of a chain
// of network namespaces with ten hops (nine routers and the target), beside `traceroute -n -I`
// and `mtr -n --report -c 1` over the same chain in the same run; the round's hops must be the
// addresses traceroute prints. Needs root; without it the benchmark is skipped.
//
// By default one round runs over a chain of two hops, without the anchors, to keep the
// benchmark working cheaply; QUILLVANE_TRACE_BENCH_FULL=1 makes it the ten-hop chain with the
// anchors, reported as counters with the ratios to ours.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/testing/netns.hpp"

namespace {

using quillvane_capture_helper::test_support::HelperSandbox;
using quillvane_capture_helper::test_support::HelperSandboxOptions;
using quillvane_capture_helper::test_support::SANDBOX_SOCKET;
using quillvane_support::testing::Family;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;
using namespace std::chrono_literals;

bool full_run() {
    const char* value = std::getenv("QUILLVANE_TRACE_BENCH_FULL");
    return value && std::string(value) == "1";
}

struct Lab {
    NetnsChain chain;
    HelperSandbox helper;
};

// The chain and the helper in its prober, made once for the run.
Lab* lab(std::string& why) {
    static std::optional<Lab> made;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (auto reason = quillvane_capture_helper::test_support::helper_sandbox_unavailable()) {
            failure = *reason;
        } else if (auto reason = quillvane_support::testing::netns_unavailable()) {
            failure = *reason;
        } else if (auto chain = NetnsChain::create(full_run() ? 9 : 1); !chain) {
            failure = chain.error();
        } else {
            HelperSandboxOptions options;
            options.binary = QUILLVANE_HELPER_BINARY;
            options.args = {"--socket", std::string(SANDBOX_SOCKET), "--no-capture"};
            options.share_network_namespace = true;
            options.overlay_files = {{"/etc/resolv.conf", "nameserver 127.0.0.1\n"}};
            std::optional<HelperSandbox> helper;
            if (auto inside = NetnsScope::enter(chain->prober()); !inside) {
                failure = inside.error();
            } else if (auto started = HelperSandbox::start(std::move(options)); !started) {
                failure = started.error();
            } else {
                helper.emplace(std::move(*started));
            }
            if (helper && !helper->wait_for_stderr_line("connection lanes:")) failure = "the helper did not start";
            if (failure.empty()) made.emplace(Lab{std::move(*chain), std::move(*helper)});
        }
    }
    why = failure;
    return made ? &*made : nullptr;
}

// One TRACE_ROUND on a fresh connection: the reply, or none.
std::optional<std::string> trace_round(const Lab& l, Family family) {
    const std::string request = fmt::format(
        R"(TRACE_ROUND {{"schema_version":1,"target":"{}","target_port":443,"probe_mode":"icmp",)"
        R"("round_profile":"steady","hop_limit":30,"slot_id":0}})"
        "\n",
        l.chain.target_address(family).to_string());
    auto connection = l.helper.connect(SANDBOX_SOCKET);
    if (!connection) return std::nullopt;
    if (::send(connection->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string reply;
    char buffer[8192];
    for (;;) {
        pollfd entry{connection->get(), POLLIN, 0};
        if (::poll(&entry, 1, 30000) <= 0) return std::nullopt;
        const ssize_t got = ::recv(connection->get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

// The hop addresses of a reply, "*" for a hop nobody answered.
std::vector<std::string> reply_hops(const std::string& reply, std::string& error) {
    std::vector<std::string> hops;
    auto value = quillvane_support::json::parse(std::string_view(reply).substr(0, reply.find('\n')));
    if (!value || !value->is_object()) {
        error = "not a JSON reply: " + reply;
        return hops;
    }
    if (const auto* failure = value->find("error"); failure && failure->is_string()) {
        error = "the round failed: " + failure->text();
        return hops;
    }
    for (const auto& hop : value->find("hops")->items()) {
        const auto* address = hop.find("address");
        hops.push_back(address && address->is_string() ? address->text() : "*");
    }
    return hops;
}

// The first address on each numbered line of traceroute's output, "*" when none.
std::vector<std::string> traceroute_hops(const std::string& output) {
    std::vector<std::string> hops;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string ttl;
        std::string first;
        if (!(fields >> ttl) || ttl.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string address = "*";
        while (fields >> first) {
            if (quillvane_support::IpAddress::parse(first)) {
                address = first;
                break;
            }
        }
        hops.push_back(address);
    }
    return hops;
}

// Runs an anchor in the prober; gives its wall time and output when it reached the target.
std::optional<std::pair<double, std::string>> anchor(const Lab& l, Family family, std::vector<std::string> argv) {
    argv.push_back(l.chain.target_address(family).to_string());
    const auto start = std::chrono::steady_clock::now();
    auto ran = l.chain.prober().run(argv, {}, 60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran || ran->exit_status != 0 || ran->output.find(l.chain.target_address(family).to_string()) == std::string::npos) {
        return std::nullopt;
    }
    return std::make_pair(seconds, ran->output);
}

// arg: family (0 IPv4, 1 IPv6).
void TraceRoundThroughTheHelper(benchmark::State& state) {
    std::string why;
    const Lab* l = lab(why);
    if (!l) {
        state.SkipWithError(why.c_str());
        return;
    }
    const Family family = state.range(0) == 0 ? Family::V4 : Family::V6;
    std::vector<std::string> expected;
    for (const auto& hop : l->chain.hops(family)) expected.push_back(hop.to_string());
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = trace_round(*l, family);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string error;
        const auto hops = reply ? reply_hops(*reply, error) : std::vector<std::string>{};
        if (!reply || !error.empty() || hops != expected) {
            state.SkipWithError(reply ? (error.empty() ? "the round's hops are not the chain's" : error.c_str())
                                      : "no reply from the helper");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double ours = total / static_cast<double>(state.iterations());
    state.counters["round_s"] = ours;
    state.counters["hops"] = static_cast<double>(expected.size());
    if (!full_run()) return;

    const std::string family_flag = family == Family::V4 ? "-4" : "-6";
    const auto traceroute = anchor(*l, family, {"traceroute", "-n", "-I", family_flag});
    if (!traceroute) {
        state.SkipWithError("traceroute -n -I did not reach the target");
        return;
    }
    if (traceroute_hops(traceroute->second) != expected) {
        state.SkipWithError(("the round's hops differ from traceroute's:\n" + traceroute->second).c_str());
        return;
    }
    state.counters["traceroute_I_s"] = traceroute->first;
    state.counters["ours_per_traceroute"] = ours / traceroute->first;
    if (const auto mtr = anchor(*l, family, {"mtr", "-n", "--report", "-c", "1", family_flag})) {
        state.counters["mtr_s"] = mtr->first;
        state.counters["ours_per_mtr"] = ours / mtr->first;
    } else {
        state.SkipWithError("mtr -n --report -c 1 did not reach the target");
    }
}

void register_all() {
    const auto add = [](int ipv6) {
        benchmark::RegisterBenchmark("TraceRoundThroughTheHelper", TraceRoundThroughTheHelper)
            ->Arg(ipv6)
            ->ArgName("ipv6")
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(full_run() ? 3 : 1);
    };
    add(0);
    if (full_run()) add(1);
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
