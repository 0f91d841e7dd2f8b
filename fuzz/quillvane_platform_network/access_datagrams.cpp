// Datagrams from the network during access discovery: STUN Binding responses and the
// gateway's NAT-PMP and PCP answers. The first byte chooses whether the transaction
// identifier and nonce are taken from the message itself (so the deeper checks are reached);
// whatever a reader accepts must be what its checks promise.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillvane_platform_network/access_demarcation.hpp"

namespace access = quillvane_platform_network::access_demarcation;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

namespace {

std::array<std::uint8_t, 12> twelve_from(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::array<std::uint8_t, 12> out{};
    for (std::size_t i = 0; i < 12 && offset + i < bytes.size(); ++i) out[i] = bytes[offset + i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool own_ids = (data[0] & 1) != 0;
    const std::span<const std::uint8_t> message(data + 1, size - 1);

    const auto transaction = own_ids ? twelve_from(message, 8) : std::array<std::uint8_t, 12>{1, 2, 3};
    const auto mapped = access::parse_stun_binding_response(message, transaction);
    if (mapped) {
        if (message.size() < 28 || message[0] != 1 || message[1] != 1) std::abort();
    } else if (mapped.error().message.empty()) {
        std::abort();
    }

    const IpAddress gateway = *IpAddress::parse("192.0.2.1");
    const SocketAddress sender(gateway, access::GATEWAY_PORT);
    if (auto external = access::parse_nat_pmp_external_ipv4(message, sender, gateway)) {
        const auto read = IpAddress::parse(*external);
        if (message.size() < 12 || !read || !read->is_v4()) std::abort();
    }
    if (access::parse_nat_pmp_udp_mapping(message, sender, gateway) && message.size() != 16) std::abort();
    const auto nonce = own_ids ? twelve_from(message, 24) : std::array<std::uint8_t, 12>{9};
    if (auto pcp = access::parse_pcp_udp_mapping(message, sender, gateway, nonce)) {
        const auto read = IpAddress::parse(pcp->first);
        if (message.size() < 60 || !read || !read->is_v4()) std::abort();
    }
    // Answers from anyone but the gateway's port are never read.
    const SocketAddress stranger(gateway, 5352);
    if (access::parse_nat_pmp_external_ipv4(message, stranger, gateway) ||
        access::parse_pcp_udp_mapping(message, stranger, gateway, nonce)) {
        std::abort();
    }
    return 0;
}
