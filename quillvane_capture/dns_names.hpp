// The DNS name table: per address key, the names that recent DNS answers gave for it, so a
// flow to that address can be named later. Bounded in time (15 minutes), per key (8 names)
// and in keys (16000); it reads no clock of its own, every time comes from the caller.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane_support/address.hpp"

namespace quillvane_capture::dns {

// How long a name counts after it was seen, in milliseconds.
inline constexpr std::uint64_t DNS_NAME_WINDOW_MS = 900000;
// Names kept per key; a further distinct name pushes out the oldest.
inline constexpr std::size_t DNS_NAMES_PER_KEY = 8;
// Keys held before a new key evicts the keys whose newest names are oldest.
inline constexpr std::size_t DNS_NAMES_MAX_KEYS = 16000;
// Keys removed by one eviction, so the sort behind it runs once per that many new keys.
inline constexpr std::size_t DNS_NAMES_EVICT_KEYS = 4000;

// The identity class of a host name, 0 to 3: 2 ranks above 1 above 0, and 3 (no
// classification) below all. The capture state passes the naming rules' ranking; any other
// value is taken as unclassified.
template <class F>
concept IdentityRanking = std::invocable<const F&, std::string_view> &&
                          std::convertible_to<std::invoke_result_t<const F&, std::string_view>, std::uint8_t>;

// One name of a key.
struct Resolution {
    std::string name;
    std::uint64_t observed_at_ms = 0;

    friend bool operator==(const Resolution&, const Resolution&) = default;
};

// A name with the time it was seen, borrowed from the table (valid until it changes).
struct ObservedName {
    std::string_view name;
    std::uint64_t observed_at_ms = 0;

    friend bool operator==(const ObservedName&, const ObservedName&) = default;
};

// The interface name as the native capture records it: at most 23 bytes, padded with zeros.
using InterfaceField = std::array<std::uint8_t, 24>;

// The interface field of a name; a longer name is cut at 23 bytes.
InterfaceField interface_field(std::string_view name);

// Key of the native setup capture's table: the interface, the address a DNS answer was sent
// to and the address the answer gave. Ordered by interface bytes, then client, then answer;
// an IPv4 address orders before any IPv6 address.
struct NativeDnsKey {
    InterfaceField interface_name{};
    quillvane_support::IpAddress client_ip;
    quillvane_support::IpAddress answer_ip;

    friend bool operator==(const NativeDnsKey&, const NativeDnsKey&) = default;
    friend std::strong_ordering operator<=>(const NativeDnsKey& a, const NativeDnsKey& b);

    template <class H>
    friend H AbslHashValue(H state, const NativeDnsKey& key) {
        state = H::combine_contiguous(std::move(state), key.interface_name.data(), key.interface_name.size());
        state = hash_address(std::move(state), key.client_ip);
        return hash_address(std::move(state), key.answer_ip);
    }

private:
    template <class H>
    static H hash_address(H state, const quillvane_support::IpAddress& ip) {
        auto bytes = ip.bytes();
        return H::combine_contiguous(H::combine(std::move(state), ip.is_v6()), bytes.data(), bytes.size());
    }
};

// Keyed, per-process seeded hashing of address texts that accepts views, so a lookup by
// `std::string_view` neither allocates nor copies the key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
    }
};
struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class K>
struct DnsKeyTraits {
    using Hash = absl::Hash<K>;
    using Eq = std::equal_to<K>;
};
template <>
struct DnsKeyTraits<std::string> {
    using Hash = TextHash;
    using Eq = TextEq;
};

// Recently seen DNS names per key. K is the address text (`std::string`, looked up by view
// without allocating) or `NativeDnsKey`. One table always gets its times from one clock.
template <class K>
class DnsNames {
public:
    using Names = std::vector<Resolution>;
    using Table = absl::flat_hash_map<K, Names, typename DnsKeyTraits<K>::Hash, typename DnsKeyTraits<K>::Eq>;

    DnsNames() = default;

    // Records that `name` was seen for `key` at `at_ms`. An observation more than the window
    // older than the newest time seen is dropped. A new key arriving at the key limit first
    // evicts the keys whose newest names are oldest (ties by key order). A repeated name
    // never moves back in time.
    template <class Q>
        requires std::constructible_from<K, const Q&>
    void observe(const Q& key, std::string_view name, std::uint64_t at_ms);

    // The best live name of `key` at `at_ms` (measured against the newest time seen when that
    // is later): the live name of the highest class among 0, 1 and 2, the newest on a tie;
    // failing that the newest live name; none when no name is live.
    template <class Q, IdentityRanking Rank>
    std::optional<std::string_view> lookup(const Q& key, std::uint64_t at_ms, const Rank& identity_class) const;

    // The one name of `key` that counts at `at_ms` (a name seen after `at_ms` counts too):
    // none when no name counts, when two or more do, or when the oldest that counts was seen
    // after `at_ms`. The newest time seen plays no part.
    template <class Q>
    std::optional<ObservedName> unique_name_at(const Q& key, std::uint64_t at_ms) const;

    // Drops the names older than the window before max(now, newest time seen), and the keys
    // left without names.
    void prune(std::uint64_t now_ms);

    // The latest reference time (the later of a lookup's time and the newest time seen) up to
    // which every name of `key` live at `reference_ms` stays live: while the table does not
    // change, lookups of `key` at references from `reference_ms` up to it give one answer.
    // The largest value when no name of `key` is live.
    template <class Q>
    std::uint64_t live_until(const Q& key, std::uint64_t reference_ms) const;

    std::size_t size() const { return table_.size(); }
    bool empty() const { return table_.empty(); }
    std::uint64_t newest_seen_ms() const { return newest_seen_ms_; }
    // Raised whenever names are added or dropped (a name seen, a prune, keys evicted).
    std::uint64_t changes() const { return changes_; }

    // The names of `key`, oldest first; null when the key is absent.
    template <class Q>
    const Names* names_of(const Q& key) const {
        auto it = table_.find(key);
        return it == table_.end() ? nullptr : &it->second;
    }

    // Every key with its names, in no particular order.
    const Table& entries() const { return table_; }

private:
    void evict_oldest_keys();

    Table table_;
    std::uint64_t newest_seen_ms_ = 0;
    std::uint64_t changes_ = 0;
};

// The capture state's table, keyed by the normalised answer address text.
using AddressDnsNames = DnsNames<std::string>;
// The native setup capture's table.
using NativeDnsNames = DnsNames<NativeDnsKey>;

namespace detail {
// Age of a stamp at a reference time; a stamp after the reference is 0 old.
constexpr std::uint64_t age_ms(std::uint64_t reference_ms, std::uint64_t stamp_ms) {
    return reference_ms > stamp_ms ? reference_ms - stamp_ms : 0;
}
}  // namespace detail

template <class K>
template <class Q>
    requires std::constructible_from<K, const Q&>
void DnsNames<K>::observe(const Q& key, std::string_view name, std::uint64_t at_ms) {
    newest_seen_ms_ = std::max(newest_seen_ms_, at_ms);
    if (newest_seen_ms_ - at_ms > DNS_NAME_WINDOW_MS) return;
    ++changes_;

    auto it = table_.find(key);
    if (it == table_.end()) {
        if (table_.size() >= DNS_NAMES_MAX_KEYS) evict_oldest_keys();
        it = table_.emplace(K(key), Names{}).first;
        it->second.reserve(2);
    }
    Names& names = it->second;

    // The entry's text is reused when the name is already held, so a repeated answer does
    // not allocate.
    Resolution entry;
    auto same = std::find_if(names.begin(), names.end(), [&](const Resolution& r) { return r.name == name; });
    if (same != names.end()) {
        entry.name = std::move(same->name);
        entry.observed_at_ms = std::max(at_ms, same->observed_at_ms);
        names.erase(same);
    } else {
        entry.name.assign(name);
        entry.observed_at_ms = at_ms;
    }
    // After every entry of the same or an earlier time: the order a stable sort of the list
    // with the new entry appended would give.
    auto place = std::upper_bound(names.begin(), names.end(), entry.observed_at_ms,
                                  [](std::uint64_t t, const Resolution& r) { return t < r.observed_at_ms; });
    names.insert(place, std::move(entry));
    if (names.size() > DNS_NAMES_PER_KEY) names.erase(names.begin());
}

template <class K>
template <class Q, IdentityRanking Rank>
std::optional<std::string_view> DnsNames<K>::lookup(const Q& key, std::uint64_t at_ms,
                                                    const Rank& identity_class) const {
    auto it = table_.find(key);
    if (it == table_.end() || it->second.empty()) return std::nullopt;
    const std::uint64_t reference = std::max(at_ms, newest_seen_ms_);

    const Names& names = it->second;
    // Oldest first, so the live names are a tail of the list.
    std::size_t live = 0;
    while (live < names.size() &&
           detail::age_ms(reference, names[names.size() - 1 - live].observed_at_ms) <= DNS_NAME_WINDOW_MS) {
        ++live;
    }
    if (live == 0) return std::nullopt;
    const Resolution* newest_live = &names.back();
    if (live == 1) return std::string_view(newest_live->name);  // nothing to rank against

    const Resolution* best = nullptr;
    int best_class = -1;
    for (auto r = names.rbegin(); r != names.rbegin() + static_cast<std::ptrdiff_t>(live); ++r) {
        const std::uint8_t cls = static_cast<std::uint8_t>(identity_class(std::string_view(r->name)));
        if (cls <= 2 && static_cast<int>(cls) > best_class) {
            best = &*r;
            best_class = cls;
            if (cls == 2) break;  // nothing older can rank above it
        }
    }
    return std::string_view(best != nullptr ? best->name : newest_live->name);
}

template <class K>
template <class Q>
std::uint64_t DnsNames<K>::live_until(const Q& key, std::uint64_t reference_ms) const {
    std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
    auto it = table_.find(key);
    if (it == table_.end()) return until;
    // Oldest first: the oldest live name is the first to die.
    for (const Resolution& r : it->second) {
        if (detail::age_ms(reference_ms, r.observed_at_ms) <= DNS_NAME_WINDOW_MS) {
            return r.observed_at_ms > until - DNS_NAME_WINDOW_MS ? until : r.observed_at_ms + DNS_NAME_WINDOW_MS;
        }
    }
    return until;
}

template <class K>
template <class Q>
std::optional<ObservedName> DnsNames<K>::unique_name_at(const Q& key, std::uint64_t at_ms) const {
    auto it = table_.find(key);
    if (it == table_.end()) return std::nullopt;
    const Names& names = it->second;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Resolution& r = names[i];
        if (detail::age_ms(at_ms, r.observed_at_ms) > DNS_NAME_WINDOW_MS) continue;
        if (r.observed_at_ms > at_ms) return std::nullopt;
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (detail::age_ms(at_ms, names[j].observed_at_ms) <= DNS_NAME_WINDOW_MS) return std::nullopt;
        }
        return ObservedName{r.name, r.observed_at_ms};
    }
    return std::nullopt;
}

template <class K>
void DnsNames<K>::prune(std::uint64_t now_ms) {
    ++changes_;
    newest_seen_ms_ = std::max(newest_seen_ms_, now_ms);
    for (auto it = table_.begin(); it != table_.end();) {
        Names& names = it->second;
        std::erase_if(names, [&](const Resolution& r) {
            return detail::age_ms(newest_seen_ms_, r.observed_at_ms) > DNS_NAME_WINDOW_MS;
        });
        if (names.empty()) {
            table_.erase(it++);
        } else {
            ++it;
        }
    }
}

template <class K>
void DnsNames<K>::evict_oldest_keys() {
    ++changes_;
    using Iterator = typename Table::iterator;
    struct Candidate {
        std::uint64_t newest_ms;
        Iterator it;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(table_.size());
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        const std::uint64_t newest = it->second.empty() ? 0 : it->second.back().observed_at_ms;
        candidates.push_back({newest, it});
    }
    const std::size_t count = std::min(DNS_NAMES_EVICT_KEYS, candidates.size());
    auto before = [](const Candidate& a, const Candidate& b) {
        if (a.newest_ms != b.newest_ms) return a.newest_ms < b.newest_ms;
        return a.it->first < b.it->first;
    };
    // Keys are unique, so the order is strict and the chosen set is exactly the first `count`.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                      before);
    for (std::size_t i = 0; i < count; ++i) table_.erase(candidates[i].it);
}

}  // namespace quillvane_capture::dns
