// Per-round probe bookkeeping: 512 probe slots indexed by sequence number relative to the
// round's first one, the next TTL and sequence, and what is known about the target. It also
// decides the identifier, ports and flags of every probe so responses can be matched back.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::strategy {

// A received response reduced to what matching and bookkeeping need.
struct StrategyResponse {
    probe::IcmpPacketType icmp_packet_type;
    TraceId trace_id{};
    Sequence sequence{};
    std::optional<TypeOfService> tos;
    std::optional<Checksum> expected_udp_checksum;
    std::optional<Checksum> actual_udp_checksum;
    Instant received{};
    IpAddress addr;
    bool is_target = false;
    std::optional<probe::Extensions> exts;

    static StrategyResponse from(const probe::Response& response, const StrategyConfig& config);
};

namespace state {

inline constexpr std::size_t MAX_PROBES = 512;

class TracerState {
public:
    TracerState(const StrategyConfig& config, const clock::Clock& clock);

    probe::Probe next_probe(Instant sent);
    probe::Probe reissue_probe(Instant sent);
    void fail_probe();
    // Completes the awaited slot the response answers; a response received before that probe
    // was sent leaves the slot awaited.
    void complete_probe(const StrategyResponse& response);
    void advance_round(TimeToLive first_ttl);

    // The used slots of the round, in slot order.
    std::span<const probe::ProbeStatus> probes() const;
    std::optional<TimeToLive> max_sent_ttl() const;
    bool sparse_ttl_plan_sent() const;
    std::optional<Instant> latest_sent_or_received_time() const;

    // How many probes the round has issued.
    std::size_t issued() const { return static_cast<std::uint16_t>(sequence_.value - round_sequence_.value); }

    TimeToLive ttl() const { return ttl_; }
    void set_ttl(TimeToLive ttl) { ttl_ = ttl; }
    Sequence sequence() const { return sequence_; }
    Sequence round_sequence() const { return round_sequence_; }
    RoundId round() const { return round_; }
    bool target_found() const { return target_found_; }
    std::optional<TimeToLive> target_ttl() const { return target_ttl_; }
    std::optional<TimeToLive> max_received_ttl() const { return max_received_ttl_; }
    Instant round_start() const { return round_start_; }
    std::optional<Instant> received_time() const { return received_time_; }

private:
    struct ProbeData {
        TraceId identifier;
        Port src_port;
        Port dest_port;
        Flags flags;
    };
    ProbeData probe_data() const;
    probe::Probe issue(Instant sent, TimeToLive ttl);

    std::array<probe::ProbeStatus, MAX_PROBES> slots_{};
    StrategyConfig config_;
    const clock::Clock* clock_;
    Instant round_start_;
    std::optional<Instant> received_time_;
    RoundId round_{0};
    std::optional<TimeToLive> max_received_ttl_;
    std::optional<TimeToLive> target_ttl_;
    Sequence sequence_;
    Sequence round_sequence_;
    bool target_found_ = false;
    TimeToLive ttl_;
};

}  // namespace state
}  // namespace vorrel_core::strategy
