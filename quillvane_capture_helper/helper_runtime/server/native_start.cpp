/*
 * Computes the native capture worker's retry backoff and keeps its schedule. A failed start raises
 * the saturating failure count and sets the due instant that far past the caller's monotonic time,
 * and remaining_ms measures from that instant.
 */
#include "quillvane_capture_helper/helper_runtime/server/native_start.hpp"

#include <algorithm>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

std::uint64_t native_start_retry_delay_secs(std::uint32_t failures) {
    if (failures <= 1) {
        return 1;
    }
    // Failures 2, 3 and 4 shift by 1, 2 and 3, giving 2, 4 and 8 seconds. Failure 9 still shifts
    // by 3, so the delay stays at 8.
    return std::uint64_t{1} << std::min<std::uint32_t>(failures - 1, 3);
}

std::optional<std::uint64_t> NativeStartSchedule::remaining_ms(std::uint64_t now_monotonic_ms) const {
    switch (kind_) {
        case Kind::NotDue: return std::nullopt;
        case Kind::DueNow: return 0;
        case Kind::DueAt: return quillvane_support::saturating_sub(due_at_ms_, now_monotonic_ms);
    }
    return std::nullopt;
}

std::uint64_t NativeStartSchedule::record_failure(std::uint64_t now_monotonic_ms) {
    failures_ = quillvane_support::saturating_add32(failures_, 1);
    const std::uint64_t delay = native_start_retry_delay_secs(failures_);
    kind_ = Kind::DueAt;
    due_at_ms_ = quillvane_support::saturating_add(now_monotonic_ms, delay * 1000);
    return delay;
}

}  // namespace quillvane_capture_helper::helper_runtime::server
