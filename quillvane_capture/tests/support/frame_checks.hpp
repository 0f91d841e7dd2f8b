// Runs every reader of the packet library over one frame and checks what must hold for any
// input: every view lies inside the frame, and the streaming ClientHello reader gives the same
// outcome however its input is split.
#pragma once

#include <cstdint>

#include "quillvane_capture/packet.hpp"

namespace quillvane_capture::test {

struct FrameSummary {
    bool parsed = false;
    std::size_t dns_answers = 0;
    bool tls_name = false;
};

FrameSummary exercise_frame(std::int32_t linktype, quillvane_support::ByteView frame);

// Feeds `bytes` to a ClientHelloPrefix whole, byte by byte and in two pieces at `cut`, and
// fails the test when the outcomes differ.
void check_client_hello_splits(quillvane_support::ByteView bytes, std::size_t cut);

}  // namespace quillvane_capture::test
