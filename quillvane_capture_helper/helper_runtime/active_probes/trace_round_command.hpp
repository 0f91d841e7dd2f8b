// TRACE_ROUND: counts the round as started, runs it on the calling lane worker without the
// state mutex (a round that waits for a probe identity ends unserved once its client has gone),
// records how it ended and how long it took, and answers one JSON line.
#pragma once

#include <string_view>

#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

// Replies with the round's envelope, a failed round or an unreadable request included; the
// only error is "failed to write trace response: {}" (the envelope's writer cannot fail).
quillvane_support::Result<void> trace_round(int fd, const HelperRuntimeContext& context, std::string_view payload);

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
