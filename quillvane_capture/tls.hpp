// The server name a TLS client announces in its ClientHello, read from one TCP segment.
#pragma once

#include <optional>
#include <string_view>

#include "quillvane_capture/packet.hpp"

namespace quillvane_capture::packet {

// The first acceptable host_name of the first server_name extension of a ClientHello that
// lies whole in this TCP payload, with the segment's addresses and ports. TLS versions are
// not looked at; a ClientHello on any port counts. None when the payload holds no such name.
std::optional<PacketTlsServerNameMapping> tls_server_name_mapping_from_transport(const TransportPayloadView& view);

// True for a strictly valid DNS host name: at most 253 bytes, labels of 1 to 63 ASCII
// letters, digits and inner hyphens, and not an IPv4 or IPv6 address text.
bool valid_tls_dns_name(std::string_view name);

}  // namespace quillvane_capture::packet
