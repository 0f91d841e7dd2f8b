// Hop statistics of a trace: per TTL the responders, counts, round-trip times with their
// spread, jitter, loss and the latest ICMP extensions; kept for the merged flow (every round)
// and for each distinct path that rounds took.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vorrel-core/probe.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core {

// One finished round: its used probe slots in slot order and the highest TTL the statistics
// treat as part of the path.
struct Round {
    std::span<const probe::ProbeStatus> probes;
    TimeToLive largest_ttl{};
};

namespace state {

struct FlowId {
    std::uint64_t value = 0;
    friend auto operator<=>(const FlowId&, const FlowId&) = default;
};

// One hop of a path: the responder, or none when the probe went unanswered.
struct FlowEntry {
    std::optional<IpAddress> known;
    static FlowEntry unknown() { return {}; }
    static FlowEntry of(IpAddress addr) { return {addr}; }
    friend bool operator==(const FlowEntry&, const FlowEntry&) = default;
};

struct Flow {
    std::vector<FlowEntry> entries;

    enum class CheckStatus { Match, NoMatch, MatchMerge };
    // How `path` relates to this registered flow.
    CheckStatus check(const Flow& path) const;
    friend bool operator==(const Flow&, const Flow&) = default;
};

class FlowRegistry {
public:
    // The id of the first registered flow `path` matches (merging unknown hops into it), or
    // of `path` registered as a new flow.
    FlowId register_flow(const Flow& path);
    const std::vector<std::pair<Flow, FlowId>>& flows() const { return flows_; }

private:
    std::vector<std::pair<Flow, FlowId>> flows_;
    FlowId next_id_{1};
};

struct Hop {
    TimeToLive ttl{};
    // Responders in the order first seen, with their counts.
    std::vector<std::pair<IpAddress, std::uint64_t>> addresses;
    std::uint64_t sent_count = 0;
    std::uint64_t received_count = 0;
    std::uint64_t rtt_sample_count = 0;
    std::uint64_t failed_count = 0;
    std::uint64_t forward_loss_count = 0;
    std::uint64_t trailing_loss_count = 0;
    Duration rtt_total{};
    std::optional<Duration> last_rtt;
    std::optional<Duration> best_rtt;
    std::optional<Duration> worst_rtt;
    double rtt_mean_ms = 0;
    double rtt_m2 = 0;
    std::vector<Duration> rtt_samples;  // newest first
    std::optional<Duration> last_jitter;
    double jitter_mean_ms = 0;
    std::optional<Duration> jitter_max;
    double jitter_interarrival_ms = 0;
    std::optional<probe::Extensions> extensions;
    std::optional<TypeOfService> last_tos;
    std::optional<probe::IcmpPacketType> last_icmp_packet_type;
    std::uint16_t last_src_port = 0;
    std::uint16_t last_dest_port = 0;
    std::uint16_t last_sequence = 0;
    std::uint8_t nat_status = 0;
};

inline constexpr std::size_t HOP_COUNT = 254;

struct FlowState {
    std::vector<Hop> hops = std::vector<Hop>(HOP_COUNT);
    std::uint64_t max_samples = 256;
    TimeToLive lowest_ttl{};
    TimeToLive highest_ttl{};
    TimeToLive latest_round_ttl{};
    std::optional<RoundId> highest_round;
    std::uint64_t round_count = 0;

    // Applies one finished round to this flow.
    void apply(const Round& round);
};

class State {
public:
    State(std::uint64_t max_samples, std::uint64_t max_flows);

    void update_from_round(const Round& round);
    void update_trace_flow(FlowId id, const Round& round);
    // The merged flow's hops from its lowest to its highest TTL.
    std::span<const Hop> hops() const;

    const FlowRegistry& registry() const { return registry_; }
    const std::optional<std::string>& error() const { return error_; }
    void set_error(std::string text) { error_ = std::move(text); }
    const std::map<FlowId, FlowState>& flows() const { return flows_; }
    std::uint64_t max_samples() const { return max_samples_; }
    std::uint64_t max_flows() const { return max_flows_; }
    FlowId current_flow() const { return current_flow_; }

private:
    FlowRegistry registry_;
    std::optional<std::string> error_;
    std::map<FlowId, FlowState> flows_;
    std::uint64_t max_samples_;
    std::uint64_t max_flows_;
    FlowId current_flow_{0};
};

// The process-wide limiter of the dropped-sample line (a response received before its probe
// was sent). Gives the line when one is printed at `now_ms`.
std::optional<std::string> maybe_log_invalid_timing_sample(TimeToLive ttl, Sequence sequence, Instant sent,
                                                           Instant received, std::uint64_t now_ms);

}  // namespace state
}  // namespace vorrel_core
