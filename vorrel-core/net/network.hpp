// The seams between the round loop and the machine: the probe channel of one run (send a
// probe, receive responses) and the platform that finds the source address and opens that
// channel. The socket layer implements them; tests drive runs with their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

// The probe channel of one run. Dropping it closes its sockets.
class Network {
public:
    virtual ~Network() = default;
    // Puts one probe on the wire. `ProbeFailed` marks the probe failed and the trace goes on;
    // `AddressInUse` makes the round loop reissue a TCP probe; any other error ends the run.
    virtual Expected<void> send_probe(const probe::Probe& probe) = 0;
    // At most one response; none when nothing (more) is waiting. A call that finds nothing
    // waits up to the read time-out, which paces the round loop.
    virtual Expected<std::optional<probe::Response>> recv_probe() = 0;
    // The round loop has published a round: what the channel kept for its probes may go.
    virtual void end_round() {}
};

// An address the system chose or an interface holds, with its IPv6 scope id (else 0).
struct LocalAddr {
    IpAddress addr;
    std::uint32_t scope_id = 0;
};

enum class AddressFamily { Ipv4, Ipv6 };

// What a run needs of the local system before its first probe.
class Platform {
public:
    virtual ~Platform() = default;
    // A configured source address that can be bound, or `InvalidSourceAddr`.
    virtual Expected<IpAddress> validate_source_addr(const IpAddress& addr) = 0;
    // The named interface's first address of the family, or `UnknownInterface`.
    virtual Expected<LocalAddr> lookup_interface_addr(AddressFamily family, const std::string& name) = 0;
    // The source the system would use towards `target`.
    virtual Expected<LocalAddr> discover_local_addr(const SocketAddress& target) = 0;
    // Opens the probe channel of a run. The channel stamps fallback receive times and TCP
    // completions with `clock`, the run's own, which must outlive the channel.
    virtual Expected<std::unique_ptr<Network>> connect(const ChannelConfig& config, const clock::Clock& clock) = 0;
};

}  // namespace vorrel_core::net
