// The choice of the nDPI library at start-up: option, environment variable, default path,
// and the one line reported when loading fails.
#include "quillvane_capture_helper/helper_runtime/server/ndpi_start.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;

// One start-up scenario: the --ndpi-lib option, the variable's value, the loader's default path,
// whether a classifier must come back, and every log line expected.
struct StartCase {
    const char* name;
    std::optional<std::string> option;
    std::optional<std::string> variable;
    std::string default_path;
    bool loaded;
    std::vector<std::string> lines;
};

// A present option is the only path tried. Failing that, a set variable, even an empty one, is the
// only path tried. The default path is loaded only when neither is given. Override failures are
// logged, a default that cannot be opened is silent, and a default that opens but lacks a symbol
// is logged. Control bytes in paths are written as \x escapes.
TEST(NDpiStart, OptionThenVariableThenDefaultPath) {
    const std::string full = QUILLVANE_NDPI_STAND_IN_FULL;
    const std::string lacking = QUILLVANE_NDPI_STAND_IN_NO_PROTO_NAME;
    const std::string missing = "/nonexistent/quillvane/libndpi.so";
    const StartCase cases[] = {
        {"a missing override is reported and the default is not tried", missing, std::nullopt, full, false,
         {"quillvane_capture_helper: failed to initialize nDPI classifier from override "
          "'/nonexistent/quillvane/libndpi.so': MissingLibrary(\"/nonexistent/quillvane/libndpi.so\")"}},
        {"the variable is an override", std::nullopt, missing, full, false,
         {"quillvane_capture_helper: failed to initialize nDPI classifier from override "
          "'/nonexistent/quillvane/libndpi.so': MissingLibrary(\"/nonexistent/quillvane/libndpi.so\")"}},
        {"an empty variable is a path too", std::nullopt, "", full, false,
         {"quillvane_capture_helper: failed to initialize nDPI classifier from override '': MissingLibrary(\"\")"}},
        {"the option wins over the variable", full, missing, missing, true, {}},
        {"the default path when it can be loaded", std::nullopt, std::nullopt, full, true, {}},
        {"a default path that cannot be opened says nothing", std::nullopt, std::nullopt, missing, false, {}},
        {"a default library that fails is reported", std::nullopt, std::nullopt, lacking, false,
         {"quillvane_capture_helper: failed to initialize nDPI classifier from '" + lacking +
          "': SymbolLookupFailed(\"ndpi_get_proto_name (dlsym failed)\")"}},
        {"outside text in a path is escaped", "/nonexistent/\x1b[31m", std::nullopt, full, false,
         {"quillvane_capture_helper: failed to initialize nDPI classifier from override '/nonexistent/\\x1b[31m': "
          "MissingLibrary(\"/nonexistent/\\x1b[31m\")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        collector::NDpiStartEnvironment environment;
        // The variable is read through this hook, not the process environment, so no case sees
        // another's value.
        environment.library_variable = [&c] { return c.variable; };
        environment.loader.default_library_path = c.default_path;
        // The required owner is the effective user running the test, which matches the libraries
        // the build produced.
        environment.loader.required_owner_uid = ::geteuid();
        // Every log line is captured, so an empty vector means nothing was logged.
        environment.log = [&lines](std::string_view line) { lines.emplace_back(line); };
        auto classifier = collector::init_ndpi_classifier(c.option, std::move(environment));
        EXPECT_EQ(classifier.has_value(), c.loaded);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
