/*
 * Checks parse_helper_args against a table of argument vectors, each expected to give a config, a
 * usage request, or an exact error, and pins the usage text word for word. Arguments are read left
 * to right. An unknown word fails at once, even before a help flag. A later option overrides an
 * earlier one. A value is taken as it stands even when it looks like a flag.
 */
#include "quillvane_capture_helper/helper_runtime/server/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

// A non-empty error is checked first, then usage. Otherwise config must equal the parsed
// HelperConfig.
struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    // Exactly one of these is meaningful.
    std::optional<HelperConfig> config;
    bool usage = false;
    std::string error;
};

// Starts from a default HelperConfig and applies edit, so each case states only the fields it
// changes. Captureless lambdas convert to this function pointer.
HelperConfig with(void (*edit)(HelperConfig&)) {
    HelperConfig config;
    edit(config);
    return config;
}

// Built once on first call and returned by reference, so the suite instantiation below reads one
// table.
const std::vector<OptionsCase>& options_cases() {
    static const std::vector<OptionsCase> cases = {
        {"no_arguments", {}, HelperConfig{}},
        {"help_short", {"-h"}, std::nullopt, true},
        {"help_long_after_socket", {"--socket", "/tmp/x.sock", "--help"}, std::nullopt, true},
        {"unknown_before_help", {"--bogus", "-h"}, std::nullopt, false, "unknown argument: --bogus"},
        {"help_is_case_sensitive", {"-H"}, std::nullopt, false, "unknown argument: -H"},
        {"socket_missing_value", {"--socket"}, std::nullopt, false, "--socket requires a value"},
        {"capture_command_missing_value", {"--no-capture", "--capture-command"}, std::nullopt, false,
         "--capture-command requires a value"},
        {"packet_command_missing_value", {"--capture-packet-command"}, std::nullopt, false,
         "--capture-packet-command requires a value"},
        {"ndpi_missing_value", {"--ndpi-lib"}, std::nullopt, false, "--ndpi-lib requires a value"},
        {"later_socket_wins", {"--socket", "a", "--socket", "b"}, with([](HelperConfig& c) { c.socket_path = "b"; })},
        {"value_may_start_with_dash", {"--socket", "-h"}, with([](HelperConfig& c) { c.socket_path = "-h"; })},
        {"every_option",
         {"--capture-command", "tail -f x", "--capture-packet-command", "tcpdump -w -", "--ndpi-lib", "/l.so",
          "--no-capture", "--socket", "s.sock"},
         with([](HelperConfig& c) {
             c.capture_command = "tail -f x";
             c.capture_packet_command = "tcpdump -w -";
             c.ndpi_lib = "/l.so";
             c.no_capture = true;
             c.socket_path = "s.sock";
         })},
        {"empty_word_is_unknown", {""}, std::nullopt, false, "unknown argument: "},
    };
    return cases;
}

class OptionsTest : public testing::TestWithParam<OptionsCase> {};

// An error case returns early, so config is only dereferenced when a config is expected.
TEST_P(OptionsTest, ParsesInOrder) {
    const OptionsCase& c = GetParam();
    auto parsed = parse_helper_args(c.args);
    if (!c.error.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    if (c.usage) {
        EXPECT_TRUE(std::holds_alternative<ShowHelperUsage>(*parsed));
    } else {
        ASSERT_TRUE(std::holds_alternative<HelperConfig>(*parsed));
        EXPECT_EQ(std::get<HelperConfig>(*parsed), *c.config);
    }
}

// Each case's name becomes the test name suffix, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OptionsTest, testing::ValuesIn(options_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HelperUsage, NamesEveryOptionAndTheBuiltInDefault) {
    EXPECT_EQ(helper_usage_text(),
              "Usage: quillvane_capture_helper [--socket <path>] [--capture-command <cmd>] "
              "[--capture-packet-command <cmd>] [--ndpi-lib <path>] [--no-capture]\n"
              "Default socket path: /var/run/quillvane-capture-helper.sock\n");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
