// The end of the process when built-in data breaks an invariant that no input can reach.
#pragma once

#include <string_view>

namespace quillvane_service_catalog {

// Writes "quillvane_service_catalog: {what}" (with ": {cause}" when given) to standard
// error and aborts.
[[noreturn]] void broken_invariant(std::string_view what, std::string_view cause = {});

}  // namespace quillvane_service_catalog
