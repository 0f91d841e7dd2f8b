// The command dispatcher and the connection handlers through which the lane workers reach
// it.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

struct CommandLineParts {
    std::string_view word;     // up to the first white space of the trimmed line
    std::string_view payload;  // the rest after that white-space character, trimmed
};

// Splits a command line at Unicode white space; a line without white space has an empty
// payload.
CommandLineParts split_command_line(std::string_view line);

// Release constants of PULL_HELPER_VERSION.
inline constexpr std::string_view HELPER_RELEASE_VERSION = "1.0.22";
inline constexpr std::uint32_t HELPER_RELEASE_BUILD = 624;
inline constexpr std::uint32_t HELPER_PROTOCOL_VERSION = 4;
inline constexpr std::uint32_t SUPPORTED_COMMAND_SCHEMA_VERSION = 1;

// The version reply: the release constants, the build's source revision (null when the
// build did not know it), and the features, with "capture_checkpoint_v1" only when the
// native capture worker (and so its checkpoints) has been started.
quillvane_capture::protocol::HelperVersionEnvelope helper_release_version_envelope(bool checkpoint_capability);

// The envelope with an explicit source revision text (trimmed; empty gives null).
quillvane_capture::protocol::HelperVersionEnvelope helper_release_version_envelope(bool checkpoint_capability,
                                                                                  std::string_view revision);

// Serves one command line on `fd`: writes its one reply line and succeeds, or gives the
// error text with which the connection is to be closed. An unknown word is answered
// "ERR unknown command" and succeeds.
quillvane_support::Result<void> dispatch_command_line(int fd, const SharedHelperContext& context,
                                                      std::string_view line);

// Serves the single command of a connection of the CONTROL_FAST, ACCESS_DEMARCATION or
// TRACE_ROUND lane (read and write time-outs of 500 ms); the connection is closed on return.
quillvane_support::Result<void> handle_connection_with_prefetched_command(quillvane_support::UniqueFd connection,
                                                                          const SharedHelperContext& context,
                                                                          std::string_view first_line);

// Empties the non-blocking read end of the flow wake pair. Errors: "flow wake channel
// closed", "failed to drain flow wake channel: {}".
quillvane_support::Result<void> drain_flow_wake(int read_end);

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
