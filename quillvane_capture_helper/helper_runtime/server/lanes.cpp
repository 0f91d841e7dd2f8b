/*
 * Routes a request line to a lane by its first word, and gives each lane a name, a request class
 * and a queue capacity. When a lane's queue is full, the caller sends the line from
 * helper_queue_saturated_busy_line, whose request class comes from helper_lane_request_class. The
 * three control lanes all report as CONTROL there. The file also tests whether a peer has hung up,
 * formats the startup lane-layout line, and decides when the trace lane should add a worker.
 */
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quillvane_support/json_writer.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

namespace {

struct CommandRoute {
    std::string_view word;
    HelperLane lane;
};

// Matching is exact and case-sensitive, so "icmp_probe" finds no lane. Both ICMP words share one
// lane, where the reactor tells a single probe from a stream.
constexpr std::array<CommandRoute, 13> COMMAND_ROUTES = {{
    {"IPC_PING", HelperLane::CONTROL_FAST},
    {"PULL_HELPER_STATS", HelperLane::CONTROL_FAST},
    {"PULL_HELPER_VERSION", HelperLane::CONTROL_FAST},
    {"SET_SERVICE_CATALOG", HelperLane::CONTROL_FAST},
    {"SET_HELPER_TIMING_DIAGNOSTICS", HelperLane::CONTROL_FAST},
    {"ARM_SPEED_TEST_CAPTURE", HelperLane::CONTROL_FAST},
    {"READ_SPEED_TEST_CAPTURE", HelperLane::CONTROL_FAST},
    {"CANCEL_SPEED_TEST_CAPTURE", HelperLane::CONTROL_FAST},
    {"PULL_FLOW_EVIDENCE", HelperLane::FLOW_EVIDENCE},
    {"PULL_ACCESS_DEMARCATION_EVIDENCE", HelperLane::ACCESS_DEMARCATION},
    {"ICMP_PROBE", HelperLane::ICMP_PROBE},
    {"ICMP_PROBE_STREAM", HelperLane::ICMP_PROBE},
    {"TRACE_ROUND", HelperLane::TRACE_ROUND},
}};

}  // namespace

std::string_view helper_lane_name(HelperLane lane) {
    switch (lane) {
        case HelperLane::CONTROL_FAST: return "CONTROL_FAST";
        case HelperLane::FLOW_EVIDENCE: return "FLOW_EVIDENCE";
        case HelperLane::ACCESS_DEMARCATION: return "ACCESS_DEMARCATION";
        case HelperLane::ICMP_PROBE: return "ICMP_PROBE";
        case HelperLane::TRACE_ROUND: return "TRACE_ROUND";
    }
    // Reached only for a value outside the enumerators; the request class treats such a value as
    // CONTROL, and the queue capacity gives 0.
    return "UNKNOWN";
}

std::string_view helper_lane_request_class(HelperLane lane) {
    switch (lane) {
        case HelperLane::CONTROL_FAST:
        case HelperLane::FLOW_EVIDENCE:
        case HelperLane::ACCESS_DEMARCATION: return "CONTROL";
        case HelperLane::ICMP_PROBE: return "ICMP_PROBE";
        case HelperLane::TRACE_ROUND: return "TRACE_ROUND";
    }
    return "CONTROL";
}

std::size_t helper_lane_queue_capacity(HelperLane lane) {
    switch (lane) {
        case HelperLane::CONTROL_FAST: return CONTROL_FAST_QUEUE_CAPACITY;
        case HelperLane::FLOW_EVIDENCE: return FLOW_EVIDENCE_QUEUE_CAPACITY;
        case HelperLane::ACCESS_DEMARCATION: return ACCESS_DEMARCATION_QUEUE_CAPACITY;
        case HelperLane::ICMP_PROBE: return ICMP_PROBE_QUEUE_CAPACITY;
        case HelperLane::TRACE_ROUND: return TRACE_ROUND_QUEUE_CAPACITY;
    }
    return 0;
}

std::optional<HelperLane> helper_dispatch_lane_for_command_line(std::string_view line) {
    std::string_view rest = quillvane_support::trim_start(line);
    // Taking the minimum keeps a line with no whitespace whole. For example, "  ICMP_PROBE {...}"
    // yields "ICMP_PROBE", while a blank line yields an empty word and so no lane.
    std::string_view word = rest.substr(0, std::min(rest.size(), quillvane_support::find_whitespace(rest)));
    if (word.empty()) {
        return std::nullopt;
    }
    for (const auto& route : COMMAND_ROUTES) {
        if (route.word == word) {
            return route.lane;
        }
    }
    return std::nullopt;
}

void HelperBusyEnvelope::serialize(std::string& out) const {
    quillvane_support::json::Writer writer(out);
    writer.begin_object();
    writer.field("schema_version", schema_version);
    writer.field("request_class", request_class);
    writer.field("reason", reason);
    writer.field("retry_after_ms", retry_after_ms);
    writer.end_object();
}

std::string helper_queue_saturated_busy_line(HelperLane lane) {
    // Produces "BUSY " followed by a JSON object with schema_version 1, the lane's class, the
    // reason "queue_saturated" and retry_after_ms 100, and then a newline; the reserve only
    // presizes the buffer.
    HelperBusyEnvelope envelope{1, std::string(helper_lane_request_class(lane)), "queue_saturated", 100};
    std::string line = "BUSY ";
    line.reserve(128);
    envelope.serialize(line);
    line.push_back('\n');
    return line;
}

bool helper_peer_has_gone(int fd) {
    // Hang-up and error are reported whatever is asked for; read readiness is not asked for,
    // since a peer that shut down only its sending side still reads the reply.
    pollfd entry{fd, 0, 0};
    // A zero timeout makes this a non-blocking check. A failed poll (-1) counts as not gone, and
    // POLLNVAL covers a descriptor that is already closed.
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::string helper_lane_layout_line() {
    constexpr std::size_t fast_control = 1;
    constexpr std::size_t flow_evidence = 1;
    constexpr std::size_t access_demarcation = 1;
    constexpr std::size_t icmp_reactor_threads = 1;
    // Four single-thread lanes plus the trace baseline; a baseline of 2, for example, gives
    // workers=6.
    constexpr std::size_t workers =
        fast_control + flow_evidence + access_demarcation + icmp_reactor_threads + TRACE_ROUND_BASELINE_WORKERS;
    // Doubled braces print as literal braces in fmt.
    return fmt::format(
        "quillvane_capture_helper connection lanes: workers={} lanes={{fast_control:{},flow_evidence:{},"
        "access_demarcation:{},icmp_probe_reactor_threads:{} in_flight_cap:{},trace_round_baseline:{} "
        "trace_round_cap:{}}} queue_caps={{fast_control:{},flow_evidence:{},access_demarcation:{},icmp_probe:{},"
        "trace_round:{}}}",
        workers, fast_control, flow_evidence, access_demarcation, icmp_reactor_threads, ICMP_PROBE_IN_FLIGHT_CAP,
        TRACE_ROUND_BASELINE_WORKERS, TRACE_ROUND_MAX_WORKERS, CONTROL_FAST_QUEUE_CAPACITY,
        FLOW_EVIDENCE_QUEUE_CAPACITY, ACCESS_DEMARCATION_QUEUE_CAPACITY, ICMP_PROBE_QUEUE_CAPACITY,
        TRACE_ROUND_QUEUE_CAPACITY);
}

}  // namespace quillvane_capture_helper::helper_runtime::server

namespace quillvane_capture_helper::helper_runtime::helper_admission {

bool trace_lane_should_grow(std::size_t workers, std::size_t max_workers, std::size_t queued) {
    // The trace lane grows only while the backlog at least equals the worker count and the cap is
    // not yet reached. With 2 workers and a cap of 4, a queue of 2 grows the lane and a queue of 1
    // does not. With 0 workers, a single queued connection is enough.
    return queued >= std::max<std::size_t>(workers, 1) && workers < max_workers;
}

}  // namespace quillvane_capture_helper::helper_runtime::helper_admission
