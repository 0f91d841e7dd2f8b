// Native capture records: the input is a run of records, each a flag byte (bit 0: metadata
// header, else LINUX_SLL2; bits 1-7: milliseconds since the previous record), a 16-bit
// length and the record bytes. Each is decoded and fed to the setup capture; a report over
// the whole time is taken at the end. Decoding never reads outside the record, a decoded
// frame lies inside it, and a report holds at most its row limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/native_capture/native_packet.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/setup_capture.hpp"

namespace nc = quillvane_capture_helper::helper_runtime::native_capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nc::InterfaceNames names([] { return std::vector<nc::InterfaceNames::Entry>{{1, "lo"}, {2, "eth0"}, {3, "wlan0"}}; });
    nc::SetupCapture setup;
    std::uint64_t now = 1'000'000;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(std::size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
        // A copy of its own, so reading past the record is caught.
        const std::vector<std::uint8_t> record(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        now += flags >> 1;
        const quillvane_support::ByteView bytes(record.data(), record.size());
        nc::DecodeResult result = (flags & 1) != 0 ? nc::decode_pktap(bytes) : nc::decode_sll2(bytes, names, now);
        if (result.status != nc::DecodeStatus::Packet) continue;
        const auto ip = result.packet.frame.ip_packet.span();
        if (ip.data() < record.data() || ip.data() + ip.size() > record.data() + record.size()) std::abort();
        setup.observe(result.packet, now);
    }
    if (auto report = setup.report(0, now, nc::SETUP_CAPTURE_LIMIT); report && report->attempts.size() > nc::SETUP_CAPTURE_LIMIT) {
        std::abort();
    }
    if (auto report = setup.report(0, now, 2); report && report->attempts.size() > 2) std::abort();
    return 0;
}
