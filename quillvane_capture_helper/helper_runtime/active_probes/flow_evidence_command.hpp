// PULL_FLOW_EVIDENCE: the request's tokens, the section served under the state mutex, the
// reply, the signal to a capture-command child whose restart was asked for, and the kept
// flow-evidence connection that serves one request line after another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_domain/capture_restart_reason.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

// A kept flow-evidence connection gives up when this many bytes wait without a newline.
inline constexpr std::size_t FLOW_CONNECTION_BUFFER_MAX = 65536;

// The tokens of a PULL_FLOW_EVIDENCE payload other than a lone checkpoint request.
struct FlowEvidenceRequest {
    bool refresh_local = false;
    bool restart_capture = false;
    std::optional<quillvane_domain::HelperPacketCaptureRestartReason> restart_reason;
    // Canonical, deduplicated, ascending, at most 16; loopback and unparsable texts left out.
    std::vector<std::string> expected_local_ips;
    bool checkpoint_capability = false;
};

FlowEvidenceRequest parse_flow_evidence_request(std::string_view payload);

// Serves one PULL_FLOW_EVIDENCE payload on `fd`: a checkpoint line for the exact payload
// "CAPTURE_CHECKPOINT", the evidence envelope otherwise.
quillvane_support::Result<void> pull_flow_evidence(int fd, const HelperRuntimeContext& context,
                                                   std::string_view payload);

// Sends SIGTERM to the process group of the capture-command child `pid` (the child leads
// it); true when delivered or when the group is already gone. 0, 1 and values beyond the
// process-id range are refused (false, no signal): they would address the caller's own
// group or every process.
bool terminate_packet_capture_child(std::uint32_t pid);

// Keeps a FLOW_EVIDENCE connection: answers `first_line`, then each further line, until the
// peer closes, a line of another lane arrives ("ERR command class mismatch"), or another
// flow-evidence connection waits in `queue` (closed without a reply). Errors end it.
quillvane_support::Result<void> handle_flow_evidence_connection_loop(quillvane_support::UniqueFd connection,
                                                                     const SharedHelperContext& context,
                                                                     std::string_view first_line, int wake_read_end,
                                                                     const server::HelperClassQueue& queue);

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
