// What the accept loop shares with every lane worker for the life of the process. The
// capture-derived state joins it when the capture side exists.
#pragma once

#include <memory>

#include "quillvane_capture_helper/helper_runtime/options.hpp"

namespace quillvane_capture_helper::helper_runtime {

struct HelperRuntimeContext {
    server::HelperConfig config;
};

using SharedHelperContext = std::shared_ptr<const HelperRuntimeContext>;

}  // namespace quillvane_capture_helper::helper_runtime
