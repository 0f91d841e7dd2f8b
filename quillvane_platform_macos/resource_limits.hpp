// The process's open-file limit. On Linux this is getrlimit/setrlimit with RLIMIT_NOFILE,
// exactly as on the original platform.
#pragma once

#include <cstdint>
#include <optional>

#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::resource_limits {

struct OpenFileLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;  // RLIM_INFINITY reads as the largest value
};

// The soft limit to set so that at least `required` files can be open: none when the soft
// limit already suffices; the error "file hard limit {} below required {}" when the hard
// limit does not allow it.
quillvane_support::Result<std::optional<std::uint64_t>> open_file_soft_limit_to_set(OpenFileLimits current,
                                                                                   std::uint64_t required);

quillvane_support::Result<OpenFileLimits> read_open_file_limits();

// Raises the soft open-file limit to `required` when it is lower, keeping the hard limit.
// The error is the system's text, or the hard-limit text above.
quillvane_support::Result<void> raise_open_file_limit(std::uint64_t required);

}  // namespace quillvane_platform_macos::resource_limits
