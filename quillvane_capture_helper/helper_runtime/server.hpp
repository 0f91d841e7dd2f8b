// The helper's service: start-up (socket path, listening socket, lanes and their workers)
// and then the accept loop for the life of the process.
#pragma once

#include <span>
#include <string>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// Parses the arguments after the program name, starts the service and accepts connections
// forever; returns only with an error text. `-h`/`--help` prints the usage to standard
// output and ends the process with status 0.
std::string run(std::span<const std::string> args);

// Creates the socket's parent directory when the path has one, then removes whatever the
// path names (following symbolic links to decide whether it exists). Errors:
// "failed to create socket parent directory: {}", "failed to remove existing socket: {}".
quillvane_support::Result<void> prepare_helper_socket_path(const std::string& path);

// A listening Unix-domain stream socket at `path`; the error is
// "failed to bind helper socket at '{}': {}".
quillvane_support::Result<quillvane_support::UniqueFd> bind_helper_socket(const std::string& path);

}  // namespace quillvane_capture_helper::helper_runtime::server
