// The flow evidence update of the capture state, its name intake (DNS answers, TLS server
// names, reverse-DNS answers) and the hostname classification of flows.
#include "quillvane_capture_helper/helper_runtime/state/flow_evidence.hpp"

#include <algorithm>
#include <cassert>
#include <tuple>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_naming/naming.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::evidence {

namespace {
std::uint64_t last_seen_of(const CachedFlowEvidence& entry) { return entry.last_seen_ms; }
}  // namespace

std::pair<FlowEvidenceTable::iterator, bool> FlowEvidenceTable::emplace(FlowEvidenceKey key, CachedFlowEvidence entry) {
    auto result = map_.emplace(std::move(key), std::move(entry));
    if (result.second) {
        ++generation_;
        note_inserted(result.first->first, result.first->second.last_seen_ms);
    }
    return result;
}

std::pair<FlowEvidenceTable::iterator, bool> FlowEvidenceTable::insert_or_assign(FlowEvidenceKey key,
                                                                                 CachedFlowEvidence entry) {
    auto result = map_.insert_or_assign(std::move(key), std::move(entry));
    ++generation_;
    // A replaced entry may be older than its record says: it gets one of its own.
    note_inserted(result.first->first, result.first->second.last_seen_ms);
    return result;
}

void FlowEvidenceTable::clear() {
    ++generation_;
    map_.clear();
    order_.clear();
}

void FlowEvidenceTable::note_inserted(const FlowEvidenceKey& key, std::uint64_t last_seen_ms) {
    order_.note(map_, last_seen_of, key, last_seen_ms);
}

std::optional<FlowEvidenceKey> FlowEvidenceTable::evict_least_recently_seen() {
    auto gone = order_.evict_least(map_, last_seen_of);
    if (gone) ++generation_;
    return gone;
}

}  // namespace quillvane_capture_helper::helper_runtime::evidence

namespace quillvane_capture_helper::helper_runtime::state {

namespace packet = quillvane_capture::packet;
namespace stats = quillvane_capture::stats;
using classification::HostnameClassification;
using classification::LabelView;
using classification::SOURCE_NONE;
using classification::SOURCE_PRIMARY;
using classification::SOURCE_SECONDARY;
using evidence::FlowEvidenceKeyView;
using hostname::HostnameClassificationKeyView;
using quillvane_support::IpAddress;
using quillvane_support::saturating_add;
using quillvane_support::saturating_sub;

namespace {

constexpr std::uint8_t KIND_MATCH_BY_IP = quillvane_capture::confidence::KIND_MATCH_BY_IP;

// The host of the endpoint text of `remote` (a normalised host): `remote` itself unless its
// text could read differently once framed as an endpoint.
std::string_view endpoint_host_of(std::string_view endpoint, std::string_view remote, std::string& scratch) {
    const bool simple = std::all_of(remote.begin(), remote.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' || c == ':' || c == '-' || c == '_';
    });
    if (simple) return remote;
    scratch = endpoint_host(endpoint);
    return scratch;
}

std::optional<std::string_view> optional_text_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

std::uint64_t negative_retry_bound(const ReverseDnsCacheEntry& entry) {
    return std::clamp(entry.retry_delay_ms, evidence::REVERSE_DNS_MIN_RETRY_MS, evidence::REVERSE_DNS_MAX_RETRY_MS);
}

void count(stats::ReverseDnsStats& s, stats::ReverseDnsEvent event) { s.count(event); }

#ifndef NDEBUG
// Whether two states of an evidence flow say the same (its update memo and classification
// slot aside): what test builds compare a repeated update's outcome with.
bool same_evidence_outcome(const CachedFlowEvidence& a, const CachedFlowEvidence& b) {
    return a.endpoint == b.endpoint && a.local_ip == b.local_ip && a.local_port == b.local_port &&
           a.l4_proto == b.l4_proto && a.port == b.port && a.dns_name == b.dns_name &&
           a.dns_name_source == b.dns_name_source && a.tls_sni == b.tls_sni && a.tls_sni_source == b.tls_sni_source &&
           a.hostname_hint == b.hostname_hint && a.hostname_classification == b.hostname_classification &&
           a.ndpi_service == b.ndpi_service && a.ndpi_source == b.ndpi_source &&
           a.confidence.samples() == b.confidence.samples() && a.activity.buckets() == b.activity.buckets() &&
           a.activity.last_seen_ms() == b.activity.last_seen_ms() &&
           a.activity.newest_second() == b.activity.newest_second() && a.last_seen_ms == b.last_seen_ms &&
           a.reverse_dns_retry_at_ms == b.reverse_dns_retry_at_ms;
}
#endif

// The strength of a DNS answer's name against a flow's resistance (the merge rule of answer
// names in numbers): twice its identity class for classes 0 to 2, -3 unclassified.
constexpr int dns_answer_strength(std::uint8_t identity_class) {
    return identity_class >= 3 ? -3 : 2 * static_cast<int>(identity_class);
}

}  // namespace


std::uint64_t CaptureState::monotonic_ms() const { return environment_.monotonic_ns() / 1'000'000; }

const quillvane_service_catalog::ServiceCatalog& CaptureState::matcher_catalog() {
    // The generation is read before the handle is taken: a catalog set in between gives a
    // newer handle under the older generation, which is only taken again at the next call.
    const std::uint64_t generation = quillvane_service_catalog::active_matcher_catalog_generation();
    if (!matcher_catalog_ || generation != matcher_catalog_generation_) {
        matcher_catalog_ = quillvane_service_catalog::active_matcher_catalog();
        matcher_catalog_generation_ = generation;
    }
    return *matcher_catalog_;
}

std::uint8_t CaptureState::identity_class(std::string_view name) {
    const auto& catalog = matcher_catalog();
    return identity_classes_.get(catalog.catalog_version, name, [&](std::string_view n) {
        return quillvane_naming::hostname_identity_class(catalog, n);
    });
}

// ---- the update ----

void CaptureState::observe_flow_with_classification_at(const FlowObservationInput& input, std::uint64_t now_ms,
                                                       bool label_reused) {
    const auto start = begin_timing();
    observe_flow_evidence_steps(input, now_ms, label_reused, nullptr);
    finish_timing(stats::TimedOperation::FlowEvidenceUpdate, start);
}

void CaptureState::observe_packet_flow_evidence(const FlowObservationInput& input, std::uint64_t now_ms,
                                                bool label_reused, const ObservationFacts& facts) {
    const auto start = begin_timing();
    observe_flow_evidence_steps(input, now_ms, label_reused, &facts);
    finish_timing(stats::TimedOperation::FlowEvidenceUpdate, start);
}

void CaptureState::observe_flow_evidence_steps(const FlowObservationInput& input, std::uint64_t now,
                                               bool label_reused, const ObservationFacts* facts) {
    auto rank = [this](std::string_view name) { return identity_class(name); };
    // The texts, the endpoint and the key's hash as the observation's facts hold them, or
    // derived here for an input of another origin.
    std::string local_scratch, remote_scratch;
    fmt::memory_buffer endpoint_buffer;
    std::string_view local, remote, endpoint;
    std::optional<bool> remote_is_ip_value;
    if (facts != nullptr) {
        local = facts->local_host;
        remote = facts->remote_host;
        if (local.empty() || remote.empty() || facts->remote_host_on_device) return;
        endpoint = facts->endpoint;
        remote_is_ip_value = facts->remote_is_ip;
    } else {
        local = normalized_host(input.local_ip, local_scratch);
        remote = normalized_host(input.remote_ip, remote_scratch);
        if (local.empty() || remote.empty() || is_on_device_address_with_set(remote, effective_local_ips)) return;
        format_evidence_endpoint_to(endpoint_buffer, remote, input.remote_port, input.l4_class, input.protocol);
        endpoint = std::string_view(endpoint_buffer.data(), endpoint_buffer.size());
    }
    const std::uint8_t key_protocol = evidence_key_protocol(input.l4_class, input.protocol);
    const bool ported = input.l4_class == 0 || input.l4_class == 1;
    const FlowEvidenceKeyView key{local,
                                  ported && input.local_port != 0 ? std::optional<std::uint16_t>(input.local_port)
                                                                  : std::nullopt,
                                  endpoint, key_protocol};
    // Parsed only when needed: most packets take the fast path without it.
    auto remote_is_ip = [&] {
        if (!remote_is_ip_value) remote_is_ip_value = IpAddress::parse(remote).has_value();
        return *remote_is_ip_value;
    };
    const auto& label_in = input.classification;
    // Nothing below inserts or removes evidence until the entry is written, so the entry
    // found here stays valid until then.
    // Both tables of this key hash it alike: hashed once (by the facts, when there are any).
    const std::size_t key_hash = facts != nullptr ? facts->evidence_key_hash : evidence::FlowEvidenceKeyHash{}(key);
    assert(key_hash == evidence::FlowEvidenceKeyHash{}(key));
    // The entry where this observation's last update left it, while the table has neither
    // gained nor lost an entry since; else found by its key.
    CachedFlowEvidence* existing = nullptr;
    if (facts != nullptr && facts->links.entry != nullptr &&
        facts->links.entry_generation == flow_evidence.generation()) {
        existing = facts->links.entry;
        // Every test build checks the kept address against the table.
        assert(flow_evidence.find(key, key_hash) != flow_evidence.end() &&
               &flow_evidence.find(key, key_hash)->second == existing);
    } else {
        auto found = flow_evidence.find(key, key_hash);
        if (found != flow_evidence.end()) existing = &found->second;
    }
    if (facts != nullptr) {
        facts->links.entry = existing;
        facts->links.entry_generation = flow_evidence.generation();
    }

    // Fast path: the flow's label came back unchanged and its names are the ones known.
    if (label_reused) {
        if (existing != nullptr) {
            CachedFlowEvidence& e = *existing;
            bool fast = true;
            if (label_in && label_in->tls_sni && e.tls_sni != label_in->tls_sni) fast = false;
            if (fast && label_in && label_in->hostname_hint && e.hostname_hint != label_in->hostname_hint) fast = false;
            if (fast && label_in) {
                const bool same = e.ndpi_service && *e.ndpi_service == label_in->label && e.ndpi_source != SOURCE_NONE &&
                                  e.ndpi_source == label_in->source;
                if (!same && classification::should_replace_existing_classification(
                                 e.ndpi_source, e.current_kind(), label_in->source, label_in->confidence_kind)) {
                    fast = false;
                }
            }
            if (fast && !e.tls_sni && !e.hostname_hint && e.dns_name_source != SOURCE_PRIMARY &&
                now >= e.reverse_dns_retry_at_ms && remote_is_ip()) {
                fast = false;  // due for another reverse-DNS look
            }
            if (fast) {
                e.last_seen_ms = std::max(e.last_seen_ms, now);
                if (label_in) {
                    // The label's kind may now decide differently for a packet without one.
                    e.update_memo.valid = false;
                    e.confidence.record(now, label_in->confidence_kind);
                }
                e.activity.record(now, 1, input.bytes);
                return;
            }
        }
    }

    // TLS server name of the table.
    // Where the observation's last update found it (or found none), while the table has
    // neither gained nor lost a name since; else by its key.
    const evidence::TlsServerNameEntry* tls_entry = nullptr;
    if (facts != nullptr && facts->links.tls_generation == tls_server_names.generation()) {
        tls_entry = facts->links.tls;
        // Every test build checks the kept answer against the table.
        assert(tls_entry == (tls_server_names.find(key, key_hash) == tls_server_names.end()
                                 ? nullptr
                                 : &tls_server_names.find(key, key_hash)->second));
    } else {
        if (auto it = tls_server_names.find(key, key_hash); it != tls_server_names.end()) tls_entry = &it->second;
        if (facts != nullptr) {
            facts->links.tls = tls_entry;
            facts->links.tls_generation = tls_server_names.generation();
        }
    }
    std::optional<std::string_view> table_sni;
    if (tls_entry != nullptr && saturating_sub(now, tls_entry->seen_at_ms) <= evidence::TLS_SERVER_NAME_WINDOW_MS) {
        table_sni = tls_entry->server_name;
    }

    // A packet without a label of a flow whose last full update still holds: that update's
    // outcome again, without gathering the names.
#ifndef NDEBUG
    std::optional<CachedFlowEvidence> repeated;
    // Every test build makes the full update anyway and checks at its end that the repeat,
    // made on a copy, came to the same.
    const struct RepeatCheck {
        const std::optional<CachedFlowEvidence>& repeated;
        CachedFlowEvidence* const& existing;
        ~RepeatCheck() {
            if (repeated) {
                assert(existing != nullptr && same_evidence_outcome(*existing, *repeated) &&
                       "a repeated evidence update differs from the full update");
            }
        }
    } repeat_check{repeated, existing};
#endif
    if (existing != nullptr && !label_in && update_memo_holds(*existing, tls_entry, now, remote)) {
#ifdef NDEBUG
        if (repeat_memoised_update(*existing, now, input.bytes, remote_is_ip())) return;
#else
        repeated = *existing;
        if (!repeat_memoised_update(*repeated, now, input.bytes, remote_is_ip())) repeated.reset();
#endif
    }

    auto entry_names = [](const CachedFlowEvidence& e) {
        return e.tls_sni.has_value() || e.hostname_hint.has_value() || e.dns_name_source == SOURCE_PRIMARY;
    };
    bool has_name = table_sni || (label_in && (label_in->tls_sni || label_in->hostname_hint));
    if (!has_name) {
        if (existing != nullptr && entry_names(*existing)) has_name = true;
    }
    if (!has_name && remote_is_ip() && !reverse_dns_pending.empty()) drain_reverse_dns_results();

    bool want_reverse = false;
    ReverseDnsSeen reverse_seen;
    if (!has_name && remote_is_ip()) want_reverse = wants_reverse_dns(remote, existing, now, &reverse_seen);

    // DNS name: an answer seen on the wire, else reverse DNS when it may be used.
    std::optional<std::string_view> dns;
    std::uint8_t dns_source = SOURCE_NONE;
    std::optional<std::string_view> reverse_name;
    if (auto name = dns_names.lookup(remote, monotonic_now_ms(), rank)) {
        dns = *name;
        dns_source = SOURCE_PRIMARY;
    } else if (want_reverse) {
        // Borrowed from the reverse-DNS cache, which nothing below changes.
        if (auto name = reverse_dns_name_for(remote, now)) {
            reverse_name = name;
            dns = reverse_name;
            dns_source = SOURCE_SECONDARY;
        }
    }

    std::optional<std::string_view> tls;
    std::uint8_t tls_source = SOURCE_NONE;
    if (table_sni) {
        tls = table_sni;
        tls_source = SOURCE_PRIMARY;
    } else if (label_in && label_in->tls_sni) {
        tls = std::string_view(*label_in->tls_sni);
        tls_source = SOURCE_SECONDARY;
    }
    const std::optional<std::string_view> hint =
        label_in && label_in->hostname_hint ? std::optional<std::string_view>(*label_in->hostname_hint) : std::nullopt;

    std::string host_scratch;
    const std::string_view host = endpoint_host_of(endpoint, remote, host_scratch);
    const HostnameClassificationKeyView hk{host, input.remote_port, dns, tls, tls_source, hint};

    // Hostname classification: the entry's own when its names are unchanged, else the cache's.
    std::optional<HostnameClassification> fresh;
    const HostnameClassification* result = nullptr;
    bool kept_classification = false;
    if (existing != nullptr && existing->hostname_classification &&
        existing->hostname_classification->key.view() == hk) {
        const auto& kept = existing->hostname_classification->classification;
        result = kept ? &*kept : nullptr;
        kept_classification = true;
        if (!hostname_classifications.touch(hk, now, existing->hostname_classification->slot)) {
            hostname_classifications.remember(hk, kept, now);
        }
    } else {
        fresh = cached_or_classify_flow_from_hostname_signal(hk, now);
        result = fresh ? &*fresh : nullptr;
    }

    // The label: the input's, given way to the host names' classification by the rules,
    // else the reverse-DNS name.
    std::optional<LabelView> label;
    if (label_in) label = LabelView{label_in->label, label_in->source, label_in->confidence_kind};
    if (result) {
        bool take = !label;
        if (!take) {
            take = classification::should_replace_with_hostname_classification(matcher_catalog(), *label, host, *result);
        }
        if (take) label = LabelView{result->label, result->source, result->confidence_kind};
    }
    if (!label && reverse_name) label = LabelView{*reverse_name, SOURCE_SECONDARY, KIND_MATCH_BY_IP};

    if (existing != nullptr) {
        CachedFlowEvidence& e = *existing;
        e.update_memo.valid = false;
        e.last_seen_ms = std::max(e.last_seen_ms, now);
        const bool dns_merged = names::merge_dns_name_signal(e.dns_name, e.dns_name_source, dns, dns_source, rank);
        const bool dns_changed = dns_merged && dns_source == SOURCE_PRIMARY;
        const bool tls_changed = names::merge_tls_sni_signal(e.tls_sni, e.tls_sni_source, tls, tls_source, rank);
        const bool hint_changed = names::merge_packet_hostname_hint_signal(e.hostname_hint, hint, rank);
        if (!e.l4_proto || *e.l4_proto == 0) e.l4_proto = key_protocol;
        if (label) {
            if (!e.ndpi_service || classification::should_replace_existing_classification(
                                       e.ndpi_source, e.current_kind(), label->source, label->confidence_kind)) {
                if (e.ndpi_service) {
                    e.ndpi_service->assign(label->label);
                } else {
                    e.ndpi_service.emplace(label->label);
                }
                e.ndpi_source = label->source;
                note_evidence_label(e);
            }
            e.confidence.record(now, label->confidence_kind);
        }
        // Only now may the fresh classification move: the label may still have viewed it.
        if (!kept_classification) {
            e.hostname_classification =
                HostnameClassificationCache{HostnameClassificationKey::from_view(hk), std::move(fresh)};
        }
        e.activity.record(now, 1, input.bytes);
        if (dns_changed || tls_changed || hint_changed) {
            refresh_flow_classification_from_hostname_signal(key, now);
        } else if (!label_in && has_name && kept_classification && !dns_merged &&
                   (result == nullptr || (e.ndpi_service && *e.ndpi_service == result->label &&
                                          e.ndpi_source == result->source &&
                                          e.current_kind() == result->confidence_kind))) {
            // Named, with its classification its own and its label settled: the next packet
            // without a label would make this same update while nothing it read changes.
            remember_update_memo(e, tls_entry, now, remote);
        }
    } else {
        CachedFlowEvidence e;
        e.activity.record(now, 1, input.bytes);
        if (label) e.confidence.record(now, label->confidence_kind);
        e.endpoint = std::string(endpoint);
        e.local_ip = std::string(local);
        e.local_port = key.local_port;
        e.l4_proto = key_protocol;
        e.port = input.remote_port;
        if (dns) e.dns_name.emplace(*dns);
        e.dns_name_source = dns ? dns_source : SOURCE_NONE;
        if (tls) e.tls_sni.emplace(*tls);
        e.tls_sni_source = tls ? tls_source : SOURCE_NONE;
        if (hint) e.hostname_hint.emplace(*hint);
        if (label) {
            e.ndpi_service.emplace(label->label);
            e.ndpi_source = label->source;
        }
        // A kept classification can only belong to an existing entry. Moved only after the
        // label, which may view it, was copied.
        e.hostname_classification = HostnameClassificationCache{HostnameClassificationKey::from_view(hk), std::move(fresh)};
        e.reverse_dns_retry_at_ms = 0;
        e.last_seen_ms = now;
        auto owned = FlowEvidenceKey::from_view(key);
        if (auto ip = flow_key_remote_ip(owned.endpoint)) {
            remote_ip_flow_keys[*ip].insert(owned);
            if (!dns_answer_floors_.empty()) lower_dns_answer_floor(*ip, e);
        }
        existing = &flow_evidence.emplace(std::move(owned), std::move(e)).first->second;
        note_evidence_label(*existing);
    }

    // Cap: the least recently seen entry goes.
    if (flow_evidence.size() > evidence::FLOW_EVIDENCE_MAX) {
        if (auto gone = flow_evidence.evict_least_recently_seen()) {
            remove_flow_key_from_remote_ip_index(*gone);
            // Erasing moves no other entry, so `existing` stays valid unless it was the one.
            if (gone->view() == key) existing = nullptr;
        }
    }
    if (facts != nullptr) {
        facts->links.entry = existing;
        facts->links.entry_generation = flow_evidence.generation();
    }

    // When the fast path may next skip reverse DNS for this flow.
    if (!remote_is_ip()) return;
    std::uint64_t retry_at = 0;
    if (!has_name && dns_source != SOURCE_PRIMARY) {
        // What the reverse-DNS test above found, when it looked the address up and nothing
        // changed the reverse-DNS tables since (no lookup was asked for); else looked up here.
        bool pending = false;
        const ReverseDnsCacheEntry* answer = nullptr;
        if (reverse_seen.looked_up && !want_reverse) {
            pending = reverse_seen.pending;
            answer = reverse_seen.answer;
            // Every test build checks them against the tables.
            assert(pending == reverse_dns_pending.contains(remote));
            assert(answer == (reverse_dns_cache.find(remote) == reverse_dns_cache.end()
                                  ? nullptr
                                  : &reverse_dns_cache.find(remote)->second));
        } else {
            pending = reverse_dns_pending.contains(remote);
            if (!pending) {
                if (auto it = reverse_dns_cache.find(remote); it != reverse_dns_cache.end()) answer = &it->second;
            }
        }
        if (pending) {
            retry_at = saturating_add(now, evidence::REVERSE_DNS_PENDING_RECHECK_MS);
        } else if (answer != nullptr) {
            const std::uint64_t hold =
                answer->hostname ? evidence::REVERSE_DNS_POSITIVE_TTL_MS : negative_retry_bound(*answer);
            retry_at = saturating_add(saturating_add(answer->completed_at_ms, hold), 1);
        }
    }
    if (existing != nullptr) existing->reverse_dns_retry_at_ms = retry_at;
}

// ---- the update memo ----

bool CaptureState::update_memo_holds(CachedFlowEvidence& e, const evidence::TlsServerNameEntry* tls,
                                     std::uint64_t now, std::string_view remote) {
    evidence::EvidenceUpdateMemo& memo = e.update_memo;
    if (!memo.valid || memo.state_revision != evidence_memo_revision_ || !e.hostname_classification ||
        memo.catalog_generation != quillvane_service_catalog::active_matcher_catalog_generation() || tls != memo.tls) {
        return false;
    }
    if (tls != nullptr &&
        (tls->seen_at_ms != memo.tls_seen_at_ms ||
         (saturating_sub(now, tls->seen_at_ms) <= evidence::TLS_SERVER_NAME_WINDOW_MS) != memo.tls_in_window)) {
        return false;
    }
    const std::uint64_t at = monotonic_now_ms();
    const std::uint64_t reference = std::max(at, dns_names.newest_seen_ms());
    if (dns_names.changes() == memo.dns_changes && reference >= memo.dns_reference_from_ms &&
        reference <= memo.dns_reference_until_ms) {
        return true;
    }
    // Answers came or went (of any address), or names aged: the update's answer for the
    // remote host is the one its classification was made with, or the memo is stale.
    const auto answer = dns_names.lookup(remote, at, [this](std::string_view name) { return identity_class(name); });
    const auto& kept = e.hostname_classification->key.dns_name;
    if (answer.has_value() != kept.has_value() || (answer && *answer != *kept)) return false;
    memo.dns_changes = dns_names.changes();
    memo.dns_reference_from_ms = reference;
    memo.dns_reference_until_ms = dns_names.live_until(remote, reference);
    return true;
}

void CaptureState::remember_update_memo(CachedFlowEvidence& e, const evidence::TlsServerNameEntry* tls,
                                        std::uint64_t now, std::string_view remote) {
    evidence::EvidenceUpdateMemo& memo = e.update_memo;
    memo.valid = true;
    memo.state_revision = evidence_memo_revision_;
    // The generation of the catalog the update's names were ranked under (or an older one).
    memo.catalog_generation = matcher_catalog_generation_;
    memo.dns_changes = dns_names.changes();
    memo.dns_reference_from_ms = std::max(monotonic_now_ms(), dns_names.newest_seen_ms());
    memo.dns_reference_until_ms = dns_names.live_until(remote, memo.dns_reference_from_ms);
    memo.tls = tls;
    memo.tls_seen_at_ms = tls != nullptr ? tls->seen_at_ms : 0;
    memo.tls_in_window =
        tls != nullptr && saturating_sub(now, tls->seen_at_ms) <= evidence::TLS_SERVER_NAME_WINDOW_MS;
}

bool CaptureState::repeat_memoised_update(CachedFlowEvidence& e, std::uint64_t now, std::uint32_t bytes,
                                          bool remote_is_ip) {
    const HostnameClassificationCache& kept = *e.hostname_classification;
    if (!hostname_classifications.touch(kept.key.view(), now, kept.slot)) return false;
    e.last_seen_ms = std::max(e.last_seen_ms, now);
    if (kept.classification) e.confidence.record(now, kept.classification->confidence_kind);
    e.activity.record(now, 1, bytes);
    if (remote_is_ip) e.reverse_dns_retry_at_ms = 0;
    return true;
}

bool CaptureState::wants_reverse_dns(std::string_view ip, const CachedFlowEvidence* entry, std::uint64_t now,
                                     ReverseDnsSeen* seen) {
    if (entry && (entry->tls_sni || entry->hostname_hint || entry->dns_name_source == SOURCE_PRIMARY ||
                  entry->reverse_dns_retry_at_ms > now)) {
        return false;
    }
    if (ip.empty()) return false;
    auto it = reverse_dns_cache.find(ip);
    if (it == reverse_dns_cache.end()) return true;
    if (reverse_dns_pending.contains(ip)) {
        if (seen != nullptr) *seen = ReverseDnsSeen{true, true, &it->second};
        return it->second.hostname.has_value();
    }
    if (it->second.hostname) return true;
    if (saturating_sub(now, it->second.completed_at_ms) > negative_retry_bound(it->second)) return true;
    count(reverse_dns_stats, stats::ReverseDnsEvent::NegativeCacheHit);
    count(reverse_dns_stats, stats::ReverseDnsEvent::SharedNegativeRetrySuppressed);
    if (seen != nullptr) *seen = ReverseDnsSeen{true, false, &it->second};
    return false;
}

std::optional<std::string_view> CaptureState::reverse_dns_name_for(std::string_view ip, std::uint64_t now) {
    drain_reverse_dns_results();
    if (ip.empty()) return std::nullopt;
    auto it = reverse_dns_cache.find(ip);
    bool request = false;
    if (it == reverse_dns_cache.end()) {
        request = true;
    } else if (reverse_dns_pending.contains(ip)) {
        return optional_text_view(it->second.hostname);
    } else {
        const std::uint64_t age = saturating_sub(now, it->second.completed_at_ms);
        if (it->second.hostname) {
            if (age <= evidence::REVERSE_DNS_POSITIVE_TTL_MS) {
                count(reverse_dns_stats, stats::ReverseDnsEvent::PositiveCacheHit);
                return optional_text_view(it->second.hostname);
            }
            request = true;
        } else if (age <= negative_retry_bound(it->second)) {
            count(reverse_dns_stats, stats::ReverseDnsEvent::NegativeCacheHit);
            return std::nullopt;
        } else {
            request = true;
        }
    }
    if (request) send_reverse_dns_request(ip, now);
    // A stale name serves on while its refresh is under way.
    it = reverse_dns_cache.find(ip);
    if (it == reverse_dns_cache.end()) return std::nullopt;
    return optional_text_view(it->second.hostname);
}

void CaptureState::send_reverse_dns_request(std::string_view ip, std::uint64_t now) {
    if (ip.empty() || !IpAddress::parse(ip)) return;
    if (reverse_dns_pending.contains(ip)) {
        count(reverse_dns_stats, stats::ReverseDnsEvent::PendingDuplicateSuppressed);
        return;
    }
    if (reverse_dns_pending.size() > evidence::REVERSE_DNS_MAX_PENDING) {
        count(reverse_dns_stats, stats::ReverseDnsEvent::PendingCapSuppressed);
        return;
    }
    if (!reverse_dns_requests) return;
    if (!reverse_dns_requests->try_send(std::string(ip))) {
        count(reverse_dns_stats, stats::ReverseDnsEvent::CommandTimeoutOrFailure);
        release_reverse_dns_channels();
        return;
    }
    count(reverse_dns_stats, stats::ReverseDnsEvent::LookupEnqueued);
    reverse_dns_pending.emplace(ip);
    if (auto it = reverse_dns_cache.find(ip); it != reverse_dns_cache.end()) {
        it->second.completed_at_ms = now;
    } else {
        reverse_dns_cache.emplace(std::string(ip), ReverseDnsCacheEntry{std::nullopt, now, 0});
        // Without pulls nothing else would bound the cache.
        if (reverse_dns_cache.size() > evidence::REVERSE_DNS_CACHE_PACKET_PATH_MAX) {
            cut_reverse_dns_cache_to(evidence::REVERSE_DNS_CACHE_KEEP);
        }
    }
}

void CaptureState::release_reverse_dns_channels() {
    // Closing ends the worker; the destructor still joins it.
    if (reverse_dns_requests) reverse_dns_requests->close();
    if (reverse_dns_results) reverse_dns_results->close();
    reverse_dns_requests.reset();
    reverse_dns_results.reset();
    reverse_dns_pending.clear();
}

// ---- refresh and hostname classification ----

void CaptureState::refresh_flow_classification_from_hostname_signal(const FlowEvidenceKeyView& key,
                                                                    std::uint64_t now_ms) {
    auto it = flow_evidence.find(key);
    if (it == flow_evidence.end()) return;
    const CachedFlowEvidence& current = it->second;
    std::string host_scratch = endpoint_host(current.endpoint);
    const HostnameClassificationKeyView hk{host_scratch,        current.port,           optional_text_view(current.dns_name),
                                           optional_text_view(current.tls_sni), current.tls_sni_source, optional_text_view(current.hostname_hint)};
    auto owned_key = HostnameClassificationKey::from_view(hk);
    auto result = cached_or_classify_flow_from_hostname_signal(owned_key.view(), now_ms);

    it = flow_evidence.find(key);
    if (it == flow_evidence.end()) return;
    CachedFlowEvidence& e = it->second;
    e.update_memo.valid = false;
    e.hostname_classification = HostnameClassificationCache{std::move(owned_key), result};
    if (!result) {
        if (e.ndpi_source == SOURCE_SECONDARY) {
            e.ndpi_service.reset();
            e.ndpi_source = SOURCE_NONE;
            e.confidence.clear();
        }
        return;
    }
    bool take = !e.ndpi_service || e.confidence.empty() || e.ndpi_source == SOURCE_NONE;
    if (!take) {
        take = classification::should_replace_with_hostname_classification(
            matcher_catalog(), LabelView{*e.ndpi_service, e.ndpi_source, e.current_kind()}, hk.host, *result);
    }
    if (take) {
        e.ndpi_service = result->label;
        e.ndpi_source = result->source;
        note_evidence_label(e);
    }
    e.confidence.record(now_ms, result->confidence_kind);
}

std::optional<HostnameClassification> CaptureState::cached_or_classify_flow_from_hostname_signal(
    const HostnameClassificationKeyView& key, std::uint64_t now_ms) {
    if (auto cached = hostname_classifications.lookup(key, now_ms)) return std::move(*cached);
    std::optional<HostnameClassification> result;
    if (has_hostname_classifier()) result = classify_hostname_signals(key);
    hostname_classifications.remember(key, result, now_ms);
    return result;
}

std::optional<HostnameClassification> CaptureState::classify_hostname_signals(const HostnameClassificationKeyView& key) {
    auto rank = [this](std::string_view name) { return identity_class(name); };
    const auto candidates =
        names::classify_flow_hostname_candidates(key.dns_name, key.tls_sni, key.tls_sni_source, key.hostname_hint, rank);
    for (const auto& candidate : candidates) {
        packet_capture_stats.hostname_classification_attempts =
            saturating_add(packet_capture_stats.hostname_classification_attempts, 1);
        if (!has_hostname_classifier()) continue;
        const auto start = begin_timing();
        auto match = classify_hostname_candidate(key.host, key.port, candidate.text);
        finish_timing(stats::TimedOperation::HostnameClassification, start);
        if (match) {
            return HostnameClassification{std::move(match->label), SOURCE_PRIMARY, match->confidence_kind,
                                          std::string(candidate.text), candidate.kind};
        }
    }
    return std::nullopt;
}

// ---- the remote-address index ----

std::vector<FlowEvidenceKey> CaptureState::flow_keys_for_remote_ip(std::string_view ip) const {
    auto it = remote_ip_flow_keys.find(ip);
    if (it == remote_ip_flow_keys.end()) return {};
    return std::vector<FlowEvidenceKey>(it->second.begin(), it->second.end());
}

void CaptureState::remove_flow_key_from_remote_ip_index(const FlowEvidenceKey& key) {
    auto ip = flow_key_remote_ip(key.endpoint);
    if (!ip) return;
    auto it = remote_ip_flow_keys.find(*ip);
    if (it == remote_ip_flow_keys.end()) return;
    it->second.erase(key);
    if (it->second.empty()) {
        remote_ip_flow_keys.erase(it);
        dns_answer_floors_.erase(*ip);
    }
}

std::optional<int> CaptureState::dns_answer_resistance(const CachedFlowEvidence& e) {
    if (e.tls_sni_source == SOURCE_PRIMARY) return std::nullopt;
    // A name not from an answer (reverse DNS, or none) gives way to any answer's name; one
    // from an answer only to a name that ranks better.
    if (e.dns_name_source != SOURCE_PRIMARY || !e.dns_name) return -4;
    const std::uint8_t cls = identity_class(*e.dns_name);
    return cls >= 3 ? -2 : 2 * static_cast<int>(cls);
}

void CaptureState::lower_dns_answer_floor(std::string_view address, const CachedFlowEvidence& entry) {
    auto floor = dns_answer_floors_.find(address);
    if (floor == dns_answer_floors_.end()) return;
    if (auto resistance = dns_answer_resistance(entry)) floor->second.floor = std::min(floor->second.floor, *resistance);
}

// ---- names ----

void CaptureState::observe_dns_answer_mapping(std::string_view hostname, std::string_view ip) {
    const std::uint64_t now = wall_now_ms();
    std::string name_scratch, address_scratch;
    const std::string_view name = normalized_host(hostname, name_scratch);
    const std::string_view address = normalized_host(ip, address_scratch);
    if (name.empty() || address.empty() || !IpAddress::parse(address) ||
        is_on_device_address_with_set(address, effective_local_ips)) {
        return;
    }
    dns_names.observe(address, name, monotonic_now_ms());
    auto keys = remote_ip_flow_keys.find(address);
    if (keys == remote_ip_flow_keys.end()) return;
    auto rank = [this](std::string_view n) { return identity_class(n); };
    // The version first: a floor is never filed under a catalog newer than its classes.
    const std::uint64_t version = matcher_catalog().catalog_version;
    const int strength = dns_answer_strength(identity_class(name));
    // An address's flows may fill the whole evidence table, and its answers may come in
    // every frame: they are gone through only when one of them may take the name.
    if (auto floor = dns_answer_floors_.find(address); floor != dns_answer_floors_.end() &&
                                                       floor->second.catalog_version == version &&
                                                       strength <= floor->second.floor) {
#ifndef NDEBUG
        // Every test build checks that the skipped flows would indeed not take the name.
        for (const FlowEvidenceKey& key : keys->second) {
            auto it = flow_evidence.find(key);
            if (it == flow_evidence.end()) continue;
            const auto resistance = dns_answer_resistance(it->second);
            assert((!resistance || strength <= *resistance) && "a flow's resistance went below its address's floor");
        }
#endif
        return;
    }
    // A refresh changes what entries say, never which entries exist, so the set of keys
    // stays as it is while it is walked.
    [[maybe_unused]] const std::size_t flows = keys->second.size();
    for (const FlowEvidenceKey& key : keys->second) {
        auto it = flow_evidence.find(key);
        if (it == flow_evidence.end() || it->second.tls_sni_source == SOURCE_PRIMARY) continue;
        CachedFlowEvidence& e = it->second;
        if (names::merge_dns_name_signal(e.dns_name, e.dns_name_source, name, SOURCE_PRIMARY, rank)) {
            refresh_flow_classification_from_hostname_signal(key.view(), now);
            assert(keys->second.size() == flows);
        }
    }
    // Every flow of the address now takes only a stronger name (after an unclassified
    // name, at least a classified one).
    const int floor_after = std::max(strength, -2);
    if (auto floor = dns_answer_floors_.find(address); floor != dns_answer_floors_.end()) {
        floor->second.floor =
            floor->second.catalog_version == version ? std::max(floor->second.floor, floor_after) : floor_after;
        floor->second.catalog_version = version;
    } else {
        dns_answer_floors_.emplace(std::string(address), DnsAnswerFloor{floor_after, version});
    }
}

void CaptureState::observe_tls_server_name_mapping(std::string_view server_name, std::string_view src_ip,
                                                   std::uint16_t src_port, std::string_view dst_ip,
                                                   std::uint16_t dst_port) {
    const std::uint64_t now = wall_now_ms();
    // Views of the normalised texts: a ClientHello of an address text from our own
    // formatter copies nothing until a name is filed for a new flow.
    std::string name_scratch, src_scratch, dst_scratch;
    const std::string_view name = normalized_host(server_name, name_scratch);
    if (name.empty()) return;
    const std::string_view src = normalized_host(src_ip, src_scratch);
    const std::string_view dst = normalized_host(dst_ip, dst_scratch);
    const bool src_local = is_on_device_address_with_set(src, effective_local_ips);
    const bool dst_local = is_on_device_address_with_set(dst, effective_local_ips);
    if (src_local == dst_local) return;
    const std::string_view local = src_local ? src : dst;
    const std::string_view remote = src_local ? dst : src;
    const std::uint16_t local_port = src_local ? src_port : dst_port;
    const std::uint16_t remote_port = src_local ? dst_port : src_port;
    if (!IpAddress::parse(remote)) return;

    fmt::memory_buffer endpoint;
    format_evidence_endpoint_to(endpoint, remote, remote_port, 0, 0);
    const FlowEvidenceKeyView key{local, local_port != 0 ? std::optional<std::uint16_t>(local_port) : std::nullopt,
                                  std::string_view(endpoint.data(), endpoint.size()), std::uint8_t{6}};
    take_tls_server_name(key, evidence::FlowEvidenceKeyHash{}(key), name, now);
}

void CaptureState::observe_frame_tls_server_name(const packet::PacketTlsServerNameMapping& mapping,
                                                 const packet::PacketFlowObservation& observation) {
    std::string src_scratch, dst_scratch;
    // The facts hold what the mapping's own steps would derive when the mapping is of the
    // observation's TCP flow and its address texts need no normalising (as ours never do).
    const bool same_flow = observation.protocol == 6 && mapping.src_ip == observation.src_ip &&
                           mapping.dst_ip == observation.dst_ip && mapping.src_port == observation.src_port &&
                           mapping.dst_port == observation.dst_port &&
                           normalized_host(mapping.src_ip, src_scratch).data() == mapping.src_ip.data() &&
                           normalized_host(mapping.dst_ip, dst_scratch).data() == mapping.dst_ip.data();
    if (!same_flow) {
        observe_tls_server_name_mapping(mapping.server_name, mapping.src_ip, mapping.src_port, mapping.dst_ip,
                                        mapping.dst_port);
        return;
    }
    const std::uint64_t now = wall_now_ms();
    std::string name_scratch;
    const std::string_view name = normalized_host(mapping.server_name, name_scratch);
    if (name.empty()) return;
    const ObservationFacts& facts = observation_facts(observation);
    if (facts.source_on_device == facts.destination_on_device) return;
    if (facts.remote_host.empty() || !facts.remote_is_ip) return;
    const bool outbound = facts.source_on_device;
    const std::uint16_t local_port = outbound ? mapping.src_port : mapping.dst_port;
    const FlowEvidenceKeyView key{facts.local_host,
                                  local_port != 0 ? std::optional<std::uint16_t>(local_port) : std::nullopt,
                                  facts.endpoint, std::uint8_t{6}};
#ifndef NDEBUG
    {
        // Every test build checks the key against the one the mapping's own steps give.
        const bool src_local = is_on_device_address_with_set(mapping.src_ip, effective_local_ips);
        assert(src_local == facts.source_on_device &&
               is_on_device_address_with_set(mapping.dst_ip, effective_local_ips) == facts.destination_on_device);
        const std::string_view remote = src_local ? std::string_view(mapping.dst_ip) : std::string_view(mapping.src_ip);
        assert(IpAddress::parse(remote).has_value() && key.local_ip == (src_local ? mapping.src_ip : mapping.dst_ip));
        fmt::memory_buffer endpoint;
        format_evidence_endpoint_to(endpoint, remote, src_local ? mapping.dst_port : mapping.src_port, 0, 0);
        assert(key.endpoint == std::string_view(endpoint.data(), endpoint.size()));
        assert(facts.evidence_key_hash == evidence::FlowEvidenceKeyHash{}(key));
    }
#endif
    take_tls_server_name(key, facts.evidence_key_hash, name, now);
}

void CaptureState::take_tls_server_name(const FlowEvidenceKeyView& key, std::size_t key_hash, std::string_view name,
                                        std::uint64_t now) {
    if (auto it = flow_evidence.find(key, key_hash); it != flow_evidence.end()) {
        auto rank = [this](std::string_view n) { return identity_class(n); };
        CachedFlowEvidence& e = it->second;
        // The flow's name entry changes below.
        e.update_memo.valid = false;
        const bool changed = names::merge_tls_sni_signal(e.tls_sni, e.tls_sni_source, name, SOURCE_PRIMARY, rank);
        file_tls_server_name(key, key_hash, name, now);
        if (changed) refresh_flow_classification_from_hostname_signal(key, now);
        return;
    }
    file_tls_server_name(key, key_hash, name, now);
}

void CaptureState::drain_reverse_dns_results() {
    if (!reverse_dns_results) return;
    std::vector<ReverseDnsLookupResult> ready;
    while (auto result = reverse_dns_results->try_recv()) ready.push_back(std::move(*result));
    // Everything ready was taken, so a closed channel now is a worker that has gone.
    const bool closed = reverse_dns_results->is_closed();
    auto rank = [this](std::string_view n) { return identity_class(n); };

    for (auto& result : ready) {
        const std::string address = packet::normalize_host(result.ip);
        if (address.empty()) continue;
        reverse_dns_pending.erase(address);
        std::optional<std::string> name;
        if (result.hostname) {
            std::string normalized = packet::normalize_host(*result.hostname);
            if (!normalized.empty() && !IpAddress::parse(normalized)) name = std::move(normalized);
        }
        std::uint64_t delay = 0;
        if (!name) {
            auto old = reverse_dns_cache.find(address);
            if (old == reverse_dns_cache.end() || old->second.retry_delay_ms == 0) {
                delay = evidence::REVERSE_DNS_MIN_RETRY_MS;
            } else {
                delay = std::clamp(saturating_add(old->second.retry_delay_ms, old->second.retry_delay_ms),
                                   evidence::REVERSE_DNS_MIN_RETRY_MS, evidence::REVERSE_DNS_MAX_RETRY_MS);
            }
        }
        reverse_dns_cache.insert_or_assign(address, ReverseDnsCacheEntry{name, result.completed_at_ms, delay});
        if (result.command_failed) count(reverse_dns_stats, stats::ReverseDnsEvent::CommandTimeoutOrFailure);
        if (!name) {
            count(reverse_dns_stats, stats::ReverseDnsEvent::CompletedEmpty);
            continue;
        }
        count(reverse_dns_stats, stats::ReverseDnsEvent::CompletedWithHostname);
        for (const auto& key : flow_keys_for_remote_ip(address)) {
            auto it = flow_evidence.find(key);
            if (it == flow_evidence.end() || it->second.tls_sni || it->second.hostname_hint) continue;
            CachedFlowEvidence& e = it->second;
            if (!names::merge_dns_name_signal(e.dns_name, e.dns_name_source, std::string_view(*name), SOURCE_SECONDARY,
                                              rank)) {
                continue;
            }
            e.update_memo.valid = false;
            if (!e.ndpi_service || classification::should_replace_existing_classification(
                                       e.ndpi_source, e.current_kind(), SOURCE_SECONDARY, KIND_MATCH_BY_IP)) {
                e.ndpi_service = *name;
                e.ndpi_source = SOURCE_SECONDARY;
                note_evidence_label(e);
            }
            e.confidence.record(result.completed_at_ms, KIND_MATCH_BY_IP);
        }
    }
    if (reverse_dns_cache.size() > evidence::REVERSE_DNS_CACHE_PACKET_PATH_MAX) {
        cut_reverse_dns_cache_to(evidence::REVERSE_DNS_CACHE_KEEP);
    }
    if (closed) release_reverse_dns_channels();
}

void CaptureState::file_tls_server_name(const FlowEvidenceKeyView& key, std::size_t key_hash,
                                        std::string_view server_name, std::uint64_t now_ms) {
    if (auto it = tls_server_names.find(key, key_hash); it != tls_server_names.end()) {
        it->second.server_name.assign(server_name);
        it->second.seen_at_ms = now_ms;
        return;
    }
    if (tls_server_names.size() >= evidence::TLS_SERVER_NAMES_MAX) {
        // Without pulls nothing else would bound the table: drop the names filed longest ago
        // (ties by key), once per so many new flows.
        using Item = std::pair<std::uint64_t, evidence::TlsServerNameMap::iterator>;
        std::vector<Item> by_age;
        by_age.reserve(tls_server_names.size());
        for (auto it = tls_server_names.begin(); it != tls_server_names.end(); ++it) {
            by_age.emplace_back(it->second.seen_at_ms, it);
        }
        auto older = [](const Item& a, const Item& b) {
            const auto& x = a.second->first;
            const auto& y = b.second->first;
            return std::tie(a.first, x.local_ip, x.local_port, x.endpoint, x.protocol) <
                   std::tie(b.first, y.local_ip, y.local_port, y.endpoint, y.protocol);
        };
        const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(evidence::TLS_SERVER_NAMES_EVICT);
        std::nth_element(by_age.begin(), cut, by_age.end(), older);
        // Erasing one entry leaves the iterators of the others valid.
        for (auto it = by_age.begin(); it != cut; ++it) tls_server_names.erase(it->second);
    }
    tls_server_names.emplace(FlowEvidenceKey::from_view(key),
                             evidence::TlsServerNameEntry{std::string(server_name), now_ms});
}

}  // namespace quillvane_capture_helper::helper_runtime::state
