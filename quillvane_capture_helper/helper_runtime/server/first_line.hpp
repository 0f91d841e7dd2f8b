// The first command line of an accepted connection, read by the accept thread under a
// deadline and a length limit so that one slow or hostile peer cannot hold it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

struct FirstLineLimits {
    // The whole line must arrive within this time from the start of the read.
    std::chrono::milliseconds deadline{500};
    // Longest single wait for more bytes.
    std::chrono::milliseconds read_slice{200};
    // Bytes allowed before the newline.
    std::size_t max_bytes = 65535;
};

// Reads up to and including the first newline (or to the end of the stream) from the
// blocking stream `fd`, never consuming bytes after the newline. The line is returned as
// read, newline included. Errors: "helper command read timed out", "helper command read EOF",
// "helper command exceeded accept boundary limit", "helper command was empty",
// "failed to set command read timeout: {}", "failed to read command line: {}".
// A line that has already arrived whole is taken without a read time-out; one that has to be
// waited for leaves its last read time-out set on the stream.
quillvane_support::Result<std::string> read_helper_first_line(int fd, const FirstLineLimits& limits = {});

// The SO_RCVTIMEO value for a wait of `wait`: a positive wait never becomes zero, which the
// kernel would take as "wait forever".
std::chrono::microseconds receive_timeout_for(std::chrono::nanoseconds wait);

}  // namespace quillvane_capture_helper::helper_runtime::server
