/*
 * Converts system-clock time points to unsigned milliseconds since the Unix epoch, returning 0 for
 * the epoch itself and earlier times, and reads CLOCK_MONOTONIC as nanoseconds or milliseconds.
 */
#include "quillvane_support/clock.hpp"

#include <time.h>

namespace quillvane_support {

std::uint64_t wall_ms(std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    if (since.count() <= 0) {
        return 0;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() { return wall_ms(std::chrono::system_clock::now()); }

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds scale to nanoseconds before the remainder is added; e.g. 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t monotonic_ms() { return monotonic_ns() / 1'000'000ULL; }

}  // namespace quillvane_support
