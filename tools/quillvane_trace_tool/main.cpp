// quillvane_trace_tool: runs one trace round on the engine, as the helper's trace rounds
// configure it, and prints the hops; `chain` builds a chain of network namespaces and compares
// the engine's hops for every protocol and family with traceroute's.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

// Runs one engine trace round with the helper's trace round settings and prints its hops, or, with
// `chain`, runs rounds in a chain of network namespaces and checks them against traceroute. main
// strips the command word and passes the remaining arguments to trace_command or chain_command,
// which parse flags into a copy of Options. Both call run_round, which builds a tracer through
// trace_round_builder, runs it on the platform and the system clock, and reduces the state
// snapshot to one address and RTT per hop. chain_command repeats this for each family and protocol
// and compares the result with traceroute_hops' parse of traceroute output. Bad flags or numbers
// print the usage text and exit with status 2.
constexpr const char* USAGE =
    "usage: quillvane_trace_tool trace [--protocol icmp|udp|tcp] [--port N] [--hops N] [--grace-ms N] TARGET\n"
    "       quillvane_trace_tool chain [--routers N] [--grace-ms N]\n"
    "trace: one round in the current network namespace with the helper's trace round settings\n"
    "       (TARGET is an IPv4 or IPv6 address; needs root for raw sockets).\n"
    "chain: builds prober - r1 .. rN - target in private network namespaces and traces the target\n"
    "       with every protocol and family, beside traceroute -I / -U / -T (needs root).\n";

// Defaults for both commands. Each command starts from a fresh copy and overrides only what its
// flags name, and chain_command also rewrites `protocol` before every round. `port` is the TCP
// destination and seeds the UDP port, `hops` caps both the TTL and the probes in flight, and only
// `chain` reads `routers`.
struct Options {
    Protocol protocol = Protocol::Icmp;
    std::uint16_t port = 443;
    std::uint8_t hops = 30;
    std::size_t routers = 4;
    Duration grace = 2s;
};

// `hops` and `rtt_ms` are parallel. They hold one entry per hop, up to and including the first hop
// whose chosen address is the target. An entry is nullopt where no address or no RTT was recorded.
// `seconds` is the wall time around run_with, and `timing` holds the calling thread's counters for
// that run.
struct Round {
    std::vector<std::optional<IpAddress>> hops;
    std::vector<std::optional<double>> rtt_ms;
    double seconds = 0;
    std::optional<IpAddress> source;
    clock::TraceTimingDiagnostics timing;
};

// The trace round's UDP destination port for a target: 33434 + (hash mod 101).
std::uint16_t udp_port_for(const IpAddress& target, std::uint16_t target_port) {
    // Folds the target port and then every address byte into `h`, with unsigned wraparound, so a
    // given target and port always give the same port. Taking `h` mod 101 keeps the result within
    // 33434..33534.
    std::uint32_t h = target_port;
    for (std::uint8_t b : target.bytes()) h = h * 16777619u + b;
    return static_cast<std::uint16_t>(33434 + h % 101);
}

// Settings shared by all protocols: privileged sockets, ICMP extension parsing, exactly one round
// lasting 100 ms to 6 s, and an in-flight cap equal to the maximum TTL.
Builder trace_round_builder(const IpAddress& target, const Options& o, std::uint16_t initial_sequence) {
    Builder b(target);
    b.protocol(o.protocol)
        .privilege_mode(PrivilegeMode::Privileged)
        .initial_sequence(Sequence(initial_sequence))
        .icmp_extension_parse_mode(IcmpExtensionParseMode::Enabled)
        .max_ttl(TimeToLive(o.hops))
        .max_inflight(MaxInflight(o.hops))
        .read_timeout(10ms)
        .tcp_connect_timeout(5s)
        .grace_duration(o.grace)
        .min_round_duration(100ms)
        .max_round_duration(6s)
        .max_rounds(MaxRounds(1));
    switch (o.protocol) {
        case Protocol::Icmp:
            b.trace_identifier(TraceId(0x5953)).payload_pattern(PayloadPattern(0xA5));
            b.multipath_strategy(MultipathStrategy::Paris);
            break;
        case Protocol::Udp: {
            const std::uint16_t dest = udp_port_for(target, o.port);
            // The source port is the one just above the destination, wrapping at the top of the
            // range, so both ports stay within 33434..33534. For example, dest 33500 gives src
            // 33501, and dest 33534 gives src 33434.
            const std::uint16_t src = dest == 33534 ? 33434 : dest + 1;
            b.multipath_strategy(MultipathStrategy::Dublin)
                .port_direction(PortDirection::fixed_both(Port(src), Port(dest)));
            break;
        }
        case Protocol::Tcp:
            b.multipath_strategy(MultipathStrategy::Paris)
                .port_direction(PortDirection::fixed_dest(Port(o.port ? o.port : 1)));
            break;
    }
    return b;
}

std::expected<Round, std::string> run_round(const IpAddress& target, const Options& o, std::uint16_t sequence) {
    auto tracer = trace_round_builder(target, o, sequence).build();
    if (!tracer) return std::unexpected(tracer.error().to_string());
    net::platform::unix::PlatformImpl platform;
    const clock::SystemClock clock;
    RunProbeFlags flags;
    // The counters are thread-local, so they are cleared just before the run and taken just after
    // it. Only what the run records on this thread appears in `timing`.
    clock::reset_thread_local_trace_timing_diagnostics();
    const auto start = std::chrono::steady_clock::now();
    auto run = tracer->run_with(flags, platform, clock);
    Round r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taking the counters also zeroes them, and this happens before the run result is checked, so
    // a failed round leaves them cleared as well.
    r.timing = clock::take_thread_local_trace_timing_diagnostics();
    if (!run) return std::unexpected(run.error().to_string());
    r.source = tracer->source_addr();
    const state::State snapshot = tracer->snapshot();
    for (const auto& hop : snapshot.hops()) {
        std::optional<IpAddress> best;
        std::uint64_t count = 0;
        // Picks the address counted most often at this hop. With `>=`, a later address in
        // iteration order wins a tie, and a lone address with count 0 is still chosen.
        for (const auto& [addr, n] : hop.addresses) {
            if (n >= count) best = addr, count = n;
        }
        r.hops.push_back(best);
        r.rtt_ms.push_back(hop.last_rtt
                               ? std::optional<double>(std::chrono::duration<double, std::milli>(*hop.last_rtt).count())
                               : std::nullopt);
        // Ending the list at the target keeps later hop slots out of the comparison with
        // traceroute's list.
        if (best == target) break;
    }
    return r;
}

// Missing hops print as "*", both in the engine's hop table and in the listed traceroute hops.
std::string text(const std::optional<IpAddress>& a) { return a ? a->to_string() : "*"; }

void print_round(const Round& r) {
    for (std::size_t i = 0; i < r.hops.size(); ++i) {
        fmt::print("  {:2}  {:<22} {}\n", i + 1, text(r.hops[i]),
                   r.rtt_ms[i] ? fmt::format("{:.3f} ms", *r.rtt_ms[i]) : "");
    }
    fmt::print("  round {:.3f} s, kernel receive times {}, fallbacks {}, TCP completions {}\n", r.seconds,
               r.timing.icmp_kernel_recv, r.timing.icmp_fallback_ready, r.timing.tcp_completion_observed);
}

// The first responder of each hop line of `traceroute -n` output; only addresses are kept.
std::vector<std::optional<IpAddress>> traceroute_hops(const std::string& output) {
    std::vector<std::optional<IpAddress>> hops;
    std::istringstream lines(output);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number, first;
        // The first word is the hop number. The remaining words are scanned for the first one that
        // parses as an address, so a line holding only timeouts yields nullopt and keeps its hop
        // slot.
        words >> number;
        std::optional<IpAddress> found;
        while (words >> first) {
            if (auto addr = IpAddress::parse(first)) {
                found = addr;
                break;
            }
        }
        hops.push_back(found);
    }
    return hops;
}

// Advances `i` onto the flag's value. When the flag is the last argument, it returns nullopt and
// leaves `i` unchanged, so the caller's condition fails and the argument falls through to the
// later branches.
std::optional<std::string> value_of(std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
}

int trace_command(std::vector<std::string> args, Options o) {
    std::optional<IpAddress> target;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::optional<std::string> v;
        if (a == "--protocol" && (v = value_of(args, i))) {
            if (*v == "icmp")
                o.protocol = Protocol::Icmp;
            else if (*v == "udp")
                o.protocol = Protocol::Udp;
            else if (*v == "tcp")
                o.protocol = Protocol::Tcp;
            else
                return fmt::print(stderr, "unknown protocol\n{}", USAGE), 2;
        } else if (a == "--port" && (v = value_of(args, i))) {
            // std::stoul throws on text that is not a number; main catches the exception and
            // prints the usage text.
            o.port = static_cast<std::uint16_t>(std::stoul(*v));
        } else if (a == "--hops" && (v = value_of(args, i))) {
            o.hops = static_cast<std::uint8_t>(std::stoul(*v));
        } else if (a == "--grace-ms" && (v = value_of(args, i))) {
            o.grace = std::chrono::milliseconds(std::stoul(*v));
        } else if (!target && (target = IpAddress::parse(a))) {
        } else {
            // Reached for unknown flags, a flag with no value, text that does not parse as an
            // address, or a second address.
            return fmt::print(stderr, "{}", USAGE), 2;
        }
    }
    if (!target) return fmt::print(stderr, "{}", USAGE), 2;
    // A TCP round starts its sequence at 36000 and the other protocols at 33434, the same values
    // chain_command gives the first round of each.
    auto round = run_round(*target, o, o.protocol == Protocol::Tcp ? 36000 : 33434);
    if (!round) return fmt::print(stderr, "trace failed: {}\n", round.error()), 1;
    fmt::print("{} trace to {} from {}\n", to_string(o.protocol), target->to_string(), text(round->source));
    print_round(*round);
    return 0;
}

int chain_command(std::vector<std::string> args, Options o) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string> v;
        if (args[i] == "--routers" && (v = value_of(args, i))) {
            o.routers = std::stoul(*v);
        } else if (args[i] == "--grace-ms" && (v = value_of(args, i))) {
            o.grace = std::chrono::milliseconds(std::stoul(*v));
        } else {
            return fmt::print(stderr, "{}", USAGE), 2;
        }
    }
    // Checks whether namespaces are usable before any are created, and prints the reason when they
    // are not.
    if (auto why = quillvane_support::testing::netns_unavailable()) return fmt::print(stderr, "{}\n", *why), 1;
    auto chain = NetnsChain::create(o.routers);
    if (!chain) return fmt::print(stderr, "chain: {}\n", chain.error()), 1;
    fmt::print("chain of {} routers; the prober's namespace is {}\n", o.routers, chain->prober().path());
    int disagreements = 0;
    // Advances by 512 after every round, including TCP rounds that ignore it. IPv4 ICMP uses 33434
    // and UDP 33946; IPv6 ICMP uses 34970 and UDP 35482. Each non-TCP round therefore starts its
    // sequence below the 36000 that TCP uses.
    std::uint16_t sequence = 33434;
    for (const Family family : {Family::V4, Family::V6}) {
        const IpAddress target = chain->target_address(family);
        for (const Protocol protocol : {Protocol::Icmp, Protocol::Udp, Protocol::Tcp}) {
            o.protocol = protocol;
            std::expected<Round, std::string> round;
            {
                // Only the engine round runs inside this scope, which ends with the block. Output
                // and traceroute come after it, and traceroute is started through the prober
                // handle.
                auto scope = NetnsScope::enter(chain->prober());
                if (!scope) return fmt::print(stderr, "{}\n", scope.error()), 1;
                round = run_round(target, o, protocol == Protocol::Tcp ? 36000 : sequence);
                sequence = static_cast<std::uint16_t>(sequence + 512);
            }
            fmt::print("\n{} {} trace to {}\n", to_string(protocol), family == Family::V4 ? "IPv4" : "IPv6",
                       target.to_string());
            if (!round) {
                fmt::print("  failed: {}\n", round.error());
                ++disagreements;
                continue;
            }
            print_round(*round);
            std::vector<std::string> argv{"traceroute", "-n", family == Family::V4 ? "-4" : "-6"};
            if (protocol == Protocol::Icmp) argv.push_back("-I");
            if (protocol == Protocol::Udp) argv.push_back("-U");
            // Traceroute's TCP probes use the same destination port as the engine round.
            if (protocol == Protocol::Tcp) argv.insert(argv.end(), {"-T", "-p", std::to_string(o.port)});
            argv.push_back(target.to_string());
            const auto started = std::chrono::steady_clock::now();
            auto ran = chain->prober().run(argv, {}, 60s);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // A traceroute that cannot run or exits nonzero is reported but not counted. A failed
            // engine round, by contrast, counts as a disagreement.
            if (!ran || ran->exit_status != 0) {
                fmt::print("  traceroute did not run: {}\n",
                           ran ? fmt::format("status {}", ran->exit_status) : ran.error());
                continue;
            }
            const auto theirs = traceroute_hops(ran->output);
            std::string listed;
            for (const auto& h : theirs) listed += " " + text(h);
            // The lists are equal only when they have the same length and the same address, or the
            // same gap, at every hop.
            const bool same = theirs == round->hops;
            // `argv[3]` is the protocol flag (-I, -U or -T), since it always follows "traceroute",
            // "-n" and the family flag.
            fmt::print("  traceroute {} ({:.3f} s):{}\n  same hops: {}\n", argv[3], took, listed, same ? "yes" : "NO");
            if (!same) ++disagreements;
        }
    }
    return disagreements == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments, the usage text goes to stdout and the exit status is 2. With -h or
    // --help, the status is 0.
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        fmt::print("{}", USAGE);
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    // Both commands take their arguments by value. Any std::exception thrown while they run, such
    // as stoul's invalid_argument or out_of_range, ends here as the usage text with status 2.
    try {
        if (command == "trace") return trace_command(args, Options{});
        if (command == "chain") return chain_command(args, Options{});
    } catch (const std::exception&) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    fmt::print(stderr, "{}", USAGE);
    return 2;
}
