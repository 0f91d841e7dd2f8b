// The open-file capacity the helper's probes need (each probe and connection is a socket).
#pragma once

#include <cstdint>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::probe_capacity {

inline constexpr std::uint64_t PROBE_SOCKET_FILE_LIMIT = 16384;

// Raises the soft open-file limit to 16384 when it is lower and the hard limit allows it.
quillvane_support::Result<void> prepare_probe_socket_capacity();

}  // namespace quillvane_capture_helper::probe_capacity
