// The kernel's routing tables as the local access evidence reads them, and DNS answers to
// the NAT64 query, as arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quillvane_capture_helper/access_demarcation.hpp"

namespace access = quillvane_capture_helper::access_demarcation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto v4 = access::ipv4_default_route(text);
    if (v4.gateway_ipv4 && !v4.interface_name) std::abort();
    const auto routes = access::parse_ipv6_route_table(text);
    for (const auto& route : routes) {
        if (route.prefix_len > 128 || !route.destination.is_v6() || !route.next_hop.is_v6()) std::abort();
    }
    const auto v6 = access::ipv6_default_route(routes);
    if (v6.gateway_ipv6 && !v6.interface_name) std::abort();
    for (const auto& address : access::aaaa_answers(std::span(data, size))) {
        if (!address.is_v6()) std::abort();
    }
    return 0;
}
