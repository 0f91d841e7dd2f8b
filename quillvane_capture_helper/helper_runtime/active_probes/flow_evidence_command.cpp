/*
 * Serves flow-evidence requests. The payload tokens are parsed and one snapshot of capture state
 * is taken under the state mutex. Any capture child whose restart that snapshot requested is
 * signalled after the mutex is released, and a failed signal takes the mutex again to undo the
 * pending restart. The kept-connection loop feeds each further line to the dispatcher and waits on
 * both the socket and the flow wake pipe, so that a flow connection waiting in the queue can take
 * over between requests.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

using quillvane_support::error;
using quillvane_support::Result;
namespace protocol = quillvane_capture::protocol;

namespace {

constexpr std::string_view CHECKPOINT_REQUEST = "CAPTURE_CHECKPOINT";
constexpr std::string_view LOCAL_IP_PREFIX = "LOCAL_IP=";
constexpr std::string_view RESTART_REASON_PREFIX = "RESTART_REASON=";
// Bounds each reply write on a kept connection; reads there are paced by poll instead of a
// time-out.
constexpr std::chrono::milliseconds FLOW_WRITE_TIMEOUT{500};
constexpr std::size_t FLOW_READ_CHUNK = 4096;

// What the section under the state mutex hands to the reply.
struct FlowEvidenceSection {
    protocol::HelperCaptureStatusRecord status = protocol::HelperCaptureStatusRecord::make_default();
    std::vector<protocol::HelperEvidenceRecord> rows;
    protocol::HelperInterfaceThroughputSnapshot throughput;
    // Process id of the capture child to signal after the mutex is released; it is set only when a
    // restart was requested.
    std::optional<std::uint32_t> signal_pid;
    // Present only when the request asked for it, so the envelope field stays null otherwise.
    std::optional<bool> checkpoint_capability;
};

// `write_failure` is a runtime format string with one {} that receives the write error.
Result<void> write_reply_line(int fd, std::string_view body, std::string_view write_failure) {
    if (auto written = socket_io::write_all(fd, body); !written) {
        return error(fmt::format(fmt::runtime(write_failure), written.error()));
    }
    if (auto written = socket_io::write_all(fd, "\n"); !written) {
        return error(fmt::format(fmt::runtime(write_failure), written.error()));
    }
    return {};
}

// The native capture's checkpoint; the JSON literal null when it cannot give one.
Result<void> serve_checkpoint(int fd, const HelperRuntimeContext& context) {
    std::optional<protocol::CaptureCheckpointReply> reply;
    // Without shared state the reply stays empty and is encoded as the JSON null.
    if (context.state) reply = native_capture::read_checkpoint(context.state);
    return write_reply_line(fd, native_capture::encode_checkpoint(reply), "failed to write capture checkpoint: {}");
}

FlowEvidenceSection serve_section(state::CaptureState& state, const FlowEvidenceRequest& request,
                                  const std::optional<state::LocalAddressSet>& discovered) {
    FlowEvidenceSection section;
    state.command_stats.count(quillvane_capture::stats::HelperCommand::FlowEvidence);
    // Addresses are applied only on refresh_local. A restart_capture token without refresh_local
    // therefore does nothing.
    if (request.refresh_local && discovered) {
        state.apply_local_addresses(state.environment().wall_ms(), *discovered, request.expected_local_ips);
        // The restart for the expected addresses may yield a pid. An explicit restart_capture then
        // asks again with its reason, which defaults to CaptureMismatch, and any pid it yields
        // replaces the first one.
        section.signal_pid = state.request_packet_capture_restart_for_expected_local_ips(request.expected_local_ips);
        if (request.restart_capture) {
            const auto reason = request.restart_reason.value_or(
                quillvane_domain::HelperPacketCaptureRestartReason::CaptureMismatch);
            if (auto pid = state.request_packet_capture_restart_with_reason(reason)) section.signal_pid = pid;
        }
    }
    // Status, rows and throughput are read after the address update in the same locked section, so
    // they already reflect it.
    section.status = state.capture_status();
    section.rows = state.pull_app_evidences(request.expected_local_ips);
    section.throughput = state.interface_throughput_snapshot();
    if (request.checkpoint_capability) section.checkpoint_capability = state.native_capture_control.has_value();
    return section;
}

// Gives up the pending restart when its signal could not be delivered, so that the same
// expected addresses ask for it again next time.
void roll_back_restart(const state::SharedCaptureState& shared, std::uint32_t pid) {
    (void)state::with_capture_state(shared, [pid](state::CaptureState& state) {
        // The restart is undone only if the same child is still recorded; a child that replaced it
        // keeps its pending state.
        if (state.packet_capture_child_pid == pid) {
            state.packet_restart_pending = false;
            state.expected_local_ips.clear();
        }
    });
}

}  // namespace

FlowEvidenceRequest parse_flow_evidence_request(std::string_view payload) {
    FlowEvidenceRequest request;
    std::vector<std::string> local_ip_texts;
    bool reason_seen = false;
    for (std::string_view token : quillvane_support::split_whitespace(payload)) {
        // The words refresh_local and restart_capture match ASCII case-insensitively.
        // CHECKPOINT_CAPABILITY and both prefixes must match exactly, and other tokens are
        // ignored.
        if (quillvane_support::ascii_iequals(token, "refresh_local")) {
            request.refresh_local = true;
        } else if (quillvane_support::ascii_iequals(token, "restart_capture")) {
            request.restart_capture = true;
        } else if (token == "CHECKPOINT_CAPABILITY") {
            request.checkpoint_capability = true;
        } else if (token.starts_with(RESTART_REASON_PREFIX)) {
            // Only the first RESTART_REASON= token is looked at; later ones are skipped.
            if (!reason_seen) {
                reason_seen = true;
                request.restart_reason = quillvane_domain::HelperPacketCaptureRestartReason::from_token(
                    token.substr(RESTART_REASON_PREFIX.size()));
            }
        } else if (token.starts_with(LOCAL_IP_PREFIX)) {
            local_ip_texts.emplace_back(token.substr(LOCAL_IP_PREFIX.size()));
        }
    }
    const state::LocalAddressSet normalized = state::normalize_expected_local_addresses(local_ip_texts);
    request.expected_local_ips.assign(normalized.begin(), normalized.end());
    std::sort(request.expected_local_ips.begin(), request.expected_local_ips.end());
    return request;
}

Result<void> pull_flow_evidence(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    // Only the exact payload matches; "CAPTURE_CHECKPOINT refresh_local" is parsed as an evidence
    // request.
    if (payload == CHECKPOINT_REQUEST) return serve_checkpoint(fd, context);

    const FlowEvidenceRequest request = parse_flow_evidence_request(payload);
    std::optional<state::LocalAddressSet> discovered;
    if (request.refresh_local) {
        // Discovery runs before the mutex is taken. Without a discovery callback, an empty set is
        // applied.
        discovered = context.local_addresses ? context.local_addresses() : state::LocalAddressSet{};
    }

    FlowEvidenceSection section;
    if (context.state) {
        // When with_capture_state yields nothing, the section stays default and the reply still
        // goes out with the default status and no rows.
        if (auto served = state::with_capture_state(context.state, [&](state::CaptureState& state) {
                return serve_section(state, request, discovered);
            })) {
            section = std::move(*served);
        }
    }

    // kill runs only after the lock is released, and a failed delivery rolls the pending restart
    // back under the lock.
    if (section.signal_pid && !terminate_packet_capture_child(*section.signal_pid)) {
        roll_back_restart(context.state, *section.signal_pid);
    }

    protocol::HelperEvidenceEnvelope envelope;
    envelope.captured_at_ms = quillvane_support::now_ms();
    envelope.capture_status = std::move(section.status);
    envelope.interface_throughput = std::move(section.throughput);
    envelope.evidences = std::move(section.rows);
    envelope.capture_checkpoint_v1 = section.checkpoint_capability;
    const std::string body = protocol::to_json(envelope);
    return write_reply_line(fd, body, "failed to write evidence payload: {}");
}

bool terminate_packet_capture_child(std::uint32_t pid) {
    // The child leads its own process group; the group gets the signal so that the tools
    // the shell started end too. 1 is refused as well: its group would be every process.
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    // The negative pid addresses the whole group. ESRCH means the group is already gone, which
    // counts as delivered; any other error is logged and gives false.
    if (::kill(-static_cast<pid_t>(pid), SIGTERM) == 0) return true;
    const int failure = errno;
    if (failure == ESRCH) return true;
    quillvane_support::diag("quillvane_capture_helper packet capture restart signal failed pid={} error={}", pid,
                            socket_io::system_error_text(failure));
    return false;
}

namespace {

// Handles one line of a kept connection; `keep` turns false when the connection is to be
// closed with success.
Result<void> serve_kept_line(int fd, const SharedHelperContext& context, std::string_view raw, bool& keep) {
    const std::string_view line = quillvane_support::trim(raw);
    // Blank lines are skipped without a reply and keep the connection open.
    if (line.empty()) return {};
    // A line belonging to another lane is answered with an error but never dispatched, and the
    // connection then ends with success.
    if (server::helper_dispatch_lane_for_command_line(line) != server::HelperLane::FLOW_EVIDENCE) {
        keep = false;
        if (auto written = socket_io::write_all(fd, "ERR command class mismatch\n"); !written) {
            return error(fmt::format("failed to write error response: {}", written.error()));
        }
        return {};
    }
    return dispatch_command_line(fd, context, line);
}

}  // namespace

Result<void> handle_flow_evidence_connection_loop(quillvane_support::UniqueFd connection,
                                                  const SharedHelperContext& context, std::string_view first_line,
                                                  int wake_read_end, const server::HelperClassQueue& queue) {
    const int fd = connection.get();
    (void)socket_io::set_read_timeout(fd, std::chrono::microseconds(0));
    (void)socket_io::set_write_timeout(fd, FLOW_WRITE_TIMEOUT);

    bool keep = true;
    // The prefetched first line goes through the same lane check as every later line.
    if (auto served = serve_kept_line(fd, context, first_line, keep); !served) return served;
    if (!keep) return {};

    std::string buffer;
    for (;;) {
        // Draining and checking the queue before each line hands the lane to a waiting flow
        // connection between requests, never in the middle of one.
        if (auto drained = drain_flow_wake(wake_read_end); !drained) return drained;
        if (queue.len() != 0) return {};

        const std::size_t newline = buffer.find('\n');
        if (newline != std::string::npos) {
            // Takes one line including its newline, which serve_kept_line trims. The bytes after
            // it stay buffered, so pipelined requests are served in order.
            std::string line = buffer.substr(0, newline + 1);
            buffer.erase(0, newline + 1);
            // UTF-8 is checked per complete line, because a chunk boundary can split a character.
            if (!quillvane_support::is_valid_utf8(line)) {
                return error(fmt::format("failed to read flow command line: {}",
                                         "stream did not contain valid UTF-8"));
            }
            if (auto served = serve_kept_line(fd, context, line, keep); !served) return served;
            if (!keep) return {};
            continue;
        }
        // Reached only when the buffer holds no newline. At 65536 bytes the connection fails, and
        // the room computed below keeps recv from growing the buffer past that limit.
        if (buffer.size() >= FLOW_CONNECTION_BUFFER_MAX) {
            return error("helper flow command exceeded connection limit");
        }

        pollfd watched[2] = {{fd, POLLIN, 0}, {wake_read_end, POLLIN, 0}};
        // Waits without a time-out on both the socket and the wake pipe; EINTR repeats the whole
        // pass.
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return error(fmt::format("failed to wait for flow command: {}", socket_io::system_error_text(errno)));
        }
        // A wake that finds the queue non-empty gives up the connection before reading any more
        // from this peer.
        if (watched[1].revents != 0) {
            if (auto drained = drain_flow_wake(wake_read_end); !drained) return drained;
            if (queue.len() != 0) return {};
        }
        if (watched[0].revents == 0) continue;

        char chunk[FLOW_READ_CHUNK];
        const std::size_t room = std::min(FLOW_READ_CHUNK, FLOW_CONNECTION_BUFFER_MAX - buffer.size());
        // MSG_DONTWAIT turns a spurious readiness into an EAGAIN retry instead of a blocking read.
        const ssize_t got = ::recv(fd, chunk, room, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return error(fmt::format("failed to read flow command: {}", socket_io::system_error_text(errno)));
        }
        // The peer has closed, so the loop ends with success and any partial line still buffered
        // is dropped.
        if (got == 0) return {};
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
