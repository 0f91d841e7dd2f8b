// The hostname classification cache: per combination of a flow's name signals, the result of
// classifying the flow by its host names (an absent result included), so each combination
// is classified once while it stays in use. Also the per-catalog-version cache of host name
// identity classes that the labelling rules rank names by.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quillvane_capture_helper/helper_runtime/state/flow_labels.hpp"

namespace quillvane_capture_helper::helper_runtime::hostname {

using classification::HostnameClassification;

// At most this many entries after any operation; a cut leaves CUT_TO.
inline constexpr std::size_t HOSTNAME_CLASSIFICATIONS_MAX = 4096;
inline constexpr std::size_t HOSTNAME_CLASSIFICATIONS_CUT_TO = 3072;
// Entries idle longer than this are pruned.
inline constexpr std::uint64_t HOSTNAME_CLASSIFICATION_IDLE_MS = 900000;

// The signals of a hostname classification, borrowed; compares and hashes like the owned key.
struct HostnameClassificationKeyView {
    std::string_view host;
    std::uint16_t port = 0;
    std::optional<std::string_view> dns_name;
    std::optional<std::string_view> tls_sni;
    std::uint8_t tls_sni_source = classification::SOURCE_NONE;
    std::optional<std::string_view> hostname_hint;

    friend bool operator==(const HostnameClassificationKeyView&, const HostnameClassificationKeyView&) = default;
    // Texts byte by byte, an absent text before any present one; the TLS source as an
    // optional value (none, then 0, then 1).
    friend std::strong_ordering operator<=>(const HostnameClassificationKeyView& a,
                                            const HostnameClassificationKeyView& b);

    template <class H>
    friend H AbslHashValue(H state, const HostnameClassificationKeyView& key) {
        state = H::combine(std::move(state), absl::string_view(key.host.data(), key.host.size()), key.port);
        state = hash_text(std::move(state), key.dns_name);
        state = hash_text(std::move(state), key.tls_sni);
        state = H::combine(std::move(state), key.tls_sni_source);
        return hash_text(std::move(state), key.hostname_hint);
    }

private:
    template <class H>
    static H hash_text(H state, std::optional<std::string_view> text) {
        if (!text) return H::combine(std::move(state), false);
        return H::combine(std::move(state), true, absl::string_view(text->data(), text->size()));
    }
};

// The combination of signals a classification depends on.
struct HostnameClassificationKey {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> dns_name;
    std::optional<std::string> tls_sni;
    std::uint8_t tls_sni_source = classification::SOURCE_NONE;
    std::optional<std::string> hostname_hint;

    static HostnameClassificationKey from_view(const HostnameClassificationKeyView& view);
    HostnameClassificationKeyView view() const;

    friend bool operator==(const HostnameClassificationKey&, const HostnameClassificationKey&) = default;
    friend std::strong_ordering operator<=>(const HostnameClassificationKey& a, const HostnameClassificationKey& b) {
        return a.view() <=> b.view();
    }
    template <class H>
    friend H AbslHashValue(H state, const HostnameClassificationKey& key) {
        return H::combine(std::move(state), key.view());
    }
};

class HostnameClassifications;

// One classification of the cache, with the time it was last used.
struct HostnameClassificationEntry {
    std::optional<HostnameClassification> classification;
    std::uint64_t last_used_ms = 0;
};

// Where a key was last found in a cache: used while the cache has neither added nor removed
// an entry since, so that a flow's unchanged names find their entry without hashing them
// again. Not part of any value: it compares equal to every other.
struct HostnameClassificationSlot {
    const HostnameClassifications* table = nullptr;
    HostnameClassificationEntry* entry = nullptr;
    std::uint64_t generation = 0;

    friend bool operator==(const HostnameClassificationSlot&, const HostnameClassificationSlot&) { return true; }
};

// What a flow evidence entry keeps of its last classification.
struct HostnameClassificationCache {
    HostnameClassificationKey key;
    std::optional<HostnameClassification> classification;
    // Where `key` was last found in the state's cache.
    mutable HostnameClassificationSlot slot;

    friend bool operator==(const HostnameClassificationCache&, const HostnameClassificationCache&) = default;
};

// Looks keys up by view, so a lookup neither allocates nor copies.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const HostnameClassificationKeyView& key) const {
        return absl::Hash<HostnameClassificationKeyView>{}(key);
    }
    std::size_t operator()(const HostnameClassificationKey& key) const { return (*this)(key.view()); }
};
struct KeyEq {
    using is_transparent = void;
    static HostnameClassificationKeyView as_view(const HostnameClassificationKeyView& key) { return key; }
    static HostnameClassificationKeyView as_view(const HostnameClassificationKey& key) { return key.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return as_view(a) == as_view(b);
    }
};

class HostnameClassifications {
public:
    using Entry = HostnameClassificationEntry;
    using Table = absl::flat_hash_map<HostnameClassificationKey, Entry, KeyHash, KeyEq>;

    // Not cached (none), or cached with its stored classification, possibly absent; a hit
    // is marked used.
    std::optional<std::optional<HostnameClassification>> lookup(const HostnameClassificationKeyView& key,
                                                                std::uint64_t now_ms);
    // Whether the key is cached; a cached key is marked used.
    bool touch(const HostnameClassificationKeyView& key, std::uint64_t now_ms);
    // The same, going straight to the entry `slot` names when it is still where it was
    // found; `slot` is where the key was found, when it is cached.
    bool touch(const HostnameClassificationKeyView& key, std::uint64_t now_ms, HostnameClassificationSlot& slot);
    // Stores the result for the key; a new key beyond the limit cuts the least recently used
    // entries (ties by key order).
    void remember(const HostnameClassificationKeyView& key, std::optional<HostnameClassification> classification,
                  std::uint64_t now_ms);
    // Drops entries idle for more than 15 minutes.
    void prune(std::uint64_t now_ms);
    // Empties the cache and restarts its clock.
    void clear();

    std::size_t size() const { return entries_.size(); }
    std::uint64_t clock_ms() const { return clock_ms_; }
    const Table& entries() const { return entries_; }

private:
    void advance(std::uint64_t now_ms) { clock_ms_ = std::max(clock_ms_, now_ms); }

    Table entries_;
    std::uint64_t clock_ms_ = 0;
    // Raised whenever an entry is added or removed: entries may have moved.
    std::uint64_t generation_ = 1;
};

// The identity classes of host names under one catalog version: asking for a name under
// another version starts over. Bounded: a full table starts over too.
class IdentityClassCache {
public:
    static constexpr std::size_t MAX_NAMES = 8192;

    // The class of `name` under the catalog of `catalog_version`, computed by `compute` once
    // per version.
    template <class Compute>
    std::uint8_t get(std::uint64_t catalog_version, std::string_view name, const Compute& compute) {
        if (catalog_version != version_) {
            classes_.clear();
            version_ = catalog_version;
        }
        if (auto it = classes_.find(absl::string_view(name.data(), name.size())); it != classes_.end()) {
            return it->second;
        }
        const std::uint8_t cls = compute(name);
        if (classes_.size() >= MAX_NAMES) classes_.clear();
        classes_.emplace(std::string(name), cls);
        return cls;
    }

    std::size_t size() const { return classes_.size(); }

private:
    std::uint64_t version_ = 0;
    absl::flat_hash_map<std::string, std::uint8_t> classes_;
};

}  // namespace quillvane_capture_helper::helper_runtime::hostname

namespace quillvane_capture_helper::helper_runtime {
using hostname::HostnameClassificationCache;
using hostname::HostnameClassificationKey;
using hostname::HostnameClassifications;
}  // namespace quillvane_capture_helper::helper_runtime
