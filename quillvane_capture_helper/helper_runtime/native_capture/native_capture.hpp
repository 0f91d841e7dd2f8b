// The native capture worker: one thread, "quillvane-pktap", that opens the capture on all
// interfaces, reads records in batches, keeps the setup tracking of its run, answers
// checkpoint requests and notices restart requests; after any failure it closes the
// capture, records the failure in the capture status and starts again after 1, 2, 4, then
// every 8 seconds. Also the reader side of checkpoints for the flow-evidence command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/capture_progress.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture_control.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_platform_macos/capture_source.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

// The name of the worker thread (Linux allows 15 characters).
inline constexpr std::string_view NATIVE_CAPTURE_THREAD_NAME = "quillvane-pktap";
// A run that lasted this long starts the failure count again.
inline constexpr std::uint64_t STABLE_RUN_NS = 8'000'000'000;
// The running loop reads the kernel's capture counts at least this often while records come:
// the kernel keeps them in 32 bits until they are read, so a run that no checkpoint request
// reaches for hours must not let them wrap.
inline constexpr std::uint64_t COUNTER_READ_INTERVAL_NS = 2'000'000'000;
// Setup attempts in one checkpoint at most.
inline constexpr std::size_t CHECKPOINT_SETUP_ROWS = 128;
// The margin kept at both ends of a checkpoint's window.
inline constexpr std::uint64_t CHECKPOINT_EDGE_MS = 250;
// How long a reader waits for the worker's answer.
inline constexpr std::chrono::milliseconds CHECKPOINT_READ_WAIT{225};
// A checkpoint line longer than this is written without its setup report.
inline constexpr std::size_t CHECKPOINT_LINE_LIMIT = 65535;
inline constexpr std::string_view RESTART_REQUESTED_TEXT = "packet capture restart requested";
inline constexpr std::string_view DESCRIPTOR_CLOSED_TEXT = "capture or control descriptor closed";

using CaptureSourcePtr = std::unique_ptr<packet_capture::CaptureSource>;

// What the worker runs on: the capture opener, the clocks and seams of a run, and where its
// diagnostic lines go.
struct NativeCaptureEnvironment : CaptureRunEnvironment {
    std::function<quillvane_support::Result<CaptureSourcePtr>()> open_capture = open_packet_capture;
    std::function<void(std::string_view line)> log;

    static quillvane_support::Result<CaptureSourcePtr> open_packet_capture();
};

// The retry delay after the `failures`-th consecutive failed run: 1, 2, 4, then 8 seconds.
std::uint64_t native_capture_retry_delay_secs(std::uint32_t failures);

// Judges a checkpoint sample against the run's base: the first sample, one after a clock
// jump (the setup capture starts again) and one after a loss become the base and give no
// checkpoint; otherwise the base takes the sample's start and counts, and the checkpoint
// covers the time between the base's end and the sample's start, 250 ms kept off each end.
std::optional<NativeCheckpoint> judge_checkpoint_sample(CaptureProgress& progress, const CaptureSample& sample,
                                                        std::uint64_t session_id);

class NativeCaptureWorker {
public:
    NativeCaptureWorker(CaptureOwner owner, SharedCaptureState shared, NativeCaptureEnvironment environment);

    // One capture run, the record of its end, and the wait before the next.
    void run_once();
    [[noreturn]] void run();

    std::uint32_t failures() const { return failures_; }
    std::uint64_t retry_delay_secs() const { return retry_delay_secs_; }

private:
    struct RunEnd {
        bool requested = false;
        std::string text;
    };
    // The run until it ends; `running_since` is set once the capture is recorded running.
    RunEnd capture_run(std::optional<std::uint64_t>& running_since);
    // Answers one queued checkpoint request; an error text ends the run, and so does a
    // requested restart (requested set).
    std::optional<RunEnd> answer_checkpoint(CaptureProgress& progress, packet_capture::CaptureSource& source,
                                            std::uint64_t session_id);
    void drain_control();
    void wait_before_next_run();
    std::uint64_t monotonic_now() const;
    void log(std::string_view line) const;

    CaptureOwner owner_;
    SharedCaptureState shared_;
    NativeCaptureEnvironment env_;
    std::uint32_t failures_ = 0;
    std::uint64_t retry_delay_secs_ = 0;
};

// Starts the worker thread with a new control pair and request channel; gives the state's
// handle on it, or the error of the pair or of the thread start. Called by the accept loop
// while it holds the state mutex.
quillvane_support::Result<NativeCaptureControl> spawn(SharedCaptureState shared,
                                                      NativeCaptureEnvironment environment);

// The checkpoint for a CAPTURE_CHECKPOINT request: asks the worker through the state (at
// most once a second, never while one is outstanding), waits up to 225 ms without the state
// mutex, and accepts the answer only while the same capture session runs. None whenever no
// checkpoint can be had.
std::optional<quillvane_capture::protocol::CaptureCheckpointReply> read_checkpoint(const SharedCaptureState& shared);

// The reply line's JSON value (the literal null for none), without its setup report when
// the whole would be longer than 65535 bytes.
std::string encode_checkpoint(const std::optional<quillvane_capture::protocol::CaptureCheckpointReply>& reply);

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
