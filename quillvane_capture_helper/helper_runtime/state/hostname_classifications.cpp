/*
 * Caches the outcome of classifying a flow by host name for each combination of its name signals,
 * evicting by last use. Keys compare byte by byte, so eviction ties break the same way on every
 * run, and owned keys convert to borrowed views so lookups need no copies. Every operation first
 * advances a clock that never moves backwards. Each insertion or removal raises generation_, which
 * retires the slots through which touch reaches an entry directly.
 */
#include "quillvane_capture_helper/helper_runtime/state/hostname_classifications.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::hostname {

namespace {

// Both absent compare equal; otherwise an absent text sorts first, since false <=> true is less.
std::strong_ordering compare_text(std::optional<std::string_view> a, std::optional<std::string_view> b) {
    if (!a || !b) return a.has_value() <=> b.has_value();
    return a->compare(*b) <=> 0;
}

// None (code 2) first, then 0, then 1.
int source_order(std::uint8_t source) { return source >= classification::SOURCE_NONE ? -1 : source; }

// own copies texts into a key; borrow gives views valid only while the owning key lives unchanged.
std::optional<std::string> own(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string_view> borrow(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

// Field by field in the order host, port, DNS name, TLS name, TLS source, hint; the first
// difference decides.
std::strong_ordering operator<=>(const HostnameClassificationKeyView& a, const HostnameClassificationKeyView& b) {
    if (auto c = a.host.compare(b.host) <=> 0; c != 0) return c;
    if (auto c = a.port <=> b.port; c != 0) return c;
    if (auto c = compare_text(a.dns_name, b.dns_name); c != 0) return c;
    if (auto c = compare_text(a.tls_sni, b.tls_sni); c != 0) return c;
    if (auto c = source_order(a.tls_sni_source) <=> source_order(b.tls_sni_source); c != 0) return c;
    return compare_text(a.hostname_hint, b.hostname_hint);
}

HostnameClassificationKey HostnameClassificationKey::from_view(const HostnameClassificationKeyView& view) {
    return HostnameClassificationKey{std::string(view.host), view.port,        own(view.dns_name),
                                     own(view.tls_sni),      view.tls_sni_source, own(view.hostname_hint)};
}

HostnameClassificationKeyView HostnameClassificationKey::view() const {
    return HostnameClassificationKeyView{host, port, borrow(dns_name), borrow(tls_sni), tls_sni_source,
                                         borrow(hostname_hint)};
}

// The outer optional tells a miss from a hit whose stored classification is absent.
std::optional<std::optional<HostnameClassification>> HostnameClassifications::lookup(
    const HostnameClassificationKeyView& key, std::uint64_t now_ms) {
    // The clock only moves forward: an earlier now_ms stamps the entry with the latest time seen.
    advance(now_ms);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    it->second.last_used_ms = clock_ms_;
    return it->second.classification;
}

bool HostnameClassifications::touch(const HostnameClassificationKeyView& key, std::uint64_t now_ms) {
    advance(now_ms);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    it->second.last_used_ms = clock_ms_;
    return true;
}

bool HostnameClassifications::touch(const HostnameClassificationKeyView& key, std::uint64_t now_ms,
                                    HostnameClassificationSlot& slot) {
    advance(now_ms);
    // The shortcut needs the same table and no insertion or removal since the slot was filled,
    // since those may move entries. The caller must pass the slot filled for this same key.
    if (slot.table == this && slot.generation == generation_) {
        // Every test build checks that the slot still names the key's entry.
        assert(entries_.find(key) != entries_.end() && &entries_.find(key)->second == slot.entry);
        slot.entry->last_used_ms = clock_ms_;
        return true;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    it->second.last_used_ms = clock_ms_;
    // Refills the slot for the next touch under the current generation.
    slot = HostnameClassificationSlot{this, &it->second, generation_};
    return true;
}

void HostnameClassifications::remember(const HostnameClassificationKeyView& key,
                                       std::optional<HostnameClassification> classification, std::uint64_t now_ms) {
    advance(now_ms);
    if (auto it = entries_.find(key); it != entries_.end()) {
        // Overwriting a cached key keeps its entry in place, so generation_ stays and existing
        // slots remain usable.
        it->second = Entry{std::move(classification), clock_ms_};
        return;
    }
    entries_.emplace(HostnameClassificationKey::from_view(key), Entry{std::move(classification), clock_ms_});
    // Raised before any cut, so slots filled earlier stop being used whether or not entries are
    // removed.
    ++generation_;
    if (entries_.size() <= HOSTNAME_CLASSIFICATIONS_MAX) return;

    using Iterator = Table::iterator;
    std::vector<Iterator> order;
    order.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) order.push_back(it);
    // Example: the 4097th entry gives remove = 4097 - 3072 = 1025, leaving 3072.
    const std::size_t remove = entries_.size() - HOSTNAME_CLASSIFICATIONS_CUT_TO;
    // Keys are unique, so the order is strict and the removed set is exactly the first `remove`.
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(remove), order.end(),
                     [](const Iterator& a, const Iterator& b) {
                         if (a->second.last_used_ms != b->second.last_used_ms) {
                             return a->second.last_used_ms < b->second.last_used_ms;
                         }
                         // Equal times fall back to key order, so the evicted set does not depend
                         // on hash layout.
                         return a->first < b->first;
                     });
    for (std::size_t i = 0; i < remove; ++i) entries_.erase(order[i]);
}

void HostnameClassifications::prune(std::uint64_t now_ms) {
    advance(now_ms);
    const std::size_t removed = absl::erase_if(entries_, [&](const auto& entry) {
        // Saturating difference: an entry stamped later than the clock counts as idle 0, and one
        // idle exactly 900000 ms is kept.
        return quillvane_support::saturating_sub(clock_ms_, entry.second.last_used_ms) > HOSTNAME_CLASSIFICATION_IDLE_MS;
    });
    // A prune that removed nothing keeps the generation, so slots survive it.
    if (removed != 0) ++generation_;
}

void HostnameClassifications::clear() {
    entries_.clear();
    // Resetting the clock lets earlier packet times count again; the generation bump retires every
    // slot.
    clock_ms_ = 0;
    ++generation_;
}

}  // namespace quillvane_capture_helper::helper_runtime::hostname
