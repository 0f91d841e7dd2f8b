// One ICMP or ICMPv6 echo probe of a target, run as a task on the ICMP lane's runtime: the
// target's name resolved without blocking the runtime's thread, the request sent from a raw
// socket of its own connected to the target (whose error queue tells of the ICMP errors that
// routers or the target send back about that request, which end the probe at once), the
// reply read from one socket per family that every probe of the event loop shares and
// matched by source, identifier, sequence and payload, and the outcome as an observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quillvane_platform_api/helper_icmp.hpp"
#include "quillvane_platform_network/probe_resolution.hpp"
#include "quillvane_support/address.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

using quillvane_platform_api::helper_icmp::IcmpProbeObservationRecord;
using quillvane_platform_api::helper_icmp::IcmpProbeRequestEnvelope;
using ProbeClock = std::chrono::steady_clock;

// How long a probe waits for its target's name.
inline constexpr std::chrono::seconds PROBE_RESOLUTION_WAIT{3};

// Success with the round trip in whole milliseconds (65535 at most).
IcmpProbeObservationRecord icmp_success_observation(ProbeClock::duration rtt, std::string_view address_family);
IcmpProbeObservationRecord icmp_failure_observation(std::string_view failure_class, std::string_view address_family);

// The failure class of a socket error number: would block and timed out give "timeout";
// address not available, network down, network and host unreachable give "unreachable";
// anything else "unknown".
std::string_view map_async_socket_error_to_failure_class(int error_number);

// The failure class of an ICMP (IPv4) or ICMPv6 error message of `type` that the network
// sent back about a probe's echo request: destination unreachable (every code, among them
// port and protocol unreachable and administratively prohibited), time exceeded, parameter
// problem (ICMPv6's unrecognised next header is its protocol unreachable) and packet too big
// give "unreachable" in both families. None for a message that does not end a probe (an
// IPv4 redirect or source quench).
std::optional<std::string_view> map_icmp_error_to_failure_class(bool v6, std::uint8_t type);

// The probe's time limit: `timeout_ms` milliseconds, raised to 100 when it is 100 or less.
ProbeClock::duration icmp_probe_timeout(std::uint32_t timeout_ms);

// Runs the probe of a request that passed the reader. None when the target's name could
// not be resolved for want of local resources (the resolver's capacity, its lock, or a
// lookup that never got a thread or failed for local trouble).
asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(IcmpProbeRequestEnvelope request);

// The same with the resolver and its blocking lookup given (tests use their own).
asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(
    IcmpProbeRequestEnvelope request, quillvane_platform_network::probe_resolution::ProbeResolver& resolver,
    quillvane_platform_network::probe_resolution::BlockingResolution work,
    ProbeClock::duration resolution_wait = PROBE_RESOLUTION_WAIT);

// One echo exchange with an address over a raw ICMP (IPv4) or ICMPv6 socket, within
// `timeout` from the moment the request is built.
asio::awaitable<IcmpProbeObservationRecord> probe_icmpv4_raw_async(quillvane_support::SocketAddress target,
                                                                   ProbeClock::duration timeout);
asio::awaitable<IcmpProbeObservationRecord> probe_icmpv6_raw_async(quillvane_support::SocketAddress target,
                                                                   ProbeClock::duration timeout);

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
