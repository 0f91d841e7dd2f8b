// Feeds arbitrary frames to the frame parser under each link type it knows and reads every
// view of the result; a view outside the frame is a fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture/tls_hello_prefix.hpp"

using namespace quillvane_capture::packet;

namespace {

// Compares pointer ranges: the part must start and end within the whole. An empty part counts as
// inside wherever it points.
bool inside(ByteView part, ByteView whole) {
    if (part.empty()) return true;
    const std::uint8_t* begin = whole.span().data();
    return part.span().data() >= begin && part.span().data() + part.size() <= begin + whole.size();
}

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte mod 8 picks the link type, so byte 9 gives index 1, which is link type 1. The
    // rest of the input is the frame.
    static constexpr std::array<std::int32_t, 8> LINKTYPES{0, 1, 12, 113, 149, 258, 276, 2};
    if (size < 1) return 0;
    std::int32_t linktype = LINKTYPES[data[0] % LINKTYPES.size()];
    ByteView frame(data + 1, size - 1);

    auto link = parse_l3_from_linktype(linktype, frame);
    auto parsed = ParsedPacketFrame::from_linktype(linktype, frame);
    // A full parse may succeed only where the link-layer parse does.
    require(link.has_value() || !parsed.has_value());
    if (link) require(inside(link->bytes, frame) && link->captured_len <= frame.size());
    (void)captured_ip_packet_len(frame);
    (void)declared_ip_packet_len(frame);
    (void)parse_ipv6_transport_header(frame);
    // Everything below runs only for a frame that parsed fully.
    if (!parsed) return 0;

    // Nested views must nest in memory: the IP packet lies within the frame, and the payload lies
    // within the IP packet.
    require(inside(parsed->ip_packet, frame));
    require(parsed->transport_offset <= parsed->ip_packet.size());
    if (parsed->transport_payload) require(inside(*parsed->transport_payload, parsed->ip_packet));
    require(parsed->ip_addresses().has_value());
    // Every derived record must stay within the parsed sizes and carry non-empty names and
    // addresses.
    auto observation = parsed->flow_observation(0);
    require(observation.captured_len <= parsed->captured_len);
    for (const auto& answer : parsed->dns_answer_mappings()) require(!answer.hostname.empty() && !answer.ip.empty());
    if (auto name = parsed->tls_server_name_mapping()) require(!name->server_name.empty());
    if (parsed->transport_payload) {
        quillvane_capture::tls_hello_prefix::ClientHelloPrefix prefix;
        (void)prefix.push(*parsed->transport_payload);
    }
    (void)normalize_host(frame.as_chars());
    return 0;
}
