// PULL_FLOW_EVIDENCE payloads: any bytes give a request whose expected addresses are
// canonical, unique, ascending and at most sixteen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"

// Aborts when a request breaks any rule: more than 16 addresses, an order that is not strictly
// ascending, or an empty, loopback or bracketed address.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const auto request = quillvane_capture_helper::helper_runtime::active_probes::parse_flow_evidence_request(payload);
    const auto& ips = request.expected_local_ips;
    if (ips.size() > 16) std::abort();
    // !(a < b) matches any adjacent pair that is equal or descending, so duplicates and
    // misordering both abort.
    if (std::adjacent_find(ips.begin(), ips.end(), [](const auto& a, const auto& b) { return !(a < b); }) != ips.end()) {
        std::abort();
    }
    for (const auto& ip : ips) {
        // Rejects empty text, any 127. address, ::1 and any form with a bracket.
        if (ip.empty() || ip.starts_with("127.") || ip == "::1" || ip.find('[') != std::string_view::npos) std::abort();
    }
    return 0;
}
