/*
 * Folds finished rounds into per-TTL hop statistics. Each round is applied to flow 0, the merged
 * view, and, while the registry has room, to the flow of the path it took, found or registered by
 * matching responders hop by hop. FlowState::apply reads each used slot once in slot order and
 * updates the hop at its TTL; responses timed before their probe are dropped and logged through a
 * process-wide rate limiter.
 */
#include "vorrel-core/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillvane_support/clock.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "vorrel-core/clock.hpp"

namespace vorrel_core::state {
namespace {

// Shared by every State in the process, so the rate limit applies across traces.
clock::RateLimitedLine INVALID_TIMING_SAMPLE_LOG;

double to_ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Rounds to the nearest tick, e.g. 1.2345678 ms becomes 1234568.
Duration from_ms(double ms) { return Duration(static_cast<std::int64_t>(std::llround(ms * 1e6))); }

std::uint64_t epoch_ms(Instant t) {
    const auto ns = t.time_since_epoch().count();
    // Times before the clock's epoch clamp to 0 instead of wrapping the unsigned result.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

struct SentFields {
    TimeToLive ttl;
    RoundId round;
    Port src_port;
    Port dest_port;
    Sequence sequence;
};

// The sent fields of a failed, awaited or complete slot; none for NotSent and Skipped, which hold
// no probe.
std::optional<SentFields> sent_fields(const probe::ProbeStatus& status) {
    if (const auto* f = probe::as_failed(status))
        return SentFields{f->ttl, f->round, f->src_port, f->dest_port, f->sequence};
    if (const auto* a = probe::as_awaited(status))
        return SentFields{a->ttl, a->round, a->src_port, a->dest_port, a->sequence};
    if (const auto* c = probe::as_complete(status))
        return SentFields{c->ttl, c->round, c->src_port, c->dest_port, c->sequence};
    return std::nullopt;
}

void push_sample(Hop& hop, Duration sample, std::uint64_t max_samples) {
    // Keeps at most max_samples, newest first: with a limit of 3, [c, b, a] plus d becomes [d, c,
    // b]; a limit of 0 keeps none.
    if (max_samples == 0) return;
    if (hop.rtt_samples.size() >= max_samples) hop.rtt_samples.pop_back();
    hop.rtt_samples.insert(hop.rtt_samples.begin(), sample);
}

// Whether the Awaited probe at `index` is the first unanswered hop after which nothing in the
// round answered.
bool starts_forward_loss(std::span<const probe::ProbeStatus> probes, TimeToLive ttl) {
    // Finds the first slot in slot order sent with a higher TTL; forward loss needs that slot
    // awaited and every later slot awaited or skipped. E.g. TTL 1 complete, 2 and 3 awaited, then
    // a skipped slot gives true for TTL 2; with no higher-TTL slot the result is false.
    for (std::size_t j = 0; j < probes.size(); ++j) {
        auto fields = sent_fields(probes[j]);
        if (!fields || !(fields->ttl > ttl)) continue;
        if (!probe::as_awaited(probes[j])) return false;
        for (std::size_t k = j + 1; k < probes.size(); ++k) {
            if (!probe::as_awaited(probes[k]) && !probe::is_skipped(probes[k])) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

Flow::CheckStatus Flow::check(const Flow& path) const {
    bool merge = false;
    const std::size_t common = std::min(entries.size(), path.entries.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto& mine = entries[i];
        const auto& theirs = path.entries[i];
        // Only a disagreement where both hops are known rejects the path; an unknown hop on either
        // side matches anything.
        if (mine.known && theirs.known && *mine.known != *theirs.known) return CheckStatus::NoMatch;
        // E.g. this flow [A, ?] and path [A, B, C] give MatchMerge, both for the filled hop and
        // for the extra length.
        if (!mine.known && theirs.known) merge = true;
    }
    if (merge || path.entries.size() > entries.size()) return CheckStatus::MatchMerge;
    return CheckStatus::Match;
}

FlowId FlowRegistry::register_flow(const Flow& path) {
    // The first registered flow that is not NoMatch takes the path, even if a later one would also
    // match.
    for (auto& [flow, id] : flows_) {
        const auto status = flow.check(path);
        if (status == Flow::CheckStatus::NoMatch) continue;
        if (status == Flow::CheckStatus::MatchMerge) {
            const std::size_t longer = std::max(flow.entries.size(), path.entries.size());
            std::vector<FlowEntry> merged(longer);
            for (std::size_t i = 0; i < longer; ++i) {
                const bool in_flow = i < flow.entries.size();
                const bool in_path = i < path.entries.size();
                if (in_flow && in_path) {
                    // Known hops of the registered flow are kept and its unknown ones take the
                    // path's entry; positions past the shorter one come from the longer.
                    merged[i] = flow.entries[i].known ? flow.entries[i] : path.entries[i];
                } else {
                    merged[i] = in_flow ? flow.entries[i] : path.entries[i];
                }
            }
            flow.entries = std::move(merged);
        }
        return id;
    }
    // New ids start from 1, leaving 0 to State's merged flow.
    const FlowId id = next_id_;
    flows_.emplace_back(path, id);
    next_id_.value += 1;
    return id;
}

void FlowState::apply(const Round& round) {
    round_count += 1;
    highest_ttl = std::max(highest_ttl, round.largest_ttl);
    latest_round_ttl = round.largest_ttl;
    bool forward_loss_seen = false;
    std::optional<Checksum> previous_actual;
    for (const auto& status : round.probes) {
        auto fields = sent_fields(status);
        if (!fields) continue;  // NotSent, Skipped
        const TimeToLive t = fields->ttl;
        // The hop array covers TTLs 1 to 254 at index TTL - 1, so TTL 0 and larger TTLs are
        // skipped.
        if (t.value == 0 || t.value > HOP_COUNT) continue;  // no hop holds these TTLs
        const auto* complete = probe::as_complete(status);
        // A reply timed before its send gives no RTT; it is logged and the slot counts nowhere,
        // not even for lowest_ttl.
        if (complete && complete->received < complete->sent) {
            maybe_log_invalid_timing_sample(t, complete->sequence, complete->sent, complete->received,
                                            quillvane_support::now_ms());
            continue;
        }
        if (lowest_ttl.value == 0 || lowest_ttl > t) lowest_ttl = t;
        highest_round = highest_round ? std::max(*highest_round, fields->round) : fields->round;
        Hop& hop = hops[t.value - 1];
        hop.ttl = t;
        hop.last_src_port = fields->src_port.value;
        hop.last_dest_port = fields->dest_port.value;
        hop.last_sequence = fields->sequence.value;

        if (probe::as_failed(status)) {
            hop.sent_count += 1;
            hop.failed_count += 1;
            // Failed and unanswered probes push a zero sample, so the sample list keeps one entry
            // per sent probe.
            push_sample(hop, Duration::zero(), max_samples);
            continue;
        }
        if (probe::as_awaited(status)) {
            hop.sent_count += 1;
            push_sample(hop, Duration::zero(), max_samples);
            // Only the first awaited slot that starts forward loss counts as such; every awaited
            // slot after it in this round counts as trailing loss.
            if (forward_loss_seen) {
                hop.trailing_loss_count += 1;
            } else if (starts_forward_loss(round.probes, t)) {
                hop.forward_loss_count += 1;
                forward_loss_seen = true;
            }
            continue;
        }

        const Duration rtt = complete->received - complete->sent;
        const double x = to_ms(rtt);
        hop.sent_count += 1;
        hop.received_count += 1;
        hop.rtt_sample_count += 1;
        hop.rtt_total += rtt;

        // With no previous RTT the difference is taken from 0, so a first reply of 12 ms enters
        // the jitter mean and maximum as 12 ms while last_jitter stays unset.
        const double previous = hop.last_rtt ? to_ms(*hop.last_rtt) : 0.0;
        const double d = std::fabs(x - previous);
        if (hop.last_rtt) hop.last_jitter = from_ms(d);
        const double n = static_cast<double>(hop.rtt_sample_count);
        hop.jitter_mean_ms += (d - hop.jitter_mean_ms) / n;
        // Adds the difference, floored at 0.5 ms, minus a sixteenth of the current value plus 0.5;
        // e.g. from 0 with d = 2 it becomes 1.5.
        hop.jitter_interarrival_ms += std::max(d, 0.5) - (hop.jitter_interarrival_ms + 8.0) / 16.0;
        const Duration jitter = from_ms(d);
        hop.jitter_max = hop.jitter_max ? std::max(*hop.jitter_max, jitter) : jitter;

        hop.last_rtt = rtt;
        push_sample(hop, rtt, max_samples);
        hop.best_rtt = hop.best_rtt ? std::min(*hop.best_rtt, rtt) : rtt;
        hop.worst_rtt = hop.worst_rtt ? std::max(*hop.worst_rtt, rtt) : rtt;

        // Running mean over received replies; rtt_m2 then adds the squared distance from the
        // updated mean.
        hop.rtt_mean_ms += (x - hop.rtt_mean_ms) / n;
        hop.rtt_m2 += (x - hop.rtt_mean_ms) * (x - hop.rtt_mean_ms);

        auto it = std::find_if(hop.addresses.begin(), hop.addresses.end(),
                               [&](const auto& entry) { return entry.first == complete->host; });
        if (it == hop.addresses.end()) {
            hop.addresses.emplace_back(complete->host, 1);
        } else {
            it->second += 1;
        }
        hop.extensions = complete->extensions;
        hop.last_tos = complete->tos;
        hop.last_icmp_packet_type = complete->icmp_packet_type;

        // The first such reply in the round is compared with its expected checksum, each later one
        // with the previous reply's actual checksum; nat_status becomes 1 on equality, 2
        // otherwise, and stays 0 for a hop never checked.
        if (complete->expected_udp_checksum && complete->actual_udp_checksum) {
            const Checksum compare_to = previous_actual ? *previous_actual : *complete->expected_udp_checksum;
            hop.nat_status = *complete->actual_udp_checksum == compare_to ? 1 : 2;
            previous_actual = complete->actual_udp_checksum;
        }
    }
}

// Flow 0 exists from the start because hops() reads it with at().
State::State(std::uint64_t max_samples, std::uint64_t max_flows) : max_samples_(max_samples), max_flows_(max_flows) {
    FlowState merged;
    merged.max_samples = max_samples;
    flows_.emplace(FlowId{0}, std::move(merged));
}

void State::update_from_round(const Round& round) {
    Flow path;
    for (const auto& status : round.probes) {
        if (const auto* c = probe::as_complete(status)) {
            path.entries.push_back(FlowEntry::of(c->host));
        } else if (probe::as_awaited(status)) {
            path.entries.push_back(FlowEntry::unknown());
        }
    }
    // Failed, skipped and unsent slots add no entry, so the path holds only awaited and answered
    // slots, cut to largest_ttl entries.
    if (path.entries.size() > round.largest_ttl.value) path.entries.resize(round.largest_ttl.value);
    update_trace_flow(FlowId{0}, round);
    // Once max_flows_ flows are registered, no round is matched or recorded per flow and
    // current_flow_ keeps its last value; a limit of 0 keeps only flow 0.
    if (registry_.flows().size() < max_flows_) {
        current_flow_ = registry_.register_flow(path);
        update_trace_flow(current_flow_, round);
    }
}

void State::update_trace_flow(FlowId id, const Round& round) {
    // Flow states are created on first use with the state-wide sample limit.
    auto it = flows_.find(id);
    if (it == flows_.end()) {
        FlowState fresh;
        fresh.max_samples = max_samples_;
        it = flows_.emplace(id, std::move(fresh)).first;
    }
    it->second.apply(round);
}

std::span<const Hop> State::hops() const {
    const FlowState& merged = flows_.at(FlowId{0});
    const unsigned low = merged.lowest_ttl.value;
    const unsigned high = std::min<unsigned>(merged.highest_ttl.value, HOP_COUNT);
    // Empty until a hop has been recorded. E.g. lowest 3 and highest 5 give indices 2 to 4, three
    // hops.
    if (low == 0 || high == 0 || high < low) return {};
    return std::span<const Hop>(merged.hops.data() + (low - 1), high - low + 1);
}

std::optional<std::string> maybe_log_invalid_timing_sample(TimeToLive ttl, Sequence sequence, Instant sent,
                                                           Instant received, std::uint64_t now_ms) {
    // admit gives no value when the line is held back; otherwise that value is printed as the
    // suppressed count.
    auto suppressed = INVALID_TIMING_SAMPLE_LOG.admit(now_ms);
    if (!suppressed) return std::nullopt;
    std::string line = fmt::format(
        "quillvane trace timing sample dropped: reason=received_before_sent ttl={} sequence={} sent_ms={} "
        "received_ms={} suppressed={}",
        ttl.value, sequence.value, epoch_ms(sent), epoch_ms(received), *suppressed);
    quillvane_support::write_diagnostic_line(line);
    return line;
}

}  // namespace vorrel_core::state
