// The five connection lanes: which command word goes where, each lane's queue, the record
// of a queued connection, the BUSY envelope of a full lane, and the trace lane's growth rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_support/channel.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// In this fixed order (tables and the lane log line rely on it).
enum class HelperLane : std::uint8_t { CONTROL_FAST, FLOW_EVIDENCE, ACCESS_DEMARCATION, ICMP_PROBE, TRACE_ROUND };

inline constexpr std::array<HelperLane, 5> ALL_HELPER_LANES = {
    HelperLane::CONTROL_FAST, HelperLane::FLOW_EVIDENCE, HelperLane::ACCESS_DEMARCATION, HelperLane::ICMP_PROBE,
    HelperLane::TRACE_ROUND};

inline constexpr std::size_t CONTROL_FAST_QUEUE_CAPACITY = 16;
inline constexpr std::size_t FLOW_EVIDENCE_QUEUE_CAPACITY = 4;
inline constexpr std::size_t ACCESS_DEMARCATION_QUEUE_CAPACITY = 2;
inline constexpr std::size_t ICMP_PROBE_QUEUE_CAPACITY = 13000;
inline constexpr std::size_t TRACE_ROUND_QUEUE_CAPACITY = 2560;
inline constexpr std::size_t ICMP_PROBE_IN_FLIGHT_CAP = 6500;
inline constexpr std::size_t TRACE_ROUND_BASELINE_WORKERS = 40;
inline constexpr std::size_t TRACE_ROUND_MAX_WORKERS = 80;

// "CONTROL_FAST", "FLOW_EVIDENCE", ...: the name used in worker log lines.
std::string_view helper_lane_name(HelperLane lane);
// The `request_class` of the lane's BUSY replies.
std::string_view helper_lane_request_class(HelperLane lane);
std::size_t helper_lane_queue_capacity(HelperLane lane);

// The lane of a command line by its first white-space-separated word (exact, case-sensitive);
// none for any other word and for a line without a word.
std::optional<HelperLane> helper_dispatch_lane_for_command_line(std::string_view line);

// An admitted connection waiting for a worker; dropping it closes the connection.
struct QueuedHelperConnection {
    std::string line;  // the first line as read, untrimmed, with its newline when it had one
    quillvane_support::UniqueFd stream;
    HelperLane lane = HelperLane::CONTROL_FAST;
};

using HelperClassQueue = quillvane_support::Channel<QueuedHelperConnection>;
using HelperClassQueueHandle = std::shared_ptr<HelperClassQueue>;

// True when the peer of a connection has closed it (hang-up or error), found without
// waiting. A peer that only shut down its sending side still waits for its reply.
bool helper_peer_has_gone(int fd);

// The error of a queued request whose peer had gone before a worker took it.
inline constexpr std::string_view QUEUED_PEER_GONE = "peer closed the connection before its request started";

// The payload of a "BUSY " line.
struct HelperBusyEnvelope {
    std::uint32_t schema_version = 1;
    std::string request_class;
    std::string reason;
    std::optional<std::uint64_t> retry_after_ms;

    // Appends the compact JSON object, keys in definition order.
    void serialize(std::string& out) const;
};

// The whole BUSY line of the accept loop for a full lane: "BUSY ", the envelope, "\n".
std::string helper_queue_saturated_busy_line(HelperLane lane);

// The start-up line describing workers and queue capacities.
std::string helper_lane_layout_line();

}  // namespace quillvane_capture_helper::helper_runtime::server

namespace quillvane_capture_helper::helper_runtime::helper_admission {

// True exactly when `queued` is at least max(workers, 1) and workers is below max_workers.
bool trace_lane_should_grow(std::size_t workers, std::size_t max_workers, std::size_t queued);

}  // namespace quillvane_capture_helper::helper_runtime::helper_admission
