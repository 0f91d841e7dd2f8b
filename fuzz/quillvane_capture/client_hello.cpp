// Feeds arbitrary bytes to the streaming ClientHello reader whole, in two pieces and one byte
// at a time: the outcome must not depend on the split, and a name it accepts must also be
// what the per-segment reader finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillvane_capture/tls.hpp"
#include "quillvane_capture/tls_hello_prefix.hpp"

using namespace quillvane_capture;
using tls_hello_prefix::ClientHelloOutcome;
using tls_hello_prefix::ClientHelloPrefix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t cut = (static_cast<std::size_t>(data[0]) << 8) | data[1];
    packet::ByteView bytes(data + 2, size - 2);
    cut = std::min(cut, bytes.size());

    ClientHelloPrefix whole;
    ClientHelloOutcome expected = whole.push(bytes);

    ClientHelloPrefix halves;
    ClientHelloOutcome outcome = halves.push(bytes.first(cut));
    if (outcome.kind == ClientHelloOutcome::Kind::NeedMore) outcome = halves.push(bytes.sub(cut));
    if (!(outcome == expected)) std::abort();

    ClientHelloPrefix bytewise;
    outcome = ClientHelloOutcome::need_more();
    for (std::size_t i = 0; i < bytes.size() && outcome.kind == ClientHelloOutcome::Kind::NeedMore; ++i) {
        outcome = bytewise.push(bytes.sub(i, 1));
    }
    if (!bytes.empty() && !(outcome == expected)) std::abort();

    packet::TransportPayloadView view{"192.0.2.2", "198.51.100.10", bytes, 50000, 443, 6};
    auto mapping = packet::tls_server_name_mapping_from_transport(view);
    if (expected.kind == ClientHelloOutcome::Kind::Found) {
        if (!packet::valid_tls_dns_name(expected.server_name)) std::abort();
        if (!mapping || mapping->server_name != expected.server_name) std::abort();
    }
    return 0;
}
