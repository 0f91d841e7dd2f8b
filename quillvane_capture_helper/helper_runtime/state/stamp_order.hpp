#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillvane_capture_helper::helper_runtime {

// An order by stamp over the entries of a keyed table, in which an entry with the smallest
// stamp is found in logarithmic time (amortised), as a table that drops its least recently
// used entry for every new one at its cap needs. The order is a min-heap of (stamp, key)
// records kept beside the table: the table notes a record for each inserted entry and each
// time an entry's stamp moves back; a later stamp needs no record, as a record is brought up
// to date only when it reaches the top. Records of removed entries stay until they surface or
// the records are rebuilt, which happens when they outnumber the entries twice over.
//
// `Map` is the table (find, erase, size, iteration over (key, entry) pairs) and `stamp_of`
// gives an entry's stamp.
template <class Key>
class StampOrder {
public:
    // Notes that the entry `key` of `map` has the stamp `stamp`.
    template <class Map, class StampOf>
    void note(const Map& map, StampOf stamp_of, const Key& key, std::uint64_t stamp) {
        // Each record made pays for the rebuild in constant time.
        if (records_.size() >= 2 * map.size() + 64) rebuild(map, stamp_of);
        records_.push_back(Record{stamp, key});
        std::push_heap(records_.begin(), records_.end(), Later{});
    }

    // Removes an entry with the smallest stamp (any one of several that share it) from `map`
    // and gives its key; none when `map` is empty.
    template <class Map, class StampOf>
    std::optional<Key> evict_least(Map& map, StampOf stamp_of) {
        if (map.size() == 0) return std::nullopt;
        // Every entry has a record no later than its stamp, so a record on top whose stamp is
        // its entry's own names a least recently used entry. A record whose entry's stamp
        // moved on is put back with that stamp; one whose entry is gone is dropped. Each
        // record is put back at most once per call, so the loop ends.
        for (int pass = 0; pass < 2; ++pass) {
            while (!records_.empty()) {
                std::pop_heap(records_.begin(), records_.end(), Later{});
                Record& top = records_.back();
                auto it = map.find(top.key);
                if (it == map.end()) {
                    records_.pop_back();
                    continue;
                }
                const std::uint64_t stamp = stamp_of(it->second);
                if (stamp == top.stamp) {
                    Key key = std::move(top.key);
                    records_.pop_back();
                    map.erase(it);
                    return key;
                }
                top.stamp = stamp;
                std::push_heap(records_.begin(), records_.end(), Later{});
            }
            // Every record was stale, which only entries with no record of their own can cause.
            rebuild(map, stamp_of);
        }
        return std::nullopt;
    }

    void clear() { records_.clear(); }

    // Records currently held, stale ones included.
    std::size_t size() const { return records_.size(); }

private:
    struct Record {
        std::uint64_t stamp = 0;
        Key key;
    };
    // Heap order of the records: the earliest stamp on top.
    struct Later {
        bool operator()(const Record& a, const Record& b) const { return a.stamp > b.stamp; }
    };

    template <class Map, class StampOf>
    void rebuild(const Map& map, StampOf stamp_of) {
        records_.clear();
        records_.reserve(map.size() + 1);
        for (const auto& [key, entry] : map) records_.push_back(Record{stamp_of(entry), key});
        std::make_heap(records_.begin(), records_.end(), Later{});
    }

    std::vector<Record> records_;
};

}  // namespace quillvane_capture_helper::helper_runtime
