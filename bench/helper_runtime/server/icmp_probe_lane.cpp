// Echo probes per second through the helper's accept loop and ICMP lane to addresses of
// 127.0.0.0/8, over a few hundred probe streams and over single-probe connections, beside
// `fping -c1` over the same addresses in the same run; and the memory one probe in flight
// costs; and thousands of probes in flight to one target whose replies come all at once.
// Runs as root in a network namespace the benchmark makes (skipped otherwise).
//
// Each lane run is paired with an fping run over the same list just before it, so that both
// meet the same machine load: `fping_probes_per_s` and `vs_fping` (our rate over fping's)
// come from that pair. The CPU time the lane's thread (and, for single connections, the
// accept thread) spent per probe is reported beside fping's own CPU time per probe. The
// clients run on several threads so that they are not what limits the rate.
//
// By default it probes 200 addresses so that a brief run stays cheap; set
// QUILLVANE_ICMP_BENCH_FULL=1 for the full 10000 (or QUILLVANE_ICMP_BENCH_ADDRESSES=N).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"
#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"
#include "quillvane_capture_helper/helper_runtime/server/icmp_lane.hpp"
#include "quillvane_capture_helper/helper_runtime/server/server.hpp"
#include "quillvane_platform_network/icmp.hpp"

namespace {

namespace server = quillvane_capture_helper::helper_runtime::server;
using quillvane_capture_helper::helper_runtime::CaptureState;
using quillvane_capture_helper::helper_runtime::HelperRuntimeContext;
using quillvane_support::UniqueFd;
using Clock = std::chrono::steady_clock;
using Stream = asio::local::stream_protocol::socket;
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t STREAMS = 256;
constexpr std::size_t MAX_SINGLE_IN_FLIGHT = 6500;
constexpr std::size_t CLIENT_THREADS = 4;

std::size_t address_count() {
    if (const char* full = std::getenv("QUILLVANE_ICMP_BENCH_FULL"); full && std::string_view(full) == "1") return 10000;
    if (const char* count = std::getenv("QUILLVANE_ICMP_BENCH_ADDRESSES")) return std::max(1, std::atoi(count));
    return 200;
}

// 127.1.0.1 onwards: distinct loopback addresses, each answered by the namespace's kernel.
std::vector<std::string> probe_addresses(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= count; ++i) {
        out.push_back("127." + std::to_string(1 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
                      std::to_string(i % 256));
    }
    return out;
}

bool write_proc(const char* path, const char* value) {
    std::ofstream file(path);
    return static_cast<bool>(file << value << std::flush);
}

// Once per process, on the main thread before any other thread exists: a fresh network
// namespace with lo up (threads and children started later share it) and room for tens of
// thousands of descriptors and pending connections. Gives the reason when it cannot.
const std::string& network_unavailable() {
    static const std::string reason = [] () -> std::string {
        if (::geteuid() != 0) return "needs root for a network namespace and raw sockets";
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
        UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (!control || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return "cannot read lo";
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) return "cannot bring lo up";
        // As many descriptors as allowed: three per single-probe connection in flight.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        rlimit raised{65536, 65536};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            files.rlim_cur = files.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &files);
        }
        (void)write_proc("/proc/sys/net/core/somaxconn", "65535");
        return "";
    }();
    return reason;
}

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

// CPU time a thread has used so far.
Clock::duration thread_cpu_time(std::thread& thread) {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// CPU time (user and system) of the children that have ended so far.
Clock::duration children_cpu_time() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto of = [](const timeval& value) {
        return std::chrono::seconds(value.tv_sec) + std::chrono::microseconds(value.tv_usec);
    };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

double micros_per(Clock::duration spent, std::size_t count) {
    return count == 0 ? 0.0 : std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(count);
}

// The helper's accept loop and ICMP lane on their own threads, listening on a private path.
class HelperUnderTest {
public:
    // With `runner`, probes are answered by it instead of the real probe.
    explicit HelperUnderTest(server::IcmpProbeRunner runner = {}) {
        path_ = "/tmp/quillvane-icmp-bench-" + std::to_string(::getpid()) + ".sock";
        auto context = std::make_shared<HelperRuntimeContext>();
        context->state = *CaptureState::with_ndpi_classifier();
        context_ = context;
        auto directory = server::prepare_helper_socket_path(path_);
        UniqueFd listener = std::move(*server::bind_helper_socket(path_, *directory));
        listener_fd_ = listener.get();

        std::array<server::HelperClassQueueHandle, 5> queues;
        for (server::HelperLane lane : server::ALL_HELPER_LANES) {
            queues[static_cast<std::size_t>(lane)] =
                std::make_shared<server::HelperClassQueue>(server::helper_lane_queue_capacity(lane));
        }
        icmp_queue_ = queues[static_cast<std::size_t>(server::HelperLane::ICMP_PROBE)];
        reactor_ = std::move(*server::IcmpReactor::create(icmp_queue_, context_, {}, std::move(runner)));
        lane_ = std::thread([this, reactor = reactor_] {
            lane_tid_ = ::gettid();
            reactor->run();
        });
        senders_ = std::make_unique<server::HelperClassQueueSenders>(server::HelperClassQueueSenders{
            queues, std::make_shared<quillvane_support::PoisonableMutex<UniqueFd>>(),
            server::TraceLaneScaler(std::make_shared<std::atomic<std::size_t>>(0), 0, [](std::size_t) {}), context_});
        server::AcceptLoopHooks hooks;
        hooks.authorize = [](int, quillvane_capture_helper::helper_runtime::access_policy::PeerTokenCache&) {
            return quillvane_capture_helper::helper_runtime::access_policy::PeerAuthorization{
                quillvane_capture_helper::helper_runtime::access_policy::AdmittedByCodeSignature{}};
        };
        accept_ = std::thread([this, listener = std::move(listener), hooks = std::move(hooks)]() mutable {
            (void)server::run_accept_loop(std::move(listener), *senders_, UniqueFd(server::helper_fd_reserve()),
                                          server::NativeStartSchedule::not_due(), std::move(hooks));
        });
    }

    // Stops the accept loop (which closes the lane's queue) and waits for the lane to finish.
    ~HelperUnderTest() {
        ::shutdown(listener_fd_, SHUT_RDWR);
        accept_.join();
        icmp_queue_->close();
        lane_.join();
        ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    Clock::duration lane_cpu_time() { return thread_cpu_time(lane_); }
    // How long the lane's thread has waited for a CPU while it could run.
    Clock::duration lane_runqueue_wait() {
        std::ifstream stat("/proc/self/task/" + std::to_string(lane_tid_.load()) + "/schedstat");
        std::uint64_t running = 0;
        std::uint64_t waiting = 0;
        stat >> running >> waiting;
        return std::chrono::nanoseconds(waiting);
    }
    Clock::duration accept_cpu_time() { return thread_cpu_time(accept_); }
    quillvane_capture::stats::IcmpLaneStats lane_stats() const {
        auto guard = context_->state->lock();
        return guard ? (**guard).icmp_lane_stats : quillvane_capture::stats::IcmpLaneStats{};
    }

private:
    std::string path_;
    int listener_fd_ = -1;
    quillvane_capture_helper::helper_runtime::SharedHelperContext context_;
    server::HelperClassQueueHandle icmp_queue_;
    std::shared_ptr<server::IcmpReactor> reactor_;
    std::unique_ptr<server::HelperClassQueueSenders> senders_;
    std::atomic<pid_t> lane_tid_{0};
    std::thread lane_;
    std::thread accept_;
};

std::string probe_line(const std::string& address, std::uint32_t timeout_ms) {
    return "ICMP_PROBE {\"schema_version\":1,\"target\":\"" + address + "\",\"timeout_ms\":" +
           std::to_string(timeout_ms) + "}\n";
}

// Shared by the client threads of one run.
struct Tally {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> succeeded{0};
    std::atomic<std::size_t> failed_connections{0};

    // The next address to probe, or none when every one has been taken.
    const std::string* take(const std::vector<std::string>& addresses) {
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        return index < addresses.size() ? &addresses[index] : nullptr;
    }
};

void count_reply(Tally& tally, std::string_view reply) {
    tally.answered.fetch_add(1, std::memory_order_relaxed);
    if (reply.find("\"success\":true") != std::string_view::npos)
        tally.succeeded.fetch_add(1, std::memory_order_relaxed);
}

// A connection to the helper; retried while its listen backlog is full.
asio::awaitable<std::optional<Stream>> connect_helper(const std::string& path) {
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        Stream stream(executor);
        stream.open();
        stream.non_blocking(true);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        if (::connect(stream.native_handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            co_return std::optional<Stream>(std::move(stream));
        }
        if (errno != EAGAIN) co_return std::nullopt;
        asio::steady_timer pause(executor, std::chrono::microseconds(200));
        (void)co_await pause.async_wait(AS_TUPLE);
    }
    co_return std::nullopt;
}

// Runs `body(io, index)` for `clients` clients spread over the client threads, each thread
// with its own event loop, and returns when all have finished.
template <class Body>
void run_on_client_threads(std::vector<std::unique_ptr<asio::io_context>>& loops, std::size_t clients, Body body) {
    for (std::size_t i = 0; i < clients; ++i) asio::co_spawn(*loops[i % loops.size()], body(i), asio::detached);
    std::vector<std::thread> threads;
    for (auto& loop : loops) {
        threads.emplace_back([&loop] {
            loop->restart();
            loop->run();
        });
    }
    for (auto& thread : threads) thread.join();
}

std::vector<std::unique_ptr<asio::io_context>> client_loops(std::size_t clients) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t i = 0; i < std::min(CLIENT_THREADS, std::max<std::size_t>(clients, 1)); ++i) {
        loops.push_back(std::make_unique<asio::io_context>(1));
    }
    return loops;
}

asio::awaitable<void> open_stream(const std::string& path, std::optional<Stream>& slot, Tally& tally) {
    auto connected = co_await connect_helper(path);
    if (!connected) {
        ++tally.failed_connections;
        co_return;
    }
    std::string buffer;
    (void)co_await asio::async_write(*connected, asio::buffer(std::string_view("ICMP_PROBE_STREAM\n")), AS_TUPLE);
    auto [ready_error, ready_length] =
        co_await asio::async_read_until(*connected, asio::dynamic_buffer(buffer), '\n', AS_TUPLE);
    if (ready_error || buffer.size() != ready_length) {
        ++tally.failed_connections;
        co_return;
    }
    slot = std::move(connected);
}

asio::awaitable<void> stream_client(Stream& stream, const std::vector<std::string>& addresses, Tally& tally,
                                    std::uint32_t timeout_ms) {
    std::string buffer;
    while (const std::string* address = tally.take(addresses)) {
        const std::string line = probe_line(*address, timeout_ms);
        auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(line), AS_TUPLE);
        auto [read_error, length] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), '\n', AS_TUPLE);
        if (write_error || read_error) {
            ++tally.failed_connections;
            co_return;
        }
        count_reply(tally, std::string_view(buffer).substr(0, length));
        buffer.erase(0, length);
    }
}

asio::awaitable<void> single_client(const std::string& path, const std::vector<std::string>& addresses, Tally& tally,
                                    std::uint32_t timeout_ms) {
    while (const std::string* address = tally.take(addresses)) {
        const std::string line = probe_line(*address, timeout_ms);
        auto connected = co_await connect_helper(path);
        if (!connected) {
            ++tally.failed_connections;
            continue;
        }
        std::string reply;
        (void)co_await asio::async_write(*connected, asio::buffer(line), AS_TUPLE);
        (void)co_await asio::async_read(*connected, asio::dynamic_buffer(reply), AS_TUPLE);  // to the helper's close
        count_reply(tally, reply);
    }
}

// fping over `list`, timed from its start to its exit, with the CPU time it used.
struct FpingRun {
    double probes_per_s = 0;
    double cpu_us_per_probe = 0;
    bool all_answered = false;
};

std::string write_address_list(const std::vector<std::string>& addresses) {
    const std::string list = "/tmp/quillvane-icmp-bench-" + std::to_string(::getpid()) + ".txt";
    std::ofstream file(list);
    for (const auto& address : addresses) file << address << '\n';
    return list;
}

bool fping_available() { return std::system("command -v fping >/dev/null 2>&1") == 0; }

FpingRun run_fping(const std::string& list, std::size_t count) {
    // fping waits 10 ms between targets unless told otherwise; 0 is its fastest pace.
    const std::string command = "fping -c1 -q -i 0 -t 1000 -f " + list + " 2>/dev/null";
    const Clock::duration cpu_before = children_cpu_time();
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(count) / seconds, micros_per(children_cpu_time() - cpu_before, count), status == 0};
}

void report(benchmark::State& state, const Tally& tally, std::size_t total, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["addresses"] = static_cast<double>(total);
    state.counters["answered"] = static_cast<double>(tally.answered.load());
    state.counters["succeeded"] = static_cast<double>(tally.succeeded.load());
    state.counters["probes_per_s"] = static_cast<double>(tally.answered.load()) / seconds;
    if (tally.answered.load() != total || tally.failed_connections.load() != 0) {
        state.SkipWithError("not every probe was answered");
    }
}

// The paired fping run, when fping is there, beside our own rate.
void report_against_fping(benchmark::State& state, const std::optional<FpingRun>& fping) {
    if (!fping) return;
    state.counters["fping_probes_per_s"] = fping->probes_per_s;
    state.counters["fping_cpu_us_per_probe"] = fping->cpu_us_per_probe;
    state.counters["vs_fping"] = state.counters["probes_per_s"] / fping->probes_per_s;
}

// A probe that answers at once without touching the network: what the lane itself costs.
asio::awaitable<std::optional<server::IcmpProbeObservationRecord>> stand_in_probe(server::IcmpProbeRequestEnvelope) {
    co_return server::IcmpProbeObservationRecord{true, 0, std::nullopt, "ipv4"};
}

// Probe streams; with the argument 1 the probes are answered by a stand-in.
void BM_IcmpProbeStreams(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    const bool stand_in = state.range(0) == 1;
    const auto addresses = probe_addresses(address_count());
    const std::string list = write_address_list(addresses);
    HelperUnderTest helper(stand_in ? server::IcmpProbeRunner(stand_in_probe) : server::IcmpProbeRunner());
    for (auto _ : state) {
        const std::optional<FpingRun> fping =
            fping_available() && !stand_in ? std::optional<FpingRun>(run_fping(list, addresses.size())) : std::nullopt;
        const std::size_t streams = std::min(STREAMS, addresses.size());
        auto loops = client_loops(streams);
        Tally tally;
        // Every stream is open before the clock starts.
        std::vector<std::optional<Stream>> open(streams);
        run_on_client_threads(loops, streams,
                              [&](std::size_t i) { return open_stream(helper.path(), open[i], tally); });
        const Clock::duration lane_cpu_before = helper.lane_cpu_time();
        const Clock::duration lane_wait_before = helper.lane_runqueue_wait();
        const auto start = Clock::now();
        run_on_client_threads(loops, streams, [&](std::size_t i) -> asio::awaitable<void> {
            if (open[i]) co_await stream_client(*open[i], addresses, tally, 1000);
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        report(state, tally, addresses.size(), seconds);
        report_against_fping(state, fping);
        state.counters["lane_cpu_us_per_probe"] =
            micros_per(helper.lane_cpu_time() - lane_cpu_before, addresses.size());
        state.counters["lane_cpu_wait_us_per_probe"] =
            micros_per(helper.lane_runqueue_wait() - lane_wait_before, addresses.size());
        state.counters["streams"] = static_cast<double>(streams);
        open.clear();
    }
    state.counters["peak_in_flight"] = static_cast<double>(helper.lane_stats().max_active_requests);
    ::unlink(list.c_str());
}

void BM_IcmpProbeSingleConnections(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    const auto addresses = probe_addresses(address_count());
    const std::string list = write_address_list(addresses);
    HelperUnderTest helper;
    for (auto _ : state) {
        const std::optional<FpingRun> fping =
            fping_available() ? std::optional<FpingRun>(run_fping(list, addresses.size())) : std::nullopt;
        const std::size_t clients = std::min(MAX_SINGLE_IN_FLIGHT, addresses.size());
        auto loops = client_loops(clients);
        Tally tally;
        const Clock::duration lane_cpu_before = helper.lane_cpu_time();
        const Clock::duration accept_cpu_before = helper.accept_cpu_time();
        const Clock::duration lane_wait_before = helper.lane_runqueue_wait();
        const auto start = Clock::now();
        run_on_client_threads(loops, clients,
                              [&](std::size_t) { return single_client(helper.path(), addresses, tally, 1000); });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        report(state, tally, addresses.size(), seconds);
        report_against_fping(state, fping);
        state.counters["lane_cpu_us_per_probe"] =
            micros_per(helper.lane_cpu_time() - lane_cpu_before, addresses.size());
        state.counters["accept_cpu_us_per_probe"] =
            micros_per(helper.accept_cpu_time() - accept_cpu_before, addresses.size());
        state.counters["lane_cpu_wait_us_per_probe"] =
            micros_per(helper.lane_runqueue_wait() - lane_wait_before, addresses.size());
    }
    state.counters["peak_in_flight"] = static_cast<double>(helper.lane_stats().max_active_requests);
    ::unlink(list.c_str());
}

void BM_FpingAnchor(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    if (!fping_available()) {
        state.SkipWithError("fping is not installed");
        return;
    }
    const auto addresses = probe_addresses(address_count());
    const std::string list = write_address_list(addresses);
    for (auto _ : state) {
        const FpingRun run = run_fping(list, addresses.size());
        state.SetIterationTime(static_cast<double>(addresses.size()) / run.probes_per_s);
        state.counters["probes_per_s"] = run.probes_per_s;
        state.counters["cpu_us_per_probe"] = run.cpu_us_per_probe;
        if (!run.all_answered) state.SkipWithError("fping saw unanswered probes");
    }
    ::unlink(list.c_str());
}

asio::awaitable<void> open_idle_stream(const std::string& path, std::vector<Stream>& streams, std::size_t& ready) {
    auto connected = co_await connect_helper(path);
    if (!connected) co_return;
    std::string buffer;
    (void)co_await asio::async_write(*connected, asio::buffer(std::string_view("ICMP_PROBE_STREAM\n")), AS_TUPLE);
    auto [error, length] = co_await asio::async_read_until(*connected, asio::dynamic_buffer(buffer), '\n', AS_TUPLE);
    (void)length;
    if (!error) ++ready;
    streams.push_back(std::move(*connected));
}

// Memory of the whole process per probe in flight: streams open first, then one probe on
// each to addresses whose echo replies are withheld, measured once all are waiting.
void BM_IcmpProbeMemoryPerInFlightProbe(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    const std::size_t probes = std::min<std::size_t>(address_count(), MAX_SINGLE_IN_FLIGHT);
    const auto addresses = probe_addresses(probes);
    HelperUnderTest helper;
    for (auto _ : state) {
        asio::io_context io(1);
        std::vector<Stream> streams;
        std::size_t ready = 0;
        for (std::size_t i = 0; i < probes; ++i) {
            asio::co_spawn(io, open_idle_stream(helper.path(), streams, ready), asio::detached);
        }
        io.run();
        const std::uint64_t idle = resident_bytes();
        write_proc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
        const std::uint32_t timeout_ms = 500 + static_cast<std::uint32_t>(probes / 4);
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const std::string line = probe_line(addresses[i], timeout_ms);
            (void)::send(streams[i].native_handle(), line.data(), line.size(), MSG_NOSIGNAL);
        }
        const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (helper.lane_stats().active_requests < streams.size() && Clock::now() < give_up) {
            std::this_thread::yield();
        }
        const std::uint64_t in_flight = helper.lane_stats().active_requests;
        const std::uint64_t busy = resident_bytes();
        state.SetIterationTime(1);
        state.counters["in_flight"] = static_cast<double>(in_flight);
        state.counters["bytes_per_probe"] =
            in_flight == 0 ? 0.0 : static_cast<double>(busy > idle ? busy - idle : 0) / static_cast<double>(in_flight);
        if (in_flight != ready) state.SkipWithError("not every probe was in flight at once");
        // Let the probes time out before the streams close and replies come back again.
        while (helper.lane_stats().active_requests != 0) std::this_thread::yield();
        write_proc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");
        // Each stream takes its time-out reply before it closes, so the lane sees a plain end.
        for (auto& stream : streams) {
            stream.non_blocking(false);
            char byte = 0;
            while (::recv(stream.native_handle(), &byte, 1, 0) == 1 && byte != '\n') {
            }
        }
    }
}

// The probe alone, one after another on one event loop: the lane's floor per probe.
void BM_IcmpProbeAlone(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    const auto addresses = probe_addresses(address_count());
    for (auto _ : state) {
        asio::io_context io(1);
        std::size_t succeeded = 0;
        timespec cpu_before{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_before);
        const auto start = Clock::now();
        asio::co_spawn(io, [](const std::vector<std::string>& targets, std::size_t& ok) -> asio::awaitable<void> {
            for (const auto& target : targets) {
                auto probing = quillvane_capture_helper::helper_runtime::active_probes::run_icmp_probe_async({1, target, 1000});
                auto observation = co_await std::move(probing);
                if (observation && observation->success) ++ok;
            }
        }(addresses, succeeded), asio::detached);
        io.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["probes_per_s"] = static_cast<double>(addresses.size()) / seconds;
        timespec cpu_after{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_after);
        state.counters["cpu_us_per_probe"] =
            micros_per(std::chrono::seconds(cpu_after.tv_sec - cpu_before.tv_sec) +
                           std::chrono::nanoseconds(cpu_after.tv_nsec - cpu_before.tv_nsec),
                       addresses.size());
        if (succeeded != addresses.size()) state.SkipWithError("not every probe succeeded");
    }
}

// Holds the echo requests it reads (the kernel's own replies switched off) until `count`
// have come or `bound` passes, then sends all their replies at once.
class HeldReplies {
public:
    HeldReplies() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {
        const int room = 64 << 20;
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    }

    std::size_t answer_when_held(std::size_t count, std::chrono::seconds bound) {
        std::vector<std::vector<std::uint8_t>> replies;
        const auto give_up = Clock::now() + bound;
        std::array<std::uint8_t, 2048> buffer{};
        while (replies.size() < count && Clock::now() < give_up) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            const std::size_t start = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
            if (got <= 0 || static_cast<std::size_t>(got) < start + 8 || buffer[start] != 8) continue;
            std::vector<std::uint8_t> message(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.begin() + got);
            message[0] = 0;
            message[2] = 0;
            message[3] = 0;
            const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(message);
            message[2] = static_cast<std::uint8_t>(sum >> 8);
            message[3] = static_cast<std::uint8_t>(sum);
            replies.push_back(std::move(message));
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        released_at_ = Clock::now();
        for (const auto& reply : replies) {
            (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        return replies.size();
    }

    Clock::time_point released_at() const { return released_at_; }

private:
    UniqueFd fd_;
    Clock::time_point released_at_{};
};

// Probes in flight to one target at once (3000 by default, QUILLVANE_ICMP_BENCH_ONE_TARGET=N),
// each on a connection of its own through the accept loop, whose replies a responder holds
// and releases together: every probe socket of the target is offered every reply, and each
// must find its own. Reports how many succeeded, the lane's CPU time per probe, the CPU time
// the responder's thread spent sending the replies (the kernel delivers loopback packets in
// the sender's time, so this is the cost of offering each reply to every probe socket), and
// the time from the release to the last reply.
void BM_IcmpProbesInFlightToOneTarget(benchmark::State& state) {
    if (!network_unavailable().empty()) {
        state.SkipWithError(network_unavailable().c_str());
        return;
    }
    std::size_t count = 3000;
    if (const char* wanted = std::getenv("QUILLVANE_ICMP_BENCH_ONE_TARGET")) count = std::max(1, std::atoi(wanted));
    const std::vector<std::string> addresses(count, "127.0.0.1");
    HelperUnderTest helper;
    for (auto _ : state) {
        write_proc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1");
        HeldReplies responder;
        std::size_t answered = 0;
        Clock::duration responder_cpu{};
        std::thread answering([&] {
            answered = responder.answer_when_held(count, std::chrono::seconds(60));
            timespec used{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
            responder_cpu = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        });
        auto loops = client_loops(count);
        Tally tally;
        const Clock::duration lane_cpu_before = helper.lane_cpu_time();
        run_on_client_threads(loops, count,
                              [&](std::size_t) { return single_client(helper.path(), addresses, tally, 60000); });
        const auto done = Clock::now();
        answering.join();
        write_proc("/proc/sys/net/ipv4/icmp_echo_ignore_all", "0");
        const double seconds = std::chrono::duration<double>(done - responder.released_at()).count();
        state.SetIterationTime(seconds);
        state.counters["in_flight"] = static_cast<double>(answered);
        state.counters["succeeded"] = static_cast<double>(tally.succeeded.load());
        state.counters["timed_out"] = static_cast<double>(tally.answered.load() - tally.succeeded.load());
        state.counters["lane_cpu_us_per_probe"] = micros_per(helper.lane_cpu_time() - lane_cpu_before, count);
        state.counters["responder_cpu_us_per_reply"] = micros_per(responder_cpu, std::max<std::size_t>(answered, 1));
        state.counters["release_to_last_reply_ms"] = seconds * 1000;
        if (tally.succeeded.load() != count) state.SkipWithError("not every probe succeeded");
    }
}

BENCHMARK(BM_IcmpProbeAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcmpProbeStreams)
    ->ArgName("stand_in")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcmpProbeSingleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FpingAnchor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcmpProbeMemoryPerInFlightProbe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcmpProbesInFlightToOneTarget)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
