/*
 * Turns parsed responses into strategy responses and keeps the probe slots of the current round.
 * StrategyResponse::from recovers the sequence a response answers from whichever fields its
 * protocol and multipath strategy vary, mirroring the identifiers and ports probe_data assigns
 * when TracerState issues a probe. next_probe and reissue_probe write awaited slots and advance
 * the sequence; complete_probe and fail_probe later change those slots, and advance_round resets
 * the per-round state before the next round.
 */
#include "vorrel-core/strategy/state.hpp"

#include <algorithm>

namespace vorrel_core::strategy {

using probe::ProbeStatus;

StrategyResponse StrategyResponse::from(const probe::Response& response, const StrategyConfig& config) {
    using Kind = probe::Response::Kind;
    StrategyResponse out;
    out.received = response.data.recv;
    out.addr = response.data.addr;
    // Only ICMP errors are tested against the target address; echo replies and TCP answers count
    // as from the target wherever they come from.
    const bool from_target = response.data.addr == config.target_addr;
    switch (response.kind) {
        case Kind::TimeExceeded:
            out.icmp_packet_type = probe::IcmpPacketType::time_exceeded(response.code);
            out.is_target = from_target;
            out.exts = response.extensions;
            break;
        case Kind::DestinationUnreachable:
            out.icmp_packet_type = probe::IcmpPacketType::unreachable(response.code);
            out.is_target = from_target;
            out.exts = response.extensions;
            break;
        case Kind::EchoReply:
            out.icmp_packet_type = probe::IcmpPacketType::echo_reply(response.code);
            out.is_target = true;
            break;
        case Kind::TcpReply:
        case Kind::TcpRefused:
            out.icmp_packet_type = probe::IcmpPacketType::not_applicable();
            out.is_target = true;
            break;
    }
    const auto to_tos = [](const std::optional<std::uint8_t>& t) -> std::optional<TypeOfService> {
        if (!t) return std::nullopt;
        return TypeOfService(*t);
    };
    if (const auto* icmp = std::get_if<probe::IcmpProtocolResponse>(&response.data.proto_resp)) {
        out.trace_id = TraceId(icmp->identifier);
        out.sequence = Sequence(icmp->sequence);
        out.tos = to_tos(icmp->tos);
    } else if (const auto* udp = std::get_if<probe::UdpProtocolResponse>(&response.data.proto_resp)) {
        out.tos = to_tos(udp->tos);
        switch (config.multipath_strategy) {
            case MultipathStrategy::Classic:
                // Classic varies one port per probe, so the sequence is read back from the port
                // that is not fixed.
                out.sequence = Sequence(config.port_direction.kind == PortDirection::Kind::FixedDest ? udp->src_port
                                                                                                     : udp->dest_port);
                break;
            case MultipathStrategy::Paris:
                // Paris keeps ports fixed within a round and tells probes apart by checksum.
                out.sequence = Sequence(udp->actual_udp_checksum);
                break;
            case MultipathStrategy::Dublin:
                // Over IPv4 the sequence travels in the identifier, and both checksums are passed
                // on for the hop statistics' NAT comparison.
                if (config.target_addr.is_v4()) {
                    out.sequence = Sequence(udp->identifier);
                    out.expected_udp_checksum = Checksum(udp->expected_udp_checksum);
                    out.actual_udp_checksum = Checksum(udp->actual_udp_checksum);
                } else {
                    // The payload length is the offset from the initial sequence, truncated to 16
                    // bits; e.g. initial 33434 and length 5 give 33439.
                    out.sequence =
                        Sequence(static_cast<std::uint16_t>(udp->payload_len + config.initial_sequence.value));
                }
                break;
        }
    } else {
        const auto& tcp = std::get<probe::TcpProtocolResponse>(response.data.proto_resp);
        out.tos = to_tos(tcp.tos);
        // TCP varies the destination port when the source is fixed, and the source port otherwise.
        out.sequence =
            Sequence(config.port_direction.kind == PortDirection::Kind::FixedSrc ? tcp.dest_port : tcp.src_port);
    }
    return out;
}

namespace state {

TracerState::TracerState(const StrategyConfig& config, const clock::Clock& clock)
    : config_(config),
      clock_(&clock),
      round_start_(clock.now()),
      sequence_(config.initial_sequence),
      round_sequence_(config.initial_sequence),
      ttl_(config.first_ttl) {}

TracerState::ProbeData TracerState::probe_data() const {
    const Port s(sequence_.value);
    // Changes per round and stays fixed within one, wrapping modulo 65535; e.g. initial sequence
    // 33434 in round 3 gives 33437.
    const Port r(static_cast<std::uint16_t>((round_.value + config_.initial_sequence.value) % 65535));
    const auto& dir = config_.port_direction;
    // Puts the varying port on the side the direction leaves free; with no direction both ports
    // are 0.
    const auto ports = [&](Port varying) -> std::pair<Port, Port> {
        switch (dir.kind) {
            case PortDirection::Kind::FixedSrc:
                return {dir.first, varying};
            case PortDirection::Kind::FixedDest:
                return {varying, dir.first};
            case PortDirection::Kind::FixedBoth:
                return {dir.first, dir.second};
            case PortDirection::Kind::None:
                break;
        }
        return {Port{}, Port{}};
    };
    switch (config_.protocol) {
        case Protocol::Icmp:
            // ICMP carries the configured trace identifier and no ports.
            return {config_.trace_identifier, Port{}, Port{}, Flags{}};
        case Protocol::Tcp: {
            auto [src, dest] = ports(s);
            return {TraceId{}, src, dest, Flags{}};
        }
        case Protocol::Udp:
            break;
    }
    switch (config_.multipath_strategy) {
        case MultipathStrategy::Classic: {
            auto [src, dest] = ports(s);
            return {TraceId{}, src, dest, Flags{}};
        }
        case MultipathStrategy::Paris: {
            auto [src, dest] = ports(r);
            return {TraceId{}, src, dest, Flags{Flags::PARIS_CHECKSUM}};
        }
        case MultipathStrategy::Dublin: {
            auto [src, dest] = ports(r);
            // The sequence doubles as identifier, which IPv4 responses return in their identifier
            // field.
            return {TraceId(sequence_.value), src, dest, Flags{Flags::DUBLIN_IPV6_PAYLOAD_LENGTH}};
        }
    }
    // Reached only for a strategy value outside the three enumerators.
    return {};
}

probe::Probe TracerState::issue(Instant sent, TimeToLive ttl) {
    const ProbeData data = probe_data();
    probe::Probe p;
    p.sequence = sequence_;
    p.identifier = data.identifier;
    p.src_port = data.src_port;
    p.dest_port = data.dest_port;
    p.ttl = ttl;
    p.round = round_;
    p.sent = sent;
    p.flags = data.flags;
    slots_[issued() % MAX_PROBES] = p;
    // Wraps from 65535 to 0 through the 16-bit cast.
    sequence_ = Sequence(static_cast<std::uint16_t>(sequence_.value + 1));
    return p;
}

probe::Probe TracerState::next_probe(Instant sent) {
    probe::Probe p = issue(sent, ttl_);
    // Each call moves to the next TTL; the cast wraps 255 to 0.
    ttl_ = TimeToLive(static_cast<std::uint8_t>(ttl_.value + 1));
    return p;
}

probe::Probe TracerState::reissue_probe(Instant sent) {
    // Needs at least one issued probe. The last slot becomes Skipped and a new probe with a fresh
    // sequence goes out at ttl_ - 1, the TTL next_probe last used, leaving ttl_ unchanged.
    const std::size_t last = issued() - 1;
    slots_[last % MAX_PROBES] = probe::Skipped{};
    return issue(sent, TimeToLive(static_cast<std::uint8_t>(ttl_.value - 1)));
}

void TracerState::fail_probe() {
    const std::size_t last = issued() - 1;
    // Only an awaited last slot becomes a failure; a completed or skipped one is left alone.
    if (const auto* p = probe::as_awaited(slots_[last % MAX_PROBES])) {
        slots_[last % MAX_PROBES] =
            probe::ProbeFailed{p->sequence, p->identifier, p->src_port, p->dest_port, p->ttl, p->round, p->sent};
    }
}

void TracerState::complete_probe(const StrategyResponse& response) {
    // The offset from the round's first sequence, taken in 16 bits so it survives wraparound,
    // serves as the slot index; e.g. start 65530 and sequence 2 give 8. Offsets of MAX_PROBES or
    // more are dropped.
    const std::size_t index = static_cast<std::uint16_t>(response.sequence.value - round_sequence_.value);
    if (index >= MAX_PROBES) return;
    const auto* p = probe::as_awaited(slots_[index]);
    // Only awaited slots complete, so a second response to the same probe is ignored.
    if (p == nullptr) return;
    // Received before the probe went out: it answers another probe that carried the same
    // identity, and the slot stays awaited.
    if (response.received < p->sent) return;
    probe::ProbeComplete c;
    c.sequence = p->sequence;
    c.identifier = p->identifier;
    c.src_port = p->src_port;
    c.dest_port = p->dest_port;
    c.ttl = p->ttl;
    c.round = p->round;
    c.sent = p->sent;
    c.host = response.addr;
    c.received = response.received;
    c.icmp_packet_type = response.icmp_packet_type;
    c.tos = response.tos;
    c.expected_udp_checksum = response.expected_udp_checksum;
    c.actual_udp_checksum = response.actual_udp_checksum;
    c.extensions = response.exts;
    const TimeToLive ttl = c.ttl;
    slots_[index] = std::move(c);

    // target_ttl_ keeps the lowest TTL the target answered at; a non-target reply at or above it
    // clears it, e.g. target at TTL 10 and then a router at TTL 12.
    if (response.is_target) {
        target_ttl_ = target_ttl_ ? std::min(*target_ttl_, ttl) : ttl;
    } else if (target_ttl_ && !(*target_ttl_ > ttl)) {
        target_ttl_.reset();
    }
    max_received_ttl_ = max_received_ttl_ ? std::max(*max_received_ttl_, ttl) : ttl;
    // Holds the receive time of the latest completion processed, not the greatest one.
    received_time_ = response.received;
    if (response.is_target) target_found_ = true;
}

void TracerState::advance_round(TimeToLive first_ttl) {
    // Dublin over IPv6 resets once the sequence reaches initial + MAX_PROBES, since its payload
    // length encodes the offset from the initial sequence; other cases reset at 65023.
    const std::uint32_t limit = config_.multipath_strategy == MultipathStrategy::Dublin && config_.target_addr.is_v6()
                                    ? std::uint32_t{config_.initial_sequence.value} + MAX_PROBES
                                    : 65023u;
    if (sequence_.value >= limit) sequence_ = config_.initial_sequence;
    target_found_ = false;
    // Set after any reset, so complete_probe measures offsets from the new round's first sequence.
    round_sequence_ = sequence_;
    received_time_.reset();
    max_received_ttl_.reset();
    round_start_ = clock_->now();
    round_ = RoundId(round_.value + 1);
    ttl_ = first_ttl;
}

std::span<const ProbeStatus> TracerState::probes() const {
    return std::span<const ProbeStatus>(slots_.data(), std::min(issued(), MAX_PROBES));
}

namespace {

std::optional<TimeToLive> sent_ttl(const ProbeStatus& status) {
    if (const auto* f = probe::as_failed(status)) return f->ttl;
    if (const auto* a = probe::as_awaited(status)) return a->ttl;
    if (const auto* c = probe::as_complete(status)) return c->ttl;
    return std::nullopt;
}

}  // namespace

std::optional<TimeToLive> TracerState::max_sent_ttl() const {
    std::optional<TimeToLive> best;
    for (const auto& status : probes()) {
        // Keeps the highest TTL among failed, awaited and complete slots; none when no such slot
        // exists.
        if (auto ttl = sent_ttl(status); ttl && (!best || *ttl > *best)) best = ttl;
    }
    return best;
}

bool TracerState::sparse_ttl_plan_sent() const {
    // False without a plan and true when the TTL range is empty; otherwise true once every plan
    // TTL from first_ttl to max_ttl has a failed, awaited or complete slot. Plan TTLs outside that
    // range are ignored.
    if (config_.ttl_plan.empty()) return false;
    if (config_.max_ttl < config_.first_ttl) return true;
    TtlPlan sent;
    for (const auto& status : probes()) {
        if (auto ttl = sent_ttl(status)) sent.insert(*ttl);
    }
    // An unsigned counter lets the loop reach a max_ttl of 255 without wrapping.
    for (unsigned t = config_.first_ttl.value; t <= config_.max_ttl.value; ++t) {
        const TimeToLive ttl(static_cast<std::uint8_t>(t));
        if (config_.ttl_plan.contains(ttl) && !sent.contains(ttl)) return false;
    }
    return true;
}

std::optional<Instant> TracerState::latest_sent_or_received_time() const {
    // Starts from the last processed receive time and keeps the latest of it and every send and
    // receive time in the slots.
    std::optional<Instant> latest = received_time_;
    const auto take = [&](Instant t) {
        if (!latest || t > *latest) latest = t;
    };
    for (const auto& status : probes()) {
        if (const auto* f = probe::as_failed(status)) take(f->sent);
        if (const auto* a = probe::as_awaited(status)) take(a->sent);
        if (const auto* c = probe::as_complete(status)) {
            take(c->sent);
            take(c->received);
        }
    }
    return latest;
}

}  // namespace state
}  // namespace vorrel_core::strategy
