#pragma once

#include <cstddef>

namespace quillvane_capture_helper::helper_runtime {

// The read side of a table kept over a hash map: iteration, size and lookups by any key the
// map takes, handed to the map. The table itself decides how entries are added and removed,
// and what else it keeps beside them.
template <class Map>
class KeyedTableReads {
public:
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;

    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

    template <class K>
    iterator find(const K& key) {
        return map_.find(key);
    }
    template <class K>
    const_iterator find(const K& key) const {
        return map_.find(key);
    }
    // With the key's hash under the map's hasher, when the caller has it already.
    template <class K>
    iterator find(const K& key, std::size_t hash) {
        return map_.find(key, hash);
    }
    template <class K>
    bool contains(const K& key) const {
        return map_.contains(key);
    }

protected:
    Map map_;
};

}  // namespace quillvane_capture_helper::helper_runtime
