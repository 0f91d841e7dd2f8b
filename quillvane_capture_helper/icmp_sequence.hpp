// The sequence numbers of the helper's ICMP echo probes: one process-wide counter, so that
// probes running at the same time never share a number between two wraps, and the numbers
// that probes in flight hold, so that none is handed out again to the same address while
// its probe waits (after a wrap, a late reply would otherwise be credited to it).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "quillvane_support/address.hpp"

namespace quillvane_capture_helper {

// Starts at 1 and wraps from 65535 to 0.
inline std::atomic<std::uint16_t> ICMP_HELPER_SEQUENCE{1};

// Takes the counter's value and advances it in one atomic step.
inline std::uint16_t next_icmp_sequence() { return ICMP_HELPER_SEQUENCE.fetch_add(1, std::memory_order_seq_cst); }

// A sequence number held for a probe of one address until the lease is dropped.
class IcmpSequenceLease {
public:
    IcmpSequenceLease(const IcmpSequenceLease&) = delete;
    IcmpSequenceLease& operator=(const IcmpSequenceLease&) = delete;
    IcmpSequenceLease(IcmpSequenceLease&& other) noexcept;
    IcmpSequenceLease& operator=(IcmpSequenceLease&&) = delete;
    ~IcmpSequenceLease();

    std::uint16_t value() const { return sequence_; }

private:
    friend std::optional<IcmpSequenceLease> take_icmp_sequence(const quillvane_support::IpAddress& target);
    IcmpSequenceLease(const quillvane_support::IpAddress& target, std::uint16_t sequence)
        : target_(target), sequence_(sequence) {}

    quillvane_support::IpAddress target_;
    std::uint16_t sequence_;
    bool held_ = true;
};

// The counter's next value that no probe in flight to `target` holds (the counter moves on
// past every held value it meets); none when all 65536 are held.
std::optional<IcmpSequenceLease> take_icmp_sequence(const quillvane_support::IpAddress& target);

}  // namespace quillvane_capture_helper
