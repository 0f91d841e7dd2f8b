/*
 * Turns the argument list into either a configuration or a usage request. It scans left to right,
 * so the first help flag or error ends the scan.
 */
#include "quillvane_capture_helper/helper_runtime/server/options.hpp"

#include <fmt/format.h>

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_support::error;
using quillvane_support::Result;

Result<HelperCommandLine> parse_helper_args(std::span<const std::string> args) {
    HelperConfig config;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help wins only if it comes before any error: `--socket a -h --bogus` shows the usage,
        // while `--bogus -h` is an error.
        if (arg == "-h" || arg == "--help") {
            return HelperCommandLine{ShowHelperUsage{}};
        }
        if (arg == "--no-capture") {
            config.no_capture = true;
            continue;
        }
        std::string* text_target = nullptr;
        std::optional<std::string>* optional_target = nullptr;
        if (arg == "--socket") {
            text_target = &config.socket_path;
        } else if (arg == "--capture-command") {
            optional_target = &config.capture_command;
        } else if (arg == "--capture-packet-command") {
            optional_target = &config.capture_packet_command;
        } else if (arg == "--ndpi-lib") {
            optional_target = &config.ndpi_lib;
        } else {
            return error(fmt::format("unknown argument: {}", arg));
        }
        // A value option as the last argument is an error. Otherwise the next argument is taken as
        // the value even when it starts with dashes, so `--socket --no-capture` sets the path to
        // `--no-capture`.
        if (i + 1 >= args.size()) {
            return error(fmt::format("{} requires a value", arg));
        }
        const std::string& value = args[++i];
        if (text_target != nullptr) {
            *text_target = value;
        } else {
            *optional_target = value;
        }
    }
    return HelperCommandLine{std::move(config)};
}

std::string helper_usage_text() {
    return fmt::format("{}\nDefault socket path: {}\n", HELPER_USAGE, DEFAULT_SOCKET_PATH);
}

}  // namespace quillvane_capture_helper::helper_runtime::server
