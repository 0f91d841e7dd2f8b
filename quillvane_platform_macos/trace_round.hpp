// The trace round of a TRACE_ROUND request on this machine: the target resolved (a literal,
// else the system resolver), the round run on the system's sockets, and its hops named from
// the process-wide hop reverse-DNS service. On Linux a hop's name is what
// `getent hosts <address>` answers (the name service switch: /etc/hosts, then DNS), asked
// inside this process on the process-wide lookup threads; the tool runs only while those
// threads are all held by lookups that ran past their time-out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_platform_api/helper_trace.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_platform_network/name_lookups.hpp"
#include "quillvane_platform_network/reverse_dns.hpp"
#include "quillvane_platform_network/trace.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::platform_runtime::probe_exec {

// The text exactly as received as an IPv4 or IPv6 literal; else the first address the system
// resolver gives for (text, port 443, DNS answers over UDP only), without its scope id; none
// when that fails and for a text holding a NUL.
std::optional<quillvane_support::IpAddress> resolve_trace_target(std::string_view text);

}  // namespace quillvane_platform_macos::platform_runtime::probe_exec

namespace quillvane_platform_macos::platform_runtime::trace_exec {

inline constexpr std::string_view HOSTS_LOOKUP_PROGRAM = "/usr/bin/getent";
inline constexpr std::chrono::milliseconds HOSTS_LOOKUP_TIMEOUT{1500};

// Runs a program with a time-out, as `topology_support::run_command_with_timeout` does.
using CommandRunner = std::function<std::optional<topology_support::CommandOutput>(
    std::string_view program, const std::vector<std::string>& args, std::chrono::nanoseconds timeout)>;

// The name in the output of `getent hosts` (exit status 0): the second field of the first line
// whose first field is an address and whose second field is not the address's own text.
std::optional<std::string> host_name_from_getent_hosts(std::string_view output,
                                                       const quillvane_support::IpAddress& address);

// `getent hosts <text>` with a 1.5 s time-out: exit 0 gives the name, anything else (2: no
// name; no result: not started or timed out) none.
quillvane_platform_network::ReverseDnsLookupOutcome reverse_dns_lookup_with(const CommandRunner& run,
                                                                           std::string_view text,
                                                                           const quillvane_support::IpAddress& address);

// Asks the hosts database in this process as the tool would, waiting up to the time-out.
using HostsDatabaseAsker = std::function<quillvane_platform_network::name_lookups::HostsDatabaseReply(
    std::string_view text, std::chrono::nanoseconds timeout)>;

// The same answer asked with `ask` first (1.5 s): its answer or time-out stands for the
// tool's; the tool runs through `run` only when `ask` did not ask.
quillvane_platform_network::ReverseDnsLookupOutcome reverse_dns_lookup_with(const HostsDatabaseAsker& ask,
                                                                           const CommandRunner& run,
                                                                           std::string_view text,
                                                                           const quillvane_support::IpAddress& address);
quillvane_platform_network::ReverseDnsLookupOutcome reverse_dns_lookup_blocking(
    std::string_view text, const quillvane_support::IpAddress& address);

// The process-wide hop reverse-DNS service; its workers start at the first queued lookup. It
// is never destroyed: a worker may be inside a lookup when the process ends.
extern quillvane_platform_network::ReverseDnsLookup& REVERSE_DNS;

}  // namespace quillvane_platform_macos::platform_runtime::trace_exec

namespace quillvane_platform_macos {

// Resolves the input's target and runs its round on the calling thread with a budget of 12
// new hop-name lookups; a round that waits for a probe identity ends unserved once
// `client_gone` answers true. Errors: "trace target resolve failed: {}" (the target as
// received) and those of the round.
quillvane_support::Result<quillvane_platform_api::helper_trace::TraceProbeEvidence>
trace_mtr_round_execution_for_round_with_error(const quillvane_platform_api::helper_trace::TraceRoundInput& input,
                                               std::function<bool()> client_gone = {});

// The same with the round's machine facilities given (tests).
quillvane_support::Result<quillvane_platform_api::helper_trace::TraceProbeEvidence>
trace_mtr_round_execution_for_round_with_error(const quillvane_platform_api::helper_trace::TraceRoundInput& input,
                                               const quillvane_platform_network::trace::TraceRoundEnvironment& environment);

}  // namespace quillvane_platform_macos
