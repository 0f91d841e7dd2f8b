// The helper's process entry.
#pragma once

namespace quillvane_capture_helper {

// Prepares the process, raises the open-file limit and runs the service. Never returns:
// the process ends with status 0 after the usage text and 1 after a start-up or fatal
// accept error.
[[noreturn]] void main(int argc, char** argv);

}  // namespace quillvane_capture_helper
