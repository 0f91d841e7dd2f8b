/*
 * Keeps one process-wide set of (address, sequence) pairs that probes in flight hold, guarded by
 * one mutex. take_icmp_sequence draws numbers from the shared counter until it finds a pair not in
 * the set, then records it. A lease's destructor removes its pair again. Leases are built only
 * inside take_icmp_sequence while the lock is held, and a move hands the duty of releasing the
 * pair to the new object.
 */
#include "quillvane_capture_helper/icmp_sequence.hpp"

#include <mutex>
#include <set>
#include <utility>

#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"

namespace quillvane_capture_helper {

// With more numbers than the lane lets be in flight to one address, take_icmp_sequence cannot run
// out while the lane stays within its cap.
static_assert(ICMP_PROBE_SEQUENCE_END > helper_runtime::server::ICMP_PROBE_IN_FLIGHT_CAP,
              "every probe the lane lets be in flight to one address needs a number of its own");

namespace {

// Probes run on the lane's one thread, but tests and tools run them on threads of their own.
struct HeldSequences {
    std::mutex mutex;
    std::set<std::pair<quillvane_support::IpAddress, std::uint16_t>> held;
};

// A function-local static, so the set exists before its first use from any thread.
HeldSequences& held_sequences() {
    static HeldSequences sequences;
    return sequences;
}

}  // namespace

IcmpSequenceLease::IcmpSequenceLease(IcmpSequenceLease&& other) noexcept
    : target_(other.target_), sequence_(other.sequence_), held_(std::exchange(other.held_, false)) {}

IcmpSequenceLease::~IcmpSequenceLease() {
    if (!held_) return;
    HeldSequences& sequences = held_sequences();
    std::lock_guard lock(sequences.mutex);
    sequences.held.erase({target_, sequence_});
}

std::optional<IcmpSequenceLease> take_icmp_sequence(const quillvane_support::IpAddress& target) {
    HeldSequences& sequences = held_sequences();
    std::lock_guard lock(sequences.mutex);
    // Bounded by the count of distinct numbers. If every draw meets a held pair, the counter has
    // still moved on and no lease is returned.
    for (std::uint32_t tries = 0; tries < ICMP_PROBE_SEQUENCE_END; ++tries) {
        const std::uint16_t sequence = next_icmp_sequence();
        if (sequences.held.emplace(target, sequence).second) return IcmpSequenceLease(target, sequence);
    }
    return std::nullopt;
}

}  // namespace quillvane_capture_helper
