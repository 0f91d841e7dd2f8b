// The helper's service: start-up (socket path, listening socket, lanes and their workers)
// and then the accept loop for the life of the process.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"
#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"
#include "quillvane_capture_helper/helper_runtime/server/options.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// Parses the arguments after the program name, starts the service and accepts connections
// forever; returns only with an error text. `-h`/`--help` prints the usage to standard
// output and ends the process with status 0.
std::string run(std::span<const std::string> args);

// The directory the socket lives in, opened once at start-up: every later step reaches the
// socket through this descriptor and the socket's own name, never through the path again.
struct SocketDirectory {
    quillvane_support::UniqueFd fd;
    std::string name;
};

// Whether nobody but root and the helper's own user can add, remove or rename entries of a
// directory with these facts: it is owned by root or by `helper_uid`, and when its group
// (unless root's) or others may write to it, it carries the sticky bit.
bool socket_directory_is_protected(uid_t owner, gid_t group, mode_t mode, uid_t helper_uid);

// Creates the socket's parent directory when the path has one, opens it (the working
// directory for a path without one), refuses it unless it is protected as above, then
// removes whatever the socket's name names in it (following symbolic links to decide whether
// it exists). Errors: "failed to create socket parent directory: {}", "unsafe socket
// directory '{}': {}", "failed to remove existing socket: {}".
quillvane_support::Result<SocketDirectory> prepare_helper_socket_path(const std::string& path);

// A listening Unix-domain stream socket named `directory.name` in the directory, created
// with mode 0666 (under a umask of its own thread, so the process umask never changes) and
// then given that mode once more through the directory. Errors: "failed to bind helper
// socket at '{}': {}" with `path`, "failed to set socket permissions: {}".
quillvane_support::Result<quillvane_support::UniqueFd> bind_helper_socket(const std::string& path,
                                                                          const SocketDirectory& directory);

// Builds and verifies the process-wide active service catalog once; its error is the
// catalog's own message.
quillvane_support::Result<void> verify_active_service_catalog();

// Marks the configured capture sources "starting" in the state: the text collector with
// `--capture-command` (skipped when the mutex is poisoned), then the packet source, unless
// `--no-capture` is given. A poisoned mutex at the packet source's record is start-up's
// error "poisoned lock: another task failed inside".
quillvane_support::Result<void> record_capture_sources_starting(const HelperConfig& config,
                                                                const SharedCaptureState& state,
                                                                const quillvane_support::MillisClock& wall_ms);

// Starts the text collector with `--capture-command` and the packet-command collector with
// `--capture-packet-command`; nothing with `--no-capture`.
void start_capture_collectors(const HelperConfig& config, const SharedCaptureState& state);

// The accept loop's trace lane statistics after a trace connection was queued or refused;
// skipped when the mutex is poisoned.
void record_trace_lane_stats(const SharedCaptureState& state, const TraceLaneStatsUpdate& update);

// The native capture worker starts when capture is on and no packet command is given.
bool native_capture_due(const HelperConfig& config);

// The accept loop's native start: under the state mutex, starts the worker and keeps its
// handle in the state. The error is "capture state lock poisoned" or the start's error.
quillvane_support::Result<void> start_native_capture(const SharedCaptureState& shared,
                                                     native_capture::NativeCaptureEnvironment environment);

// Records a failed native start in the capture status (nothing when the mutex is poisoned).
void record_native_start_failure(const SharedCaptureState& shared, const NativeStartFailure& failure);

}  // namespace quillvane_capture_helper::helper_runtime::server
