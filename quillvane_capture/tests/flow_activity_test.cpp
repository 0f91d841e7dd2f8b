/*
 * Checks the per-flow activity and confidence trackers through table-driven cases. Each case
 * replays record or prune calls at millisecond times, then compares what is left against expected
 * values: the per-second buckets or samples, or the window totals and scores read at one moment.
 * Times are built with sec(), so the second each call lands in is easy to read. The cases pin the
 * window edges, the order kept when an older second arrives late, saturation at integer limits,
 * and what prune and clear leave behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_capture/activity.hpp"
#include "quillvane_capture/confidence.hpp"

namespace {

using quillvane_capture::activity::ActivityBucket;
using quillvane_capture::activity::FlowActivity;
using quillvane_capture::activity::FlowActivityTotals;
using quillvane_capture::confidence::confidence_weight;
using quillvane_capture::confidence::ConfidenceSample;
using quillvane_capture::confidence::FlowConfidence;
using quillvane_capture::confidence::KIND_NONE;

// Builds a millisecond time from whole seconds plus an offset; sec(5, 999) is 5999, still inside
// second 5, which the same-second cases rely on.
constexpr std::uint64_t sec(std::uint64_t s, std::uint64_t ms = 0) { return s * 1000 + ms; }
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// ---- FlowActivity::record and prune ----------------------------------------------------------

struct ActivityRecord {
    std::uint64_t now_ms;
    std::uint32_t packets;
    std::uint64_t bytes;
    bool prune = false;  // a prune at now_ms instead of a record
};

// Expected buckets are written as {second, bytes, packets}: same_second_adds_up puts 100 and 50
// bytes from two packets into {5, 150, 2}.
struct ActivityCase {
    const char* title;
    std::vector<ActivityRecord> steps;
    std::vector<ActivityBucket> buckets;
    // The newest time recorded; the cases show it never moves back when an older second or a prune
    // arrives later.
    std::optional<std::uint64_t> last_seen_ms;
};

class FlowActivityRecord : public testing::TestWithParam<ActivityCase> {};

TEST_P(FlowActivityRecord, KeepsTheExpectedBuckets) {
    FlowActivity a;
    // Steps run strictly in order, because a prune raises a cutoff that every later record must
    // respect.
    for (const auto& step : GetParam().steps) {
        if (step.prune) {
            a.prune(step.now_ms);
        } else {
            a.record(step.now_ms, step.packets, step.bytes);
        }
    }
    EXPECT_EQ(a.buckets(), GetParam().buckets);
    EXPECT_EQ(a.last_seen_ms(), GetParam().last_seen_ms);
}

// The window is 31 seconds ending at the newest second. With a record at 131, second 101 is the
// oldest kept and second 100 is dropped, while a newest second of 130 keeps 100. A prune at 45
// cuts at 15, and a prune at 0 cannot lower a cutoff already at 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowActivityRecord,
    testing::Values(
        ActivityCase{"same_second_adds_up", {{sec(5, 1), 1, 100}, {sec(5, 999), 1, 50}}, {{5, 150, 2}}, sec(5, 999)},
        ActivityCase{"bucket_31_seconds_back_is_dropped",
                     {{sec(100), 1, 10}, {sec(131), 1, 20}},
                     {{131, 20, 1}},
                     sec(131)},
        ActivityCase{"bucket_30_seconds_back_stays",
                     {{sec(100), 1, 10}, {sec(130, 999), 1, 20}},
                     {{100, 10, 1}, {130, 20, 1}},
                     sec(130, 999)},
        ActivityCase{"too_old_record_changes_nothing",
                     {{sec(100), 1, 10}, {sec(131), 1, 20}, {sec(100, 500), 1, 99}},
                     {{131, 20, 1}},
                     sec(131)},
        ActivityCase{"older_second_is_inserted_in_order",
                     {{sec(100), 1, 10}, {sec(131), 1, 20}, {sec(130), 2, 30}},
                     {{130, 30, 2}, {131, 20, 1}},
                     sec(131)},
        ActivityCase{"older_second_joins_its_bucket",
                     {{sec(10), 1, 10}, {sec(12), 1, 20}, {sec(10, 5), 1, 1}},
                     {{10, 11, 2}, {12, 20, 1}},
                     sec(12)},
        ActivityCase{"counts_saturate",
                     {{sec(1), U32_MAX - 1, U64_MAX - 1}, {sec(1), 5, 5}},
                     {{1, U64_MAX, U32_MAX}},
                     sec(1)},
        ActivityCase{"prune_drops_old_buckets_keeps_last_seen",
                     {{sec(10), 1, 1}, {sec(20), 1, 1}, {sec(45), 0, 0, true}},
                     {{20, 1, 1}},
                     sec(20)},
        ActivityCase{"prune_raises_the_cutoff_of_later_records",
                     {{sec(10), 1, 1}, {sec(50), 0, 0, true}, {sec(19), 1, 1}, {sec(20), 1, 1}},
                     {{20, 1, 1}},
                     sec(20)},
        ActivityCase{"prune_with_earlier_time_keeps_newest_cutoff",
                     {{sec(40), 1, 1}, {sec(70), 1, 1}, {sec(0), 0, 0, true}},
                     {{40, 1, 1}, {70, 1, 1}},
                     sec(70)},
        ActivityCase{"window_holds_at_most_31_buckets",
                     [] {
                         std::vector<ActivityRecord> steps;
                         // Records seconds 0 through 40, one packet of s bytes each, ten seconds
                         // more than the window holds.
                         for (std::uint64_t s = 0; s <= 40; ++s) steps.push_back({sec(s), 1, s});
                         return steps;
                     }(),
                     [] {
                         std::vector<ActivityBucket> buckets;
                         // Only seconds 10..40 remain: 31 buckets ending at 40.
                         for (std::uint64_t s = 10; s <= 40; ++s) buckets.push_back({s, s, 1});
                         return buckets;
                     }(),
                     sec(40)}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- FlowActivity::totals --------------------------------------------------------------------

struct TotalsCase {
    const char* title;
    std::vector<std::uint64_t> record_seconds;  // one packet of (second) bytes each
    std::uint64_t at_ms;
    // Expected totals read as {5 s packets, 5 s bytes, 30 s packets, 30 s bytes}. At 131.7 s,
    // buckets 126 and 131 give 2 packets and 257 bytes for 5 s, and all five buckets count for 30
    // s.
    FlowActivityTotals expected;
};

class FlowActivityTotalsAt : public testing::TestWithParam<TotalsCase> {};

TEST_P(FlowActivityTotalsAt, SumsTheWindows) {
    FlowActivity a;
    // Each second s adds one packet of s bytes, so the byte totals show which seconds fell in a
    // window.
    for (auto s : GetParam().record_seconds) a.record(sec(s), 1, s);
    EXPECT_EQ(a.totals(GetParam().at_ms), GetParam().expected);
}

// Both windows end at the second of at_ms and leave out any later bucket. In early_seconds the 5 s
// lower bound stops at second 0 instead of wrapping, so seconds 0, 1 and 3 sum to 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowActivityTotalsAt,
    testing::Values(
        TotalsCase{"empty", {}, sec(10), {0, 0, 0, 0}},
        // Within second 131: 30 s covers 101..131, 5 s covers 126..131.
        TotalsCase{"window_edges", {101, 102, 125, 126, 131}, sec(131, 700), {2, 126 + 131, 5, 101 + 102 + 125 + 126 + 131}},
        TotalsCase{"bucket_after_now_is_left_out", {126, 132}, sec(131, 700), {1, 126, 1, 126}},
        TotalsCase{"later_time_shrinks_the_windows", {110, 120, 130}, sec(140), {0, 0, 3, 360}},
        TotalsCase{"early_seconds_do_not_underflow", {0, 1, 3}, sec(3), {3, 4, 3, 4}}),
    [](const auto& info) { return std::string(info.param.title); });

// Two full buckets would sum past both integer types; each total clamps at its maximum instead of
// wrapping.
TEST(FlowActivity, TotalsSaturate) {
    FlowActivity a;
    a.record(sec(1), U32_MAX, U64_MAX);
    a.record(sec(2), U32_MAX, U64_MAX);
    EXPECT_EQ(a.totals(sec(2)), (FlowActivityTotals{U32_MAX, U64_MAX, U32_MAX, U64_MAX}));
}

// ---- confidence weights ----------------------------------------------------------------------

TEST(ConfidenceWeight, MatchesTheKindTable) {
    // Expected weight for each kind value, indexed by kind; 255 checks one kind far past the
    // table.
    const std::uint8_t expected[] = {0, 50, 40, 50, 40, 40, 50, 40, 90, 95, 0, 0};
    for (std::uint8_t kind = 0; kind < std::size(expected); ++kind) {
        EXPECT_EQ(confidence_weight(kind), expected[kind]) << int(kind);
    }
    EXPECT_EQ(confidence_weight(255), 0);
}

// ---- FlowConfidence::record ------------------------------------------------------------------

struct ConfidenceStep {
    std::uint64_t now_ms;
    std::uint8_t kind;
};

struct ConfidenceRecordCase {
    const char* title;
    std::vector<ConfidenceStep> steps;
    std::vector<ConfidenceSample> samples;
};

class FlowConfidenceRecord : public testing::TestWithParam<ConfidenceRecordCase> {};

TEST_P(FlowConfidenceRecord, KeepsTheStrongerKindPerSecond) {
    FlowConfidence c;
    for (const auto& step : GetParam().steps) c.record(step.now_ms, step.kind);
    EXPECT_EQ(c.samples(), GetParam().samples);
}

// One sample is kept per second. A new kind replaces the stored one only when its weight is at
// least as high: 8 (90) replaces 1 (50), 2 (40) does not, and 3 (50) does on the tie. Kinds 10 and
// 200 leave no sample. Record never ages seconds out, but it keeps at most 90 of them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowConfidenceRecord,
    testing::Values(
        ConfidenceRecordCase{"dpi_replaces_port", {{sec(7), 1}, {sec(7, 500), 8}}, {{7, 8}}},
        ConfidenceRecordCase{"ip_does_not_replace_port", {{sec(7), 1}, {sec(7, 500), 2}}, {{7, 1}}},
        ConfidenceRecordCase{"equal_weight_takes_the_new_kind", {{sec(7), 1}, {sec(7, 500), 3}}, {{7, 3}}},
        ConfidenceRecordCase{"weaker_kind_in_an_older_second",
                             {{sec(5), 8}, {sec(9), 1}, {sec(5, 10), 0}},
                             {{5, 8}, {9, 1}}},
        ConfidenceRecordCase{"older_second_is_inserted_in_order",
                             {{sec(5), 8}, {sec(9), 1}, {sec(7), 2}},
                             {{5, 8}, {7, 2}, {9, 1}}},
        ConfidenceRecordCase{"not_a_kind_is_ignored", {{sec(5), 10}, {sec(6), 200}}, {}},
        ConfidenceRecordCase{"record_does_not_age",
                             {{sec(1), 8}, {sec(500), 1}},
                             {{1, 8}, {500, 1}}},
        ConfidenceRecordCase{"ninety_first_second_drops_the_oldest",
                             [] {
                                 std::vector<ConfidenceStep> steps;
                                 // Ninety-one distinct seconds of kind 5; the newest 90 survive,
                                 // so second 1 is dropped.
                                 for (std::uint64_t s = 1; s <= 91; ++s) steps.push_back({sec(s), 5});
                                 return steps;
                             }(),
                             [] {
                                 std::vector<ConfidenceSample> samples;
                                 for (std::uint64_t s = 2; s <= 91; ++s) samples.push_back({s, 5});
                                 return samples;
                             }()}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- FlowConfidence::score and category ------------------------------------------------------

struct ScoreCase {
    const char* title;
    std::vector<ConfidenceStep> steps;
    std::uint64_t at_ms;
    // Absent when no sample falls in the window, as in no_samples and lone_port_31s_back.
    std::optional<std::uint8_t> score;
    // Expected to be KIND_NONE whenever the score is absent.
    std::uint8_t category;
};

class FlowConfidenceScore : public testing::TestWithParam<ScoreCase> {};

TEST_P(FlowConfidenceScore, ScoresTheWindow) {
    FlowConfidence c;
    for (const auto& step : GetParam().steps) c.record(step.now_ms, step.kind);
    EXPECT_EQ(c.score(GetParam().at_ms), GetParam().score);
    EXPECT_EQ(c.category(GetParam().at_ms), GetParam().category);
}

// The score window is the 31 seconds ending at the second of at_ms (70..100 for at_ms 100.999),
// and it leaves out later samples. A lone sample scores its kind's weight, so kind 8 gives 90 and
// kind 0 gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlowConfidenceScore,
    testing::Values(
        ScoreCase{"no_samples", {}, sec(100), std::nullopt, KIND_NONE},
        ScoreCase{"single_dpi_now", {{sec(100), 8}}, sec(100, 400), 90, 8},
        // r = 11 for the port sample, 30 for the DPI one: mean (550 + 2700 + 20) / 41 = 79.
        ScoreCase{"port_20s_ago_and_dpi_now", {{sec(80), 1}, {sec(100), 8}}, sec(100), 82, 8},
        ScoreCase{"lone_port_30s_back", {{sec(70), 1}}, sec(100, 999), 50, 1},
        ScoreCase{"lone_port_31s_back", {{sec(69), 1}}, sec(100), std::nullopt, KIND_NONE},
        ScoreCase{"partial_10s_ago_and_dpi_now", {{sec(90), 5}, {sec(100), 8}}, sec(100), 75, 8},
        ScoreCase{"only_samples_older_than_window", {{sec(10), 8}, {sec(20), 9}}, sec(100), std::nullopt, KIND_NONE},
        ScoreCase{"sample_after_now_is_left_out", {{sec(95), 2}, {sec(101), 9}}, sec(100), 40, 2},
        ScoreCase{"undetermined_scores_zero", {{sec(100), 0}}, sec(100), 0, 0},
        ScoreCase{"custom_rule", {{sec(99), 9}, {sec(100), 9}}, sec(100), 95, 9},
        // Early seconds: lo is 0, r = second + 1.
        ScoreCase{"early_seconds", {{sec(0), 2}, {sec(1), 8}}, sec(1), 78, 8}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(FlowConfidence, PruneClearAndCurrentKind) {
    FlowConfidence c;
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.current_kind(), KIND_NONE);
    c.record(sec(10), 8);
    c.record(sec(50), 1);
    c.record(sec(60), 2);
    // Kind 2 is reported after kind 8 was recorded at second 10, so current_kind follows the
    // newest sample rather than the heaviest kind.
    EXPECT_EQ(c.current_kind(), 2);

    c.prune(sec(80));  // keeps seconds from 50 on
    EXPECT_EQ(c.samples(), (std::vector<ConfidenceSample>{{50, 1}, {60, 2}}));
    c.prune(sec(0));  // an earlier time drops nothing
    EXPECT_EQ(c.samples().size(), 2u);

    // clear returns the tracker to its starting state: empty, no current kind and no score at any
    // time.
    c.clear();
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(c.current_kind(), KIND_NONE);
    EXPECT_EQ(c.score(sec(60)), std::nullopt);
}

}  // namespace
