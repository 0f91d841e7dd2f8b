// Feeds arbitrary DNS messages, over UDP and over TCP, to the DNS answer reader and the name
// reader at every offset of the first bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillvane_capture/dns.hpp"

using namespace quillvane_capture::packet;

// The first byte only chooses the port and protocol, so an empty input has nothing to test and an
// input of one byte tests an empty payload.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::uint8_t selector = data[0];
    ByteView payload(data + 1, size - 1);

    // Bit 0 of the selector picks port 53 or 5353 and bit 1 picks protocol 6 or 17; for example,
    // selector 3 gives port 53 with protocol 6.
    TransportPayloadView view{"192.0.2.1", "192.0.2.2", payload, static_cast<std::uint16_t>(selector & 1 ? 53 : 5353),
                              40000, static_cast<std::uint8_t>(selector & 2 ? 6 : 17)};
    auto answers = dns_answer_mappings_from_transport(view);
    // On a sorted list, adjacent_find finds any duplicate, so together these two checks require a
    // sorted list with no repeated answer.
    if (!std::is_sorted(answers.begin(), answers.end())) std::abort();
    if (std::adjacent_find(answers.begin(), answers.end()) != answers.end()) std::abort();
    for (const auto& answer : answers) {
        // Each hostname must already be in the form normalize_host gives, so normalizing it again
        // changes nothing.
        if (answer.hostname.empty() || answer.hostname != normalize_host(answer.hostname)) std::abort();
        if (!quillvane_support::IpAddress::parse(answer.ip)) std::abort();
    }
    // Only the first 32 offsets are tried, or fewer if the payload is shorter. A name read there
    // must report an offset inside the payload and be at most 255 bytes long.
    for (std::size_t offset = 0; offset < std::min<std::size_t>(payload.size(), 32); ++offset) {
        if (auto name = parse_dns_name(payload, offset)) {
            if (name->second > payload.size() || name->first.size() > 255) std::abort();
        }
    }
    return 0;
}
