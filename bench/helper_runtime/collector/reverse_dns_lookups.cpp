// CPU spent per new remote address by the evidence reverse-DNS worker, children included
// (getrusage of the process plus its reaped children around a batch of distinct addresses),
// with both questions asked in this process and, as the anchor, with the tools alone
// (getent hosts, then host), in the same run. Also the trace hops' lookup both ways.
//
// Needs root: main() moves the process into a fresh mount and network namespace (only
// loopback), lays its own resolver configuration, hosts file and name service switch over
// the system's there, and forks a name server on 127.0.0.1 that answers every other PTR
// question with a name and the rest with NXDOMAIN. The "unreachable" runs name a server no
// route leads to, so each question fails at once, as on a host without DNS.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_platform_network/name_lookups.hpp"
#include "quillvane_platform_network/tests/support/ptr_answers.hpp"

namespace runtime = quillvane_capture_helper::helper_runtime;
namespace state = runtime::state;
namespace collector = runtime::collector;
namespace ptr = quillvane_platform_network::test_support::ptr;
namespace trace_exec = quillvane_platform_macos::platform_runtime::trace_exec;
using quillvane_support::IpAddress;

namespace {

std::string SCRATCH;
std::uint32_t NEXT_ADDRESS = 0;
// CPU milliseconds per address of each run, by name, for the ratios printed at the end.
std::map<std::string, double> CPU_MS_PER_ADDRESS;

enum class Path { Tools, InProcess };
enum class Server { Answers, Unreachable };

double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// A new address of the benchmarking range for every lookup of the run.
std::string next_address() {
    const std::uint32_t n = NEXT_ADDRESS++;
    return "198.18." + std::to_string((n / 250) % 256) + "." + std::to_string(n % 250 + 1);
}

bool use_server(Server server) {
    return ptr::overlay_file(SCRATCH, "/etc/resolv.conf",
                             server == Server::Answers ? "nameserver 127.0.0.1\n" : "nameserver 192.0.2.53\n");
}

// Calls `lookup` with a new address `run.range(0)` times per iteration, each iteration timed
// by the CPU it took (children included); records the CPU and wall time per address under `key`.
template <class Lookup>
void time_lookups(benchmark::State& run, const std::string& key, Lookup&& lookup) {
    const std::size_t batch = static_cast<std::size_t>(run.range(0));
    double cpu = 0;
    double wall = 0;
    std::size_t addresses = 0;
    for (auto _ : run) {
        const double cpu_before = cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < batch; ++i) lookup(next_address());
        const double spent = cpu_seconds() - cpu_before;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - wall_before;
        run.SetIterationTime(spent);
        cpu += spent;
        wall += elapsed.count();
        addresses += batch;
    }
    const double per = cpu * 1000 / static_cast<double>(addresses);
    run.counters["cpu_ms_per_address"] = per;
    run.counters["wall_ms_per_address"] = wall * 1000 / static_cast<double>(addresses);
    CPU_MS_PER_ADDRESS[key] = per;
}

// Distinct addresses through the capture state's reverse-DNS worker, one at a time.
void BM_EvidenceReverseDns(benchmark::State& run, Path path, Server server, const char* key) {
    if (!use_server(server)) {
        run.SkipWithError("cannot lay the resolver configuration over /etc/resolv.conf");
        return;
    }
    const collector::ReverseDnsTools tools =
        path == Path::InProcess ? collector::system_reverse_dns_tools() : collector::ReverseDnsTools{};
    state::StateEnvironment environment;
    environment.local_addresses = [] { return state::LocalAddressSet{"127.0.0.1", "::1", "localhost"}; };
    environment.reverse_dns = [tools](std::string_view ip) {
        return collector::resolve_reverse_dns_name_with_tools(ip, tools);
    };
    state::CaptureState capture(std::move(environment));
    std::size_t named = 0;
    std::size_t asked = 0;
    time_lookups(run, key, [&](const std::string& address) {
        (void)capture.reverse_dns_requests->try_send(address);
        const auto result = capture.reverse_dns_results->recv();
        if (result && result->hostname) ++named;
        ++asked;
    });
    run.counters["named_share"] = static_cast<double>(named) / static_cast<double>(asked);
}

void BM_HopReverseDns(benchmark::State& run, Path path, const char* key) {
    if (!use_server(Server::Answers)) {
        run.SkipWithError("cannot lay the resolver configuration over /etc/resolv.conf");
        return;
    }
    time_lookups(run, key, [&](const std::string& text) {
        const IpAddress address = *IpAddress::parse(text);
        const auto outcome =
            path == Path::InProcess
                ? trace_exec::reverse_dns_lookup_blocking(text, address)
                : trace_exec::reverse_dns_lookup_with(quillvane_platform_macos::topology_support::run_command_with_timeout,
                                                      text, address);
        benchmark::DoNotOptimize(outcome);
    });
}

void ratio(const char* label, const std::string& in_process, const std::string& tools) {
    if (!CPU_MS_PER_ADDRESS.contains(in_process) || !CPU_MS_PER_ADDRESS.contains(tools)) return;
    std::printf("%s: %.3f ms CPU per address in process, %.3f ms with the tools alone, ratio %.3f\n", label,
                CPU_MS_PER_ADDRESS[in_process], CPU_MS_PER_ADDRESS[tools],
                CPU_MS_PER_ADDRESS[in_process] / CPU_MS_PER_ADDRESS[tools]);
}

// The namespaces, the files laid over the system's and the forked name server; the server's
// process id, or an error text.
std::string set_up(pid_t& server_pid) {
    if (::geteuid() != 0) return "needs root for mount and network namespaces";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
    if (std::system("ip link set lo up >/dev/null 2>&1") != 0) return "cannot bring loopback up";
    SCRATCH = (std::filesystem::temp_directory_path() / "reverse-dns-bench-XXXXXX").string();
    if (::mkdtemp(SCRATCH.data()) == nullptr) return "cannot make a scratch directory";
    if (!ptr::overlay_file(SCRATCH, "/etc/hosts", "127.0.0.1 localhost\n") ||
        !ptr::overlay_file(SCRATCH, "/etc/nsswitch.conf", "hosts: files dns\n") || !use_server(Server::Answers)) {
        return "cannot lay files over /etc";
    }
    int ready[2];
    if (::pipe(ready) != 0) return "pipe failed";
    server_pid = ::fork();
    if (server_pid < 0) return "fork failed";
    if (server_pid == 0) {
        // Not reaped until the end, so its CPU is in no figure.
        ::close(ready[0]);
        ptr::NameServer server({127, 0, 0, 1}, 53, [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
            const std::string name = ptr::question_name(query);
            const std::size_t dot = name.find('.');
            const int first = std::atoi(name.substr(0, dot).c_str());
            if (first % 2 == 0) return ptr::answer(query, ptr::RCODE_NXDOMAIN, {});
            return ptr::answer(query, ptr::RCODE_NOERROR, {ptr::pointer_to("host-" + name.substr(0, dot) + ".example")});
        });
        const char byte = server.ok() ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::close(ready[1]);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1 && byte == 1;
    ::close(ready[0]);
    if (!started) return "the name server did not start";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    pid_t server_pid = -1;
    if (const std::string problem = set_up(server_pid); !problem.empty()) {
        std::printf("reverse DNS benchmarks skipped: %s\n", problem.c_str());
        if (server_pid > 0) ::kill(server_pid, SIGKILL);
        return 0;
    }
    benchmark::RegisterBenchmark("BM_EvidenceReverseDns/tools/answers", BM_EvidenceReverseDns, Path::Tools,
                                 Server::Answers, "evidence_tools_answers")
        ->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EvidenceReverseDns/in_process/answers", BM_EvidenceReverseDns, Path::InProcess,
                                 Server::Answers, "evidence_in_process_answers")
        ->Arg(20)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EvidenceReverseDns/tools/unreachable", BM_EvidenceReverseDns, Path::Tools,
                                 Server::Unreachable, "evidence_tools_unreachable")
        ->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EvidenceReverseDns/in_process/unreachable", BM_EvidenceReverseDns,
                                 Path::InProcess, Server::Unreachable, "evidence_in_process_unreachable")
        ->Arg(20)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_HopReverseDns/tools", BM_HopReverseDns, Path::Tools, "hop_tools")
        ->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_HopReverseDns/in_process", BM_HopReverseDns, Path::InProcess, "hop_in_process")
        ->Arg(20)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ratio("evidence lookup, name server answering", "evidence_in_process_answers", "evidence_tools_answers");
    ratio("evidence lookup, no name server reachable", "evidence_in_process_unreachable", "evidence_tools_unreachable");
    ratio("trace hop lookup, name server answering", "hop_in_process", "hop_tools");
    ::kill(server_pid, SIGKILL);
    ::waitpid(server_pid, nullptr, 0);
    return 0;
}
