// CPU time of the real helper's packet-command thread (qv-packet-cmd) over the shared packet
// mix (packet_mix.hpp, 300,000 frames of 3000 TLS flows), run as root in a private network
// namespace whose veth holds the mix's client side 192.0.2.2 and 2001:db8::2, with
// --capture-packet-command 'cat FILE; sleep 600', without nDPI and with the built nDPI
// adapter. The thread's CPU is read from /proc once PULL_HELPER_STATS shows every frame seen;
// the CPU the rest of the helper used meanwhile (its other threads and the reverse-DNS tools
// it ran) is reported beside it. Anchors on the same file in the same run, by their CPU time:
// `tcpdump -r FILE -w /dev/null` and `ndpiReader -i FILE -q`. Helper and anchors alike give the
// least CPU of three runs.
//
// A run with a --benchmark_min_time below 0.1 s (as CI's quick pass) uses 200 flows (20,000
// frames). QUILLVANE_BENCH_HELPER_BINARY names another helper binary to measure instead of the
// one built beside the benchmark. Needs root; without it the benchmarks are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/helper_runtime/packet_mix.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_support/testing/netns.hpp"

extern char** environ;

namespace {

using quillvane_capture_helper::test_support::HelperSandbox;
using quillvane_capture_helper::test_support::HelperSandboxOptions;
using quillvane_capture_helper::test_support::SANDBOX_SOCKET;
using quillvane_support::testing::Netns;
using quillvane_support::testing::NetnsScope;

quillvane_bench::PacketMix MIX;
std::size_t FRAMES = 0;
std::filesystem::path DIRECTORY;
std::string FILE_PATH;

// CPU seconds of one thread or process from its stat file (user + system, and with
// `children` the children it waited for).
std::optional<double> stat_cpu_seconds(const std::string& path, bool children) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) values.push_back(value);
    // Fields 14 to 17 of stat(5): utime, stime, cutime, cstime; here counted from field 3.
    if (values.size() < 15) return std::nullopt;
    double ticks = std::stod(values[11]) + std::stod(values[12]);
    if (children) ticks += std::stod(values[13]) + std::stod(values[14]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of one thread in nanosecond resolution (schedstat), else from its stat file.
std::optional<double> thread_cpu_seconds(pid_t pid, pid_t tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream schedstat(task + "/schedstat");
    if (double ns = 0; schedstat >> ns) return ns / 1e9;
    return stat_cpu_seconds(task + "/stat", false);
}

// CPU seconds of the helper and the children it waited for, its threads included.
std::optional<double> process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat", true);
}

// Runs `argv` with its output discarded; gives the CPU seconds it used (user + system,
// with its children) when it exited with status 0.
std::optional<double> anchor_cpu_seconds(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The least CPU of three runs of an anchor (load on the machine only adds to it).
std::optional<double> best_anchor(const std::vector<std::string>& argv) {
    std::optional<double> best;
    for (int i = 0; i < 3; ++i) {
        if (auto seconds = anchor_cpu_seconds(argv); seconds && (!best || *seconds < *best)) best = seconds;
    }
    return best;
}

std::optional<std::uint64_t> frames_seen(const HelperSandbox& helper) {
    const std::string reply = quillvane_capture_helper::test_support::helper_exchange(helper, SANDBOX_SOCKET,
                                                                                        "PULL_HELPER_STATS\n");
    std::smatch match;
    if (!std::regex_search(reply, match, std::regex(R"("frames_seen":([0-9]+))"))) return std::nullopt;
    return std::stoull(match[1]);
}

struct Run {
    double packet_thread_s = 0;
    double rest_s = 0;
};

// One run of the helper over the mix; the error text when it could not be measured.
quillvane_support::Result<Run> helper_run(bool with_ndpi) {
    auto ns = Netns::create();
    if (!ns) return std::unexpected(ns.error());
    if (auto set_up = ns->ip({"link set lo up", "link add qv0 type veth peer name qv1", "addr add 192.0.2.2/24 dev qv0",
                              "addr add 2001:db8::2/64 dev qv0 nodad", "link set qv1 up", "link set qv0 up"});
        !set_up) {
        return std::unexpected(set_up.error());
    }
    auto inside = NetnsScope::enter(*ns);
    if (!inside) return std::unexpected(inside.error());
    HelperSandboxOptions options;
    // Another build of the helper (say, an earlier one) may be measured in the same run.
    const char* other = std::getenv("QUILLVANE_BENCH_HELPER_BINARY");
    options.binary = other != nullptr && *other != '\0' ? other : QUILLVANE_HELPER_BINARY;
    options.args = {"--socket", std::string(SANDBOX_SOCKET), "--capture-packet-command", "cat " + FILE_PATH + "; sleep 600"};
    options.share_network_namespace = true;
    options.shared_directories = {DIRECTORY.string()};
    // Reverse lookups stay inside the namespace: the resolver is its own loopback.
    options.overlay_files = {{"/etc/resolv.conf", "nameserver 127.0.0.1\n"}};
    if (with_ndpi) {
#ifdef QUILLVANE_NDPI_ADAPTER
        const std::filesystem::path adapter = QUILLVANE_NDPI_ADAPTER;
        options.args.insert(options.args.end(), {"--ndpi-lib", adapter.string()});
        options.shared_directories.push_back(adapter.parent_path().string());
#else
        return std::unexpected(std::string("the nDPI adapter is not built"));
#endif
    }
    auto helper = HelperSandbox::start(std::move(options));
    if (!helper) return std::unexpected(helper.error());
    if (!helper->wait_for_stderr_line("connection lanes:")) return std::unexpected(std::string("the helper did not start"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::optional<pid_t> thread;
    for (;;) {
        if (!thread) thread = helper->thread_named("qv-packet-cmd");
        if (auto seen = frames_seen(*helper); seen && *seen >= FRAMES) break;
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("not every frame was seen"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!thread) thread = helper->thread_named("qv-packet-cmd");
    if (!thread) return std::unexpected(std::string("no qv-packet-cmd thread"));
    const auto packet = thread_cpu_seconds(helper->pid(), *thread);
    const auto total = process_cpu_seconds(helper->pid());
    if (!packet || !total) return std::unexpected(std::string("the helper's CPU times could not be read"));
    return Run{*packet, std::max(0.0, *total - *packet)};
}

// arg: 1 with the nDPI adapter.
void PacketCommandThreadCpu(benchmark::State& state) {
    if (auto reason = quillvane_capture_helper::test_support::helper_sandbox_unavailable()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    const bool with_ndpi = state.range(0) == 1;
    Run run;
    for (auto _ : state) {
        // The least of three runs, as for the anchors: other work on the machine (the writing
        // `cat` among it) only adds to a thread's CPU time.
        std::optional<Run> best;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto measured = helper_run(with_ndpi);
            if (!measured) {
                state.SkipWithError(measured.error().c_str());
                return;
            }
            if (!best || measured->packet_thread_s < best->packet_thread_s) best = *measured;
        }
        run = *best;
        state.SetIterationTime(run.packet_thread_s);
    }
    const double rate = static_cast<double>(FRAMES) / run.packet_thread_s;
    state.counters["frames"] = static_cast<double>(FRAMES);
    state.counters["packet_thread_cpu_s"] = run.packet_thread_s;
    state.counters["frames_per_cpu_s"] = rate;
    state.counters["rest_of_helper_cpu_s"] = run.rest_s;
    const std::vector<std::string> anchor = with_ndpi ? std::vector<std::string>{"ndpiReader", "-i", FILE_PATH, "-q"}
                                                      : std::vector<std::string>{"tcpdump", "-r", FILE_PATH, "-w", "/dev/null"};
    if (const auto seconds = best_anchor(anchor)) {
        const std::string name = with_ndpi ? "ndpireader" : "tcpdump_r";
        state.counters[name + "_cpu_s"] = *seconds;
        state.counters[name + "_frames_per_cpu_s"] = static_cast<double>(FRAMES) / *seconds;
        state.counters["ratio_to_" + name] = rate / (static_cast<double>(FRAMES) / *seconds);
    } else {
        state.SetLabel(with_ndpi ? "ndpiReader did not run" : "tcpdump did not run");
    }
}

BENCHMARK(PacketCommandThreadCpu)->Arg(0)->Arg(1)->ArgName("ndpi")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (quillvane_bench::quick_pass(argc, argv)) MIX.flows = 200;
    DIRECTORY = std::filesystem::temp_directory_path() / ("bench-packet-command-" + std::to_string(::getpid()));
    std::filesystem::create_directories(DIRECTORY);
    FILE_PATH = (DIRECTORY / "mix.pcap").string();
    FRAMES = quillvane_bench::write_packet_mix(FILE_PATH, MIX);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(DIRECTORY);
    return 0;
}
