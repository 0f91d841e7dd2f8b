// Feeds arbitrary received messages to the trace engine's response decoders and extension
// reader. The first byte picks the family, probe protocol and extension mode.
#include <cstddef>
#include <cstdint>

#include "quillvane_support/byte_view.hpp"
#include "vorrel-core/net/extension.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/ipv6.hpp"

using namespace vorrel_core;

// Builds an IPv4 or IPv6 decoder from the selector byte and asks it to extract a probe response
// from the remaining bytes. It then runs the extension parser over those same bytes. Results are
// discarded, since the fuzzer only looks for crashes and hangs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, so there is nothing to run.
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const quillvane_support::ByteView bytes(data + 1, size - 1);
    const Protocol protocols[] = {Protocol::Icmp, Protocol::Udp, Protocol::Tcp};
    // The shift feeds bits 1 to 7, including the mode and address bits, into the choice of
    // protocol. For example, selector 0x43 gives 33 % 3 = 0, so ICMP with extensions on over IPv6.
    const Protocol protocol = protocols[(selector >> 1) % 3];
    const auto mode = (selector & 0x40) ? IcmpExtensionParseMode::Enabled : IcmpExtensionParseMode::Disabled;
    const std::uint8_t src4[4] = {192, 0, 2, 1};
    const std::uint8_t dst4[4] = {198, 51, 100, 7};
    const std::uint8_t src6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::uint8_t dst6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    // Bit 7 matters only for IPv6: it picks whether the destination or the source address is
    // passed to the decoder.
    if (selector & 1) {
        net::Ipv6 r;
        r.src_addr = IpAddress::v6(src6);
        r.dest_addr = IpAddress::v6(dst6);
        r.protocol = protocol;
        r.icmp_extension_parse_mode = mode;
        (void)r.extract_probe_resp(bytes, (selector & 0x80) ? r.dest_addr : r.src_addr, Instant{});
    } else {
        net::Ipv4 r;
        r.src_addr = IpAddress::v4(src4);
        r.dest_addr = IpAddress::v4(dst4);
        r.protocol = protocol;
        r.icmp_extension_parse_mode = mode;
        (void)r.extract_probe_resp(bytes, Instant{});
    }
    (void)net::extension::parse_extensions(bytes);
    return 0;
}
