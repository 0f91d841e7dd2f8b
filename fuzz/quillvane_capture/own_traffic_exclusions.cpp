// Runs the own-traffic tests over arbitrary packet bytes: the first byte picks the protocol
// and the local sides, the rest is the IP packet.
#include <cstddef>
#include <cstdint>

#include "quillvane_capture/exclusions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ex = quillvane_capture::exclusions;
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::uint8_t protocols[4] = {1, 58, 6, 17};
    const std::uint8_t protocol = protocols[selector & 3];
    const bool source_local = (selector & 4) != 0;
    const bool destination_local = (selector & 8) != 0;
    quillvane_support::ByteView packet(data + 1, size - 1);
    (void)ex::is_self_generated_icmp_probe_flow(packet, protocol, source_local, destination_local);
    (void)ex::is_monitorable_icmp_endpoint_flow(packet, protocol);
    (void)ex::is_transit_hop_icmp_time_exceeded_flow(packet, protocol);
    return 0;
}
