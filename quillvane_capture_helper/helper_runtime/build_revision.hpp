// The source revision the helper was built from, fixed when the build is configured.
#pragma once

#include <string_view>

namespace quillvane_capture_helper::helper_runtime {

// The short commit identifier of the build's sources; empty when the build did not know it.
std::string_view helper_build_revision();

}  // namespace quillvane_capture_helper::helper_runtime
