// The evidence pull: the state's housekeeping sweep and the evidence rows of one
// PULL_FLOW_EVIDENCE request.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace quillvane_capture_helper::helper_runtime::state {

namespace {

using protocol::HelperEvidenceRecord;

// An evidence flow is reported for this long after it was last seen.
constexpr std::uint64_t EVIDENCE_FLOW_IDLE_MS = 120000;
// Reverse-DNS answers live this long: without a name, and with one.
constexpr std::uint64_t REVERSE_DNS_EMPTY_LIFETIME_MS = 60000;
constexpr std::uint64_t REVERSE_DNS_NAMED_LIFETIME_MS = 3600000;

constexpr std::array<std::string_view, 10> CONFIDENCE_KIND_TEXTS = {
    "NDPI_CONFIDENCE_UNKNOWN",           "NDPI_CONFIDENCE_MATCH_BY_PORT", "NDPI_CONFIDENCE_MATCH_BY_IP",
    "NDPI_CONFIDENCE_NBPF",              "NDPI_CONFIDENCE_DPI_PARTIAL_CACHE", "NDPI_CONFIDENCE_DPI_PARTIAL",
    "NDPI_CONFIDENCE_DPI_CACHE",         "NDPI_CONFIDENCE_DPI_AGGRESSIVE",    "NDPI_CONFIDENCE_DPI",
    "NDPI_CONFIDENCE_CUSTOM_RULE",
};

// Returns zero when the stamp is later than `now_ms`, so an entry stamped in the future never
// counts as aged and is never expired by the sweeps below.
std::uint64_t age_ms(std::uint64_t now_ms, std::uint64_t stamp_ms) { return now_ms > stamp_ms ? now_ms - stamp_ms : 0; }

// Kinds of 10 or more yield no text, which leaves the row's `ndpi_confidence_enum` empty.
std::optional<std::string> confidence_kind_text(std::uint8_t kind) {
    if (kind >= CONFIDENCE_KIND_TEXTS.size()) return std::nullopt;
    return std::string(CONFIDENCE_KIND_TEXTS[kind]);
}

// Only source codes 0 and 1 have a text; any other code leaves `ndpi_source` empty.
std::optional<std::string> source_text(std::uint8_t source) {
    switch (source) {
        case 0: return std::string("ndpi");
        case 1: return std::string("reverse_dns");
        default: return std::nullopt;
    }
}

// The identity under which rows are merged, borrowed from a row that outlives the map.
struct AggregateKeyView {
    // The views point into the strings of a `HelperEvidenceRecord`, so a key is valid only while
    // that row stays in place and unmoved.
    std::string_view endpoint;
    std::optional<std::string_view> dns_name;
    std::optional<std::string_view> tls_sni;
    std::uint16_t port = 0;
    std::optional<std::uint8_t> l4_proto;
    std::string_view local_ip;
    std::optional<std::string_view> ndpi_service;
    std::optional<std::string_view> ndpi_source;

    // Defaulted equality compares the optionals as optionals, so a missing name and an empty name
    // are different identities.
    friend bool operator==(const AggregateKeyView&, const AggregateKeyView&) = default;

    template <class H>
    friend H AbslHashValue(H state, const AggregateKeyView& key) {
        auto text = [](std::string_view value) { return absl::string_view(value.data(), value.size()); };
        // Hashing the presence flag beside the text keeps the hash consistent with `==`: a missing
        // value and an empty string hash differently.
        auto opt = [&text](const std::optional<std::string_view>& value) {
            return std::make_pair(value.has_value(), text(value.value_or(std::string_view())));
        };
        return H::combine(std::move(state), text(key.endpoint), opt(key.dns_name), opt(key.tls_sni), key.port,
                          key.l4_proto, text(key.local_ip), opt(key.ndpi_service), opt(key.ndpi_source));
    }
};

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The identity leaves out local port, last-seen time, counters and confidence; those are what
// `fold_row` combines.
AggregateKeyView aggregate_key(const HelperEvidenceRecord& row) {
    return AggregateKeyView{row.endpoint, view_of(row.dns_name),     view_of(row.tls_sni),      row.port,
                            row.l4_proto, row.local_ip,              view_of(row.ndpi_service), view_of(row.ndpi_source)};
}

template <class T>
T saturating_sum(T a, T b) {
    // `room` is how far `a` is below the maximum; for `uint8_t` with a = 250 and b = 10, room is
    // 5, b exceeds it, and the sum sticks at 255 instead of wrapping.
    const T room = std::numeric_limits<T>::max() - a;
    return b > room ? std::numeric_limits<T>::max() : a + b;
}

// Folds `row` into `stored`, the earlier row of the same identity.
void fold_row(HelperEvidenceRecord& stored, const HelperEvidenceRecord& row) {
    // The higher score wins, and its category text moves with it so the pair stays consistent; a
    // stored row without a score counts as 0, so an incoming score of 0 never replaces it.
    if (row.ndpi_confidence && *row.ndpi_confidence > stored.ndpi_confidence.value_or(0)) {
        stored.ndpi_confidence = row.ndpi_confidence;
        stored.ndpi_confidence_enum = row.ndpi_confidence_enum;
    }
    // None of these assignments touches a field of the aggregate key, so the borrowed map keys
    // stay equal to their rows while folding.
    stored.last_seen_ms = std::max(stored.last_seen_ms, row.last_seen_ms);
    stored.flow_packet_count_5s = saturating_sum(stored.flow_packet_count_5s, row.flow_packet_count_5s);
    stored.flow_packet_count_30s = saturating_sum(stored.flow_packet_count_30s, row.flow_packet_count_30s);
    stored.flow_byte_count_5s = saturating_sum(stored.flow_byte_count_5s, row.flow_byte_count_5s);
    stored.flow_byte_count_30s = saturating_sum(stored.flow_byte_count_30s, row.flow_byte_count_30s);
    // The local port survives only when both rows carry the same one; merging rows from different
    // local ports, or with one port missing, reports no port.
    if (!(stored.local_port && row.local_port && *stored.local_port == *row.local_port)) {
        stored.local_port.reset();
    }
}

// Score, category and activity totals are all read at `now_ms`, so every row of one pull is
// evaluated at the same instant.
HelperEvidenceRecord build_row(const CachedFlowEvidence& entry, std::uint64_t now_ms) {
    HelperEvidenceRecord row;
    row.endpoint = entry.endpoint;
    row.dns_name = entry.dns_name;
    row.tls_sni = entry.tls_sni;
    row.port = entry.port;
    row.l4_proto = entry.l4_proto;
    row.local_ip = entry.local_ip;
    row.local_port = entry.local_port;
    row.ndpi_service = entry.ndpi_service;
    row.ndpi_source = source_text(entry.ndpi_source);
    row.ndpi_confidence = entry.confidence.score(now_ms);
    row.ndpi_confidence_enum = confidence_kind_text(entry.confidence.category(now_ms));
    row.last_seen_ms = entry.last_seen_ms;
    const auto totals = entry.activity.totals(now_ms);
    row.flow_packet_count_5s = totals.packets_5s;
    row.flow_byte_count_5s = totals.bytes_5s;
    row.flow_packet_count_30s = totals.packets_30s;
    row.flow_byte_count_30s = totals.bytes_30s;
    return row;
}

}  // namespace

void CaptureState::cut_reverse_dns_cache_to(std::size_t keep) {
    if (reverse_dns_cache.size() <= keep) return;
    // Each pair borrows its address from the cache's own key, so the views last only until that
    // key is erased.
    std::vector<std::pair<std::uint64_t, std::string_view>> by_age;
    by_age.reserve(reverse_dns_cache.size());
    for (const auto& [ip, entry] : reverse_dns_cache) by_age.emplace_back(entry.completed_at_ms, ip);
    // Equal stamps fall to the smaller address text first, so the cut is repeatable.
    const std::size_t excess = reverse_dns_cache.size() - keep;
    // Only the oldest `excess` pairs are ordered, by completion stamp and then address text; for
    // 12 entries and keep = 10, the two oldest are removed.
    std::partial_sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess), by_age.end());
    // The addresses are copied out before any erase, because erasing a key would leave its view
    // dangling.
    std::vector<std::string> removed;
    removed.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) removed.emplace_back(by_age[i].second);
    for (const std::string& ip : removed) {
        // A pending lookup for a removed address is dropped together with its cached answer.
        reverse_dns_pending.erase(ip);
        reverse_dns_cache.erase(ip);
    }
}

std::vector<protocol::HelperEvidenceRecord> CaptureState::pull_app_evidences(std::span<const std::string> expected) {
    const std::uint64_t start_ns = environment_.monotonic_ns();
    // An empty filter selects flows from every local address.
    const LocalAddressSet filter = normalize_expected_local_addresses(expected);
    const std::uint64_t now_ms = environment_.wall_ms();

    // Results that completed since the last pull enter the cache before it is aged and cut.
    drain_reverse_dns_results();
    const LocalAddressSet local_ips = effective_local_ips;
    // The pull ages names, caches and the flows' own samples.
    ++evidence_memo_revision_;

    // DNS names age on the monotonic clock; everything else below ages on the wall clock.
    dns_names.prune(monotonic_ms());
    tls_server_names.erase_if([now_ms](const auto& item) {
        return age_ms(now_ms, item.second.seen_at_ms) > evidence::TLS_SERVER_NAME_WINDOW_MS;
    });
    // A resolved name is kept for an hour, an answer without a name for a minute.
    absl::erase_if(reverse_dns_cache, [now_ms](const auto& item) {
        const std::uint64_t lifetime =
            item.second.hostname ? REVERSE_DNS_NAMED_LIFETIME_MS : REVERSE_DNS_EMPTY_LIFETIME_MS;
        return age_ms(now_ms, item.second.completed_at_ms) > lifetime;
    });
    hostname_classifications.prune(now_ms);
    // Endpoint labels carry packet times; the capture clock is the wall clock.
    packet_endpoint_classifications.erase_if([now_ms](const auto& item) {
        return age_ms(now_ms, item.second.stamp_ms) > packet_flows::ENDPOINT_LABEL_IDLE_MS;
    });
    // The size-bounded prune runs only once the table has reached the sweep threshold after age
    // expiry.
    if (packet_endpoint_classifications.size() >= packet_flows::ENDPOINT_LABELS_SWEEP_AT) {
        prune_packet_endpoint_classification_cache_to();
    }

    cut_reverse_dns_cache_to(evidence::REVERSE_DNS_CACHE_KEEP);

    // Keys are collected first and erased afterwards, so the table is not modified while it is
    // being walked; a flow is dropped when idle, when its endpoint is an on-device address, or
    // when it is an owned enrichment flow.
    std::vector<FlowEvidenceKey> gone;
    for (const auto& [key, entry] : flow_evidence) {
        if (age_ms(now_ms, entry.last_seen_ms) > EVIDENCE_FLOW_IDLE_MS ||
            is_on_device_address_with_set(endpoint_host(entry.endpoint), local_ips) ||
            quillvane_capture::exclusions::is_owned_enrichment_flow(view_of(entry.dns_name), view_of(entry.tls_sni))) {
            gone.push_back(key);
        }
    }
    for (const FlowEvidenceKey& key : gone) {
        flow_evidence.erase(key);
        // The remote-IP index is updated for each erased flow so it refers only to remaining
        // flows.
        remove_flow_key_from_remote_ip_index(key);
    }

    std::vector<const CachedFlowEvidence*> selected;
    selected.reserve(flow_evidence.size());
    for (auto& [key, entry] : flow_evidence) {
        // Samples are pruned for every remaining flow, including the ones the filter leaves out.
        entry.activity.prune(now_ms);
        entry.confidence.prune(now_ms);
        if (filter.empty() || filter.contains(entry.local_ip)) selected.push_back(&entry);
    }
    // This order decides which row of an identity comes first and absorbs the rest; `stable_sort`
    // keeps table order for complete ties.
    std::stable_sort(selected.begin(), selected.end(), [](const CachedFlowEvidence* a, const CachedFlowEvidence* b) {
        return std::tie(a->endpoint, a->local_ip, a->local_port, a->last_seen_ms) <
               std::tie(b->endpoint, b->local_ip, b->local_port, b->last_seen_ms);
    });

    std::vector<HelperEvidenceRecord> rows;
    rows.reserve(selected.size());
    for (const CachedFlowEvidence* entry : selected) rows.push_back(build_row(*entry, now_ms));

    // Rows never move while the table borrows their texts; a merged row folds into the
    // first row of its identity.
    absl::flat_hash_map<AggregateKeyView, std::size_t> first_of;
    first_of.reserve(rows.size());
    std::vector<std::size_t> kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // When the identity already exists, `it->second` is the index of its first row, which
        // receives the fold.
        auto [it, inserted] = first_of.try_emplace(aggregate_key(rows[i]), i);
        if (inserted) {
            kept.push_back(i);
        } else {
            fold_row(rows[it->second], rows[i]);
        }
    }
    // The map is cleared before any row is moved, since its keys borrow the rows' texts.
    first_of.clear();
    // Ordered by index so that the rows themselves move once.
    std::stable_sort(kept.begin(), kept.end(), [&rows](std::size_t x, std::size_t y) {
        const HelperEvidenceRecord& a = rows[x];
        const HelperEvidenceRecord& b = rows[y];
        return std::tie(a.endpoint, a.local_ip, a.port, a.l4_proto, a.ndpi_service, a.tls_sni, a.dns_name,
                        a.last_seen_ms) < std::tie(b.endpoint, b.local_ip, b.port, b.l4_proto, b.ndpi_service,
                                                   b.tls_sni, b.dns_name, b.last_seen_ms);
    });
    std::vector<HelperEvidenceRecord> merged;
    merged.reserve(kept.size());
    for (std::size_t i : kept) merged.push_back(std::move(rows[i]));

    const std::uint64_t end_ns = environment_.monotonic_ns();
    // Stats record the number of merged rows and the elapsed time in microseconds from the
    // monotonic clock.
    evidence_pull_stats.record(merged.size(), quillvane_capture::stats::elapsed_us(start_ns, end_ns));
    if (timing_diagnostics.measuring_by(environment_.wall_ms)) {
        quillvane_capture::stats::finish_timing(timing_stats, quillvane_capture::stats::TimedOperation::EvidencePull,
                                                start_ns, end_ns);
    }
    return merged;
}

}  // namespace quillvane_capture_helper::helper_runtime::state
