/*
 * Checks the server's lane table by example: which request line goes to which lane, each lane's
 * name, request class and queue capacity, the exact BUSY lines, the rule for adding trace workers,
 * and the layout line. Every expected string is compared byte for byte, so any change to the wire
 * format or the layout text must be made here too.
 */
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

// One routing example: the raw request line and the lane it must reach, or nullopt when no lane
// takes it.
struct RouteCase {
    std::string line;
    std::optional<HelperLane> lane;
};

// Only the first word counts, after leading ASCII or Unicode whitespace, and it must match in full
// and in case. A longer word, a prefix, an embedded NUL or a blank line gives no lane. Arguments,
// CR and LF after the word are ignored. ICMP_PROBE_STREAM is its own word and is routed to the
// ICMP lane.
TEST(HelperLaneTable, RoutesByTheExactFirstWord) {
    const std::vector<RouteCase> cases = {
        {"IPC_PING\n", HelperLane::CONTROL_FAST},
        {"PULL_HELPER_STATS", HelperLane::CONTROL_FAST},
        {"PULL_HELPER_VERSION x", HelperLane::CONTROL_FAST},
        {"SET_SERVICE_CATALOG {\"a\":1}", HelperLane::CONTROL_FAST},
        {"SET_HELPER_TIMING_DIAGNOSTICS on", HelperLane::CONTROL_FAST},
        {"ARM_SPEED_TEST_CAPTURE {}", HelperLane::CONTROL_FAST},
        {"READ_SPEED_TEST_CAPTURE 1", HelperLane::CONTROL_FAST},
        {"CANCEL_SPEED_TEST_CAPTURE 1", HelperLane::CONTROL_FAST},
        {"PULL_FLOW_EVIDENCE refresh_local\r\n", HelperLane::FLOW_EVIDENCE},
        {"PULL_ACCESS_DEMARCATION_EVIDENCE", HelperLane::ACCESS_DEMARCATION},
        {"ICMP_PROBE {}", HelperLane::ICMP_PROBE},
        {"ICMP_PROBE_STREAM", HelperLane::ICMP_PROBE},
        {" \t TRACE_ROUND {}", HelperLane::TRACE_ROUND},
        {"\xe3\x80\x80TRACE_ROUND\xc2\xa0{}", HelperLane::TRACE_ROUND},  // U+3000 before, U+00A0 after
        {"trace_round {}", std::nullopt},
        {"IPC_PINGX", std::nullopt},
        {"IPC_PIN", std::nullopt},
        {std::string("IPC_PING\0", 9), std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper_dispatch_lane_for_command_line(c.line), c.lane) << c.line;
    }
}

// Three of the five lanes share the CONTROL request class, so a BUSY reply from any of them
// carries the same class.
TEST(HelperLaneTable, NamesClassesAndCapacities) {
    struct Row {
        HelperLane lane;
        std::string_view name;
        std::string_view request_class;
        std::size_t capacity;
    };
    const Row rows[] = {
        {HelperLane::CONTROL_FAST, "CONTROL_FAST", "CONTROL", 16},
        {HelperLane::FLOW_EVIDENCE, "FLOW_EVIDENCE", "CONTROL", 4},
        {HelperLane::ACCESS_DEMARCATION, "ACCESS_DEMARCATION", "CONTROL", 2},
        {HelperLane::ICMP_PROBE, "ICMP_PROBE", "ICMP_PROBE", 13000},
        {HelperLane::TRACE_ROUND, "TRACE_ROUND", "TRACE_ROUND", 2560},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(helper_lane_name(row.lane), row.name);
        EXPECT_EQ(helper_lane_request_class(row.lane), row.request_class);
        EXPECT_EQ(helper_lane_queue_capacity(row.lane), row.capacity);
    }
}

// The saturated line is "BUSY " plus the serialized envelope plus a newline, with the lane's class
// and a retry of 100 ms. serialize alone adds neither the prefix nor the newline, and it writes an
// absent retry as JSON null.
TEST(HelperBusyEnvelope, QueueSaturatedLinesAreExact) {
    EXPECT_EQ(helper_queue_saturated_busy_line(HelperLane::TRACE_ROUND),
              "BUSY {\"schema_version\":1,\"request_class\":\"TRACE_ROUND\",\"reason\":\"queue_saturated\","
              "\"retry_after_ms\":100}\n");
    EXPECT_EQ(helper_queue_saturated_busy_line(HelperLane::FLOW_EVIDENCE),
              "BUSY {\"schema_version\":1,\"request_class\":\"CONTROL\",\"reason\":\"queue_saturated\","
              "\"retry_after_ms\":100}\n");
    std::string out;
    HelperBusyEnvelope{1, "ICMP_PROBE", "stream_capacity_saturated", std::nullopt}.serialize(out);
    EXPECT_EQ(out, "{\"schema_version\":1,\"request_class\":\"ICMP_PROBE\",\"reason\":\"stream_capacity_saturated\","
                   "\"retry_after_ms\":null}");
}

// Grow only when workers is below max_workers, something is queued, and queued is at least
// workers. For example, 40 workers with 39 queued stay put, while 79 of 80 with 79 queued grow.
TEST(TraceLaneGrowth, GrowsWhenAtLeastAsManyWaitAsWorkersRun) {
    struct Row {
        std::size_t workers, max_workers, queued;
        bool grow;
    };
    const Row rows[] = {
        {40, 80, 40, true}, {40, 80, 39, false}, {40, 80, 2560, true}, {79, 80, 79, true},
        {80, 80, 200, false}, {81, 80, 200, false}, {0, 80, 0, false}, {0, 80, 1, true},
        {1, 80, 1, true},   {0, 0, 5, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(helper_admission::trace_lane_should_grow(row.workers, row.max_workers, row.queued), row.grow)
            << row.workers << "/" << row.max_workers << " queued " << row.queued;
    }
}

// workers=44 is one each for the three control lanes and the ICMP reactor, plus the trace baseline
// of 40.
TEST(HelperLaneLayout, DescribesWorkersAndQueues) {
    EXPECT_EQ(helper_lane_layout_line(),
              "quillvane_capture_helper connection lanes: workers=44 lanes={fast_control:1,flow_evidence:1,"
              "access_demarcation:1,icmp_probe_reactor_threads:1 in_flight_cap:6500,trace_round_baseline:40 "
              "trace_round_cap:80} queue_caps={fast_control:16,flow_evidence:4,access_demarcation:2,"
              "icmp_probe:13000,trace_round:2560}");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
