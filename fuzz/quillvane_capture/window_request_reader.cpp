// Reads arbitrary text as a speed-test window request; whatever is read must arm or be
// refused without fault, and a window that arms must take packets and finish.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillvane_capture/speed_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace st = quillvane_capture::speed_test;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = st::read_window_request(text);
    if (!request) return 0;
    const std::uint64_t now = request->starts_ms > 3000 ? request->starts_ms - 3000 : 0;
    auto window = st::CaptureWindow::create(*request, now, {});
    if (!window) return 0;
    quillvane_capture::packet::PacketFlowObservation packet{.src_ip = window->local_ip_text(),
                                                            .dst_ip = window->remote_ip_text(),
                                                            .timestamp_ms = request->starts_ms,
                                                            .src_port = 31760,
                                                            .dst_port = 443,
                                                            .protocol = 6};
    window->observe(packet, true, size);
    auto bytes = std::move(*window).finish();
    std::string out;
    st::write_window_bytes(out, bytes);
    return 0;
}
