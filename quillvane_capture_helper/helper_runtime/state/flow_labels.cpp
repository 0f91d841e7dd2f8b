/*
 * Decides which packet-inspection label and which host names a flow keeps when several results
 * compete, how often a flow may still be inspected, and when its inspection stops. A flow's
 * PacketFlowState merges each packet result through update_packet_flow_classification. That
 * function parks the hostname hint in its own slot and replaces the label only on higher
 * confidence weight, a smaller label at equal weight, or a better TLS name or hint. A change
 * clears the memo that should_freeze keeps per endpoint and catalog version. The name merges and
 * the candidate list rank host names through the caller's IdentityClass function, and the service
 * rules ask the catalog through service_candidate_from_signals.
 */
#include "quillvane_capture_helper/helper_runtime/state/flow_labels.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "quillvane_capture/confidence.hpp"
#include "quillvane_domain/identity.hpp"
#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::classification {

using quillvane_capture::confidence::confidence_weight;
using quillvane_support::saturating_add;

namespace {

// Waits between bursts once the free period is over; the index only rises and stops at the last
// entry, so waits run 250, 500, 1000 ms and so on up to 20 s.
constexpr std::array<std::uint64_t, 7> BACKOFF_WAITS_MS = {250, 500, 1000, 2000, 5000, 10000, 20000};
constexpr std::uint64_t FREE_PERIOD_MS = 20000;
constexpr std::uint32_t FREE_PERIOD_ATTEMPTS = 50;
// Credits handed out with each new burst; with the packet that opened the burst, a burst inspects
// 10 packets.
constexpr std::uint8_t BURST_CREDITS = 9;
constexpr std::uint8_t SPECIFIC_LEVEL = 3;

// Turns a source code into a rank where higher is better: primary 0 gives 2, secondary 1 gives 1,
// and none or any larger code gives 0.
constexpr std::uint8_t rank_of(std::uint8_t source) { return source >= SOURCE_NONE ? 0 : SOURCE_NONE - source; }

bool ranks_better(std::string_view candidate, std::string_view current, IdentityClass identity_class) {
    // A name never ranks better than itself.
    if (candidate == current) return false;
    return identity_class_ranks_better(identity_class(candidate), identity_class(current));
}

// A DPI or custom-rule label naming a specific service that is no generic provider bucket.
bool names_specific_service(const ServiceCatalog& catalog, std::string_view endpoint,
                            const PacketFlowClassification& c) {
    // Custom-rule matches are weighed at 95 and every other kind at 90 when asking the catalog
    // which service the label names.
    const std::uint8_t weight = c.confidence_kind == quillvane_capture::confidence::KIND_CUSTOM_RULE ? 95 : 90;
    auto candidate = quillvane_domain::identity::service_candidate_from_signals(
        catalog, endpoint, std::string_view(c.label), weight, std::nullopt, std::nullopt);
    // A label the catalog cannot tie to a service, or ties only below strength 3, names nothing
    // specific.
    if (!candidate || candidate->strength < SPECIFIC_LEVEL) return false;
    return !service_identity_is_generic_provider_bucket(catalog, candidate->service_id);
}

}  // namespace

// Trace for a budget started at 0. Packets within 20 s and before the 50th attempt return 0. The
// next packet finds no credits, sets its first gate at the last attempt plus 250 ms, and gets 3
// until then. The first packet past the gate gets 2, moves to the 500 ms wait gated from that
// moment, and refills 9 credits, which the next 9 packets spend with 1.
std::uint8_t InspectionBudget::attempt(std::uint64_t now_ms) {
    const std::uint64_t elapsed = quillvane_support::saturating_sub(now_ms, started_at_ms);
    std::uint8_t result = 0;
    // Both limits must hold: a busy flow leaves the free period after its 50th packet even inside
    // 20 s, and a slow one leaves it at 20 s.
    if (elapsed < FREE_PERIOD_MS && attempts < FREE_PERIOD_ATTEMPTS) {
        result = 0;
    } else if (burst_credits > 0) {
        --burst_credits;
        result = 1;
    } else {
        // Unset only before the flow's first wait, which is measured from its last inspected
        // packet; every later gate is set when a burst is granted, so it counts from that grant.
        if (!next_allowed_at_ms) {
            next_allowed_at_ms = saturating_add(last_attempt_at_ms, BACKOFF_WAITS_MS[backoff_index]);
        }
        // A refused packet leaves last_attempt_at_ms and attempts untouched, so waiting packets
        // neither shift the gate nor count.
        if (now_ms < *next_allowed_at_ms) return 3;
        // Caps at index 6, so every later burst waits 20 s.
        backoff_index = std::min<std::uint64_t>(backoff_index + 1, BACKOFF_WAITS_MS.size() - 1);
        next_allowed_at_ms = saturating_add(now_ms, BACKOFF_WAITS_MS[backoff_index]);
        burst_credits = BURST_CREDITS;
        result = 2;
    }
    last_attempt_at_ms = now_ms;
    // Saturates instead of wrapping to 0, which would make attempts < 50 true again.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    return result;
}

// Memoised: the answer is recomputed only when the endpoint text or the catalog version differs
// from the stored one, or when update_classification has dropped freeze_endpoint after a change.
// With no classification it answers false and stores nothing.
bool PacketFlowState::should_freeze(const ServiceCatalog& catalog, std::string_view endpoint) {
    if (!classification) return false;
    const std::uint64_t version = catalog.catalog_version;
    if (freeze_endpoint && *freeze_endpoint == endpoint && freeze_catalog_version == version) return freeze_decision;
    freeze_decision = packet_flow_should_freeze(catalog, endpoint, *classification);
    freeze_endpoint = std::string(endpoint);
    freeze_catalog_version = version;
    return freeze_decision;
}

bool PacketFlowState::update_classification(std::optional<PacketFlowClassification> result,
                                            IdentityClass identity_class) {
    const bool changed =
        update_packet_flow_classification(classification, hostname_hint, std::move(result), identity_class);
    // Drops the memo so the next should_freeze decides again for the new label.
    if (changed) freeze_endpoint.reset();
    return changed;
}

bool packet_flow_should_freeze(const ServiceCatalog& catalog, std::string_view endpoint,
                               const PacketFlowClassification& c) {
    // Relies on confidence kinds being ordered: any kind below KIND_DPI never freezes, whatever it
    // names.
    if (c.confidence_kind < quillvane_capture::confidence::KIND_DPI) return false;
    // A TLS server name freezes a label of DPI kind or above without asking the catalog.
    if (c.tls_sni) return true;
    return names_specific_service(catalog, endpoint, c);
}

bool packet_flow_is_safe_for_endpoint_cache(const ServiceCatalog& catalog, std::string_view endpoint,
                                            const PacketFlowClassification& c) {
    // A label carrying a TLS server name or a hostname hint, or coming from the secondary source,
    // is never offered for sharing.
    if (c.tls_sni || c.hostname_hint || c.source != SOURCE_PRIMARY) return false;
    if (c.confidence_kind < quillvane_capture::confidence::KIND_DPI) return false;
    return names_specific_service(catalog, endpoint, c);
}

bool service_identity_is_generic_provider_bucket(const ServiceCatalog& catalog, std::string_view service_id) {
    auto normalized = quillvane_domain::identity::normalize_service_id(catalog, service_id);
    // An id the catalog cannot normalise counts as no bucket.
    return normalized && catalog.is_generic_provider(*normalized);
}

bool should_upgrade_packet_flow_observation(const PacketFlowClassification& current,
                                            const PacketFlowClassification& candidate, IdentityClass identity_class) {
    const std::uint8_t current_weight = confidence_weight(current.confidence_kind);
    const std::uint8_t new_weight = confidence_weight(candidate.confidence_kind);
    if (new_weight > current_weight) return true;
    // Equal weights fall to the byte-wise smaller label, so the same two results give the same
    // winner whichever arrives first; for example, candidate "a" replaces current "b".
    if (new_weight == current_weight && candidate.label < current.label) return true;
    // Reached also when the candidate's weight is lower: a TLS server name the current label
    // lacks, or one of better identity class, still wins.
    if (candidate.tls_sni && (!current.tls_sni || ranks_better(*candidate.tls_sni, *current.tls_sni, identity_class))) {
        return true;
    }
    // The candidate carries a hint here only when update_packet_flow_classification left it on the
    // result, which happens when the hint equals the flow's hint slot.
    return candidate.hostname_hint &&
           (!current.hostname_hint || ranks_better(*candidate.hostname_hint, *current.hostname_hint, identity_class));
}

bool update_packet_flow_classification(std::optional<PacketFlowClassification>& classification,
                                       std::optional<std::string>& hint_slot,
                                       std::optional<PacketFlowClassification> result, IdentityClass identity_class) {
    if (!result) return false;
    // The flow's hint slot follows the latest result: a result without a hint clears it.
    if (!result->hostname_hint) {
        hint_slot.reset();
    } else if (hint_slot != result->hostname_hint) {
        hint_slot = std::move(result->hostname_hint);
        result->hostname_hint.reset();
    }
    if (!classification) {
        classification = std::move(result);
        return true;
    }
    if (should_upgrade_packet_flow_observation(*classification, *result, identity_class)) {
        classification = std::move(result);
        return true;
    }
    // A label with a hint gives way to one without at equal or higher weight.
    if (classification->hostname_hint && !result->hostname_hint &&
        confidence_weight(result->confidence_kind) >= confidence_weight(classification->confidence_kind)) {
        classification = std::move(result);
        return true;
    }
    return false;
}

bool should_replace_existing_classification(std::uint8_t existing_source, std::uint8_t existing_kind,
                                            std::uint8_t new_source, std::uint8_t new_kind) {
    // Source outranks kind: an existing secondary label (rank 1) always gives way to a primary one
    // (rank 2), and a label of source none (rank 0) never replaces either.
    const std::uint8_t existing_rank = rank_of(existing_source);
    const std::uint8_t new_rank = rank_of(new_source);
    if (new_rank != existing_rank) return new_rank > existing_rank;
    // An existing label with KIND_NONE gives way to any label of equal rank.
    if (existing_kind == quillvane_capture::confidence::KIND_NONE) return true;
    // Equal weight replaces, so among equally weighted labels of one rank the latest wins.
    return confidence_weight(new_kind) >= confidence_weight(existing_kind);
}

bool should_replace_with_hostname_classification(const ServiceCatalog& catalog, LabelView label,
                                                 std::string_view host, const HostnameClassification& h) {
    // A classification from the table's TLS server name always replaces.
    if (h.candidate_kind == 0) return true;
    const std::uint8_t weight = confidence_weight(label.confidence_kind);
    // a is the service the label names on this host by itself; b is the one it names once the
    // classified host name is added.
    auto a = quillvane_domain::identity::service_candidate_from_signals(catalog, host, label.label, weight,
                                                                        std::nullopt, std::nullopt);
    // A label the catalog ties to no service is never replaced here.
    if (!a) return false;
    auto b = quillvane_domain::identity::service_candidate_from_signals(
        catalog, host, label.label, weight, std::nullopt, std::string_view(h.hostname));
    // Only a move to another service at equal or greater strength replaces the label.
    return b && a->service_id != b->service_id && b->strength >= a->strength;
}

}  // namespace quillvane_capture_helper::helper_runtime::classification

namespace quillvane_capture_helper::helper_runtime::names {

using classification::identity_class_ranks_better;
using classification::SOURCE_NONE;
using classification::SOURCE_PRIMARY;
using classification::SOURCE_SECONDARY;

namespace {

bool ranks_better(std::string_view candidate, std::string_view current, IdentityClass identity_class) {
    // The same text never ranks better than itself; saves two class lookups.
    if (candidate == current) return false;
    return identity_class_ranks_better(identity_class(candidate), identity_class(current));
}

// Reuses an existing string's buffer instead of constructing a new optional value.
void store(std::optional<std::string>& slot, std::string_view name) {
    if (slot) {
        slot->assign(name);
    } else {
        slot.emplace(name);
    }
}

}  // namespace

bool merge_tls_sni_signal(std::optional<std::string>& slot, std::uint8_t& slot_source,
                          std::optional<std::string_view> name, std::uint8_t source, IdentityClass identity_class) {
    if (!name || source == SOURCE_NONE) return false;
    bool take = false;
    // An empty-source slot (none or any unknown code) takes any name; a slot filled from the TLS
    // name table (primary) is never replaced.
    if (slot_source != SOURCE_PRIMARY && slot_source != SOURCE_SECONDARY) {
        take = true;
    } else if (slot_source == SOURCE_SECONDARY) {
        // A name of the table is never replaced; one of a packet label gives way to the
        // table's, or to a better-ranking one of another label.
        take = source == SOURCE_PRIMARY || !slot || ranks_better(*name, *slot, identity_class);
    }
    if (!take) return false;
    store(slot, *name);
    slot_source = source;
    return true;
}

bool merge_dns_name_signal(std::optional<std::string>& slot, std::uint8_t& slot_source,
                           std::optional<std::string_view> name, std::uint8_t source, IdentityClass identity_class) {
    if (!name || source == SOURCE_NONE) return false;
    bool take = false;
    // Reverse DNS (secondary) gives way to any DNS answer but not to another reverse name; an
    // answer name gives way only to another answer name of better identity class.
    if (slot_source != SOURCE_PRIMARY && slot_source != SOURCE_SECONDARY) {
        take = true;
    } else if (slot_source == SOURCE_SECONDARY) {
        take = source == SOURCE_PRIMARY;
    } else {
        take = source == SOURCE_PRIMARY && (!slot || ranks_better(*name, *slot, identity_class));
    }
    if (!take) return false;
    store(slot, *name);
    slot_source = source;
    return true;
}

bool merge_packet_hostname_hint_signal(std::optional<std::string>& slot, std::optional<std::string_view> name,
                                       IdentityClass identity_class) {
    if (!name) return false;
    // The first hint is always stored; later ones only when their identity class ranks better, so
    // among equal-class hints the earliest stays.
    if (slot && !ranks_better(*name, *slot, identity_class)) return false;
    store(slot, *name);
    return true;
}

std::vector<HostnameCandidate> classify_flow_hostname_candidates(std::optional<std::string_view> dns_name,
                                                                 std::optional<std::string_view> tls_sni,
                                                                 std::uint8_t tls_sni_source,
                                                                 std::optional<std::string_view> hint,
                                                                 IdentityClass identity_class) {
    std::vector<HostnameCandidate> out;
    // Skips absent texts and texts already listed, so when two signals share a text the kind added
    // first stays.
    auto add = [&](std::optional<std::string_view> text, std::uint8_t kind) {
        if (!text || out.size() >= 3) return;
        for (const auto& c : out) {
            if (c.text == *text) return;
        }
        out.push_back({*text, kind});
    };
    auto better = [&](std::string_view a, std::string_view b) {
        return identity_class_ranks_better(identity_class(a), identity_class(b));
    };
    // The table's TLS name leads. A packet-label TLS name and the DNS name are ordered by identity
    // class, with ties putting the DNS name first. The hint comes last, unless there is no TLS
    // source and it ranks better than the DNS name. Example: secondary TLS "x" of class 2 and DNS
    // "y" of class 1 give x (1), y (2), then the hint.
    if (tls_sni_source == SOURCE_PRIMARY) {
        add(tls_sni, 0);
        add(dns_name, 2);
        add(hint, 3);
    } else if (tls_sni_source == SOURCE_SECONDARY) {
        if (!dns_name) {
            add(tls_sni, 1);
        } else if (tls_sni && better(*tls_sni, *dns_name)) {
            add(tls_sni, 1);
            add(dns_name, 2);
        } else {
            add(dns_name, 2);
            add(tls_sni, 1);
        }
        add(hint, 3);
    } else if (dns_name && hint) {
        if (better(*hint, *dns_name)) {
            add(hint, 3);
            add(dns_name, 2);
        } else {
            add(dns_name, 2);
            add(hint, 3);
        }
    } else {
        add(dns_name, 2);
        add(hint, 3);
    }
    return out;
}

}  // namespace quillvane_capture_helper::helper_runtime::names
