// The order of the discovery's stages, and the gateway's NAT-PMP and PCP answers.
#include <algorithm>
#include <functional>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/access_sockets.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_network::access_demarcation {

using namespace std::chrono_literals;
using quillvane_support::ByteView;
using quillvane_support::UniqueFd;

namespace {

// Each gateway step waits at most 500 ms, and less when the budget has less left.
constexpr Clock::duration GATEWAY_STEP_CAP = 500ms;

bool from_gateway(const SocketAddress& sender, const IpAddress& gateway) {
    // Answers from any other address or source port are ignored, including IPv6 senders.
    return sender.ip().is_v4() && sender.ip() == gateway && sender.port() == GATEWAY_PORT;
}

std::string dotted_quad(const ByteView& view, std::size_t offset) {
    std::array<std::uint8_t, 4> bytes{};
    view.copy_to(offset, bytes);
    return IpAddress::v4(bytes).to_string();
}

// Whether a datagram is the gateway's answer to a request: from gateway:5351 and, at its
// start, the version and the opcode of that request's answer.
bool answer_of(std::span<const std::uint8_t> bytes, const SocketAddress& sender, const IpAddress& gateway,
               std::uint8_t version, std::uint8_t opcode) {
    const ByteView view(bytes);
    // This test reads the first two bytes without checking the size; each caller's `awaited` adds
    // its own size check.
    return from_gateway(sender, gateway) && view.u8(0) == version && view.u8(1) == opcode;
}

using Awaited = std::function<bool(std::span<const std::uint8_t>, const SocketAddress&)>;

// One request to gateway:5351 from a fresh ephemeral socket and its answer (at most
// `answer_size` bytes kept): the first datagram that `awaited` accepts within the one wait
// of 500 ms, others dropped. An answer that arrives after the deadline is dropped.
template <std::size_t N>
std::optional<std::pair<std::vector<std::uint8_t>, SocketAddress>> gateway_exchange(
    const IpAddress& gateway, const std::array<std::uint8_t, N>& request, std::size_t answer_size,
    const DiscoveryBudget& budget, const Awaited& awaited) {
    auto socket = access_sockets::udp_bound(SocketAddress(IpAddress::v4(std::array<std::uint8_t, 4>{}), 0));
    if (!socket) return std::nullopt;
    if (!budget.udp(socket->get(), GATEWAY_STEP_CAP)) return std::nullopt;
    if (!access_sockets::send_to(socket->get(), request, SocketAddress(gateway, GATEWAY_PORT))) return std::nullopt;
    std::vector<std::uint8_t> buffer(answer_size, 0);
    // The time-outs are set again after the send, so they reflect the budget left at that point.
    // Any budget or socket error ends the exchange with none.
    if (!budget.udp(socket->get(), GATEWAY_STEP_CAP)) return std::nullopt;
    // A datagram longer than `answer_size` is seen only up to the buffer's size.
    auto received = budget.receive_awaited(socket->get(), GATEWAY_STEP_CAP, buffer, awaited);
    if (!received) return std::nullopt;
    // The buffer is shrunk to what was actually received, so the parsers see the true length, up
    // to `answer_size`.
    buffer.resize(std::min(received->first, buffer.size()));
    return std::pair{std::move(buffer), received->second};
}

std::optional<IpAddress> read_ipv4(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto address = IpAddress::parse(*text);
    // Missing text, unparsable text and IPv6 addresses all give none.
    if (!address || !address->is_v4()) return std::nullopt;
    return address;
}

}  // namespace

std::optional<std::string> parse_nat_pmp_external_ipv4(std::span<const std::uint8_t> bytes,
                                                       const SocketAddress& sender, const IpAddress& gateway) {
    const ByteView view(bytes);
    if (!from_gateway(sender, gateway) || view.size() < 12) return std::nullopt;
    // Version 0, opcode 128 and result 0 are required. The four address bytes follow at offset 8,
    // and bytes 4 to 7 are not read.
    if (view.u8(0) != 0 || view.u8(1) != 128 || view.u16be(2) != 0) return std::nullopt;
    return dotted_quad(view, 8);
}

std::optional<std::uint16_t> parse_nat_pmp_udp_mapping(std::span<const std::uint8_t> bytes,
                                                       const SocketAddress& sender, const IpAddress& gateway) {
    const ByteView view(bytes);
    // The answer must be exactly 16 bytes. Offset 8 holds the internal port, which must be 33535;
    // offset 10 holds the mapped external port; the lifetime at offset 12 is not read.
    if (!from_gateway(sender, gateway) || view.size() != 16) return std::nullopt;
    if (view.u8(0) != 0 || view.u8(1) != 0x81 || view.u16be(2) != 0) return std::nullopt;
    if (view.u16be(8) != STUN_V4_LOCAL_PORT) return std::nullopt;
    return view.u16be(10);
}

std::optional<IpAddress> parse_ipv4_mapped_ipv6(std::span<const std::uint8_t, 16> bytes) {
    // Only the ::ffff:a.b.c.d form is accepted; any other IPv6 address gives none.
    if (!std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    return IpAddress::v4(std::span<const std::uint8_t, 4>(bytes.data() + 12, 4));
}

std::optional<std::pair<std::string, std::uint16_t>> parse_pcp_udp_mapping(std::span<const std::uint8_t> bytes,
                                                                           const SocketAddress& sender,
                                                                           const IpAddress& gateway,
                                                                           const std::array<std::uint8_t, 12>& nonce) {
    const ByteView view(bytes);
    if (!from_gateway(sender, gateway) || view.size() < 60) return std::nullopt;
    // Byte 3 is the result code and must be 0. The nonce at offset 24 must be this request's,
    // protocol 17 (UDP) is required, and the internal port at offset 40 must be 33535.
    if (view.u8(0) != 2 || view.u8(1) != 0x81 || view.u8(3) != 0) return std::nullopt;
    if (!view.sub(24, 12).equals(ByteView(nonce))) return std::nullopt;
    if (view.u8(36) != 17 || view.u16be(40) != STUN_V4_LOCAL_PORT) return std::nullopt;
    std::array<std::uint8_t, 16> assigned{};
    view.copy_to(44, assigned);
    auto external = parse_ipv4_mapped_ipv6(assigned);
    if (!external) return std::nullopt;
    // The size check of at least 60 bytes guarantees that the port read at offset 42 has a value.
    return std::pair{external->to_string(), *view.u16be(42)};
}

std::array<std::uint8_t, 60> pcp_map_request(const IpAddress& client, const std::array<std::uint8_t, 12>& nonce) {
    std::array<std::uint8_t, 60> request{};
    request[0] = 2;
    request[1] = 1;
    // Bytes 4 to 7 hold the lifetime as a big-endian value, so setting byte 7 alone asks for 60
    // seconds.
    request[7] = 60;
    // The client address is written in IPv4-mapped form: ten zero bytes, then ff ff, then the four
    // IPv4 bytes. It takes the first four bytes of `client`, so the caller must pass an IPv4
    // address.
    request[18] = 0xff;
    request[19] = 0xff;
    std::copy_n(client.bytes().begin(), 4, request.begin() + 20);
    std::copy(nonce.begin(), nonce.end(), request.begin() + 24);
    request[36] = 17;
    // The external port at 42 and the external address at 44 to 59 stay zero, which asks the
    // gateway for any external port and address.
    request[40] = static_cast<std::uint8_t>(STUN_V4_LOCAL_PORT >> 8);
    request[41] = static_cast<std::uint8_t>(STUN_V4_LOCAL_PORT & 0xff);
    return request;
}

std::optional<std::string> nat_pmp_external_address(const IpAddress& gateway, const DiscoveryBudget& budget) {
    // Version 0 with opcode 0 is the external address request. Its answer is awaited with a
    // 16-byte buffer and must be at least 12 bytes.
    static constexpr std::array<std::uint8_t, 2> REQUEST = {0, 0};
    auto answer = gateway_exchange(gateway, REQUEST, 16, budget, [&](auto bytes, const SocketAddress& sender) {
        return answer_of(bytes, sender, gateway, 0, 128) && bytes.size() >= 12;
    });
    if (!answer) return std::nullopt;
    return parse_nat_pmp_external_ipv4(answer->first, answer->second, gateway);
}

std::optional<std::uint16_t> nat_pmp_udp_mapping(const IpAddress& gateway, const DiscoveryBudget& budget) {
    // Map UDP, internal port 33535, any external port, for 60 seconds. The mapping is never
    // deleted; it expires with its lifetime.
    static constexpr std::array<std::uint8_t, 12> REQUEST = {0x00, 0x01, 0x00, 0x00, 0x82, 0xff,
                                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x3c};
    auto answer = gateway_exchange(gateway, REQUEST, 16, budget, [&](auto bytes, const SocketAddress& sender) {
        // The result code is not tested here. A refusal for port 33535 therefore ends the wait,
        // and the parse then gives none.
        return answer_of(bytes, sender, gateway, 0, 0x81) && bytes.size() == 16 &&
               ByteView(bytes).u16be(8) == STUN_V4_LOCAL_PORT;
    });
    if (!answer) return std::nullopt;
    return parse_nat_pmp_udp_mapping(answer->first, answer->second, gateway);
}

std::optional<std::pair<std::string, std::uint16_t>> pcp_udp_mapping(const IpAddress& gateway, const IpAddress& client,
                                                                     const DiscoveryBudget& budget) {
    // A fresh random nonce is drawn for each request; if entropy is unavailable, nothing is sent.
    auto nonce = next_access_transaction_id();
    if (!nonce) return std::nullopt;
    // Answers that carry any other nonce, such as late answers to earlier requests, are dropped
    // and the wait goes on.
    const Awaited awaited = [&](std::span<const std::uint8_t> bytes, const SocketAddress& sender) {
        return answer_of(bytes, sender, gateway, 2, 0x81) && bytes.size() >= 60 &&
               ByteView(bytes).sub(24, 12).equals(ByteView(*nonce));
    };
    auto answer = gateway_exchange(gateway, pcp_map_request(client, *nonce), 96, budget, awaited);
    if (!answer) return std::nullopt;
    return parse_pcp_udp_mapping(answer->first, answer->second, gateway, *nonce);
}

bool mapping_tuple_match_public_v4(const HelperStunV4EvidenceRecord& stun,
                                   const std::optional<std::string>& nat_pmp_external,
                                   const std::optional<std::uint16_t>& nat_pmp_mapped_port,
                                   const std::optional<std::pair<std::string, std::uint16_t>>& pcp) {
    // A match needs the STUN sample from local port 33535 with both a public address and a public
    // port. Addresses are compared as text, without regard to ASCII case.
    if (stun.local_port != STUN_V4_LOCAL_PORT || !stun.public_ip || !stun.public_port) return false;
    // NAT-PMP counts only when it gave both an external address and a mapped port. Otherwise PCP's
    // address and port are tried.
    if (nat_pmp_external && nat_pmp_mapped_port &&
        quillvane_support::ascii_iequals(*nat_pmp_external, *stun.public_ip) &&
        *nat_pmp_mapped_port == *stun.public_port) {
        return true;
    }
    return pcp && quillvane_support::ascii_iequals(pcp->first, *stun.public_ip) && pcp->second == *stun.public_port;
}

HelperAccessDemarcationEvidenceRecord collect_with_budget(NativeAccessDemarcationInputs inputs,
                                                          const std::optional<std::string>& preferred_stun_server,
                                                          const DiscoveryBudget& budget) {
    HelperAccessDemarcationEvidenceRecord record;

    const auto v4_samples = collect_stun_v4_samples(preferred_stun_server, budget);
    record.stun_v4 = stun_v4_record(v4_samples);

    const auto& evidence = inputs.interface_evidence;
    // The IPv6 STUN queries run only when the inputs list a global or unique-local address,
    // because the record filter would empty them otherwise.
    if (!evidence.local_global_addresses.empty() || !evidence.local_ula_addresses.empty()) {
        const auto v6_samples = collect_stun_v6_samples(budget);
        record.stun_v6 = stun_v6_record(v6_samples, inputs);
    }

    std::optional<std::uint16_t> nat_pmp_mapped_port;
    std::optional<std::pair<std::string, std::uint16_t>> pcp;
    // The gateway steps run one after another on the same budget, so each can only use what the
    // earlier ones left.
    if (const auto gateway = read_ipv4(inputs.gateway_ipv4)) {
        record.gateway.nat_pmp_external_ip_v4 = nat_pmp_external_address(*gateway, budget);
        nat_pmp_mapped_port = nat_pmp_udp_mapping(*gateway, budget);
        // PCP needs the local IPv4 address that the STUN sample reported, because it goes into the
        // request as the client address. Its port is kept only for the comparison below.
        if (const auto client = read_ipv4(record.stun_v4.local_ip)) {
            pcp = pcp_udp_mapping(*gateway, *client, budget);
            if (pcp) record.gateway.pcp_external_ip_v4 = pcp->first;
        }
    }

    // UPnP runs whether or not a gateway address was given.
    const UpnpEvidence upnp = collect_upnp(budget);
    record.gateway.igd_present = upnp.igd_present;
    record.gateway.igd_wan_ip_v4 = upnp.igd_wan_ip_v4;

    record.gateway.mapping_tuple_match_public_v4 = mapping_tuple_match_public_v4(
        record.stun_v4, record.gateway.nat_pmp_external_ip_v4, nat_pmp_mapped_port, pcp);

    // The inputs are moved out only here, after stun_v6_record has read them.
    record.interface_name = std::move(inputs.interface_name);
    record.gateway_ipv4 = std::move(inputs.gateway_ipv4);
    record.gateway_ipv6 = std::move(inputs.gateway_ipv6);
    record.default_router_link_locals = std::move(inputs.default_router_link_locals);
    record.on_link_prefixes = std::move(inputs.interface_evidence.on_link_prefixes);
    record.route_info_prefixes = std::move(inputs.route_info_prefixes);
    record.pref64_prefixes = std::move(inputs.pref64_prefixes);
    record.local_global_addresses = std::move(inputs.interface_evidence.local_global_addresses);
    record.local_ula_addresses = std::move(inputs.interface_evidence.local_ula_addresses);
    record.nat64_or_dns64_present = inputs.nat64_or_dns64_present;
    return record;
}

}  // namespace quillvane_platform_network::access_demarcation
