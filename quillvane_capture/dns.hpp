// Addresses learned from DNS responses that pass the capture: every A and AAAA answer is
// attributed to the response's first question name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillvane_capture/packet.hpp"

namespace quillvane_capture::packet {

// Reads the DNS name at `offset` of `message`, following compression pointers (at most 128).
// Gives the dotted name (empty for the root) and the offset just after the name where it was
// written; none for a name that runs outside the message, a reserved label type, a label
// that is not valid UTF-8 or holds a control byte, or a wire length above 255.
std::optional<std::pair<std::string, std::size_t>> parse_dns_name(ByteView message, std::size_t offset);

// The addresses of the A and AAAA answers of a DNS response on port 53 or 5353, each with
// the normalised first question name; sorted and without duplicates. Anything that is not
// such a response gives an empty list; a damaged answer ends the list there.
std::vector<PacketDnsAnswerMapping> dns_answer_mappings_from_transport(const TransportPayloadView& view);

}  // namespace quillvane_capture::packet
