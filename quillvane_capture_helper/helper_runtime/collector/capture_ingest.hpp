// Handing captured frames to the capture state, and keeping the state's local addresses
// fresh while frames and text lines arrive. Used by the capture-command collectors and by
// the native capture worker, on their own threads; each call takes the state mutex only for
// short sections and never while reading the interface addresses.
#pragma once

#include <cstdint>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

// While the state knows a usable (parsing, non-loopback) local address, its interface
// addresses are read again at most this often; without one, at most once a second.
inline constexpr std::uint64_t LOCAL_ADDRESS_REFRESH_INTERVAL_MS = 600'000;
inline constexpr std::uint64_t LOCAL_ADDRESS_RETRY_INTERVAL_MS = 1'000;

// Parses one captured frame of `linktype` (its first `captured_len` bytes of `frame`) and
// hands it to the state with its time: first the local addresses are refreshed when due,
// then a parsed frame goes on as `ingest_parsed_capture_frame` does, and one that does not
// parse is counted as seen and unparsed. A poisoned state mutex drops the frame.
void ingest_packet_capture_frame(std::int32_t linktype, quillvane_support::ByteView frame, std::uint64_t captured_len,
                                 std::uint64_t time_ms, const SharedCaptureState& shared);

// Hands a parsed frame to the state under one hold of its mutex: its DNS answers, then its
// TLS server name, then its flow observation (so the flow's classification already sees the
// names the same frame carried), and counts it. The names and the observation are made
// before the mutex is taken. False when the mutex was poisoned (nothing was handed on).
bool ingest_parsed_capture_frame(const quillvane_capture::packet::ParsedPacketFrame& frame, std::uint64_t time_ms,
                                 const SharedCaptureState& shared);

// Reads the interface addresses again (without the mutex) and applies them to the state
// when the refresh interval has passed since the last application, on the state's own wall
// clock and address reader. A poisoned mutex makes it a no-op.
void refresh_capture_local_addresses_if_due(const SharedCaptureState& shared);

}  // namespace quillvane_capture_helper::helper_runtime::collector
