/*
 * Parses a wire token back into a restart reason by trimming it and comparing it exactly with the
 * token() of each of the four reasons in turn.
 */
#include "quillvane_domain/capture_restart_reason.hpp"

#include "quillvane_support/text.hpp"

namespace quillvane_domain {

std::optional<HelperPacketCaptureRestartReason> HelperPacketCaptureRestartReason::from_token(
    std::string_view token) {
    const std::string_view trimmed = quillvane_support::trim(token);
    for (auto reason : {ExpectedLocalIpsChanged, TopologyChanged, StructuralNoEgress, CaptureMismatch}) {
        if (HelperPacketCaptureRestartReason(reason).token() == trimmed) {
            return HelperPacketCaptureRestartReason(reason);
        }
    }
    return std::nullopt;
}

}  // namespace quillvane_domain
