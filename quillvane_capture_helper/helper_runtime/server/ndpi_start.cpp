/*
 * Chooses which nDPI library to load at start-up and loads it through the environment's loader. An
 * explicit argument wins over the environment variable, and either one replaces the default path
 * outright. Each failure is logged once and becomes an empty result, so start-up goes on without a
 * classifier.
 */
#include "quillvane_capture_helper/helper_runtime/server/ndpi_start.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

NDpiStartEnvironment system_ndpi_start_environment() {
    NDpiStartEnvironment environment;
    environment.library_variable = []() -> std::optional<std::string> {
        const char* value = std::getenv(NDPI_LIBRARY_VARIABLE);
        // An unset variable, or one that is not valid UTF-8, counts as absent, and the default
        // path is then tried.
        if (value == nullptr || !quillvane_support::is_valid_utf8(value)) return std::nullopt;
        return std::string(value);
    };
    environment.log = [](std::string_view line) { quillvane_support::write_diagnostic_line(line); };
    return environment;
}

std::optional<quillvane_label::ndpi::NDpiClassifier> init_ndpi_classifier(std::optional<std::string> ndpi_lib,
                                                                          NDpiStartEnvironment environment) {
    auto& loader = environment.loader;
    std::optional<std::string> chosen = std::move(ndpi_lib);
    // The variable is read only when no argument was given. An environment whose reader function
    // is empty falls through to the default path.
    if (!chosen && environment.library_variable) chosen = environment.library_variable();
    if (chosen) {
        // An override is the only path tried.
        loader.set_override_library_path(*chosen);
        auto classifier = loader.load_classifier();
        if (classifier) return std::move(*classifier);
        environment.log(fmt::format("quillvane_capture_helper: failed to initialize nDPI classifier from override '{}': {}",
                                    quillvane_support::escape_outside_text(*chosen), classifier.error().debug_form()));
        return std::nullopt;
    }
    // Without an override, a default library that cannot be loaded is silent: there is no log line
    // and no classifier.
    if (!loader.can_load()) return std::nullopt;
    auto classifier = loader.load_classifier();
    if (classifier) return std::move(*classifier);
    environment.log(fmt::format("quillvane_capture_helper: failed to initialize nDPI classifier from '{}': {}",
                                quillvane_support::escape_outside_text(loader.default_library_path),
                                classifier.error().debug_form()));
    return std::nullopt;
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
