// The sequence numbers of the helper's ICMP echo probes: one process-wide counter, so that
// probes running at the same time never share a number between two wraps, and the numbers
// that probes in flight hold, so that none is handed out again to the same address while
// its probe waits (after a wrap, a late reply would otherwise be credited to it).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "quillvane_platform_network/trace.hpp"
#include "quillvane_support/address.hpp"

namespace quillvane_capture_helper {

// The probes' numbers run from 0 to one below this: ICMP trace rounds send echo requests with
// the probes' identifier and never a number below it, so an error that quotes only a request's
// identifier and sequence (as a router quoting 28 bytes does) names a probe or a round's probe,
// never both.
inline constexpr std::uint16_t ICMP_PROBE_SEQUENCE_END = quillvane_platform_network::trace::TRACE_ICMP_SEQUENCE_FIRST;

// Starts at 1 and wraps from ICMP_PROBE_SEQUENCE_END - 1 to 0; a value at or past the end
// (stored from outside) is taken as 0.
inline std::atomic<std::uint16_t> ICMP_HELPER_SEQUENCE{1};

// Takes the counter's value and advances it in one atomic step.
inline std::uint16_t next_icmp_sequence() {
    std::uint16_t current = ICMP_HELPER_SEQUENCE.load(std::memory_order_seq_cst);
    for (;;) {
        const std::uint16_t taken = current < ICMP_PROBE_SEQUENCE_END ? current : 0;
        const auto following = static_cast<std::uint16_t>((taken + 1) % ICMP_PROBE_SEQUENCE_END);
        if (ICMP_HELPER_SEQUENCE.compare_exchange_weak(current, following, std::memory_order_seq_cst)) return taken;
    }
}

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
// past every held value it meets); none when every number below ICMP_PROBE_SEQUENCE_END is held.
std::optional<IcmpSequenceLease> take_icmp_sequence(const quillvane_support::IpAddress& target);

}  // namespace quillvane_capture_helper
