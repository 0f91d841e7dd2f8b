/*
 * Resolves a trace target and names trace hops, then runs a trace round. A target is taken as a
 * literal or looked up with getaddrinfo. A hop's name is read from `getent hosts` output, which
 * comes either from an in-process hosts database asker or from running the tool.
 * reverse_dns_lookup_blocking pairs the real asker with run_command_with_timeout and backs the
 * process-wide REVERSE_DNS service. The production round entry builds an environment whose
 * name_hop calls that service with the round's budget, then hands over to the overload that
 * resolves the target and runs the round.
 */
#include "quillvane_platform_macos/trace_round.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "quillvane_platform_network/resolver.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_macos::platform_runtime::probe_exec {

using quillvane_support::IpAddress;

std::optional<IpAddress> resolve_trace_target(std::string_view text) {
    // Address and name readers stop at a NUL and would take what comes before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // A literal is returned as it is, without consulting the resolver.
    if (auto literal = IpAddress::parse(text)) return literal;
    const std::string host(text);
    // Done on this thread before every getaddrinfo call, so the lookup uses the resolver
    // configuration loaded here.
    quillvane_platform_network::resolver::load_resolver_configuration_on_this_thread();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type returns each address once instead of once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // Frees the result list on every return, including after the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> results(found, ::freeaddrinfo);
    // The first IPv4 or IPv6 entry in the resolver's order wins, and entries of other families are
    // skipped. Only the address bytes are copied, so an IPv6 scope id is dropped.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
            return IpAddress::v4(bytes);
        }
        if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
            return IpAddress::v6(bytes);
        }
    }
    return std::nullopt;
}

}  // namespace quillvane_platform_macos::platform_runtime::probe_exec

namespace quillvane_platform_macos::platform_runtime::trace_exec {

using quillvane_platform_network::ReverseDnsLookupOutcome;
using quillvane_support::IpAddress;

std::optional<std::string> host_name_from_getent_hosts(std::string_view output, const IpAddress& address) {
    // Invalid UTF-8 is made lossy first, and the address's own text is kept for comparison against
    // each line's second field.
    const std::string text = quillvane_support::lossy_utf8(output);
    const std::string own = address.to_string();
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A last line without a newline is still read, and a trailing newline ends the loop.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto fields = quillvane_support::split_whitespace(line);
        // Any parseable address is accepted as the first field, not only the one asked about.
        // Lines with fewer than two fields are skipped.
        if (fields.size() < 2 || !IpAddress::parse(fields[0])) continue;
        if (fields[1] != own) return std::string(fields[1]);
    }
    return std::nullopt;
}

ReverseDnsLookupOutcome reverse_dns_lookup_with(const CommandRunner& run, std::string_view text,
                                                const IpAddress& address) {
    // The tool is given the text as the caller received it, while the parser compares against
    // address.to_string().
    const auto output = run(HOSTS_LOOKUP_PROGRAM, {"hosts", std::string(text)}, HOSTS_LOOKUP_TIMEOUT);
    // No result, or any non-zero wait status (2 << 8 for exit code 2), gives an empty outcome.
    if (!output || output->status != 0) return {};
    return {host_name_from_getent_hosts(output->stdout_bytes, address)};
}

ReverseDnsLookupOutcome reverse_dns_lookup_with(const HostsDatabaseAsker& ask, const CommandRunner& run,
                                                std::string_view text, const IpAddress& address) {
    using quillvane_platform_network::name_lookups::AskOutcome;
    // An empty asker goes straight to the tool.
    if (ask) {
        const auto reply = ask(text, HOSTS_LOOKUP_TIMEOUT);
        // A time-out gives no name and does not start the tool.
        if (reply.outcome == AskOutcome::TimedOut) return {};
        if (reply.outcome == AskOutcome::Answered) {
            // exit_code here is a plain exit code, not a wait status.
            if (reply.exit_code != 0) return {};
            return {host_name_from_getent_hosts(reply.output, address)};
        }
    }
    // Reached when there is no asker or its reply was neither Answered nor TimedOut.
    return reverse_dns_lookup_with(run, text, address);
}

ReverseDnsLookupOutcome reverse_dns_lookup_blocking(std::string_view text, const IpAddress& address) {
    return reverse_dns_lookup_with(quillvane_platform_network::name_lookups::hosts_database_by_address,
                                   topology_support::run_command_with_timeout, text, address);
}

// Allocated and released so that no static destructor ever runs for it.
quillvane_platform_network::ReverseDnsLookup& REVERSE_DNS =
    *std::make_unique<quillvane_platform_network::ReverseDnsLookup>(reverse_dns_lookup_blocking).release();

}  // namespace quillvane_platform_macos::platform_runtime::trace_exec

namespace quillvane_platform_macos {

using quillvane_platform_api::helper_trace::TraceProbeEvidence;
using quillvane_platform_api::helper_trace::TraceRoundInput;
namespace trace = quillvane_platform_network::trace;

quillvane_support::Result<TraceProbeEvidence> trace_mtr_round_execution_for_round_with_error(
    const TraceRoundInput& input, const trace::TraceRoundEnvironment& environment) {
    const auto target = platform_runtime::probe_exec::resolve_trace_target(input.target);
    if (!target) return quillvane_support::error(fmt::format("trace target resolve failed: {}", input.target));
    // Every call starts a fresh budget of REVERSE_DNS_BUDGET_PER_ROUND, passed to the round by
    // reference.
    std::size_t budget = trace::REVERSE_DNS_BUDGET_PER_ROUND;
    return trace::execute_trace_round_to_address(input, *target, budget, environment);
}

quillvane_support::Result<TraceProbeEvidence> trace_mtr_round_execution_for_round_with_error(
    const TraceRoundInput& input, std::function<bool()> client_gone) {
    trace::TraceRoundEnvironment environment;
    environment.client_gone = std::move(client_gone);
    // Only client_gone and name_hop are set; every other field of the environment keeps its
    // default. Each hop name goes through REVERSE_DNS without blocking, drawing on the round's
    // budget.
    environment.name_hop = [](std::string_view address, std::size_t& budget) {
        return platform_runtime::trace_exec::REVERSE_DNS.hostname_non_blocking(address, budget);
    };
    return trace_mtr_round_execution_for_round_with_error(input, environment);
}

}  // namespace quillvane_platform_macos
