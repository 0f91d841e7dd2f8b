/*
 * Routes a command line to its handler by its first word, and supplies the helpers used by the
 * single-command lanes and the flow wake channel. IPC_PING is answered in place. Every other known
 * word goes through a fixed table of function pointers, and each handler receives the descriptor,
 * the runtime context and the trimmed payload. Handlers that take no payload are adapted by
 * captureless lambdas that drop it.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/active_probes/access_demarcation_command.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/trace_round_command.hpp"
#include "quillvane_capture_helper/helper_runtime/build_revision.hpp"
#include "quillvane_capture_helper/helper_runtime/control_commands.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

using quillvane_support::error;
using quillvane_support::Result;

namespace {

using ControlCommand = Result<void> (*)(int, const HelperRuntimeContext&, std::string_view);

// One table row holds the exact command word, compared case-sensitively with ==, and the handler
// that serves it.
struct ControlCommandArm {
    std::string_view word;
    ControlCommand serve;
};

// The table is searched linearly, and its ten words are distinct. Captureless lambdas convert to
// the plain ControlCommand function pointer, which lets the table stay constexpr.
constexpr std::array<ControlCommandArm, 10> CONTROL_COMMANDS = {{
    {"PULL_FLOW_EVIDENCE", pull_flow_evidence},
    {"PULL_HELPER_STATS", [](int fd, const HelperRuntimeContext& context, std::string_view) {
         return control_commands::pull_helper_stats(fd, context);
     }},
    {"PULL_HELPER_VERSION", [](int fd, const HelperRuntimeContext& context, std::string_view) {
         return control_commands::pull_helper_version(fd, context);
     }},
    {"SET_SERVICE_CATALOG", control_commands::set_service_catalog},
    {"SET_HELPER_TIMING_DIAGNOSTICS", control_commands::set_helper_timing_diagnostics},
    {"ARM_SPEED_TEST_CAPTURE", control_commands::arm_speed_test_capture},
    {"READ_SPEED_TEST_CAPTURE", control_commands::read_speed_test_capture},
    {"CANCEL_SPEED_TEST_CAPTURE", control_commands::cancel_speed_test_capture},
    {"PULL_ACCESS_DEMARCATION_EVIDENCE", pull_access_demarcation_evidence},
    {"TRACE_ROUND", trace_round},
}};

constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{500};

}  // namespace

CommandLineParts split_command_line(std::string_view line) {
    std::string_view trimmed = quillvane_support::trim(line);
    std::size_t split = quillvane_support::find_whitespace(trimmed);
    if (split == std::string_view::npos) {
        return {trimmed, {}};
    }
    // The white-space character that ends the word is trimmed along with the rest.
    return {trimmed.substr(0, split), quillvane_support::trim(trimmed.substr(split))};
}

quillvane_capture::protocol::HelperVersionEnvelope helper_release_version_envelope(bool checkpoint_capability,
                                                                                  std::string_view revision) {
    quillvane_capture::protocol::HelperVersionEnvelope envelope;
    envelope.schema_version = quillvane_capture::protocol::HELPER_VERSION_SCHEMA_VERSION;
    envelope.helper_version = std::string(HELPER_RELEASE_VERSION);
    envelope.helper_build = HELPER_RELEASE_BUILD;
    // A revision made only of white space counts as unknown and leaves helper_git_sha unset.
    const std::string_view trimmed = quillvane_support::trim(revision);
    if (!trimmed.empty()) envelope.helper_git_sha = std::string(trimmed);
    envelope.helper_protocol_version = HELPER_PROTOCOL_VERSION;
    envelope.supported_command_schema_version = SUPPORTED_COMMAND_SCHEMA_VERSION;
    envelope.supported_features = {"icmp_probe_stream", "service_catalog_v2"};
    // The two base features are always sent; the checkpoint feature is appended last, and only on
    // request.
    if (checkpoint_capability) envelope.supported_features.emplace_back("capture_checkpoint_v1");
    return envelope;
}

quillvane_capture::protocol::HelperVersionEnvelope helper_release_version_envelope(bool checkpoint_capability) {
    return helper_release_version_envelope(checkpoint_capability, helper_build_revision());
}

Result<void> dispatch_command_line(int fd, const SharedHelperContext& context, std::string_view line) {
    const CommandLineParts parts = split_command_line(line);
    // IPC_PING is checked before the table, needs no context, and ignores its payload.
    if (parts.word == "IPC_PING") {
        if (auto written = socket_io::write_all(fd, "PONG\n"); !written) {
            return error(fmt::format("failed to write PONG: {}", written.error()));
        }
        return {};
    }
    for (const ControlCommandArm& arm : CONTROL_COMMANDS) {
        if (arm.word == parts.word) {
            // A null shared context still dispatches, with a default-constructed context built
            // once on first use. The handlers in this document test members such as state before
            // using them.
            static const HelperRuntimeContext NO_CONTEXT;
            return arm.serve(fd, context ? *context : NO_CONTEXT, parts.payload);
        }
    }
    // An unknown word gets an error reply but a successful result, so the error path is reserved
    // for failed writes.
    if (auto written = socket_io::write_all(fd, "ERR unknown command\n"); !written) {
        return error(fmt::format("failed to write error response: {}", written.error()));
    }
    return {};
}

Result<void> handle_connection_with_prefetched_command(quillvane_support::UniqueFd connection,
                                                       const SharedHelperContext& context,
                                                       std::string_view first_line) {
    (void)socket_io::set_read_timeout(connection.get(), CONNECTION_TIMEOUT);
    (void)socket_io::set_write_timeout(connection.get(), CONNECTION_TIMEOUT);
    // Both time-outs are set on a best-effort basis and a failure to set them is ignored. The
    // handler's reads and writes on this connection are then bounded by 500 ms each.
    return dispatch_command_line(connection.get(), context, quillvane_support::trim(first_line));
}

Result<void> drain_flow_wake(int read_end) {
    char buffer[32];
    // Reads until the pipe is empty and discards the bytes. EAGAIN or EWOULDBLOCK is the normal
    // end, which relies on the read end being non-blocking. A read of 0 means every write end has
    // been closed, and EINTR retries.
    for (;;) {
        ssize_t got = ::read(read_end, buffer, sizeof buffer);
        if (got > 0) {
            continue;
        }
        if (got == 0) {
            return error("flow wake channel closed");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {};
        }
        return error(fmt::format("failed to drain flow wake channel: {}", socket_io::system_error_text(errno)));
    }
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
