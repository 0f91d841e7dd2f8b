// The two capture-command collectors: one thread runs the --capture-packet-command through
// the shell and feeds its pcap or pcapng output to the capture state, the other runs the
// --capture-command and feeds its text lines. When a command ends or fails, its collector
// records why in the capture status and starts it again after a back-off of 1, 2, 4 and
// then 8 seconds; the packet collector starts again at once, with its count reset, after a
// restart that was asked for. Clocks, sleeping, the shell and the log line are injected so
// tests drive the back-off without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_platform_macos/packet_capture.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

// The longest single sleep of the packet collector's interruptible wait.
inline constexpr std::chrono::milliseconds RETRY_WAIT_STEP{250};
// The longest text line (before its newline) the text collector holds; a longer one ends
// the run, so a command that never writes a newline cannot grow the helper's memory.
inline constexpr std::size_t TEXT_CAPTURE_LINE_LIMIT = 1'048'576;

struct CollectorEnvironment {
    // The shell that runs the command with "-lc"; looked up on the search path.
    std::string shell = "sh";
    std::function<std::uint64_t()> monotonic_ms = quillvane_support::monotonic_ms;
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
    // Writes one diagnostic line.
    std::function<void(std::string_view)> log;
};

// The back-off after the `failures`-th consecutive failure: 1, 1, 2, 4, 8, 8, ... seconds.
std::uint64_t capture_retry_delay_secs(std::uint32_t failures);

// Waits for the child to end: "exit_status={}" with the wait status in words, or
// "exit_status=unknown wait_error={}" when the wait failed.
std::string capture_child_exit_description(quillvane_platform_macos::packet_capture::CaptureChild& child);

// Each takes the state mutex once and does nothing when it is poisoned.
void record_packet_capture_child_pid(const SharedCaptureState& shared, std::uint32_t pid);
void record_capture_collector_running(const SharedCaptureState& shared, state::CaptureCollectorKind kind);
void record_capture_collector_restarting(const SharedCaptureState& shared, state::CaptureCollectorKind kind,
                                         std::string error, std::uint32_t consecutive_failures,
                                         std::uint64_t delay_secs);

// Waits `delay_secs` on the monotonic clock in steps of at most 250 ms, and returns at once
// when a restart is asked for while no packet-command child runs (taking the request up).
void sleep_packet_capture_retry_delay(const SharedCaptureState& shared, std::uint64_t delay_secs,
                                      const CollectorEnvironment& environment);

// The packet-command collector's loop, one run of the command at a time.
class PacketCommandCollector {
public:
    PacketCommandCollector(std::string command, SharedCaptureState shared, CollectorEnvironment environment);
    // Starts the command, reads its stream to the end, records the outcome and gives the
    // delay before the next run, in seconds.
    std::uint64_t run_once();
    // run_once and the interruptible wait, for ever.
    [[noreturn]] void run_forever();
    std::uint32_t consecutive_failures() const { return failures_; }

private:
    std::uint64_t count_failure();
    void log_restarting(std::string_view text, bool persists);

    std::string command_;
    SharedCaptureState shared_;
    CollectorEnvironment environment_;
    std::uint32_t failures_ = 0;
    std::optional<std::string> last_logged_error_;
};

// One run of the text command: gives the error text that ended it (it never ends without
// one). Each line is handed to the state as it arrives.
std::string run_text_capture_once(const std::string& command, const SharedCaptureState& shared,
                                  const CollectorEnvironment& environment);

// The text collector's loop: its failure count only grows.
class TextCommandCollector {
public:
    TextCommandCollector(std::string command, SharedCaptureState shared, CollectorEnvironment environment);
    // One run, then the record and the log line of its end; gives the delay in seconds.
    std::uint64_t run_once();
    [[noreturn]] void run_forever();
    std::uint32_t consecutive_failures() const { return failures_; }

private:
    std::string command_;
    SharedCaptureState shared_;
    CollectorEnvironment environment_;
    std::uint32_t failures_ = 0;
};

// Start the collector threads (unnamed, detached, for the life of the process). A thread
// that cannot be started ends the process with "failed to spawn thread".
void spawn_capture_collector(std::string command, SharedCaptureState shared);
void spawn_packet_capture_collector(std::string command, SharedCaptureState shared);

}  // namespace quillvane_capture_helper::helper_runtime::collector
