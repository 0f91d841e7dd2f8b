// When the accept loop next tries to start the native capture worker: not at all, at once,
// or at a monotonic instant after failed starts (1, 2, 4, then every 8 seconds).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// The retry delay after the `failures`-th consecutive failed start: 2^min(failures-1, 3) s.
std::uint64_t native_start_retry_delay_secs(std::uint32_t failures);

class NativeStartSchedule {
public:
    static NativeStartSchedule not_due() { return NativeStartSchedule(Kind::NotDue); }
    static NativeStartSchedule due_now() { return NativeStartSchedule(Kind::DueNow); }

    // None when no start is scheduled; otherwise the milliseconds left until it (0 when due).
    std::optional<std::uint64_t> remaining_ms(std::uint64_t now_monotonic_ms) const;
    // Counts a failed start (saturating) and schedules the next; gives the delay in seconds.
    std::uint64_t record_failure(std::uint64_t now_monotonic_ms);
    // A successful start: nothing is ever scheduled again.
    void record_success() { kind_ = Kind::NotDue; }
    std::uint32_t failures() const { return failures_; }

private:
    enum class Kind { NotDue, DueNow, DueAt };
    explicit NativeStartSchedule(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint64_t due_at_ms_ = 0;
    std::uint32_t failures_ = 0;
};

// Starts the native capture worker; the error is the system's or the capture state's text.
using NativeCaptureStarter = std::function<quillvane_support::Result<void>()>;

// What the accept loop reports about a failed start, for the capture status.
struct NativeStartFailure {
    std::string message;  // "failed to start native capture worker: {}"
    std::uint32_t failures = 0;
    std::uint64_t retry_delay_secs = 0;
    std::uint64_t now_ms = 0;
};

}  // namespace quillvane_capture_helper::helper_runtime::server
