/*
 * Implements the engine time line: `now` adds the monotonic time elapsed since a process-wide
 * anchor to the wall-clock time captured at that anchor. `from_realtime` shifts kernel receive
 * times onto a run's clock by their offset from the current wall time. The file also keeps the
 * per-thread receive-timing counters, which callers reset before a run and take afterwards.
 * Fallback timestamps are reported through a limiter shared by every thread.
 */
#include "vorrel-core/clock.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "quillvane_support/clock.hpp"
#include "quillvane_support/diagnostics.hpp"

namespace vorrel_core::clock {
namespace {

struct Anchor {
    Instant wall;
    std::int64_t monotonic_ns;
};

std::int64_t monotonic_now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Instant wall_now() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

const Anchor& anchor() {
    // Initialized once, on the first call from any thread, so every later `now()` measures from
    // the same pair.
    static const Anchor CLOCK{wall_now(), monotonic_now_ns()};
    return CLOCK;
}

thread_local TraceTimingDiagnostics TRACE_TIMING_DIAGNOSTICS{};

void bump(std::uint32_t& counter) { counter = quillvane_support::saturating_add32(counter, 1); }

}  // namespace

Instant now() {
    const Anchor& a = anchor();
    const std::int64_t elapsed = monotonic_now_ns() - a.monotonic_ns;
    std::int64_t sum = 0;
    // If the sum overflows, the raw wall-clock time is returned instead of the anchored time.
    if (__builtin_add_overflow(a.wall.time_since_epoch().count(), elapsed, &sum)) return wall_now();
    return Instant(Duration(sum));
}

Instant from_realtime(Instant kernel_time) { return from_realtime(kernel_time, SystemClock()); }

Instant from_realtime(Instant kernel_time, const Clock& clock) {
    const Instant wall = wall_now();
    const Instant engine = clock.now();
    std::int64_t delta = 0;
    std::int64_t result = 0;
    // The kernel time keeps its offset from the current wall time. For example, 3 ms before wall
    // time maps to 3 ms before `clock.now()`. On overflow, the clock's current time is used.
    if (__builtin_sub_overflow(kernel_time.time_since_epoch().count(), wall.time_since_epoch().count(), &delta) ||
        __builtin_add_overflow(engine.time_since_epoch().count(), delta, &result)) {
        return engine;
    }
    return Instant(Duration(result));
}

std::string_view to_string(TimestampFallbackReason reason) {
    switch (reason) {
        case TimestampFallbackReason::NoCmsg:
            return "no-cmsg";
        case TimestampFallbackReason::CmsgTruncated:
            return "cmsg-truncated";
        case TimestampFallbackReason::UnsupportedOrParseFailure:
            return "unsupported/parse-failure";
        case TimestampFallbackReason::None:
            return "none";
    }
    return "none";
}

void record_icmp_recv_timing_diagnostics(const IcmpRecvObservation& observation, std::optional<Instant> kernel_time) {
    // A matched response with a kernel time bumps only `icmp_kernel_recv`. Any other response
    // bumps `icmp_fallback_ready` plus its reason counter, where `None` adds only to
    // `icmp_fallback_ready`, and is then offered to the rate-limited log.
    if (observation.skip) return;
    auto& d = TRACE_TIMING_DIAGNOSTICS;
    if (kernel_time) {
        bump(d.icmp_kernel_recv);
        return;
    }
    bump(d.icmp_fallback_ready);
    switch (observation.reason) {
        case TimestampFallbackReason::NoCmsg:
            bump(d.icmp_fallback_no_cmsg);
            break;
        case TimestampFallbackReason::CmsgTruncated:
            bump(d.icmp_fallback_cmsg_truncated);
            break;
        case TimestampFallbackReason::UnsupportedOrParseFailure:
            bump(d.icmp_fallback_unsupported_or_parse_failure);
            break;
        case TimestampFallbackReason::None:
            break;
    }
    maybe_log_timestamp_fallback(observation.context, observation.reason, quillvane_support::now_ms());
}

void record_tcp_completion_observed() { bump(TRACE_TIMING_DIAGNOSTICS.tcp_completion_observed); }

TraceTimingDiagnostics take_thread_local_trace_timing_diagnostics() {
    TraceTimingDiagnostics taken = TRACE_TIMING_DIAGNOSTICS;
    TRACE_TIMING_DIAGNOSTICS = {};
    return taken;
}

void reset_thread_local_trace_timing_diagnostics() { TRACE_TIMING_DIAGNOSTICS = {}; }

std::optional<std::uint64_t> RateLimitedLine::admit(std::uint64_t now_ms) {
    std::uint64_t last = last_log_ms_.load();
    // A clock that went backwards counts as zero elapsed, so nothing is printed until 5000 ms pass
    // after the stored time.
    const std::uint64_t elapsed = now_ms >= last ? now_ms - last : 0;
    // Among threads racing past the interval, only the one whose compare-exchange succeeds prints.
    // The others fall through and are counted as suppressed.
    if (elapsed >= INTERVAL_MS && last_log_ms_.compare_exchange_strong(last, now_ms)) {
        return suppressed_.exchange(0);
    }
    suppressed_.fetch_add(1);
    return std::nullopt;
}

RateLimitedLine TIMESTAMP_FALLBACK_LOG;

std::optional<std::string> maybe_log_timestamp_fallback(std::string_view context, TimestampFallbackReason reason,
                                                        std::uint64_t now_ms) {
    auto suppressed = TIMESTAMP_FALLBACK_LOG.admit(now_ms);
    if (!suppressed) return std::nullopt;
    std::string line = fmt::format(
        "quillvane trace timestamp fallback: context={} reason={} source=userspace_monotonic_now suppressed={}",
        context, to_string(reason), *suppressed);
    quillvane_support::write_diagnostic_line(line);
    return line;
}

}  // namespace vorrel_core::clock
