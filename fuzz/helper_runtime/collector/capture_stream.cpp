// The capture stream reader over arbitrary bytes, read in pieces of a size the input picks:
// it ends cleanly or with an error text, never hands on a packet beyond its limit, gives
// the same outcome for any piece size, and every packet it gives goes through the frame
// parser and its DNS and TLS views. The same bytes, as the text collector would take them,
// go line by line through the text line grammar.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/text_capture.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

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

void check_endpoint(const collector::TextEndpoint& endpoint) {
    if (endpoint.host.empty() || endpoint.port == 0) std::abort();
}

// Each newline-ended piece that is valid UTF-8 is a line; what the grammar gives keeps its
// promises: answers only with a query name, each an address, ascending and once; no empty
// name; endpoints with a host and a port.
void read_text_lines(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (!quillvane_support::is_valid_utf8(line)) continue;
        const collector::TextCaptureLine parsed = collector::parse_text_capture_line(line);
        if (!parsed.query_name && !parsed.answers.empty()) std::abort();
        if ((parsed.query_name && parsed.query_name->empty()) || (parsed.server_name && parsed.server_name->empty())) {
            std::abort();
        }
        for (std::size_t i = 0; i < parsed.answers.size(); ++i) {
            if (!quillvane_support::IpAddress::parse(parsed.answers[i])) std::abort();
            if (i > 0 && !(parsed.answers[i - 1] < parsed.answers[i])) std::abort();
        }
        if (parsed.endpoints) {
            check_endpoint(parsed.endpoints->first);
            check_endpoint(parsed.endpoints->second);
        }
        for (std::string_view word : quillvane_support::split_whitespace(line)) {
            if (auto endpoint = collector::parse_host_port_token(word)) check_endpoint(*endpoint);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const Run whole = read_all(stream, SIZE_MAX, true);
    const Run pieces = read_all(stream, chunk, false);
    if (whole.packets != pieces.packets || whole.bytes != pieces.bytes || whole.error != pieces.error) std::abort();
    read_text_lines(std::string_view(reinterpret_cast<const char*>(stream.data()), stream.size()));
    return 0;
}
