// The packet path of the capture state after its exclusions: the periodic prune of the
// packet flow table and the endpoint label cache, the label of an infrastructure endpoint
// from that cache, nDPI inspection of the packet flow within its budget, and the hand-over to
// the flow evidence update.
#include "quillvane_capture_helper/helper_runtime/state/packet_flows.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::packet_flows {

namespace {
// Gives an entry's current stamp, so the stamp order can compare each heap record against the live
// entry it names.
std::uint64_t stamp_of(const PacketEndpointClassification& entry) { return entry.stamp_ms; }
}  // namespace

// A record is noted only when the key was new; when it already exists the map keeps its old value
// and the order is left as it is, since that entry already has a record.
std::pair<PacketEndpointClassificationTable::iterator, bool> PacketEndpointClassificationTable::emplace(
    PacketEndpointClassificationKey key, PacketEndpointClassification value) {
    auto result = map_.emplace(std::move(key), std::move(value));
    if (result.second) note_stamp(result.first->first, result.first->second.stamp_ms);
    return result;
}

// The stamp order needs every entry to hold a record no later than its stamp, so only a stamp that
// moves back needs a new record. Example: stamp 5000 replaced by 4000 notes a record at 4000;
// replaced by 6000, the old 5000 record surfaces first and is moved to 6000. The stored value also
// replaces `evidence_agrees`.
void PacketEndpointClassificationTable::assign(iterator it, PacketEndpointClassification value) {
    const std::uint64_t stamp = value.stamp_ms;
    const std::uint64_t before = it->second.stamp_ms;
    it->second = std::move(value);
    // A later stamp is found when the entry's record surfaces; an earlier one needs its own.
    if (stamp < before) note_stamp(it->first, stamp);
}

// The same rule as `assign`: only a stamp set earlier than before adds a record.
void PacketEndpointClassificationTable::touch(iterator it, std::uint64_t stamp_ms) {
    const std::uint64_t before = it->second.stamp_ms;
    it->second.stamp_ms = stamp_ms;
    if (stamp_ms < before) note_stamp(it->first, stamp_ms);
}

// Noting may first rebuild every record from the map, once records reach twice the entries plus
// 64.
void PacketEndpointClassificationTable::note_stamp(const PacketEndpointClassificationKey& key,
                                                   std::uint64_t stamp_ms) {
    order_.note(map_, stamp_of, key, stamp_ms);
}

// False when the map is empty, so callers that loop while the table is over a size always make
// progress.
bool PacketEndpointClassificationTable::evict_least_recently_used() {
    return order_.evict_least(map_, stamp_of).has_value();
}

}  // namespace quillvane_capture_helper::helper_runtime::packet_flows

namespace quillvane_capture_helper::helper_runtime::state {

namespace packet = quillvane_capture::packet;
namespace stats = quillvane_capture::stats;
using classification::PacketFlowClassification;
using packet_flows::PacketEndpointClassificationKeyView;
using packet_flows::PacketFlowEntry;
using packet_flows::PacketFlowKey;
using quillvane_support::saturating_add;
using quillvane_support::saturating_sub;

namespace {

// Saturates, so a stats counter stays at its maximum instead of wrapping to zero.
void count(std::uint64_t& counter) { counter = saturating_add(counter, 1); }

// Removes the `excess` entries of `map` that `older` orders first.
template <class Map, class Older>
void remove_oldest(Map& map, std::size_t excess, Older older) {
    // Needed because `excess - 1` below would wrap for zero; callers pass at most the map's size.
    if (excess == 0) return;
    using Iterator = typename Map::iterator;
    // `nth_element` only partitions the iterators, so the `excess` oldest entries land in the
    // first slots in linear time without a full sort. Example: 8200 flows cut to 8192 gives excess
    // 8 and a pivot at index 7.
    std::vector<Iterator> order;
    order.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) order.push_back(it);
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess - 1), order.end(),
                     [&older](const Iterator& a, const Iterator& b) { return older(a->second, b->second); });
    // Erasing never moves the other entries of the table.
    for (std::size_t i = 0; i < excess; ++i) map.erase(order[i]);
}

}  // namespace

std::string_view packet_flow_side_text(fmt::memory_buffer& out, std::string_view ip, std::uint16_t port) {
    out.clear();
    out.append(ip);
    out.push_back(':');
    const fmt::format_int digits(port);
    out.append(std::string_view(digits.data(), digits.size()));
    return std::string_view(out.data(), out.size());
}

// True when either classifier is present.
bool CaptureState::has_hostname_classifier() const {
    return static_cast<bool>(environment_.hostname_classifier) || ndpi_classifier.has_value();
}

// The environment's classifier takes precedence and nDPI is asked only without it; none comes back
// when neither exists or nDPI finds no label.
std::optional<HostnameLabel> CaptureState::classify_hostname_candidate(std::string_view host, std::uint16_t port,
                                                                       std::string_view candidate) {
    if (environment_.hostname_classifier) return environment_.hostname_classifier(host, port, candidate);
    if (!ndpi_classifier) return std::nullopt;
    auto result = ndpi_classifier->classify_flow_from_hostname_candidates(host, port, candidate);
    if (!result) return std::nullopt;
    return HostnameLabel{std::move(result->label), result->confidence_kind};
}

void CaptureState::record_packet_ndpi_classification_timing(std::optional<std::uint64_t> start) {
    finish_timing(stats::TimedOperation::PacketNdpiClassification, start);
}

// Evicts least recently used labels one at a time until at most ENDPOINT_LABELS_MAX remain.
// Example: a sweep finding 4097 labels evicts 1025.
void CaptureState::prune_packet_endpoint_classification_cache_to() {
    while (packet_endpoint_classifications.size() > packet_flows::ENDPOINT_LABELS_MAX) {
        (void)packet_endpoint_classifications.evict_least_recently_used();
    }
}

// Removes the flows with the oldest `last_seen_ms` and adds their count to the overflow stat.
// Example: a new flow finding 8192 flows, with target 6144, removes 2048.
void CaptureState::prune_packet_flow_overflow_to(std::size_t target) {
    if (packet_flows.size() <= target) return;
    const std::size_t excess = packet_flows.size() - target;
    remove_oldest(packet_flows, excess,
                  [](const PacketFlowEntry& a, const PacketFlowEntry& b) { return a.state.last_seen_ms < b.state.last_seen_ms; });
    packet_capture_stats.packet_ndpi_flow_overflow_pruned =
        saturating_add(packet_capture_stats.packet_ndpi_flow_overflow_pruned, excess);
}

// Stored only when the active catalog allows this label for the endpoint's evidence text. The new
// value has `evidence_agrees` false, so its first hit goes through the evidence flows. An existing
// key is updated through `assign` to keep the stamp order right, and a new one copies the key
// strings. The cache is then cut back to its maximum.
void CaptureState::remember_packet_endpoint_classification(const PacketEndpointClassificationKeyView& key,
                                                           const PacketFlowClassification& label, std::uint64_t now_ms) {
    fmt::memory_buffer endpoint;
    format_evidence_endpoint_to(endpoint, key.host, key.port, l4_class_of(key.protocol), key.protocol);
    auto catalog = quillvane_service_catalog::active_matcher_catalog();
    if (!classification::packet_flow_is_safe_for_endpoint_cache(*catalog, std::string_view(endpoint.data(), endpoint.size()),
                                                                label)) {
        return;
    }
    if (auto it = packet_endpoint_classifications.find(key); it != packet_endpoint_classifications.end()) {
        packet_endpoint_classifications.assign(it, packet_flows::PacketEndpointClassification{label, now_ms});
    } else {
        packet_endpoint_classifications.emplace(packet_flows::PacketEndpointClassificationKey::from_view(key),
                                                packet_flows::PacketEndpointClassification{label, now_ms});
    }
    prune_packet_endpoint_classification_cache_to();
}

// Walks the evidence flows of the host with the same endpoint text and protocol, skipping those
// with no nDPI service or with the cached label. Any other label sets `other_label`, but only one
// seen within ENDPOINT_LABEL_IDLE_MS of `now` makes the result true. A host with no flow keys
// gives false with `other_label` false.
bool CaptureState::endpoint_label_contradicted(const PacketEndpointClassificationKeyView& key,
                                               std::string_view endpoint,
                                               const packet_flows::PacketEndpointClassification& cached,
                                               std::uint64_t now, bool& other_label) const {
    other_label = false;
    auto keys = remote_ip_flow_keys.find(key.host);
    if (keys == remote_ip_flow_keys.end()) return false;
    for (const FlowEvidenceKey& flow_key : keys->second) {
        if (flow_key.endpoint != endpoint || flow_key.protocol != key.protocol) continue;
        auto flow = flow_evidence.find(flow_key);
        if (flow == flow_evidence.end() || !flow->second.ndpi_service ||
            *flow->second.ndpi_service == cached.classification.label) {
            continue;
        }
        other_label = true;
        if (saturating_sub(now, flow->second.last_seen_ms) <= packet_flows::ENDPOINT_LABEL_IDLE_MS) return true;
    }
    return false;
}

// Clears `evidence_agrees` when an evidence flow carries a label other than the cached one, so the
// next cache hit checks the evidence flows again. The cheap checks come before `endpoint_host`
// builds the host string.
void CaptureState::note_evidence_label(const CachedFlowEvidence& entry) {
    if (packet_endpoint_classifications.empty() || !entry.ndpi_service || !entry.l4_proto ||
        !packet_flows::uses_endpoint_label_cache(entry.port, *entry.l4_proto)) {
        return;
    }
    const std::string host = endpoint_host(entry.endpoint);
    auto cached = packet_endpoint_classifications.find(PacketEndpointClassificationKeyView{host, entry.port, *entry.l4_proto});
    if (cached != packet_endpoint_classifications.end() && cached->second.classification.label != *entry.ndpi_service) {
        cached->second.evidence_agrees = false;
    }
}

// Runs when the table is over PACKET_FLOWS_MAX or at least the interval has passed since the last
// prune. The saturating subtraction gives 0 when packet time moves back, so such a packet skips.
// Example: last prune at 10000, now 10500 and 8000 flows, so it returns.
void CaptureState::prune_packet_flows_periodically(std::uint64_t now) {
    if (packet_flows.size() <= packet_flows::PACKET_FLOWS_MAX &&
        saturating_sub(now, packet_flows_pruned_at_ms) < packet_flows::PACKET_FLOWS_PRUNE_INTERVAL_MS) {
        return;
    }
    // Erasing outside the table's own methods leaves stale order records, which the stamp order
    // drops when they surface or at a rebuild.
    packet_endpoint_classifications.erase_if([now](const auto& item) {
        return saturating_sub(now, item.second.stamp_ms) > packet_flows::ENDPOINT_LABEL_IDLE_MS;
    });
    if (packet_endpoint_classifications.size() >= packet_flows::ENDPOINT_LABELS_SWEEP_AT) {
        prune_packet_endpoint_classification_cache_to();
    }
    // Idle flows are dropped before the overflow cut, so the cut removes live flows only when idle
    // ones were not enough.
    const std::size_t idle = absl::erase_if(packet_flows, [now](const auto& item) {
        return saturating_sub(now, item.second.state.last_seen_ms) > packet_flows::PACKET_FLOW_IDLE_MS;
    });
    packet_capture_stats.packet_ndpi_flow_pruned = saturating_add(packet_capture_stats.packet_ndpi_flow_pruned, idle);
    prune_packet_flow_overflow_to(packet_flows::PACKET_FLOWS_MAX);
    // Stamped only after a full prune, so the interval counts from here.
    packet_flows_pruned_at_ms = now;
}

// The inspection runs on packet time, while the evidence update gets wall-clock time.
// `input.classification` is left pointing into an entry of one of the two tables.
void CaptureState::label_and_record_packet_flow(const packet::PacketFlowObservation& observation,
                                                FlowObservationInput& input, const ObservationFacts& facts) {
    const std::uint64_t now = observation.timestamp_ms;
    prune_packet_flows_periodically(now);

    // The remote host as the caches key it, and its evidence endpoint text (the same for
    // ICMPv6 counted as ICMP).
    const std::string_view host = facts.remote_host;
    // True when the label given was not just changed: a cache hit, a frozen flow, a back-off wait
    // or an unchanged nDPI label. False when there is no host, no usable nDPI flow, no label, or
    // the label changed.
    const bool label_reused = [&]() -> bool {
        if (host.empty()) return false;
        // ICMP (1) and ICMPv6 (58) share protocol 1 in the endpoint key only; the packet flow key
        // keeps the packet's own protocol.
        const std::uint8_t protocol =
            (observation.protocol == 1 || observation.protocol == 58) ? std::uint8_t{1} : observation.protocol;
        const std::uint16_t remote_port = input.remote_port;
        const std::string_view endpoint = facts.endpoint;

        // The endpoint label cache, for infrastructure endpoints.
        std::optional<PacketEndpointClassificationKeyView> endpoint_key;
        if (packet_flows::uses_endpoint_label_cache(remote_port, protocol)) {
            endpoint_key = PacketEndpointClassificationKeyView{host, remote_port, protocol};
            if (auto cached = packet_endpoint_classifications.find(*endpoint_key);
                cached != packet_endpoint_classifications.end()) {
                // Example: stamp 1000 still holds at now 121000 (diff 120000), but not at 121001,
                // when the label is erased.
                bool agrees = saturating_sub(now, cached->second.stamp_ms) <= packet_flows::ENDPOINT_LABEL_IDLE_MS;
                // Evidence flows of the endpoint seen lately must not carry another label.
                // Once none carries another label at all, they are gone through again only
                // after one is given another label: an endpoint's flows may fill the whole
                // evidence table.
                if (agrees && !cached->second.evidence_agrees) {
                    bool other_label = false;
                    agrees = !endpoint_label_contradicted(*endpoint_key, endpoint, cached->second, now, other_label);
                    // Set true only when no evidence flow carries another label at any age, so
                    // later hits skip the walk until `note_evidence_label` clears it.
                    cached->second.evidence_agrees = !other_label;
                }
#ifndef NDEBUG
                // Every test build checks the kept answer against the evidence flows.
                if (agrees && cached->second.evidence_agrees) {
                    bool other_label = false;
                    assert(!endpoint_label_contradicted(*endpoint_key, endpoint, cached->second, now, other_label) &&
                           !other_label && "an evidence flow was given another label without note_evidence_label");
                }
#endif
                if (agrees) {
                    packet_endpoint_classifications.touch(cached, now);
                    input.classification = &cached->second.classification;
                    return true;
                }
                // A stale or contradicted label is dropped, and the packet falls through to
                // inspection of its own flow.
                packet_endpoint_classifications.erase(cached);
            }
        }

        // The packet flow, made at its first packet when nDPI can take it. Without nDPI the
        // table stays empty, and its key need not be written.
        if (!ndpi_classifier && packet_flows.empty()) return false;
        // Written and hashed once per observation, with its facts.
        const packet_flows::PacketFlowKeyView key{facts.packet_flow_lower, facts.packet_flow_higher,
                                                  observation.protocol};
        // The hash from `facts` must be the one `ViewHash` gives for `key`, or the lookup misses.
        auto it = packet_flows.find(key, facts.packet_flow_key_hash);
        if (it == packet_flows.end()) {
            // The cut makes room before insertion, and happens even when no nDPI flow can then be
            // made.
            if (packet_flows.size() >= packet_flows::PACKET_FLOWS_MAX) {
                prune_packet_flow_overflow_to(packet_flows::PACKET_FLOWS_CUT_TO);
            }
            if (!ndpi_classifier) return false;
            auto ndpi_flow = ndpi_classifier->new_packet_flow();
            // When no nDPI flow can be made, no entry is created and the packet gets no label.
            if (!ndpi_flow) return false;
            count(packet_capture_stats.packet_ndpi_flow_created);
            PacketFlowEntry entry;
            entry.state.budget = classification::InspectionBudget::started_at(now);
            entry.state.last_seen_ms = now;
            entry.ndpi_flow = std::move(*ndpi_flow);
            it = packet_flows.emplace(PacketFlowKey::from_view(key), std::move(entry)).first;
        }
        PacketFlowEntry& flow = it->second;
        // Refreshed on every packet, including frozen and waiting ones, so an active flow is never
        // pruned as idle.
        flow.state.last_seen_ms = now;

        if (flow.state.classification) {
            // A settled label is given without running nDPI.
            if (flow.state.should_freeze(matcher_catalog(), endpoint)) {
                count(packet_capture_stats.packet_ndpi_skip_frozen);
                input.classification = &*flow.state.classification;
                return true;
            }
        }
        // Codes 0 to 2 let nDPI inspect the packet, each counted under its own stat. Any other
        // code skips inspection for now, keeping the flow's earlier label if there is one.
        switch (flow.state.budget.attempt(now)) {
            case 0: count(packet_capture_stats.packet_ndpi_attempt_full_feed); break;
            case 1: count(packet_capture_stats.packet_ndpi_attempt_backoff_budget); break;
            case 2: count(packet_capture_stats.packet_ndpi_attempt_backoff_grant); break;
            default:
                count(packet_capture_stats.packet_ndpi_skip_backoff_wait);
                if (flow.state.classification) input.classification = &*flow.state.classification;
                return true;
        }

        count(packet_capture_stats.packet_ndpi_classification_attempts);
        // Timing covers the nDPI call only.
        const auto start = begin_timing();
        auto result = ndpi_classifier->classify_packet(flow.ndpi_flow, observation.ip_packet.span(), now);
        record_packet_ndpi_classification_timing(start);
        std::optional<PacketFlowClassification> label;
        bool result_had_hint = false;
        if (result) {
            result_had_hint = result->hostname_hint.has_value();
            label = PacketFlowClassification{std::move(result->label), classification::SOURCE_PRIMARY,
                                             result->confidence_kind, std::nullopt, std::move(result->hostname_hint)};
        }
        // `changed` tells whether the flow's label changed; with no result, `label` is empty and
        // `update_classification` decides what is kept.
        const bool changed = flow.state.update_classification(
            std::move(label), [this](std::string_view name) { return identity_class(name); });
        if (!flow.state.classification) return false;
        input.classification = &*flow.state.classification;
        // A label from a result with a hostname hint is kept for this flow only, not shared with
        // every flow to the endpoint.
        if (endpoint_key && changed && !result_had_hint) {
            remember_packet_endpoint_classification(*endpoint_key, *flow.state.classification, now);
        }
        // An unchanged label counts as reused.
        return !changed;
    }();

    observe_packet_flow_evidence(input, wall_now_ms(), label_reused, facts);
}

}  // namespace quillvane_capture_helper::helper_runtime::state
