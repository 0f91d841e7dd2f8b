/*
 * Returns the revision macro given when the build was configured, or an empty string when the
 * build defines none.
 */
#include "quillvane_capture_helper/helper_runtime/build_revision.hpp"

#ifndef QUILLVANE_HELPER_GIT_SHA
#define QUILLVANE_HELPER_GIT_SHA ""
#endif

namespace quillvane_capture_helper::helper_runtime {

std::string_view helper_build_revision() { return QUILLVANE_HELPER_GIT_SHA; }

}  // namespace quillvane_capture_helper::helper_runtime
