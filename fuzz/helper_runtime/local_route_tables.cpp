// The kernel's route dumps as the local access evidence reads them, and DNS answers to the
// NAT64 query, as arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "quillvane_capture_helper/access_demarcation.hpp"

namespace demarcation = quillvane_capture_helper::access_demarcation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto routes = demarcation::parse_main_table_routes(bytes);
    for (const auto& route : routes) {
        // Both prefix lengths are bounded by the destination's family, 32 for IPv4 and 128 for
        // IPv6, and a gateway must share that family.
        const std::size_t bits = route.destination.is_v6() ? 128 : 32;
        if (route.prefix_len > bits || route.source_prefix_len > bits) std::abort();
        if (route.gateway && route.gateway->is_v6() != route.destination.is_v6()) std::abort();
    }
    // Only odd interface indexes have names, so default_route meets both named and unnamed
    // interfaces.
    const demarcation::InterfaceNamer name_of = [](std::uint32_t index) -> std::optional<std::string> {
        if (index % 2 == 0) return std::nullopt;
        return "if" + std::to_string(index);
    };
    const auto v4 = demarcation::default_route(routes, false, name_of);
    // An IPv4 default gateway must come with an interface name and never with an IPv6 gateway; the
    // IPv6 check below mirrors this.
    if ((v4.gateway_ipv4 && !v4.interface_name) || v4.gateway_ipv6) std::abort();
    const auto v6 = demarcation::default_route(routes, true, name_of);
    if ((v6.gateway_ipv6 && !v6.interface_name) || v6.gateway_ipv4) std::abort();
    // The same bytes are read again as a DNS reply, and every address taken from its AAAA answers
    // must be IPv6.
    for (const auto& address : demarcation::aaaa_answers(bytes)) {
        if (!address.is_v6()) std::abort();
    }
    return 0;
}
