// The engine time line and the per-thread counters of how trace receive times were obtained.
// Every time the engine records (probe sent, response received, round start) lies on the
// time line of `clock::now`: the wall-clock time at a process-wide anchor plus the monotonic
// time since, so durations never jump with the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorrel-core/types.hpp"

namespace vorrel_core::clock {

Instant now();
// Moves a kernel (real-time clock) receive time onto the engine time line.
Instant from_realtime(Instant kernel_time);

// The time source of a run; tests drive runs with their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The engine time line.
class SystemClock final : public Clock {
public:
    Instant now() const override { return clock::now(); }
};

// Moves a kernel (real-time clock) receive time onto the time line of `clock`: the run's
// clock, so receive times and send times of one run are comparable.
Instant from_realtime(Instant kernel_time, const Clock& clock);

enum class TimestampFallbackReason : std::uint8_t {
    NoCmsg = 0,
    CmsgTruncated = 1,
    UnsupportedOrParseFailure = 2,
    None = 3,
};
std::string_view to_string(TimestampFallbackReason reason);

struct TraceTimingDiagnostics {
    std::uint32_t icmp_kernel_recv = 0;
    std::uint32_t icmp_fallback_ready = 0;
    std::uint32_t icmp_fallback_no_cmsg = 0;
    std::uint32_t icmp_fallback_cmsg_truncated = 0;
    std::uint32_t icmp_fallback_unsupported_or_parse_failure = 0;
    std::uint32_t tcp_completion_observed = 0;
    friend bool operator==(const TraceTimingDiagnostics&, const TraceTimingDiagnostics&) = default;
};

// How one matched ICMP response was timed; `skip` counts nothing.
struct IcmpRecvObservation {
    bool skip = true;
    std::string_view context;  // "ipv4:icmp_recv" or "ipv6:icmp_recv"
    TimestampFallbackReason reason = TimestampFallbackReason::None;

    static IcmpRecvObservation skipped() { return {}; }
    static IcmpRecvObservation of(std::string_view context, TimestampFallbackReason reason) {
        return {false, context, reason};
    }
};

void record_icmp_recv_timing_diagnostics(const IcmpRecvObservation& observation, std::optional<Instant> kernel_time);
void record_tcp_completion_observed();
// The calling thread's counters, which are then zeroed.
TraceTimingDiagnostics take_thread_local_trace_timing_diagnostics();
void reset_thread_local_trace_timing_diagnostics();

// A line limiter shared by every thread: at most one line per 5000 ms, the suppressed lines
// counted and reported with the next printed one.
class RateLimitedLine {
public:
    static constexpr std::uint64_t INTERVAL_MS = 5000;
    // The count of lines suppressed since the last printed one when a line may be printed
    // at `now_ms`; none when it must be suppressed (and is counted).
    std::optional<std::uint64_t> admit(std::uint64_t now_ms);

private:
    std::atomic<std::uint64_t> last_log_ms_{0};
    std::atomic<std::uint64_t> suppressed_{0};
};

extern RateLimitedLine TIMESTAMP_FALLBACK_LOG;

// Prints the fallback line unless the limiter suppresses it; gives the line when printed.
std::optional<std::string> maybe_log_timestamp_fallback(std::string_view context, TimestampFallbackReason reason,
                                                        std::uint64_t now_ms);

}  // namespace vorrel_core::clock
