// The round loop: sends probes of rising TTL while the in-flight window allows, takes in the
// responses that answer this round's probes, ends rounds by their time rules and hands each
// finished round to the hop statistics.
#pragma once

#include <functional>
#include <optional>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/net/network.hpp"
#include "vorrel-core/state.hpp"
#include "vorrel-core/strategy/state.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core {

// Set (never cleared) at the end of every round.
struct RunProbeFlags {
    bool awaited_or_complete = false;
    bool failed = false;
};

namespace strategy {

// True when `since` is present, not after `now`, and more than `limit` before it.
bool exceeds(std::optional<Instant> since, Instant now, Duration limit);

class Strategy {
public:
    using RoundHandler = std::function<void(const Round&)>;

    Strategy(const StrategyConfig& config, const clock::Clock& clock, RoundHandler handler);

    // One step: send at most one probe, take every waiting response, and end the round when
    // its time is up.
    Expected<void> run(net::Network& network, state::TracerState& st, RunProbeFlags& flags) const;

    // Whether a response's protocol part fits this trace's ports and target.
    bool validate(const probe::Response& response) const;
    bool check_trace_id(const StrategyResponse& response) const;
    Expected<void> do_send(net::Network& network, state::TracerState& st, const probe::Probe& probe) const;

private:
    Expected<void> send_request(net::Network& network, state::TracerState& st) const;
    Expected<void> recv_response(net::Network& network, state::TracerState& st) const;
    bool past_max_round_duration(const state::TracerState& st) const;
    bool round_ended(const state::TracerState& st) const;
    void publish_trace(state::TracerState& st, RunProbeFlags& flags) const;

    StrategyConfig config_;
    const clock::Clock* clock_;
    RoundHandler handler_;
};

}  // namespace strategy
}  // namespace vorrel_core
