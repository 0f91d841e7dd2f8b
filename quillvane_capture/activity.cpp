/*
 * Keeps a flow's per-second packet and byte counts in a vector sorted by second, holding at most
 * one bucket per second. Both record and prune advance newest_second_ and cut everything more than
 * 30 seconds older than it. totals only reads, and it filters by the caller's time rather than the
 * stored newest second, so it needs no prune first.
 */
#include "quillvane_capture/activity.hpp"

#include <algorithm>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture::activity {

namespace {

// Truncating division, so 1999 ms and 1000 ms both fall in second 1.
constexpr std::uint64_t second_of(std::uint64_t ms) { return ms / 1000; }

// Enough for the whole window, so a flow's history allocates once.
constexpr std::size_t BUCKET_CAPACITY = ACTIVITY_WINDOW_SECS + 1;

}  // namespace

// Buckets are sorted ascending, so the kept ones form a suffix and one erase of the prefix removes
// the rest.
void FlowActivity::drop_before(std::uint64_t cutoff) {
    auto first_kept = std::find_if(buckets_.begin(), buckets_.end(),
                                   [&](const ActivityBucket& b) { return b.second >= cutoff; });
    buckets_.erase(buckets_.begin(), first_kept);
}

void FlowActivity::record(std::uint64_t now_ms, std::uint32_t packets, std::uint64_t bytes) {
    using quillvane_support::saturating_add;
    using quillvane_support::saturating_add32;
    using quillvane_support::saturating_sub;

    const std::uint64_t s = second_of(now_ms);
    newest_second_ = std::max(newest_second_, s);
    // With newest second 100 the cutoff is 70, which keeps seconds 70 to 100 (31 buckets). Below
    // second 30 the subtraction saturates to 0 and nothing is dropped.
    const std::uint64_t cutoff = saturating_sub(newest_second_, ACTIVITY_WINDOW_SECS);
    drop_before(cutoff);
    // A late sample is discarded only after trimming. For example, with newest second 100, a
    // sample at second 65 is below cutoff 70 and returns here.
    if (s < cutoff) return;

    // Taking the max keeps out-of-order samples from moving the last-seen time backwards.
    last_seen_ms_ = last_seen_ms_ ? std::max(*last_seen_ms_, now_ms) : now_ms;

    if (!buckets_.empty() && buckets_.back().second == s) {  // the usual case
        ActivityBucket& b = buckets_.back();
        b.packets = saturating_add32(b.packets, packets);
        b.bytes = saturating_add(b.bytes, bytes);
        return;
    }
    // Reserves once for the whole window, so later inserts within it do not reallocate.
    if (buckets_.capacity() == 0) buckets_.reserve(BUCKET_CAPACITY);
    // A late sample inside the window lands at its sorted position, or merges into an existing
    // bucket of the same second.
    auto place = std::lower_bound(buckets_.begin(), buckets_.end(), s,
                                  [](const ActivityBucket& b, std::uint64_t sec) { return b.second < sec; });
    if (place != buckets_.end() && place->second == s) {
        place->packets = saturating_add32(place->packets, packets);
        place->bytes = saturating_add(place->bytes, bytes);
        return;
    }
    // The aggregate follows the field order: second, bytes, packets.
    buckets_.insert(place, ActivityBucket{s, bytes, packets});
}

void FlowActivity::prune(std::uint64_t now_ms) {
    newest_second_ = std::max(newest_second_, second_of(now_ms));
    drop_before(quillvane_support::saturating_sub(newest_second_, ACTIVITY_WINDOW_SECS));
}

FlowActivityTotals FlowActivity::totals(std::uint64_t now_ms) const {
    using quillvane_support::saturating_add;
    using quillvane_support::saturating_add32;
    using quillvane_support::saturating_sub;

    const std::uint64_t s = second_of(now_ms);
    const std::uint64_t long_from = saturating_sub(s, ACTIVITY_WINDOW_SECS);
    const std::uint64_t short_from = saturating_sub(s, ACTIVITY_SHORT_WINDOW_SECS);
    FlowActivityTotals t;
    for (const ActivityBucket& b : buckets_) {
        // Buckets after the asked second are skipped. For now at second 50, the long sum covers 20
        // to 50 and the short sum covers 45 to 50.
        if (b.second < long_from || b.second > s) continue;
        t.packets_30s = saturating_add32(t.packets_30s, b.packets);
        t.bytes_30s = saturating_add(t.bytes_30s, b.bytes);
        if (b.second >= short_from) {
            t.packets_5s = saturating_add32(t.packets_5s, b.packets);
            t.bytes_5s = saturating_add(t.bytes_5s, b.bytes);
        }
    }
    return t;
}

}  // namespace quillvane_capture::activity
