// Per-flow label confidence: the confidence kind of the labels seen for a flow, one sample per
// second, from which evidence rows report a score from 0 to 100 and the newest kind. Also the
// weights by which every comparison of confidence kinds is made.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillvane_capture::confidence {

// Confidence kinds, the program's own order of the classifier's confidence levels.
inline constexpr std::uint8_t KIND_UNDETERMINED = 0;
inline constexpr std::uint8_t KIND_MATCH_BY_PORT = 1;
inline constexpr std::uint8_t KIND_MATCH_BY_IP = 2;
inline constexpr std::uint8_t KIND_NBPF = 3;
inline constexpr std::uint8_t KIND_DPI_PARTIAL_CACHE = 4;
inline constexpr std::uint8_t KIND_DPI_PARTIAL = 5;
inline constexpr std::uint8_t KIND_DPI_CACHE = 6;
inline constexpr std::uint8_t KIND_DPI_AGGRESSIVE = 7;
inline constexpr std::uint8_t KIND_DPI = 8;
inline constexpr std::uint8_t KIND_CUSTOM_RULE = 9;
// No kind: a flow without a sample.
inline constexpr std::uint8_t KIND_NONE = 10;

// Seconds before the current one that the score and the category look at.
inline constexpr std::uint64_t CONFIDENCE_WINDOW_SECS = 30;
// Samples held at most; a further second pushes out the oldest.
inline constexpr std::size_t CONFIDENCE_MAX_SAMPLES = 90;

// The weight of a kind: 0 for undetermined, 50 for port, NBPF and cached DPI matches, 40 for
// address, partial and aggressive matches, 90 for DPI and 95 for a custom rule. A value that
// is no kind (10 and above) weighs 0.
constexpr std::uint8_t confidence_weight(std::uint8_t kind) {
    constexpr std::uint8_t WEIGHTS[] = {0, 50, 40, 50, 40, 40, 50, 40, 90, 95};
    return kind < sizeof(WEIGHTS) ? WEIGHTS[kind] : 0;
}

struct ConfidenceSample {
    std::uint64_t second = 0;
    std::uint8_t kind = KIND_NONE;

    friend bool operator==(const ConfidenceSample&, const ConfidenceSample&) = default;
};

class FlowConfidence {
public:
    // Adds a sample of `kind` at `now_ms`; a value that is no kind (10 and above) adds nothing.
    // Within one second the kind of greater or equal weight wins. Keeps at most 90 samples
    // (dropping the oldest), but drops none by age.
    void record(std::uint64_t now_ms, std::uint8_t kind);

    // Drops samples more than 30 seconds before the second of `now_ms`.
    void prune(std::uint64_t now_ms);

    void clear() { samples_.clear(); }

    // 0 to 100 from the samples of the 31 seconds ending with the second of `now_ms`: the
    // strongest weight blended with the mean weight, newer seconds counting more; none
    // without a sample in that window.
    std::optional<std::uint8_t> score(std::uint64_t now_ms) const;

    // The kind of the newest sample of the same window; `KIND_NONE` without one.
    std::uint8_t category(std::uint64_t now_ms) const;

    // The kind of the newest sample whatever its age, `KIND_NONE` without one: a flow
    // label's current kind.
    std::uint8_t current_kind() const { return samples_.empty() ? KIND_NONE : samples_.back().kind; }
    bool empty() const { return samples_.empty(); }
    // Oldest first, at most one per second.
    const std::vector<ConfidenceSample>& samples() const { return samples_; }

private:
    std::vector<ConfidenceSample> samples_;
};

}  // namespace quillvane_capture::confidence
