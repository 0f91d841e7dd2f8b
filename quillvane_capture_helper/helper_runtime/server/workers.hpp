// The lane worker threads: each takes queued connections from its lane and serves them one
// at a time, for as long as the queue is open. A failure while serving one connection is
// logged and never ends the worker.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// Serves one connection given its first line; the connection is closed on return.
using HelperConnectionHandler = std::function<quillvane_support::Result<void>(
    quillvane_support::UniqueFd, const SharedHelperContext&, std::string_view)>;

// Starts a detached thread named `name` (at most 15 characters, all "qv-..."; the name
// tells the helper's own threads from those a library or a sanitizer adds). A thread that
// cannot be created ends the process with "failed to spawn thread" and the cause.
void spawn_helper_thread(std::string name, std::function<void()> body);

// The thread name of a lane worker: "qv-control-0", "qv-flow-0", "qv-access-0", "qv-icmp",
// "qv-trace-<index>".
std::string helper_worker_thread_name(HelperLane lane, std::size_t index);

// The body of a class worker (CONTROL_FAST, ACCESS_DEMARCATION, TRACE_ROUND): returns when
// the queue is closed and empty. A connection whose peer has gone by the time it is taken
// is closed unserved and logged as a failed one (the trace lane counts it as a round that
// ended with an error).
void run_helper_class_worker(HelperLane lane, std::size_t index, HelperClassQueue& queue,
                             const SharedHelperContext& context, const HelperConnectionHandler& handler);

void spawn_helper_class_worker(HelperLane lane, std::size_t index, HelperClassQueueHandle receiver,
                               SharedHelperContext context);
void spawn_helper_class_workers(HelperLane lane, std::size_t count, const HelperClassQueueHandle& receiver,
                                const SharedHelperContext& context);

// The single FLOW_EVIDENCE worker; `wake_reader` is the read end of the flow wake pair.
void spawn_flow_evidence_workers(HelperClassQueueHandle receiver, quillvane_support::UniqueFd wake_reader,
                                SharedHelperContext context);

// The ICMP_PROBE lane's consumer (icmp_lane.hpp), with the lane's real limits.
void spawn_helper_icmp_reactor(HelperClassQueueHandle receiver, SharedHelperContext context);

}  // namespace quillvane_capture_helper::helper_runtime::server
