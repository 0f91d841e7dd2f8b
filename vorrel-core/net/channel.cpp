/*
 * Puts probes on the wire and turns what comes back into responses, over one receive socket plus
 * either one shared send socket (ICMP, UDP) or a new stream socket per TCP probe. `connect` opens
 * the sockets, `send_probe` dispatches by protocol and family through the free functions below,
 * and `recv_probe` returns at most one outcome per call. A TCP probe moves from
 * `in_flight_tcp_probes_` to `held_tcp_probes_` when its attempt ends, and `end_round` empties the
 * held list. `icmp_read_pending_` and `icmp_ready_time_` carry a burst of ICMP reads from one call
 * to the next.
 */
#include "vorrel-core/net/channel.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "vorrel-core/net/common.hpp"
#include "vorrel-core/net/platform/unix/platform.hpp"

namespace vorrel_core::net {

using platform::unix::SocketImpl;
using quillvane_support::ByteView;
using Kind = error::ErrorKind;

namespace {

// Both the receive buffer size and the bound `connect` puts on the configured packet size: 1024 is
// accepted, 1025 gives `InvalidPacketSize`.
constexpr std::size_t MAX_PACKET_SIZE = 1024;

// Wraps a failed socket call as an `IoError` engine error, which is the only variant the
// `ErrorMapper` steps inspect and rewrite.
template <class T>
Expected<T> io(platform::unix::IoResult<T> result) {
    if (!result) return fail(error::Error::io(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// An unreachable host or network, or an invalid-input refusal by the kernel, becomes
// `ProbeFailed`, so only this probe fails; any other send error ends the run. A mapper only
// touches an `IoError`, so once one step has rewritten the result the later steps pass it through.
Expected<void> dispatch_icmp_probe(const Ipv4& v4, SocketImpl& send, const probe::Probe& probe) {
    std::array<std::uint8_t, Ipv4::PACKET_BUFFER> buffer{};
    auto packet = v4.icmp_probe_packet(buffer, probe);
    if (!packet) return std::unexpected(packet.error());
    auto sent = io(send.send_to(*packet, SocketAddress(v4.dest_addr, 0)));
    sent = ErrorMapper::probe_failed(std::move(sent), Kind::host_unreachable());
    sent = ErrorMapper::probe_failed(std::move(sent), Kind::net_unreachable());
    return ErrorMapper::probe_failed(std::move(sent), Kind::std(error::StdKind::InvalidInput));
}

// Unlike ICMP, the destination carries the probe's port, and an invalid-input refusal is not
// mapped, so it ends the run.
Expected<void> dispatch_udp_probe(const Ipv4& v4, SocketImpl& send, const probe::Probe& probe) {
    std::array<std::uint8_t, Ipv4::PACKET_BUFFER> buffer{};
    auto packet = v4.udp_probe_packet(buffer, probe);
    if (!packet) return std::unexpected(packet.error());
    auto sent = io(send.send_to(*packet, SocketAddress(v4.dest_addr, probe.dest_port.value)));
    sent = ErrorMapper::probe_failed(std::move(sent), Kind::host_unreachable());
    return ErrorMapper::probe_failed(std::move(sent), Kind::net_unreachable());
}

// The shared IPv6 send socket takes the probe's hop limit and traffic class before each send.
Expected<void> send_ipv6_part(const Ipv6& v6, SocketImpl& send, const probe::Probe& probe,
                              std::span<const std::uint8_t> part) {
    // Either option failing ends the run before anything is sent.
    if (auto hops = io(send.set_unicast_hops_v6(probe.ttl.value)); !hops) return hops;
    if (auto tclass = io(send.set_tclass_v6(v6.tos.value)); !tclass) return tclass;
    // A raw IPv6 socket takes only port 0 (or its own protocol number) in the destination.
    return io(send.send_to(part, SocketAddress(v6.dest_addr, 0, v6.target_scope_id)));
}

Expected<void> dispatch_icmp_probe(const Ipv6& v6, SocketImpl& send, const probe::Probe& probe) {
    std::array<std::uint8_t, Ipv6::TRANSPORT_BUFFER> buffer{};
    auto part = v6.icmp_probe_packet(buffer, probe);
    if (!part) return std::unexpected(part.error());
    return send_ipv6_part(v6, send, probe, *part);
}

// Same path as ICMPv6; the UDP checksum covers the source address that `connect` fixed by binding
// the send socket.
Expected<void> dispatch_udp_probe(const Ipv6& v6, SocketImpl& send, const probe::Probe& probe) {
    std::array<std::uint8_t, Ipv6::TRANSPORT_BUFFER> buffer{};
    auto part = v6.udp_probe_packet(buffer, probe);
    if (!part) return std::unexpected(part.error());
    return send_ipv6_part(v6, send, probe, *part);
}

// Opens one stream socket per probe, bound to the probe's source port so answers can be matched by
// ports. An in-progress report from bind or connect counts as success: the attempt goes on and its
// end is seen later through writability in `recv_probe`. A taken port becomes `AddressInUse`; an
// unbindable source address or an unreachable network becomes `ProbeFailed`.
Expected<SocketImpl> dispatch_tcp_probe(const Ipv4& v4, const probe::Probe& probe) {
    auto socket = io(SocketImpl::new_stream_socket_ipv4());
    if (!socket) return socket;
    const SocketAddress local(v4.src_addr, probe.src_port.value);
    auto bound = ErrorMapper::in_progress(io(socket->bind(local)));
    bound = ErrorMapper::addr_in_use(std::move(bound), local);
    bound = ErrorMapper::probe_failed(std::move(bound), Kind::std(error::StdKind::AddrNotAvailable));
    if (!bound) return std::unexpected(bound.error());
    // Set before connect, because connect sends the SYN that carries them.
    if (auto ttl = io(socket->set_ttl(probe.ttl.value)); !ttl) return std::unexpected(ttl.error());
    if (auto tos = io(socket->set_tos(v4.tos.value)); !tos) return std::unexpected(tos.error());
    const SocketAddress remote(v4.dest_addr, probe.dest_port.value);
    auto connected = ErrorMapper::in_progress(io(socket->connect(remote)));
    connected = ErrorMapper::addr_in_use(std::move(connected), remote);
    // Address-not-available on connect is reported as `AddressInUse` for the remote address,
    // before the `ProbeFailed` step can see it.
    connected = ErrorMapper::connect_port_clash(std::move(connected), remote);
    connected = ErrorMapper::probe_failed(std::move(connected), Kind::net_unreachable());
    if (!connected) return std::unexpected(connected.error());
    return socket;
}

// Same sequence with hop limit, traffic class and scope ids, but without `ProbeFailed` steps, so
// an unavailable source or unreachable network ends the run.
Expected<SocketImpl> dispatch_tcp_probe(const Ipv6& v6, const probe::Probe& probe) {
    auto socket = io(SocketImpl::new_stream_socket_ipv6());
    if (!socket) return socket;
    const SocketAddress local(v6.src_addr, probe.src_port.value, v6.source_scope_id);
    auto bound = ErrorMapper::in_progress(io(socket->bind(local)));
    bound = ErrorMapper::addr_in_use(std::move(bound), local);
    if (!bound) return std::unexpected(bound.error());
    if (auto hops = io(socket->set_unicast_hops_v6(probe.ttl.value)); !hops) return std::unexpected(hops.error());
    if (auto tclass = io(socket->set_tclass_v6(v6.tos.value)); !tclass) return std::unexpected(tclass.error());
    const SocketAddress remote(v6.dest_addr, probe.dest_port.value, v6.target_scope_id);
    auto connected = ErrorMapper::in_progress(io(socket->connect(remote)));
    connected = ErrorMapper::addr_in_use(std::move(connected), remote);
    connected = ErrorMapper::connect_port_clash(std::move(connected), remote);
    if (!connected) return std::unexpected(connected.error());
    return socket;
}

}  // namespace

// `tcp_attempt_limit_` is the shorter of the connect time-out and `TCP_ATTEMPT_LIMIT`: 500 ms
// stays 500 ms, 2 s becomes 800 ms.
Channel::Channel(const ChannelConfig& config, const clock::Clock& clock, SocketImpl recv_socket,
                 std::optional<SocketImpl> send_socket, std::variant<Ipv4, Ipv6> family)
    : clock_(&clock),
      protocol_(config.protocol),
      read_timeout_(config.read_timeout),
      tcp_connect_timeout_(config.tcp_connect_timeout),
      tcp_attempt_limit_(std::min(config.tcp_connect_timeout, TCP_ATTEMPT_LIMIT)),
      family_(std::move(family)),
      recv_socket_(std::move(recv_socket)),
      send_socket_(std::move(send_socket)) {
    // A round issues at most 512 probes; their sockets are kept until it ends.
    if (protocol_ == Protocol::Tcp) held_tcp_probes_.reserve(512);
}

// The configuration checks come before any socket is opened. TCP gets no shared send socket, since
// each probe opens its own; the private constructor is why plain `new` is used.
Expected<std::unique_ptr<Channel>> Channel::connect(const ChannelConfig& config, const clock::Clock& clock) {
    if (config.packet_size.value > MAX_PACKET_SIZE)
        return fail(error::Error::invalid_packet_size(config.packet_size.value));
    if (config.privilege_mode == PrivilegeMode::Unprivileged) {
        return fail(error::Error::bad_config("unprivileged mode (datagram ICMP sockets) is not supported on Linux"));
    }
    if (config.source_addr.is_v4() != config.target_addr.is_v4()) {
        return fail(error::Error::bad_config("source and target addresses are of different families"));
    }
    if (auto started = platform::unix::startup(); !started) return std::unexpected(started.error());
    const bool v4 = config.source_addr.is_v4();
    auto order = platform::unix::PlatformImpl::byte_order_for_address(config.source_addr);
    if (!order) return std::unexpected(order.error());

    std::optional<SocketImpl> send;
    if (config.protocol != Protocol::Tcp) {
        const bool icmp = config.protocol == Protocol::Icmp;
        auto made = io(v4 ? (icmp ? SocketImpl::new_icmp_send_socket_ipv4() : SocketImpl::new_udp_send_socket_ipv4())
                          : (icmp ? SocketImpl::new_icmp_send_socket_ipv6() : SocketImpl::new_udp_send_socket_ipv6()));
        if (!made) return std::unexpected(made.error());
        if (!v4 && !icmp) {
            // The UDP checksum is computed over the source address: the kernel must not pick
            // another one.
            auto bound = io(made->bind(SocketAddress(config.source_addr, 0, config.source_scope_id)));
            if (!bound) return std::unexpected(bound.error());
        }
        send = std::move(*made);
    }
    auto recv = io(v4 ? SocketImpl::new_recv_socket_ipv4() : SocketImpl::new_recv_socket_ipv6());
    if (!recv) return std::unexpected(recv.error());
    std::variant<Ipv4, Ipv6> family = v4 ? std::variant<Ipv4, Ipv6>(Ipv4::from_config(config, *order))
                                         : std::variant<Ipv4, Ipv6>(Ipv6::from_config(config));
    return std::unique_ptr<Channel>(new Channel(config, clock, std::move(*recv), std::move(send), std::move(family)));
}

// ICMP and UDP dereference `send_socket_`, which `connect` creates for those protocols.
Expected<void> Channel::send_probe(const probe::Probe& probe) {
    switch (protocol_) {
        case Protocol::Icmp:
            return std::visit([&](const auto& f) { return dispatch_icmp_probe(f, *send_socket_, probe); }, family_);
        case Protocol::Udp:
            return std::visit([&](const auto& f) { return dispatch_udp_probe(f, *send_socket_, probe); }, family_);
        case Protocol::Tcp:
            return dispatch_tcp_probe(probe);
    }
    return {};
}

// A failed socket open leaves the in-flight list unchanged. At 256 attempts the front entry, the
// oldest since entries are appended, is ended and held first, keeping the fixed-capacity list
// within its slots. `start` is read after the dispatch.
Expected<void> Channel::dispatch_tcp_probe(const probe::Probe& probe) {
    auto socket = std::visit([&](const auto& f) { return net::dispatch_tcp_probe(f, probe); }, family_);
    if (!socket) return std::unexpected(socket.error());
    if (in_flight_tcp_probes_.size() == MAX_TCP_PROBES) {
        TcpProbe oldest = std::move(in_flight_tcp_probes_.front());
        in_flight_tcp_probes_.erase(in_flight_tcp_probes_.begin());
        end_tcp_attempt(std::move(oldest));
    }
    in_flight_tcp_probes_.push_back(TcpProbe{clock_->now(), std::move(*socket), probe.src_port, probe.dest_port});
    return {};
}

// The returned reference points into `held_tcp_probes_` and is valid only until that vector grows.
// A failed retransmission query counts as not retransmitted.
HeldTcpProbe& Channel::end_tcp_attempt(TcpProbe probe) {
    // Asked before the attempt ends: ending it clears what the kernel knows of it.
    const bool retransmitted = probe.socket.retransmitted().value_or(false);
    // Best effort: an attempt the kernel has ended already (reset, ICMP error) has nothing to stop.
    (void)probe.socket.disconnect();
    held_tcp_probes_.push_back(HeldTcpProbe{std::move(probe.socket), probe.src_port, probe.dest_port, retransmitted});
    return held_tcp_probes_.back();
}

// Non-TCP responses, or those quoting another destination than the target, pass through. Matching
// is by both ports: an in-flight attempt is ended and held, and its answer dropped if the SYN went
// out twice; a held probe drops it only when marked retransmitted.
std::optional<probe::Response> Channel::settle_tcp_icmp_answer(probe::Response response) {
    const auto* tcp = std::get_if<probe::TcpProtocolResponse>(&response.data.proto_resp);
    const IpAddress target = std::visit([](const auto& f) { return f.dest_addr; }, family_);
    if (tcp == nullptr || tcp->dest_addr != target) return response;
    const auto same_probe = [&](Port src, Port dest) {
        return src.value == tcp->src_port && dest.value == tcp->dest_port;
    };
    for (auto it = in_flight_tcp_probes_.begin(); it != in_flight_tcp_probes_.end(); ++it) {
        if (!same_probe(it->src_port, it->dest_port)) continue;
        TcpProbe answered = std::move(*it);
        in_flight_tcp_probes_.erase(it);
        if (end_tcp_attempt(std::move(answered)).retransmitted) return std::nullopt;
        return response;
    }
    for (const HeldTcpProbe& held : held_tcp_probes_) {
        if (same_probe(held.src_port, held.dest_port) && held.retransmitted) return std::nullopt;
    }
    return response;
}

// In-flight attempts are kept and carry over into the next round.
void Channel::end_round() { held_tcp_probes_.clear(); }

// Right after a ready read the poll does not wait, so queued messages are drained before blocking
// again.
Expected<std::optional<probe::Response>> Channel::recv_probe() {
    if (protocol_ != Protocol::Tcp) return recv_icmp_probe(icmp_read_pending_ ? Duration::zero() : read_timeout_);

    const bool was_pending = icmp_read_pending_;
    auto icmp = recv_icmp_probe(Duration::zero());
    if (!icmp) return icmp;
    if (*icmp) return settle_tcp_icmp_answer(std::move(**icmp));

    const Instant now = clock_->now();
    for (auto it = in_flight_tcp_probes_.begin(); it != in_flight_tcp_probes_.end();) {
        // Age is clamped to zero when the start lies after now. Example: limit 800 ms, start 0,
        // now 850 ms gives age 850 ms, so the attempt is ended and held.
        const Duration age = it->start > now ? Duration::zero() : now - it->start;
        if (age < tcp_attempt_limit_) {
            ++it;
            continue;
        }
        TcpProbe expired = std::move(*it);
        it = in_flight_tcp_probes_.erase(it);
        end_tcp_attempt(std::move(expired));
    }
    // The oldest writable attempt is taken; a failed writability check skips that socket rather
    // than ending the run.
    for (auto it = in_flight_tcp_probes_.begin(); it != in_flight_tcp_probes_.end(); ++it) {
        auto writable = it->socket.is_writable();
        if (!writable || !*writable) continue;
        const Instant completion_time = clock_->now();
        // A reset or SYN-ACK after a SYN sent again may answer the copy: its time is not the probe's.
        const bool retransmitted = it->socket.retransmitted().value_or(false);
        TcpProbe done = std::move(*it);
        in_flight_tcp_probes_.erase(it);
        Expected<std::optional<probe::Response>> result = std::optional<probe::Response>{};
        // A possibly retransmitted attempt yields an empty result but is still this call's one
        // outcome.
        if (!retransmitted) result = recv_tcp_socket_at(done.socket, done.src_port, done.dest_port, completion_time);
        held_tcp_probes_.push_back(HeldTcpProbe{std::move(done.socket), done.src_port, done.dest_port, retransmitted});
        return result;
    }
    // The previous call had found ICMP data ready, so this call returns empty instead of blocking.
    if (was_pending) return std::optional<probe::Response>{};
    // Only the receive socket is watched, so a TCP attempt finishing during this wait is seen on a
    // later call.
    return recv_icmp_probe(read_timeout_);
}

// `icmp_ready_time_` is set when readability is first seen and kept while the burst lasts, so each
// message without a kernel timestamp gets that time. A not-readable poll or a would-block read
// ends the burst; a non-matching message keeps it, so the next call polls without waiting.
Expected<std::optional<probe::Response>> Channel::recv_icmp_probe(Duration timeout) {
    auto readable = io(recv_socket_.is_readable(timeout));
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) {
        icmp_read_pending_ = false;
        icmp_ready_time_.reset();
        return std::optional<probe::Response>{};
    }
    if (!icmp_ready_time_) icmp_ready_time_ = clock_->now();
    icmp_read_pending_ = true;
    auto read = recv_icmp_probe_result_at(*icmp_ready_time_);
    if (!read) return std::unexpected(read.error());
    if (read->outcome == ReadOutcome::WouldBlock) {
        icmp_read_pending_ = false;
        icmp_ready_time_.reset();
    }
    return std::move(read->response);
}

// Would-block is an outcome, not an error, so a readiness report with nothing left to read is
// harmless.
Expected<Channel::Read> Channel::recv_icmp_probe_result_at(Instant fallback_recv_time) {
    std::array<std::uint8_t, MAX_PACKET_SIZE> buffer{};
    auto got = recv_socket_.recv_with_timestamp(buffer, *clock_);
    if (!got) {
        if (got.error().kind() == Kind::std(error::StdKind::WouldBlock)) return Read{ReadOutcome::WouldBlock, {}};
        return fail(error::Error::io(got.error()));
    }
    // Clamped so the view never extends past the buffer.
    const ByteView bytes(buffer.data(), std::min(got->bytes, buffer.size()));
    const Instant recv = got->kernel_time.value_or(fallback_recv_time);
    Expected<std::optional<probe::Response>> decoded;
    std::string_view context;
    if (const auto* v4 = std::get_if<Ipv4>(&family_)) {
        context = "ipv4:icmp_recv";
        decoded = v4->extract_probe_resp(bytes, recv);
    } else {
        context = "ipv6:icmp_recv";
        // A raw socket sees every ICMP message of the host: one that cannot be ours is dropped.
        if (bytes.size() < 8 || !got->source || !got->source->ip().is_v6()) return Read{ReadOutcome::NotMatched, {}};
        decoded = std::get<Ipv6>(family_).extract_probe_resp(bytes, got->source->ip(), recv);
    }
    // A message too short to decode cannot answer one of our probes, which the routers quote
    // whole; anybody may send one, so it is dropped rather than ending the run.
    if (!decoded && decoded.error().packet_error()) return Read{ReadOutcome::NotMatched, {}};
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) return Read{ReadOutcome::NotMatched, {}};
    // Recorded only for messages that became responses.
    clock::record_icmp_recv_timing_diagnostics(clock::IcmpRecvObservation::of(context, got->reason), got->kernel_time);
    return Read{ReadOutcome::Response, std::move(*decoded)};
}

// A pending connection-refused error gives `TcpRefused` from the target; any other pending error
// gives no response. Without an error the handshake finished: the peer address becomes the
// response address, a missing peer gives `MissingAddr`, and the connection is shut down. Both
// responses carry the time writability was seen.
Expected<std::optional<probe::Response>> Channel::recv_tcp_socket_at(SocketImpl& socket, Port src_port, Port dest_port,
                                                                     Instant completion_time) {
    const IpAddress target = std::visit([](const auto& f) { return f.dest_addr; }, family_);
    auto pending = io(socket.take_error());
    if (!pending) return std::unexpected(pending.error());
    probe::Response response;
    response.data.recv = completion_time;
    response.data.proto_resp = probe::TcpProtocolResponse{target, src_port.value, dest_port.value, std::nullopt};
    if (*pending) {
        if ((*pending)->kind != platform::unix::SocketError::Kind::ConnectionRefused) {
            return std::optional<probe::Response>{};
        }
        response.kind = probe::Response::Kind::TcpRefused;
        response.data.addr = target;
    } else {
        auto peer = io(socket.peer_addr());
        if (!peer) return std::unexpected(peer.error());
        if (!*peer) return fail(error::Error::missing_addr());
        if (auto shut = io(socket.shutdown()); !shut) return std::unexpected(shut.error());
        response.kind = probe::Response::Kind::TcpReply;
        response.data.addr = (*peer)->ip();
    }
    clock::record_tcp_completion_observed();
    return response;
}

}  // namespace vorrel_core::net
