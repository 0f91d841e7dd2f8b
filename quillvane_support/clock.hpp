// Wall-clock and monotonic readings in the units the helper records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillvane_support {

// Wall-clock milliseconds since the Unix epoch: 0 before the epoch, saturating at the
// largest unsigned 64-bit value.
std::uint64_t now_ms();
std::uint64_t wall_ms(std::chrono::system_clock::time_point at);

// Monotonic readings (CLOCK_MONOTONIC).
std::uint64_t monotonic_ns();
std::uint64_t monotonic_ms();

// Injectable clock readings, so logic can be driven by tests without sleeping.
using MillisClock = std::function<std::uint64_t()>;

// Saturating arithmetic on unsigned counters.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}
constexpr std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
    std::uint32_t sum = a + b;
    return sum < a ? UINT32_MAX : sum;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace quillvane_support
