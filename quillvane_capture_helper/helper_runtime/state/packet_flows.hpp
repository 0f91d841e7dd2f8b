// The packet flow table (per flow between this device and a remote host: its nDPI flow and
// the state of its inspection) and the endpoint label cache (labels shared by every flow to
// one infrastructure endpoint, such as a DNS resolver). Both age in packet time. Keys are
// looked up by view, so the packets of a known flow cost no allocation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include "quillvane_capture_helper/helper_runtime/state/flow_labels.hpp"
#include "quillvane_capture_helper/helper_runtime/state/keyed_table.hpp"
#include "quillvane_capture_helper/helper_runtime/state/stamp_order.hpp"
#include "quillvane_label/ndpi.hpp"

namespace quillvane_capture_helper::helper_runtime::packet_flows {

// The table is cut back to PACKET_FLOWS_MAX at each periodic prune, and to
// PACKET_FLOWS_CUT_TO when a new flow finds it full.
inline constexpr std::size_t PACKET_FLOWS_MAX = 8192;
inline constexpr std::size_t PACKET_FLOWS_CUT_TO = 6144;
// Packet flows and endpoint labels unused for longer than this are dropped.
inline constexpr std::uint64_t PACKET_FLOW_IDLE_MS = 120000;
inline constexpr std::uint64_t ENDPOINT_LABEL_IDLE_MS = 120000;
// The periodic prune runs at most once per this much packet time (unless the table is over).
inline constexpr std::uint64_t PACKET_FLOWS_PRUNE_INTERVAL_MS = 1000;
// The endpoint label cache is cut back to ENDPOINT_LABELS_MAX after each insertion, and by
// the sweeps when they find ENDPOINT_LABELS_SWEEP_AT or more.
inline constexpr std::size_t ENDPOINT_LABELS_MAX = 3072;
inline constexpr std::size_t ENDPOINT_LABELS_SWEEP_AT = 4097;

// Both sides of a flow as "address:port" texts, the smaller first, and the IP protocol, so
// that both directions give one key. Borrowed.
struct PacketFlowKeyView {
    std::string_view lower;
    std::string_view higher;
    std::uint8_t protocol = 0;

    friend bool operator==(const PacketFlowKeyView&, const PacketFlowKeyView&) = default;
    template <class H>
    friend H AbslHashValue(H state, const PacketFlowKeyView& key) {
        return H::combine(std::move(state), absl::string_view(key.lower.data(), key.lower.size()),
                          absl::string_view(key.higher.data(), key.higher.size()), key.protocol);
    }
};

struct PacketFlowKey {
    std::string lower;
    std::string higher;
    std::uint8_t protocol = 0;

    static PacketFlowKey from_view(const PacketFlowKeyView& view) {
        return PacketFlowKey{std::string(view.lower), std::string(view.higher), view.protocol};
    }
    PacketFlowKeyView view() const { return PacketFlowKeyView{lower, higher, protocol}; }

    friend bool operator==(const PacketFlowKey&, const PacketFlowKey&) = default;
    template <class H>
    friend H AbslHashValue(H state, const PacketFlowKey& key) {
        return H::combine(std::move(state), key.view());
    }
};

// The key of two endpoint texts: the one that compares smaller byte by byte goes first.
inline PacketFlowKeyView packet_flow_key(std::string_view a, std::string_view b, std::uint8_t protocol) {
    return a <= b ? PacketFlowKeyView{a, b, protocol} : PacketFlowKeyView{b, a, protocol};
}

// One packet flow: its inspection state and its nDPI flow, freed with the entry.
struct PacketFlowEntry {
    classification::PacketFlowState state;
    quillvane_label::ndpi::NDpiPacketFlow ndpi_flow;
};

// A remote infrastructure endpoint: normalised host, port, protocol. Borrowed.
struct PacketEndpointClassificationKeyView {
    std::string_view host;
    std::uint16_t port = 0;
    std::uint8_t protocol = 0;

    friend bool operator==(const PacketEndpointClassificationKeyView&, const PacketEndpointClassificationKeyView&) =
        default;
    template <class H>
    friend H AbslHashValue(H state, const PacketEndpointClassificationKeyView& key) {
        return H::combine(std::move(state), absl::string_view(key.host.data(), key.host.size()), key.port,
                          key.protocol);
    }
};

struct PacketEndpointClassificationKey {
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t protocol = 0;

    static PacketEndpointClassificationKey from_view(const PacketEndpointClassificationKeyView& view) {
        return PacketEndpointClassificationKey{std::string(view.host), view.port, view.protocol};
    }
    PacketEndpointClassificationKeyView view() const { return PacketEndpointClassificationKeyView{host, port, protocol}; }

    friend bool operator==(const PacketEndpointClassificationKey&, const PacketEndpointClassificationKey&) = default;
    template <class H>
    friend H AbslHashValue(H state, const PacketEndpointClassificationKey& key) {
        return H::combine(std::move(state), key.view());
    }
};

// A label remembered for an endpoint, with the packet time it was last used.
struct PacketEndpointClassification {
    classification::PacketFlowClassification classification;
    std::uint64_t stamp_ms = 0;
    // No evidence flow of the endpoint carried another label (of any age) when they were
    // last gone through, and none has been given one since: none can disagree now, so a
    // hit need not go through them again. The capture state clears it whenever it gives an
    // evidence flow of the endpoint another label.
    bool evidence_agrees = false;
};

// Whether flows to this remote port and protocol share their label through the endpoint
// label cache: DNS, DNS over TLS, NTP, STUN and TURN.
constexpr bool uses_endpoint_label_cache(std::uint16_t port, std::uint8_t protocol) {
    if (protocol == 6) return port == 53 || port == 853 || port == 3478 || port == 5349;
    if (protocol == 17) return port == 53 || port == 123 || port == 3478 || port == 5349;
    return false;
}

// Transparent hashing and equality over a key type and its view.
template <class Key, class View>
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(const View& key) const { return absl::Hash<View>{}(key); }
    std::size_t operator()(const Key& key) const { return (*this)(key.view()); }
};
template <class Key, class View>
struct ViewEq {
    using is_transparent = void;
    static View as_view(const View& key) { return key; }
    static View as_view(const Key& key) { return key.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return as_view(a) == as_view(b);
    }
};

// In nodes of their own, as the evidence flows: growing moves pointers only.
using PacketFlowMap = absl::node_hash_map<PacketFlowKey, PacketFlowEntry, ViewHash<PacketFlowKey, PacketFlowKeyView>,
                                          ViewEq<PacketFlowKey, PacketFlowKeyView>>;
using PacketEndpointClassificationMap =
    absl::flat_hash_map<PacketEndpointClassificationKey, PacketEndpointClassification,
                        ViewHash<PacketEndpointClassificationKey, PacketEndpointClassificationKeyView>,
                        ViewEq<PacketEndpointClassificationKey, PacketEndpointClassificationKeyView>>;

// The endpoint labels by key, with an order by stamp in which the least recently used label
// is found in logarithmic time (amortised): once the cache is full, every new label makes
// one go, and outside traffic (answers from ever new resolver addresses) decides how often.
// A stamp may move back (packet time may), so stamps are changed through `touch` and
// `assign` only, which note such a move in the order.
class PacketEndpointClassificationTable : public KeyedTableReads<PacketEndpointClassificationMap> {
public:
    template <class K>
    const PacketEndpointClassification& at(const K& key) const {
        return map_.at(key);
    }

    std::pair<iterator, bool> emplace(PacketEndpointClassificationKey key, PacketEndpointClassification value);
    // Replaces the entry's label and stamp.
    void assign(iterator it, PacketEndpointClassification value);
    // Sets the entry's stamp.
    void touch(iterator it, std::uint64_t stamp_ms);
    void erase(iterator it) { map_.erase(it); }
    // Removes every entry for which `remove(entry)` holds; gives how many.
    template <class Predicate>
    std::size_t erase_if(Predicate remove) {
        return absl::erase_if(map_, remove);
    }
    // Removes the entry with the smallest stamp (any one of several that share it); false
    // when the table is empty.
    bool evict_least_recently_used();

    // Order records currently held, stale ones included.
    std::size_t order_records() const { return order_.size(); }

private:
    void note_stamp(const PacketEndpointClassificationKey& key, std::uint64_t stamp_ms);

    StampOrder<PacketEndpointClassificationKey> order_;
};

}  // namespace quillvane_capture_helper::helper_runtime::packet_flows
