// The one-line packet summaries of a text packet dumper (tcpdump -l -n -vv and the like):
// endpoints as host.port tokens around " > ", DNS questions with their answers, and TLS
// server names. From a line the helper learns DNS names of addresses and the server name
// of a connection; text yields no flow observations. Nothing in a line is an error: what
// does not match the grammar gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_capture_helper::helper_runtime {
namespace state {
class CaptureState;
}

namespace collector {

struct TextEndpoint {
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const TextEndpoint&, const TextEndpoint&) = default;
};

// What one line carries.
struct TextCaptureLine {
    std::optional<std::pair<TextEndpoint, TextEndpoint>> endpoints;  // source, destination
    std::optional<std::string> query_name;
    // Answer addresses as written (normalised, not re-formatted), ascending, each once;
    // empty without a query name.
    std::vector<std::string> answers;
    std::optional<std::string> server_name;

    friend bool operator==(const TextCaptureLine&, const TextCaptureLine&) = default;
};

// An endpoint token: "192.0.2.20.5000", "2001:db8::1.443", "[2001:db8::1]:443" (trailing
// ":" and "," ignored); none for a token without a usable host and a port of 1 to 65535.
std::optional<TextEndpoint> parse_host_port_token(std::string_view token);

TextCaptureLine parse_text_capture_line(std::string_view line);

// Hands what the line carries to the state (its mutex held by the caller): each answer
// address with the query name, then the server name with both endpoints when the line has
// them.
void apply_text_capture_line(state::CaptureState& state, const TextCaptureLine& line);

}  // namespace collector
}  // namespace quillvane_capture_helper::helper_runtime
