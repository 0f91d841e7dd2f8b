/*
 * Drives one trace round by round. Each run step sends at most one probe, drains the waiting
 * responses into the tracer state and, once the round's time rules allow, hands the round to the
 * handler and starts the next. Sending takes the TTL from the plan when there is one. Otherwise
 * the TTL is limited by how far it may run ahead of the highest answered TTL, or by the target's
 * TTL once that is known. TCP sends retry with reissued probes after AddressInUse, up to the
 * round's slot capacity. The tracer state is the only state these steps share; the strategy's own
 * members do not change after construction.
 */
#include "vorrel-core/strategy/strategy.hpp"

#include <algorithm>

namespace vorrel_core::strategy {

// A `since` after `now` counts as not exceeded, so the subtraction never goes negative. The test
// is strict: since 10 ms and now 40 ms give 30 ms, which exceeds a 25 ms limit but not a 30 ms
// one.
bool exceeds(std::optional<Instant> since, Instant now, Duration limit) {
    if (!since || *since > now) return false;
    return now - *since > limit;
}

Strategy::Strategy(const StrategyConfig& config, const clock::Clock& clock, RoundHandler handler)
    : config_(config), clock_(&clock), handler_(std::move(handler)) {}

// The send comes before the receive, and the round-end test comes last so that it sees every
// response taken in this step. An error from sending or receiving returns before the round can
// end.
Expected<void> Strategy::run(net::Network& network, state::TracerState& st, RunProbeFlags& flags) const {
    if (auto sent = send_request(network, st); !sent) return sent;
    if (auto received = recv_response(network, st); !received) return received;
    if (round_ended(st)) {
        publish_trace(st, flags);
        network.end_round();
    }
    return {};
}

// A ProbeFailed error is absorbed: the probe's slot is marked failed and the step reports success,
// so the trace goes on. Every other error, AddressInUse included, goes back to the caller.
Expected<void> Strategy::do_send(net::Network& network, state::TracerState& st, const probe::Probe& probe) const {
    auto sent = network.send_probe(probe);
    if (!sent && sent.error().variant() == error::Error::Variant::ProbeFailed) {
        st.fail_probe();
        return {};
    }
    return sent;
}

Expected<void> Strategy::send_request(net::Network& network, state::TracerState& st) const {
    TimeToLive t = st.ttl();
    // With a plan, the TTL jumps forward to the plan's next TTL at or after it. When no planned
    // TTL within max_ttl is left, it becomes max_ttl + 1, which the check below rejects. With plan
    // {2,3}, TTL 1 becomes 2, and TTL 4 becomes max_ttl + 1.
    const bool has_plan = !config_.ttl_plan.empty();
    if (has_plan && t <= config_.max_ttl) {
        auto planned = config_.ttl_plan.next_at_or_after(t);
        t = planned && *planned <= config_.max_ttl ? *planned
                                                   : TimeToLive(static_cast<std::uint8_t>(config_.max_ttl.value + 1));
        st.set_ttl(t);
    }
    bool window_allows = false;
    if (has_plan) {
        window_allows = config_.ttl_plan.contains(t);
    } else if (auto target = st.target_ttl()) {
        window_allows = t <= *target;
    } else {
        // With no plan and no known target, the TTL may run at most max_inflight - 1 above the
        // highest answered TTL, which counts as 0 when nothing has answered. With answered 3 and
        // max_inflight 4, TTLs 4 to 6 give 1 to 3 and pass; TTL 7 gives 4 and waits.
        const std::uint8_t answered = st.max_received_ttl().value_or(TimeToLive{}).value;
        window_allows = static_cast<std::uint8_t>(t.value - answered) < config_.max_inflight.value;
    }
    if (!(t <= config_.max_ttl) || st.target_found() || !window_allows) return {};

    if (config_.protocol != Protocol::Tcp) {
        const probe::Probe probe = st.next_probe(clock_->now());
        return do_send(network, st, probe);
    }
    // Only TCP retries. Each AddressInUse failure reissues the probe and sends it again while the
    // round has a free slot within the smaller of max_round_probes and MAX_PROBES. Running out
    // returns insufficient_capacity.
    const std::size_t capacity = std::min(config_.max_round_probes, state::MAX_PROBES);
    if (st.issued() >= capacity) return fail(error::Error::insufficient_capacity());
    probe::Probe probe = st.next_probe(clock_->now());
    auto sent = do_send(network, st, probe);
    while (!sent && sent.error().variant() == error::Error::Variant::AddressInUse) {
        if (st.issued() >= capacity) return fail(error::Error::insufficient_capacity());
        probe = st.reissue_probe(clock_->now());
        sent = do_send(network, st, probe);
    }
    return sent;
}

// ICMP responses only need their quoted destination, when present, to be the target. UDP and TCP
// responses must also fit the port direction, and with Kind::None none of them is accepted. UDP
// under Dublin over IPv6 must also carry the magic marker.
bool Strategy::validate(const probe::Response& response) const {
    const auto ports_fit = [&](std::uint16_t src, std::uint16_t dest) {
        const auto& dir = config_.port_direction;
        switch (dir.kind) {
            case PortDirection::Kind::FixedSrc:
                return src == dir.first.value;
            case PortDirection::Kind::FixedDest:
                return dest == dir.first.value;
            case PortDirection::Kind::FixedBoth:
                return src == dir.first.value && dest == dir.second.value;
            case PortDirection::Kind::None:
                return false;
        }
        return false;
    };
    const auto& proto = response.data.proto_resp;
    if (const auto* icmp = std::get_if<probe::IcmpProtocolResponse>(&proto)) {
        // Other ICMP probes of this host share the identifier and sequence space: an error
        // about one of them quotes another destination and must not fill a slot of this trace.
        return !icmp->dest_addr || *icmp->dest_addr == config_.target_addr;
    }
    if (const auto* udp = std::get_if<probe::UdpProtocolResponse>(&proto)) {
        if (!ports_fit(udp->src_port, udp->dest_port) || udp->dest_addr != config_.target_addr) return false;
        if (config_.multipath_strategy == MultipathStrategy::Dublin && config_.target_addr.is_v6()) {
            return udp->has_magic;
        }
        return true;
    }
    // Anything that is neither ICMP nor UDP is read as TCP; std::get throws bad_variant_access if
    // the variant holds another type.
    const auto& tcp = std::get<probe::TcpProtocolResponse>(proto);
    return ports_fit(tcp.src_port, tcp.dest_port) && tcp.dest_addr == config_.target_addr;
}

bool Strategy::check_trace_id(const StrategyResponse& response) const {
    // A trace id of 0 is accepted as well as this trace's own identifier.
    return response.trace_id == config_.trace_identifier || response.trace_id.value == 0;
}

Expected<void> Strategy::recv_response(net::Network& network, state::TracerState& st) const {
    for (bool taken = false;; taken = true) {
        // Responses that never run dry (a flood, whoever sends it) must not hold the round
        // past its longest duration: the round-end test gets its turn.
        if (taken && past_max_round_duration(st)) return {};
        auto received = network.recv_probe();
        if (!received) return std::unexpected(received.error());
        // An empty optional means no response is waiting, which ends the drain for this step.
        if (!*received) return {};
        const probe::Response& response = **received;
        if (!validate(response)) continue;
        const StrategyResponse sr = StrategyResponse::from(response, config_);
        if (!check_trace_id(sr)) continue;
        // The offset is computed in 16 bits, so sequences that wrap past 65535 still give the
        // right distance. A round starting at 65530 and a response with sequence 4 give offset 10.
        // A reply to a round 512 sequences earlier gives 65024 and is dropped.
        const std::uint16_t offset = static_cast<std::uint16_t>(sr.sequence.value - st.round_sequence().value);
        if (offset >= state::MAX_PROBES) continue;
        st.complete_probe(sr);
    }
}

bool Strategy::past_max_round_duration(const state::TracerState& st) const {
    const Instant now = clock_->now();
    // Elapsed time is clamped to zero when round_start is not before now.
    const Duration elapsed = now > st.round_start() ? now - st.round_start() : Duration::zero();
    return elapsed > config_.max_round_duration;
}

// Past max_round_duration the round always ends, and up to min_round_duration it never does. In
// between, it ends either when the target is found and the recorded receive time is older than the
// grace duration, or when a sparse TTL plan has been sent and the latest send or receive is older
// than the grace duration.
bool Strategy::round_ended(const state::TracerState& st) const {
    const Instant now = clock_->now();
    const Duration elapsed = now > st.round_start() ? now - st.round_start() : Duration::zero();
    if (elapsed > config_.max_round_duration) return true;
    if (!(elapsed > config_.min_round_duration)) return false;
    if (st.target_found() && exceeds(st.received_time(), now, config_.grace_duration)) return true;
    return st.sparse_ttl_plan_sent() && exceeds(st.latest_sent_or_received_time(), now, config_.grace_duration);
}

void Strategy::publish_trace(state::TracerState& st, RunProbeFlags& flags) const {
    // The reported hop count: with a plan, the highest TTL sent; otherwise the target's TTL;
    // otherwise one past the highest answered TTL, capped at one below the next TTL to send.
    // Answered 3 with next TTL 9 gives min(4, 8) = 4; with next TTL 4 it gives 3. With nothing
    // known it stays 0.
    TimeToLive largest{};
    if (!config_.ttl_plan.empty()) {
        largest = st.max_sent_ttl().value_or(TimeToLive{});
    } else if (auto target = st.target_ttl()) {
        largest = *target;
    } else if (auto answered = st.max_received_ttl()) {
        const std::uint8_t above = static_cast<std::uint8_t>(answered->value + 1);
        const std::uint8_t below_next = static_cast<std::uint8_t>(st.ttl().value - 1);
        largest = TimeToLive(std::min(above, below_next));
    }
    const Round round{st.probes(), largest};
    // The handler and the flag scan both run before advance_round, while st still holds this
    // round's probes.
    handler_(round);
    // The flags are only ever set, so they tell whether any round so far had an awaited or
    // completed probe, and whether any had a failed one.
    for (const auto& status : round.probes) {
        if (probe::as_awaited(status) || probe::as_complete(status)) flags.awaited_or_complete = true;
        if (probe::as_failed(status)) flags.failed = true;
    }
    st.advance_round(config_.first_ttl);
}

}  // namespace vorrel_core::strategy
