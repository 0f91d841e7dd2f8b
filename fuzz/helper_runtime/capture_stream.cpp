// The capture stream reader over arbitrary bytes, read in pieces of a size the input picks:
// it ends cleanly or with an error text, never hands on a packet beyond its limit, gives
// the same outcome for any piece size, and every packet it gives goes through the frame
// parser and its DNS and TLS views.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/pcap_stream.hpp"

namespace collector = quillvane_capture_helper::helper_runtime::collector;

namespace {

struct Run {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    std::string error;
};

Run read_all(std::span<const std::uint8_t> stream, std::size_t chunk, bool parse) {
    Run run;
    collector::MemoryStreamSource source(stream, chunk);
    auto result = collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            if (packet.bytes.empty() || packet.bytes.size() > collector::PACKET_CAPTURE_SIZE_LIMIT) std::abort();
            ++run.packets;
            run.bytes += packet.bytes.size();
            if (!parse) return;
            auto frame = quillvane_capture::packet::ParsedPacketFrame::from_linktype(packet.linktype, packet.bytes);
            if (!frame) return;
            (void)frame->flow_observation(packet.time_ms);
            (void)frame->dns_answer_mappings();
            (void)frame->tls_server_name_mapping();
        },
        [] { return std::uint64_t{42}; });
    if (!result) {
        run.error = result.error();
        if (run.error.empty()) std::abort();
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Run whole = read_all(stream, SIZE_MAX, true);
    const Run pieces = read_all(stream, chunk, false);
    if (whole.packets != pieces.packets || whole.bytes != pieces.bytes || whole.error != pieces.error) std::abort();
    return 0;
}
