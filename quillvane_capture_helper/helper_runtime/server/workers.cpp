/*
 * Starts and runs the lane worker threads. spawn_helper_thread creates, names and detaches each
 * thread. run_helper_class_worker pulls queued connections until the queue ends, drops those whose
 * peer has gone and hands the rest to a handler through serve_guarded, which turns anything thrown
 * into an error result. The trace lane also records its queue depth and abandoned rounds in the
 * shared capture state, under that state's lock. The flow-evidence lane runs one worker whose
 * handler also uses the read end of the wake pair and drains it after each connection.
 */
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_support::diag;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

// Serves one connection, turning anything thrown into an error text so that the worker
// carries on with the next connection.
Result<void> serve_guarded(const HelperConnectionHandler& handler, QueuedHelperConnection queued,
                           const SharedHelperContext& context) {
    try {
        // The stream is moved into the handler, so the handler alone owns the connection from here
        // on.
        return handler(std::move(queued.stream), context, queued.line);
    } catch (const std::exception& failure) {
        return quillvane_support::error(fmt::format("connection handler failed: {}", failure.what()));
    } catch (...) {
        return quillvane_support::error("connection handler failed: unknown exception");
    }
}

}  // namespace

std::string helper_worker_thread_name(HelperLane lane, std::size_t index) {
    switch (lane) {
        case HelperLane::CONTROL_FAST: return fmt::format("qv-control-{}", index);
        case HelperLane::FLOW_EVIDENCE: return fmt::format("qv-flow-{}", index);
        case HelperLane::ACCESS_DEMARCATION: return fmt::format("qv-access-{}", index);
        // The ICMP lane's name ignores the index.
        case HelperLane::ICMP_PROBE: return "qv-icmp";
        case HelperLane::TRACE_ROUND: return fmt::format("qv-trace-{}", index);
    }
    // Reached only for a lane value outside the listed enumerators.
    return "qv-worker";
}

void spawn_helper_thread(std::string name, std::function<void()> body) {
    try {
        std::thread thread(std::move(body));
        // Named before it is let go, so the name is there as soon as start-up goes on.
        (void)::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
        thread.detach();
    } catch (const std::system_error& failure) {
        // A thread that could not be created is reported as std::system_error; it is logged and
        // then the process aborts.
        diag("quillvane_capture_helper: failed to spawn thread: {}", failure.code().message());
        std::abort();
    }
}

void run_helper_class_worker(HelperLane lane, std::size_t index, HelperClassQueue& queue,
                             const SharedHelperContext& context, const HelperConnectionHandler& handler) {
    // recv yields an empty value once the queue is closed and drained, and that ends the worker.
    while (auto queued = queue.recv()) {
        if (lane == HelperLane::TRACE_ROUND && context && context->state) {
            (void)state::with_capture_state(context->state, [&queue](CaptureState& state) {
                // The queue length after this dequeue is recorded, under the state's lock, for the
                // trace lane's statistics.
                state.trace_lane_stats.record_dequeue(queue.len());
            });
        }
        // A request whose peer has gone is not served: its work would only end in a reply
        // nobody reads, while later requests wait. It counts as a failed request.
        if (helper_peer_has_gone(queued->stream.get())) {
            if (lane == HelperLane::TRACE_ROUND && context && context->state) {
                (void)state::with_capture_state(context->state, [](CaptureState& state) {
                    state.trace_lane_stats.record_round_abandoned();
                });
            }
            diag("quillvane_capture_helper worker class={} index={} connection error: {}", helper_lane_name(lane),
                 index, QUEUED_PEER_GONE);
            continue;
        }
        // Handler failures, thrown ones included, arrive here as an error result. They are logged
        // with the text escaped, and the loop then takes the next connection.
        auto served = serve_guarded(handler, std::move(*queued), context);
        if (!served) {
            diag("quillvane_capture_helper worker class={} index={} connection error: {}", helper_lane_name(lane),
                 index, quillvane_support::escape_outside_text(served.error()));
        }
    }
}

void spawn_helper_class_worker(HelperLane lane, std::size_t index, HelperClassQueueHandle receiver,
                               SharedHelperContext context) {
    spawn_helper_thread(helper_worker_thread_name(lane, index),
                        [lane, index, receiver = std::move(receiver), context = std::move(context)] {
        run_helper_class_worker(lane, index, *receiver, context,
                                active_probes::handle_connection_with_prefetched_command);
    });
}

void spawn_helper_class_workers(HelperLane lane, std::size_t count, const HelperClassQueueHandle& receiver,
                                const SharedHelperContext& context) {
    // Each worker gets its own copy of the handle and an index from 0 to count-1, so all of them
    // take from one queue. A count of zero starts none.
    for (std::size_t index = 0; index < count; ++index) {
        spawn_helper_class_worker(lane, index, receiver, context);
    }
}

void spawn_flow_evidence_workers(HelperClassQueueHandle receiver, UniqueFd wake_reader, SharedHelperContext context) {
    // The reader is shared between the thread's lambda and the handler built inside it.
    auto reader = std::make_shared<UniqueFd>(std::move(wake_reader));
    spawn_helper_thread(helper_worker_thread_name(HelperLane::FLOW_EVIDENCE, 0),
                        [receiver = std::move(receiver), reader, context = std::move(context)] {
        const HelperClassQueue& queue = *receiver;
        // The handler captures by reference. Both referents belong to the running lambda, which
        // outlives every handler call.
        const HelperConnectionHandler handler = [&reader, &queue](UniqueFd connection, const SharedHelperContext& shared,
                                                                  std::string_view line) {
            auto served = active_probes::handle_flow_evidence_connection_loop(std::move(connection), shared, line,
                                                                              reader->get(), queue);
            (void)active_probes::drain_flow_wake(reader->get());
            return served;
        };
        run_helper_class_worker(HelperLane::FLOW_EVIDENCE, 0, *receiver, context, handler);
        // Once the queue has closed and the worker has returned, the read end is released here.
        reader->reset();
    });
}

}  // namespace quillvane_capture_helper::helper_runtime::server
