/*
 * Handles one TRACE_ROUND request on a client socket. It counts the command and the round's start
 * in the shared capture state. It then runs the round through the context's trace_round hook,
 * passing a check that reports whether the client has disconnected. Afterwards it records how long
 * the round took and its error text, then writes the serialized envelope and a newline back to the
 * socket. The state is taken in two short steps, one before and one after the round, and is not
 * held across it.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/trace_round_command.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_platform_api/helper_trace.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

namespace helper_trace = quillvane_platform_api::helper_trace;
using quillvane_support::error;
using quillvane_support::Result;

namespace {

// Converts the elapsed time to whole milliseconds; a negative count is clamped to 0 so the cast to
// unsigned cannot wrap to a huge value.
std::uint64_t whole_ms(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<void> trace_round(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    const auto started = std::chrono::steady_clock::now();
    // With no shared state the stats are skipped, but the round still runs and is answered.
    if (context.state) {
        (void)state::with_capture_state(context.state, [](CaptureState& state) {
            state.command_stats.count(quillvane_capture::stats::HelperCommand::TraceRound);
            state.trace_lane_stats.record_round_started();
        });
    }
    // A round that has to wait before it can start ends unserved once its client has gone.
    const std::function<bool()> client_gone = [fd] { return server::helper_peer_has_gone(fd); };
    // The runner captures context and client_gone by reference; both outlive the synchronous
    // trace_round_response call that uses it.
    const helper_trace::TraceRoundRunner run_round = [&](const helper_trace::TraceRoundInput& input) {
        return context.trace_round(input, client_gone);
    };
    // A context without a trace_round hook gets a failure envelope rather than an error, so the
    // client still receives a reply line.
    const helper_trace::TraceRoundResponseEnvelope envelope =
        context.trace_round ? helper_trace::trace_round_response(payload, run_round)
                            : helper_trace::TraceRoundResponseEnvelope::failure("trace rounds are not available");
    if (context.state) {
        // The duration covers reading the payload and running the round, measured from before the
        // start counters.
        const std::uint64_t duration_ms = whole_ms(std::chrono::steady_clock::now() - started);
        (void)state::with_capture_state(context.state, [&envelope, duration_ms](CaptureState& state) {
            // A failed envelope passes its error text; a successful one passes nullopt.
            state.trace_lane_stats.record_round_finished(
                duration_ms, envelope.error ? std::optional<std::string_view>(*envelope.error) : std::nullopt);
        });
    }
    const std::string body = helper_trace::serialize(envelope);
    // The body and its newline are two writes; the first failing write returns at once, so part of
    // the reply may already be on the socket.
    for (std::string_view part : {std::string_view(body), std::string_view("\n")}) {
        if (auto written = socket_io::write_all(fd, part); !written) {
            return error(fmt::format("failed to write trace response: {}", written.error()));
        }
    }
    return {};
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
