// The probe channel of one run: opens the sockets its protocol and family need, puts each
// probe on the wire, and turns what comes back (ICMP messages on the one receive socket, and
// finished TCP connection attempts) into responses. Belongs to one run on one thread.
#pragma once

#include <boost/container/static_vector.hpp>
#include <memory>
#include <optional>
#include <variant>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/ipv6.hpp"
#include "vorrel-core/net/network.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"
#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

// A dispatched TCP probe whose connection attempt is in flight.
struct TcpProbe {
    Instant start;  // on the run's clock, right after the dispatch
    platform::unix::SocketImpl socket;
    Port src_port;
    Port dest_port;
};

class Channel final : public Network {
public:
    static constexpr std::size_t MAX_TCP_PROBES = 256;

    // Opens the channel's sockets. `clock` is the run's and must outlive the channel.
    // Errors: `InvalidPacketSize` above 1024 bytes; `BadConfig` for the unprivileged mode
    // (not offered on Linux) or a source and target of different families; `IoError` when a
    // socket cannot be made or the IPv6 UDP send socket cannot be bound to the source.
    static Expected<std::unique_ptr<Channel>> connect(const ChannelConfig& config, const clock::Clock& clock);

    // `ProbeFailed` for failures that concern only this probe (IPv4: an unreachable network
    // or host, an ICMP packet the kernel refuses, a source address that cannot be bound),
    // `AddressInUse` for a TCP source port that is taken, any other error ends the run. A TCP
    // probe dispatched while 256 are in flight closes the oldest attempt first.
    Expected<void> send_probe(const probe::Probe& probe) override;
    // At most one response per call: a waiting ICMP message first; for TCP then the oldest
    // finished connection attempt; otherwise a wait of up to the read time-out.
    Expected<std::optional<probe::Response>> recv_probe() override;

    std::size_t in_flight_tcp_probes() const { return in_flight_tcp_probes_.size(); }

private:
    enum class ReadOutcome { Response, WouldBlock, NotMatched };
    struct Read {
        ReadOutcome outcome = ReadOutcome::WouldBlock;
        std::optional<probe::Response> response;
    };

    Channel(const ChannelConfig& config, const clock::Clock& clock, platform::unix::SocketImpl recv_socket,
            std::optional<platform::unix::SocketImpl> send_socket, std::variant<Ipv4, Ipv6> family);

    Expected<std::optional<probe::Response>> recv_icmp_probe(Duration timeout);
    Expected<Read> recv_icmp_probe_result_at(Instant fallback_recv_time);
    Expected<std::optional<probe::Response>> recv_tcp_socket_at(platform::unix::SocketImpl& socket, Port src_port,
                                                                Port dest_port, Instant completion_time);
    Expected<void> dispatch_tcp_probe(const probe::Probe& probe);

    const clock::Clock* clock_;
    Protocol protocol_;
    Duration read_timeout_;
    Duration tcp_connect_timeout_;
    std::optional<Instant> icmp_ready_time_;
    bool icmp_read_pending_ = false;
    boost::container::static_vector<TcpProbe, MAX_TCP_PROBES> in_flight_tcp_probes_;
    std::variant<Ipv4, Ipv6> family_;
    platform::unix::SocketImpl recv_socket_;
    std::optional<platform::unix::SocketImpl> send_socket_;
};

}  // namespace vorrel_core::net
