// Small blocking-socket operations shared by the accept loop and the lane handlers. Errors
// are the system's text for errno.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::socket_io {

// The system's text for an errno value.
std::string system_error_text(int errnum);

// Writes every byte (retrying after interruptions); a write that takes no bytes fails.
// Never raises SIGPIPE.
quillvane_support::Result<void> write_all(int fd, std::string_view bytes);

quillvane_support::Result<void> set_nonblocking(int fd, bool nonblocking);

// SO_RCVTIMEO / SO_SNDTIMEO; zero clears the time-out.
quillvane_support::Result<void> set_read_timeout(int fd, std::chrono::microseconds timeout);
quillvane_support::Result<void> set_write_timeout(int fd, std::chrono::microseconds timeout);

}  // namespace quillvane_capture_helper::helper_runtime::socket_io
