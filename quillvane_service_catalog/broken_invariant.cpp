/*
 * Reports a broken built-in invariant through the support diagnostics, appending the cause only
 * when it is non-empty, then aborts without unwinding or running exit handlers.
 */
#include "quillvane_service_catalog/broken_invariant.hpp"

#include <cstdlib>

#include "quillvane_support/diagnostics.hpp"

namespace quillvane_service_catalog {

void broken_invariant(std::string_view what, std::string_view cause) {
    if (cause.empty()) {
        quillvane_support::diag("quillvane_service_catalog: {}", what);
    } else {
        quillvane_support::diag("quillvane_service_catalog: {}: {}", what, cause);
    }
    std::abort();
}

}  // namespace quillvane_service_catalog
