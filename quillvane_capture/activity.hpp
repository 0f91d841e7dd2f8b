// Per-flow packet and byte counts per second over the last 30 seconds (plus the current one),
// from which evidence rows report 5-second and 30-second counts. Only whole seconds of the
// caller's wall-clock milliseconds matter; the history never holds more than 31 buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillvane_capture::activity {

// Seconds of history kept before the newest second.
inline constexpr std::uint64_t ACTIVITY_WINDOW_SECS = 30;
// Seconds before the given one that the short count covers.
inline constexpr std::uint64_t ACTIVITY_SHORT_WINDOW_SECS = 5;

struct ActivityBucket {
    std::uint64_t second = 0;
    std::uint64_t bytes = 0;
    std::uint32_t packets = 0;

    friend bool operator==(const ActivityBucket&, const ActivityBucket&) = default;
};

struct FlowActivityTotals {
    std::uint32_t packets_5s = 0;
    std::uint64_t bytes_5s = 0;
    std::uint32_t packets_30s = 0;
    std::uint64_t bytes_30s = 0;

    friend bool operator==(const FlowActivityTotals&, const FlowActivityTotals&) = default;
};

class FlowActivity {
public:
    // Adds one observation at `now_ms`; counts saturate. A time more than 30 seconds before the
    // newest second seen changes nothing, not even the last-seen time.
    void record(std::uint64_t now_ms, std::uint32_t packets, std::uint64_t bytes);

    // Drops buckets more than 30 seconds before max(now, newest second seen); the last-seen
    // time stays.
    void prune(std::uint64_t now_ms);

    // Sums over the 31 and the 6 seconds ending with the second of `now_ms` (buckets after it
    // are left out), saturating.
    FlowActivityTotals totals(std::uint64_t now_ms) const;

    // The largest time recorded; none before the first sample.
    std::optional<std::uint64_t> last_seen_ms() const { return last_seen_ms_; }
    std::uint64_t newest_second() const { return newest_second_; }
    // Oldest first, at most one per second.
    const std::vector<ActivityBucket>& buckets() const { return buckets_; }

private:
    void drop_before(std::uint64_t cutoff);

    std::optional<std::uint64_t> last_seen_ms_;
    std::vector<ActivityBucket> buckets_;
    std::uint64_t newest_second_ = 0;
};

}  // namespace quillvane_capture::activity
