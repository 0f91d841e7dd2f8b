// The ICMP_PROBE lane: one thread runs an event loop that takes the lane's queued
// connections and serves each as a task of its own: a single probe (ICMP_PROBE) or a probe
// stream (ICMP_PROBE_STREAM) that answers one line per probe line. Probes in progress and
// open streams are bounded by permits taken without waiting; a request that finds none is
// answered with a BUSY line at once. A probe whose client hangs up ends at once, and a
// reply that finds no room for the silence limit closes its connection, so that clients
// that have gone or stopped reading hold no permit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_platform_api/helper_icmp.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_platform_api::helper_icmp::IcmpProbeObservationRecord;
using quillvane_platform_api::helper_icmp::IcmpProbeRequestEnvelope;

inline constexpr std::size_t ICMP_PROBE_STREAM_CAP = 6500;
inline constexpr std::chrono::seconds ICMP_STREAM_LINE_TIMEOUT{10};
// A probe-stream line, its newline included, is at most this long.
inline constexpr std::size_t ICMP_STREAM_LINE_LIMIT = 65536;
inline constexpr std::uint64_t ICMP_BUSY_RETRY_AFTER_MS = 100;

// The first line of an open probe stream (54 bytes with its newline).
inline constexpr std::string_view ICMP_PROBE_STREAM_READY_LINE =
    "OK {\"schema_version\":1,\"feature\":\"icmp_probe_stream\"}\n";

struct IcmpLaneLimits {
    // Connection tasks alive at once; more connections wait in the queue.
    std::size_t max_live_connections = ICMP_PROBE_QUEUE_CAPACITY;
    // Probes in progress, from single connections and streams together.
    std::size_t request_permits = ICMP_PROBE_IN_FLIGHT_CAP;
    std::size_t stream_permits = ICMP_PROBE_STREAM_CAP;
    // How long a stream may stay silent before each next line, and how long a reply may wait
    // for room at a peer that does not read before its connection is closed.
    std::chrono::milliseconds stream_line_timeout = ICMP_STREAM_LINE_TIMEOUT;
    std::size_t stream_line_limit = ICMP_STREAM_LINE_LIMIT;
};

// Runs one parsed probe; none when its target could not be resolved for want of local
// resources.
using IcmpProbeRunner =
    std::function<asio::awaitable<std::optional<IcmpProbeObservationRecord>>(IcmpProbeRequestEnvelope)>;

class IcmpReactor {
public:
    // Builds the event loop and makes the queue wake it; the error is the loop's own text.
    // The real probe runs when `runner` is empty.
    static quillvane_support::Result<std::shared_ptr<IcmpReactor>> create(HelperClassQueueHandle queue,
                                                                          SharedHelperContext context,
                                                                          IcmpLaneLimits limits = {},
                                                                          IcmpProbeRunner runner = {});
    ~IcmpReactor();

    // Serves connections until the queue is closed and every connection task has ended.
    void run();

    struct Core;
    explicit IcmpReactor(std::unique_ptr<Core> core);

private:
    std::unique_ptr<Core> core_;
};

// Starts the unnamed reactor thread. When the event loop cannot be built, prints
// "quillvane_capture_helper icmp reactor runtime init failed: {}" and closes the queue,
// so that the accept loop answers every ICMP connection like a full queue.
void spawn_helper_icmp_reactor(HelperClassQueueHandle receiver, SharedHelperContext context, IcmpLaneLimits limits,
                               IcmpProbeRunner runner = {});

// The lane's counters in the capture state (skipped without a state or with a poisoned
// mutex).
void record_icmp_probe_command(const SharedHelperContext& context);
void record_icmp_request_started(const SharedHelperContext& context);
void record_icmp_request_finished(const SharedHelperContext& context);
void record_icmp_request_busy_rejected(const SharedHelperContext& context);
void record_icmp_reusable_stream_opened(const SharedHelperContext& context);
void record_icmp_reusable_stream_closed(const SharedHelperContext& context, bool idle);
void record_icmp_reusable_stream_rejected(const SharedHelperContext& context);
void record_icmp_malformed_stream_command_closed(const SharedHelperContext& context);

}  // namespace quillvane_capture_helper::helper_runtime::server
