/*
 * Raises the open-file limit to PROBE_SOCKET_FILE_LIMIT through the platform's resource-limit call
 * and passes its result on unchanged.
 */
#include "quillvane_capture_helper/probe_capacity.hpp"

#include "quillvane_platform_macos/resource_limits.hpp"

namespace quillvane_capture_helper::probe_capacity {

quillvane_support::Result<void> prepare_probe_socket_capacity() {
    return quillvane_platform_macos::resource_limits::raise_open_file_limit(PROBE_SOCKET_FILE_LIMIT);
}

}  // namespace quillvane_capture_helper::probe_capacity
