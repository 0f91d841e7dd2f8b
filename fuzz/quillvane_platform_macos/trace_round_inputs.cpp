// The TRACE_ROUND request reader and the output of `getent hosts` a hop's name is read from.
// A request the reader accepts must pass its own checks, and every reply, failed or not,
// must be one JSON object that the strict reader takes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_support/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace helper_trace = quillvane_platform_api::helper_trace;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto request = helper_trace::parse_trace_round_request(text)) {
        if (request->schema_version != 1 || request->hop_limit == 0 || request->slot_id >= 20) std::abort();
    }
    const helper_trace::TraceRoundRunner runner =
        [](const helper_trace::TraceRoundInput& input) -> quillvane_support::Result<helper_trace::TraceProbeEvidence> {
        if (input.target_port % 2 == 0) return quillvane_support::error(input.target);
        helper_trace::TraceProbeEvidence evidence;
        quillvane_platform_api::MtrHopSample hop;
        hop.hop_index = input.hop_limit;
        hop.address = input.target;
        evidence.hops.push_back(hop);
        return evidence;
    };
    const std::string reply = helper_trace::serialize(helper_trace::trace_round_response(text, runner));
    const auto parsed = quillvane_support::json::parse(reply);
    if (!parsed || !parsed->is_object()) std::abort();

    const auto address = quillvane_support::IpAddress::parse("10.200.1.2");
    if (const auto name = quillvane_platform_macos::platform_runtime::trace_exec::host_name_from_getent_hosts(text, *address)) {
        if (name->empty() || *name == "10.200.1.2") std::abort();
    }
    return 0;
}
