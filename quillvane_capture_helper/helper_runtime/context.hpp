// What the accept loop shares with every lane worker for the life of the process: the
// options, the one shared capture state, and the machine facilities the commands read,
// injectable so tests control them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quillvane_capture_helper/access_demarcation.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_capture_helper/helper_runtime/server/options.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_platform_api/helper_trace.hpp"
#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime {

// The interface enumeration the speed-test arming takes its on-link networks from.
using InterfaceAddressReader =
    std::function<quillvane_support::Result<std::vector<collector::InterfaceAddressEntry>>()>;

// The access discovery of PULL_ACCESS_DEMARCATION_EVIDENCE, given the preferred STUN server.
using AccessDemarcationCollector =
    std::function<access_demarcation::HelperAccessDemarcationEvidenceRecord(const std::optional<std::string>&)>;

// Runs one round; `client_gone` tells whether the peer of the request's connection has gone.
using TraceRoundExecutor =
    std::function<quillvane_support::Result<quillvane_platform_api::helper_trace::TraceProbeEvidence>(
        const quillvane_platform_api::helper_trace::TraceRoundInput&, const std::function<bool()>& client_gone)>;

struct HelperRuntimeContext {
    server::HelperConfig config;
    // The capture state behind its mutex; absent only in tests of commands that never read
    // it (a command then answers as it does for a poisoned mutex).
    SharedCaptureState state;
    InterfaceAddressReader interface_addresses = collector::read_interface_addresses;
    // The interface addresses a PULL_FLOW_EVIDENCE with refresh_local applies.
    collector::LocalAddressReader local_addresses = collector::collect_local_interface_addresses;
    AccessDemarcationCollector access_demarcation = access_demarcation::collect_access_demarcation_evidence;
    // The round of a TRACE_ROUND request, run on the calling lane worker.
    TraceRoundExecutor trace_round = [](const quillvane_platform_api::helper_trace::TraceRoundInput& input,
                                        const std::function<bool()>& client_gone) {
        return quillvane_platform_macos::trace_mtr_round_execution_for_round_with_error(input, client_gone);
    };
};

using SharedHelperContext = std::shared_ptr<const HelperRuntimeContext>;

}  // namespace quillvane_capture_helper::helper_runtime
