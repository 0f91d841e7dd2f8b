/*
 * Keeps one confidence sample per second per flow, sorted by second, with the stronger kind
 * winning within a second. record caps the count at 90 but never ages samples out; prune ages them
 * out against the caller's time. score and category read only the 31 seconds ending at the asked
 * second, so their results do not depend on whether prune has run.
 */
#include "quillvane_capture/confidence.hpp"

#include <algorithm>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture::confidence {

namespace {

constexpr std::uint64_t second_of(std::uint64_t ms) { return ms / 1000; }

// First storage of a flow's samples: a flow labelled over the whole window needs no more.
constexpr std::size_t INITIAL_CAPACITY = CONFIDENCE_WINDOW_SECS + 2;

}  // namespace

void FlowConfidence::record(std::uint64_t now_ms, std::uint8_t kind) {
    if (kind >= KIND_NONE) return;  // not a kind: a sample of it would read as a flow without one
    const std::uint64_t s = second_of(now_ms);
    // The >= comparison lets an equal-weight kind replace the stored one. Port (50) followed by
    // NBPF (50) in one second ends as NBPF.
    auto take_stronger = [&](ConfidenceSample& sample) {
        if (confidence_weight(kind) >= confidence_weight(sample.kind)) sample.kind = kind;
    };
    if (!samples_.empty() && samples_.back().second == s) {  // the usual case
        take_stronger(samples_.back());
        return;
    }
    // Reserves room for a flow that has a sample in every second of the window.
    if (samples_.capacity() == 0) samples_.reserve(INITIAL_CAPACITY);
    auto place = std::lower_bound(samples_.begin(), samples_.end(), s,
                                  [](const ConfidenceSample& c, std::uint64_t sec) { return c.second < sec; });
    if (place != samples_.end() && place->second == s) {
        take_stronger(*place);
        return;
    }
    samples_.insert(place, ConfidenceSample{s, kind});
    // The cap removes the oldest seconds whatever their age, so a burst of late inserts can push
    // out in-window samples.
    if (samples_.size() > CONFIDENCE_MAX_SAMPLES) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - CONFIDENCE_MAX_SAMPLES));
    }
}

void FlowConfidence::prune(std::uint64_t now_ms) {
    // Below second 30 the subtraction saturates to 0 and every sample is kept.
    const std::uint64_t cutoff = quillvane_support::saturating_sub(second_of(now_ms), CONFIDENCE_WINDOW_SECS);
    auto first_kept = std::find_if(samples_.begin(), samples_.end(),
                                   [&](const ConfidenceSample& c) { return c.second >= cutoff; });
    samples_.erase(samples_.begin(), first_kept);
}

std::optional<std::uint8_t> FlowConfidence::score(std::uint64_t now_ms) const {
    const std::uint64_t s = second_of(now_ms);
    const std::uint64_t lo = quillvane_support::saturating_sub(s, CONFIDENCE_WINDOW_SECS);
    std::uint64_t sum_weighted = 0;
    std::uint64_t sum_r = 0;
    std::uint64_t max_w = 0;
    for (const ConfidenceSample& c : samples_) {
        if (c.second < lo || c.second > s) continue;
        const std::uint64_t w = confidence_weight(c.kind);
        // Recency weight runs from 1 at second lo up to 30. The current second would get 31 but is
        // clamped, so the last two seconds count equally.
        const std::uint64_t r = std::min<std::uint64_t>(c.second - lo + 1, CONFIDENCE_WINDOW_SECS);
        sum_weighted += r * w;
        sum_r += r;
        max_w = std::max(max_w, w);
    }
    if (sum_r == 0) return std::nullopt;
    // Rounds to nearest by adding half the divisor before dividing.
    const std::uint64_t mean = (sum_weighted + sum_r / 2) / sum_r;
    // Blends 30% of the maximum with 70% of the mean, rounding. Example: DPI (90) at s with r=30
    // and port (50) at s-10 with r=21 gives mean 3775/51 = 74. The result is (270+518+5)/10 = 79.
    return static_cast<std::uint8_t>(std::min<std::uint64_t>((3 * max_w + 7 * mean + 5) / 10, 100));
}

std::uint8_t FlowConfidence::category(std::uint64_t now_ms) const {
    const std::uint64_t s = second_of(now_ms);
    const std::uint64_t lo = quillvane_support::saturating_sub(s, CONFIDENCE_WINDOW_SECS);
    // Walks newest first: it skips samples after the asked second and stops at the first one older
    // than the window.
    for (auto c = samples_.rbegin(); c != samples_.rend(); ++c) {
        if (c->second > s) continue;
        if (c->second < lo) break;
        return c->kind;
    }
    return KIND_NONE;
}

}  // namespace quillvane_capture::confidence
