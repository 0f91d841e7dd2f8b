/*
 * Serves the access demarcation request. It picks an optional STUN server from the payload, asks
 * the context's discovery callback for evidence and writes the envelope back as one JSON line. The
 * request is counted under the state mutex, and that lock is released before the discovery
 * callback runs.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/access_demarcation_command.hpp"

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_platform_api/access_demarcation.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

namespace api = quillvane_platform_api::access_demarcation;
using quillvane_support::error;
using quillvane_support::Result;

std::optional<std::string> preferred_stun_server(std::string_view payload) {
    static constexpr std::string_view TOKEN = "STUN4_SERVER=";
    // The first token carrying the prefix decides the result. For example, "X STUN4_SERVER=
    // STUN4_SERVER=a" gives none, because the first match has an empty value and the later token
    // is never looked at.
    for (std::string_view token : quillvane_support::split_whitespace(payload)) {
        if (!token.starts_with(TOKEN)) continue;
        const std::string_view value = quillvane_support::trim(token.substr(TOKEN.size()));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

Result<void> pull_access_demarcation_evidence(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    if (context.state) {
        (void)state::with_capture_state(context.state, [](CaptureState& state) {
            state.command_stats.count(quillvane_capture::stats::HelperCommand::AccessDemarcationEvidence);
        });
    }
    const std::optional<std::string> server = preferred_stun_server(payload);
    api::HelperAccessDemarcationEvidenceEnvelope envelope;
    // Without a discovery callback, the envelope keeps its default evidence and the reply is still
    // written.
    if (context.access_demarcation) envelope.evidence = context.access_demarcation(server);
    std::string body;
    body.reserve(128);
    api::write_json(body, envelope);
    // The body and the newline go out in two writes. A failure on either one ends the command with
    // the error text.
    for (std::string_view part : {std::string_view(body), std::string_view("\n")}) {
        if (auto written = socket_io::write_all(fd, part); !written) {
            return error(fmt::format("failed to write access demarcation evidence payload: {}", written.error()));
        }
    }
    return {};
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
