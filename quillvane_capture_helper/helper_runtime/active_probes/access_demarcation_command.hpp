// PULL_ACCESS_DEMARCATION_EVIDENCE: counts the request, runs the access discovery on the
// calling lane worker without the state mutex, and answers one JSON line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

// The rest of the first "STUN4_SERVER=" token, trimmed; none when there is no such token or
// its value is empty (later tokens of that form are not looked at).
std::optional<std::string> preferred_stun_server(std::string_view payload);

quillvane_support::Result<void> pull_access_demarcation_evidence(int fd, const HelperRuntimeContext& context,
                                                                 std::string_view payload);

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
