// The helper's command-line options and usage text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

inline constexpr std::string_view DEFAULT_SOCKET_PATH = "/var/run/quillvane-capture-helper.sock";

inline constexpr std::string_view HELPER_USAGE =
    "Usage: quillvane_capture_helper [--socket <path>] [--capture-command <cmd>] "
    "[--capture-packet-command <cmd>] [--ndpi-lib <path>] [--no-capture]";

struct HelperConfig {
    std::string socket_path{DEFAULT_SOCKET_PATH};
    std::optional<std::string> capture_command;
    std::optional<std::string> capture_packet_command;
    std::optional<std::string> ndpi_lib;
    bool no_capture = false;

    friend bool operator==(const HelperConfig&, const HelperConfig&) = default;
};

// `-h`/`--help` was given: print the usage and stop.
struct ShowHelperUsage {
    friend bool operator==(const ShowHelperUsage&, const ShowHelperUsage&) = default;
};

using HelperCommandLine = std::variant<HelperConfig, ShowHelperUsage>;

// Reads the arguments after the program name, in order. A later option replaces an earlier
// one; errors are "unknown argument: {}" and "--socket requires a value" (and likewise).
quillvane_support::Result<HelperCommandLine> parse_helper_args(std::span<const std::string> args);

// The two lines printed for `-h`: the usage and the built-in default socket path.
std::string helper_usage_text();

}  // namespace quillvane_capture_helper::helper_runtime::server
