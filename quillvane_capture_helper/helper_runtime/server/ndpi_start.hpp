// The choice and loading of the nDPI library at start-up: the --ndpi-lib path, else the
// QUILLVANE_NDPI_DYLIB path, else the default path when a library can be opened there. A
// failure leaves the helper without nDPI and is reported in one line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_label/ndpi.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

inline constexpr const char* NDPI_LIBRARY_VARIABLE = "QUILLVANE_NDPI_DYLIB";

// What the choice reads, injected so that tests control it.
struct NDpiStartEnvironment {
    // The value of QUILLVANE_NDPI_DYLIB when it is set and valid UTF-8.
    std::function<std::optional<std::string>()> library_variable;
    // The default path and the owner the library file must have.
    quillvane_label::ndpi::NDpiLoader loader;
    std::function<void(std::string_view line)> log;
};

// The process's own environment, loader and standard error.
NDpiStartEnvironment system_ndpi_start_environment();

// The classifier, or none (after at most one diagnostic line). Never fails start-up.
std::optional<quillvane_label::ndpi::NDpiClassifier> init_ndpi_classifier(
    std::optional<std::string> ndpi_lib, NDpiStartEnvironment environment = system_ndpi_start_environment());

}  // namespace quillvane_capture_helper::helper_runtime::collector
