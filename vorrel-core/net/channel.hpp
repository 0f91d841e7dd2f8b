// The probe channel of one run: opens the sockets its protocol and family need, puts each
// probe on the wire, and turns what comes back (ICMP messages on the one receive socket, and
// finished TCP connection attempts) into responses. Belongs to one run on one thread.
#pragma once

#include <boost/container/static_vector.hpp>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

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

// A TCP probe whose connection attempt has ended (answered, given up or completed): its
// socket stays open, bound to the probe's source port, until the round ends, so that no other
// prober takes the port while an answer to the probe may still come.
struct HeldTcpProbe {
    platform::unix::SocketImpl socket;
    Port src_port;
    Port dest_port;
    // The kernel sent the SYN again before the attempt ended: an answer may be to the copy.
    bool retransmitted = false;
};

class Channel final : public Network {
public:
    static constexpr std::size_t MAX_TCP_PROBES = 256;
    // A connection attempt ends by this age at the latest, before the kernel would send its
    // SYN again (its first retransmission comes after 1 s): a probe is one SYN on the wire, and
    // an answer is always to that SYN. The run's TCP connect time-out ends it earlier if shorter.
    static constexpr Duration TCP_ATTEMPT_LIMIT = std::chrono::milliseconds(800);

    // Opens the channel's sockets. `clock` is the run's and must outlive the channel.
    // Errors: `InvalidPacketSize` above 1024 bytes; `BadConfig` for the unprivileged mode
    // (not offered on Linux) or a source and target of different families; `IoError` when a
    // socket cannot be made or the IPv6 UDP send socket cannot be bound to the source.
    static Expected<std::unique_ptr<Channel>> connect(const ChannelConfig& config, const clock::Clock& clock);

    // `ProbeFailed` for failures that concern only this probe (IPv4: an unreachable network
    // or host, an ICMP packet the kernel refuses, a source address that cannot be bound),
    // `AddressInUse` for a TCP source port that is taken, any other error ends the run. A TCP
    // probe dispatched while 256 are in flight ends the oldest attempt first.
    Expected<void> send_probe(const probe::Probe& probe) override;
    // At most one response per call: a waiting ICMP message first; for TCP then the oldest
    // finished connection attempt; otherwise a wait of up to the read time-out. The attempt of
    // a TCP probe whose ICMP answer comes in ends at once; an answer that may be to a SYN the
    // kernel sent again is dropped.
    Expected<std::optional<probe::Response>> recv_probe() override;
    // Closes the sockets of the TCP probes whose attempts have ended, giving their ports up.
    void end_round() override;

    std::size_t in_flight_tcp_probes() const { return in_flight_tcp_probes_.size(); }
    std::size_t held_tcp_probes() const { return held_tcp_probes_.size(); }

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
    // Ends the attempt of an in-flight probe and keeps its socket until the round ends.
    HeldTcpProbe& end_tcp_attempt(TcpProbe probe);
    // The ICMP answer to a TCP probe: ends the probe's attempt; none when the answer may be to
    // a SYN sent again.
    std::optional<probe::Response> settle_tcp_icmp_answer(probe::Response response);

    const clock::Clock* clock_;
    Protocol protocol_;
    Duration read_timeout_;
    Duration tcp_connect_timeout_;
    std::optional<Instant> icmp_ready_time_;
    bool icmp_read_pending_ = false;
    Duration tcp_attempt_limit_;
    boost::container::static_vector<TcpProbe, MAX_TCP_PROBES> in_flight_tcp_probes_;
    std::vector<HeldTcpProbe> held_tcp_probes_;
    std::variant<Ipv4, Ipv6> family_;
    platform::unix::SocketImpl recv_socket_;
    std::optional<platform::unix::SocketImpl> send_socket_;
};

}  // namespace vorrel_core::net
