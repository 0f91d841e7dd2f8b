// Flow evidence: one entry per flow between this device and a remote endpoint, with the
// flow's name signals, label, per-second activity and confidence, as the next evidence pull
// reports it. Keys are looked up by view, so an established flow costs no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include "quillvane_capture/activity.hpp"
#include "quillvane_capture/confidence.hpp"
#include "quillvane_capture_helper/helper_runtime/state/hostname_classifications.hpp"
#include "quillvane_capture_helper/helper_runtime/state/keyed_table.hpp"
#include "quillvane_capture_helper/helper_runtime/state/stamp_order.hpp"

namespace quillvane_capture_helper::helper_runtime::evidence {

// Evidence flows kept at most; an update that leaves more drops the least recently seen.
inline constexpr std::size_t FLOW_EVIDENCE_MAX = 4096;
// A TLS server name of the table names a flow for this long after it was filed.
inline constexpr std::uint64_t TLS_SERVER_NAME_WINDOW_MS = 900000;
// The TLS server name table holds at most this many flows between pulls: a name filed for
// a new flow when it is full first drops this many of the names filed longest ago.
inline constexpr std::size_t TLS_SERVER_NAMES_MAX = 16000;
inline constexpr std::size_t TLS_SERVER_NAMES_EVICT = 4000;
// Each pull cuts the reverse-DNS cache back to this many answers, and so does the packet
// path when the cache grows past the larger number between pulls.
inline constexpr std::size_t REVERSE_DNS_CACHE_KEEP = 2048;
inline constexpr std::size_t REVERSE_DNS_CACHE_PACKET_PATH_MAX = 8192;
// A positive reverse-DNS answer serves this long before it is asked again.
inline constexpr std::uint64_t REVERSE_DNS_POSITIVE_TTL_MS = 3600000;
// A negative answer's retry delay is taken within these bounds.
inline constexpr std::uint64_t REVERSE_DNS_MIN_RETRY_MS = 1000;
inline constexpr std::uint64_t REVERSE_DNS_MAX_RETRY_MS = 60000;
// A new lookup is sent only while at most this many are pending.
inline constexpr std::size_t REVERSE_DNS_MAX_PENDING = 255;
// A nameless flow whose address is being looked up returns for its answer after this long.
inline constexpr std::uint64_t REVERSE_DNS_PENDING_RECHECK_MS = 1000;

// A flow evidence key, borrowed.
struct FlowEvidenceKeyView {
    std::string_view local_ip;
    std::optional<std::uint16_t> local_port;
    std::string_view endpoint;
    std::optional<std::uint8_t> protocol;

    friend bool operator==(const FlowEvidenceKeyView&, const FlowEvidenceKeyView&) = default;

    template <class H>
    friend H AbslHashValue(H state, const FlowEvidenceKeyView& key) {
        return H::combine(std::move(state), absl::string_view(key.local_ip.data(), key.local_ip.size()),
                          key.local_port, absl::string_view(key.endpoint.data(), key.endpoint.size()), key.protocol);
    }
};

// The key of one evidence flow: the on-device address and port (TCP and UDP with a port
// only), the remote endpoint text and the protocol (ICMPv6 counted as ICMP).
struct FlowEvidenceKey {
    std::string local_ip;
    std::optional<std::uint16_t> local_port;
    std::string endpoint;
    std::optional<std::uint8_t> protocol;

    static FlowEvidenceKey from_view(const FlowEvidenceKeyView& view) {
        return FlowEvidenceKey{std::string(view.local_ip), view.local_port, std::string(view.endpoint), view.protocol};
    }
    FlowEvidenceKeyView view() const { return FlowEvidenceKeyView{local_ip, local_port, endpoint, protocol}; }

    friend bool operator==(const FlowEvidenceKey&, const FlowEvidenceKey&) = default;
    template <class H>
    friend H AbslHashValue(H state, const FlowEvidenceKey& key) {
        return H::combine(std::move(state), key.view());
    }
};

struct FlowEvidenceKeyHash {
    using is_transparent = void;
    std::size_t operator()(const FlowEvidenceKeyView& key) const { return absl::Hash<FlowEvidenceKeyView>{}(key); }
    std::size_t operator()(const FlowEvidenceKey& key) const { return (*this)(key.view()); }
};
struct FlowEvidenceKeyEq {
    using is_transparent = void;
    static FlowEvidenceKeyView as_view(const FlowEvidenceKeyView& key) { return key; }
    static FlowEvidenceKeyView as_view(const FlowEvidenceKey& key) { return key.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return as_view(a) == as_view(b);
    }
};

struct TlsServerNameEntry;

// What the last full evidence update of a flow read, kept so that the flow's next packets
// may repeat that update's outcome instead of gathering its names again. It is kept only
// after an update without a packet label that found the flow named, its names and its
// label settled and its classification its own; it holds while the state's revision, the
// active catalog, the DNS answer table, the flow's TLS server name entry and the entry
// itself are as they were then, and the clocks are within the windows below.
struct EvidenceUpdateMemo {
    bool valid = false;
    std::uint64_t state_revision = 0;
    std::uint64_t catalog_generation = 0;
    // The answer table's change count, and the references (the later of the monotonic clock
    // and the newest answer time) between which its names of the remote address live on.
    std::uint64_t dns_changes = 0;
    std::uint64_t dns_reference_from_ms = 0;
    std::uint64_t dns_reference_until_ms = 0;
    // The flow's TLS server name entry then (none when absent), its time, and whether it
    // was within its window.
    const TlsServerNameEntry* tls = nullptr;
    std::uint64_t tls_seen_at_ms = 0;
    bool tls_in_window = false;
};

// One evidence flow. Source codes: 0 and 1 as each field says, 2 exactly when the text is
// absent.
struct CachedFlowEvidence {
    std::string endpoint;
    std::string local_ip;
    std::optional<std::uint16_t> local_port;
    std::optional<std::uint8_t> l4_proto;
    std::uint16_t port = 0;
    // 0 a DNS answer, 1 reverse DNS.
    std::optional<std::string> dns_name;
    std::uint8_t dns_name_source = classification::SOURCE_NONE;
    // 0 the TLS server name table, 1 a packet label.
    std::optional<std::string> tls_sni;
    std::uint8_t tls_sni_source = classification::SOURCE_NONE;
    std::optional<std::string> hostname_hint;
    std::optional<HostnameClassificationCache> hostname_classification;
    // 0 nDPI (packets or host names), 1 reverse DNS.
    std::optional<std::string> ndpi_service;
    std::uint8_t ndpi_source = classification::SOURCE_NONE;
    quillvane_capture::confidence::FlowConfidence confidence;
    quillvane_capture::activity::FlowActivity activity;
    std::uint64_t last_seen_ms = 0;
    // Before this time the fast path does not go back for reverse DNS; 0 at any time.
    std::uint64_t reverse_dns_retry_at_ms = 0;
    // Kept by the evidence update; anything else that changes the entry forgets it.
    EvidenceUpdateMemo update_memo;

    // The confidence kind of the label now: the newest sample's, 10 without one.
    std::uint8_t current_kind() const { return confidence.current_kind(); }
};

// Entries live in nodes of their own: a table that grows moves pointers, not entries of
// several hundred bytes, and an entry keeps its address until it is removed.
using FlowEvidenceMap = absl::node_hash_map<FlowEvidenceKey, CachedFlowEvidence, FlowEvidenceKeyHash, FlowEvidenceKeyEq>;

// The evidence flows by key, with an order by last-seen time in which the least recently
// seen flow is found in logarithmic time (amortised), as the cap needs for every new flow
// once the table is full. A record is made for each inserted entry only: an entry's
// `last_seen_ms` may therefore grow freely, but must never shrink, while the entry is in
// the table.
class FlowEvidenceTable : public KeyedTableReads<FlowEvidenceMap> {
public:
    std::pair<iterator, bool> emplace(FlowEvidenceKey key, CachedFlowEvidence entry);
    std::pair<iterator, bool> insert_or_assign(FlowEvidenceKey key, CachedFlowEvidence entry);
    template <class K>
    std::size_t erase(const K& key) {
        ++generation_;
        return map_.erase(key);
    }
    void erase(const_iterator it) {
        ++generation_;
        map_.erase(it);
    }
    void erase(iterator it) {
        ++generation_;
        map_.erase(it);
    }
    void clear();

    // Raised whenever an entry is added or removed: the address of an entry found under one
    // generation stays its address while the generation holds.
    std::uint64_t generation() const { return generation_; }

    // Removes the entry with the smallest `last_seen_ms` (any one of several that share it)
    // and gives its key; none when the table is empty.
    std::optional<FlowEvidenceKey> evict_least_recently_seen();

    // Order records currently held, stale ones included.
    std::size_t order_records() const { return order_.size(); }

private:
    void note_inserted(const FlowEvidenceKey& key, std::uint64_t last_seen_ms);

    StampOrder<FlowEvidenceKey> order_;
    std::uint64_t generation_ = 1;
};

using FlowEvidenceKeySet = absl::flat_hash_set<FlowEvidenceKey, FlowEvidenceKeyHash, FlowEvidenceKeyEq>;

// A TLS server name filed for a flow, with the wall-clock time it was seen.
struct TlsServerNameEntry {
    std::string server_name;
    std::uint64_t seen_at_ms = 0;
};

// The TLS server names by flow key, with a generation raised whenever a name is added or
// removed (entries may have moved): the address of an entry found under one generation stays
// its address while the generation holds, and a key found absent stays absent.
class TlsServerNameMap
    : public KeyedTableReads<
          absl::flat_hash_map<FlowEvidenceKey, TlsServerNameEntry, FlowEvidenceKeyHash, FlowEvidenceKeyEq>> {
public:
    std::pair<iterator, bool> emplace(FlowEvidenceKey key, TlsServerNameEntry entry) {
        auto result = map_.emplace(std::move(key), std::move(entry));
        if (result.second) ++generation_;
        return result;
    }
    TlsServerNameEntry& operator[](const FlowEvidenceKey& key) {
        auto [it, added] = map_.try_emplace(key);
        if (added) ++generation_;
        return it->second;
    }
    void erase(iterator it) {
        ++generation_;
        map_.erase(it);
    }
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        const std::size_t removed = absl::erase_if(map_, pred);
        if (removed != 0) ++generation_;
        return removed;
    }
    void clear() {
        ++generation_;
        map_.clear();
    }

    std::uint64_t generation() const { return generation_; }

private:
    std::uint64_t generation_ = 1;
};

}  // namespace quillvane_capture_helper::helper_runtime::evidence

namespace quillvane_capture_helper::helper_runtime {
using evidence::CachedFlowEvidence;
using evidence::FlowEvidenceKey;
}  // namespace quillvane_capture_helper::helper_runtime
