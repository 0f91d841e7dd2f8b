// The sequence numbers of the helper's ICMP echo probes: one process-wide counter, so that
// probes running at the same time never share a number between two wraps.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillvane_capture_helper {

// Starts at 1 and wraps from 65535 to 0.
inline std::atomic<std::uint16_t> ICMP_HELPER_SEQUENCE{1};

// Takes the counter's value and advances it in one atomic step.
inline std::uint16_t next_icmp_sequence() { return ICMP_HELPER_SEQUENCE.fetch_add(1, std::memory_order_seq_cst); }

}  // namespace quillvane_capture_helper
