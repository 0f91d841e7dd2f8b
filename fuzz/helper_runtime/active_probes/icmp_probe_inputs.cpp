// What a peer and the network hand the ICMP probe: arbitrary request texts for the probe
// request reader, whose reply (the parsed request echoed or its error) must always be valid
// JSON and whose shortcut for compact requests must agree with the full reader, and
// arbitrary packets for the echo reply test of both families.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_platform_api/helper_icmp.hpp"
#include "quillvane_platform_network/icmp.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace helper_icmp = quillvane_platform_api::helper_icmp;
    namespace icmp = quillvane_platform_network::icmp;
    if (size < 3) return 0;
    const std::uint8_t mode = data[0] % 2;
    const auto sequence = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const quillvane_support::ByteView rest(data + 3, size - 3);

    if (mode == 0) {
        auto request = helper_icmp::parse_icmp_probe_request(rest.as_chars());
        if (request != helper_icmp::detail::parse_icmp_probe_request_in_full(rest.as_chars())) std::abort();
        helper_icmp::IcmpProbeResponseEnvelope envelope;
        if (request) {
            if (request->schema_version != 1 || request->timeout_ms == 0) std::abort();
            envelope.observation = helper_icmp::IcmpProbeObservationRecord{false, std::nullopt, "unknown", request->target};
        } else {
            envelope.error = request.error();
        }
        if (!quillvane_support::json::parse(helper_icmp::serialize(envelope))) std::abort();
        return 0;
    }
    (void)icmp::is_probe_echo_reply_v4(rest, sequence);
    (void)icmp::is_probe_echo_reply_v6(rest, sequence);
    return 0;
}
