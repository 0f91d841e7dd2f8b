// The capture restart reasons of the socket protocol (`RESTART_REASON=` tokens) and their
// wire texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillvane_domain {

// Why a capture restart was asked for. Values convert implicitly, so callers write
// `HelperPacketCaptureRestartReason::TopologyChanged` where a reason is wanted.
struct HelperPacketCaptureRestartReason {
    enum Value : std::uint8_t {
        ExpectedLocalIpsChanged,
        TopologyChanged,
        StructuralNoEgress,
        CaptureMismatch,
    };

    constexpr HelperPacketCaptureRestartReason(Value reason) : value(reason) {}

    // The reason whose token equals `token` after trimming white space at both ends
    // (case-sensitive); none for any other text, the empty text included.
    static std::optional<HelperPacketCaptureRestartReason> from_token(std::string_view token);

    // "expected_local_ips_changed", "topology_changed", "structural_no_egress" or
    // "capture_mismatch".
    constexpr std::string_view token() const {
        switch (value) {
            case ExpectedLocalIpsChanged: return "expected_local_ips_changed";
            case TopologyChanged: return "topology_changed";
            case StructuralNoEgress: return "structural_no_egress";
            case CaptureMismatch: return "capture_mismatch";
        }
        return "capture_mismatch";
    }

    friend constexpr bool operator==(HelperPacketCaptureRestartReason,
                                     HelperPacketCaptureRestartReason) = default;

    Value value;
};

}  // namespace quillvane_domain
