// Process-wide helpers of the capture helper: the wall-clock stamp every record uses, the
// listening socket's file mode, the standard descriptors and signals the process needs
// before it does anything else, and its end on a stop signal.
#pragma once

#include <cstdint>
#include <string>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper {

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch, saturating at the
// largest unsigned 64-bit value.
std::uint64_t now_ms();

// Sets the mode of the socket `name` in the open directory `directory_fd` to 0666 so any
// local user may connect. A symbolic link at the name is never followed (it fails), so an
// entry swapped in by someone else cannot turn this onto another file. The error is
// "failed to set socket permissions: {}".
quillvane_support::Result<void> apply_socket_permissions(int directory_fd, const std::string& name);

// Opens standard input, output and error on /dev/null when they are closed, and ignores
// SIGPIPE, so a write to a peer that went away fails instead of ending the process.
void prepare_process_io();

// On SIGTERM, SIGINT, SIGHUP or SIGQUIT the process first kills the process group of every
// capture command it runs (their groups are their own, so neither a service manager's stop,
// Ctrl-C, a closed terminal nor Ctrl-\ reaches them), prints "quillvane_capture_helper
// stopped by SIGTERM" (or SIGINT, SIGHUP, SIGQUIT), and then ends by that signal, as it would
// have without the handler. A signal that is ignored when this is called stays ignored.
void end_capture_commands_on_stop_signals();

}  // namespace quillvane_capture_helper
