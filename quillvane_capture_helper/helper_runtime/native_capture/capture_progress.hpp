// The bookkeeping of one native capture run: the per-record callback that validates and
// decodes each record, feeds the setup capture and hands the frame to the capture state;
// the delivery of one batch; and the sample that drains the applied records up to the
// kernel's own count, so that a checkpoint can say every record up to a moment was applied
// without loss. Also the paired reading of the wall and monotonic clocks.
#pragma once

#include <poll.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_packet.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/setup_capture.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_platform_macos/capture_source.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

namespace packet_capture = quillvane_platform_macos::packet_capture;

// The two monotonic readings around a wall-clock reading may lie this far apart at most.
inline constexpr std::uint64_t CLOCK_PAIR_MAX_SPREAD_NS = 5'000'000;
// The wall and monotonic clocks may drift apart this much between two readings.
inline constexpr std::uint64_t CLOCK_MAX_DISAGREEMENT_MS = 240;
// The drain waits for records in slices of at most this long.
inline constexpr int DRAIN_POLL_SLICE_MS = 25;
// The largest record the callback accepts.
inline constexpr std::uint32_t RECORD_MAX_CAPTURED = 524288;
// Linux queues the records of each processor apart, so records of different processors come
// a few tens of microseconds out of order. A LINUX_SLL2 record stamped at most this much
// before the latest one is such a reordering and is taken at the latest stamp; a larger step
// back is a clock change.
inline constexpr std::uint64_t RECORD_REORDER_TOLERANCE_MS = 5;

// Hands one parsed frame with its millisecond stamp to the capture state; false when the
// state mutex was poisoned.
using FrameIngest = std::function<bool(const quillvane_capture::packet::ParsedPacketFrame& frame,
                                       std::uint64_t timestamp_ms, const SharedCaptureState& shared)>;
// Refreshes the state's local addresses when that is due.
using LocalAddressRefresh = std::function<void(const SharedCaptureState& shared)>;

// The system's poll; the errno of a failed call (an interrupted one included).
std::expected<int, int> system_poll(std::span<pollfd> fds, int timeout_ms);

// The clocks and seams a capture run reads through; tests replace them.
struct CaptureRunEnvironment {
    std::function<quillvane_support::Result<std::uint64_t>()> monotonic_ns = packet_capture::monotonic_time_ns;
    std::function<std::uint64_t()> wall_ms = quillvane_support::now_ms;
    // Waits at most `timeout_ms` (-1: no limit) for any of `fds` to be readable; gives the
    // poll result per descriptor, or the errno of a failed poll.
    std::function<std::expected<int, int>(std::span<pollfd> fds, int timeout_ms)> poll = system_poll;
    FrameIngest ingest = collector::ingest_parsed_capture_frame;
    LocalAddressRefresh refresh_local_addresses = collector::refresh_capture_local_addresses_if_due;
    InterfaceNames::Lister interfaces = InterfaceNames::list_system_interfaces;
};

// One paired reading of the wall clock (ms) and the monotonic clock (ns).
struct CaptureClock {
    std::uint64_t wall_ms = 0;
    std::uint64_t monotonic_ns = 0;

    friend bool operator==(const CaptureClock&, const CaptureClock&) = default;

    // The pair, or none when the monotonic readings around the wall-clock reading lie more
    // than 5 ms apart or go backwards; the error when the monotonic clock fails.
    static quillvane_support::Result<std::optional<CaptureClock>> sample(const CaptureRunEnvironment& env);
};

// What a sample found: the clocks before the drain (start) and after it (through), the
// records the kernel had produced before the drain, and the counts that tell loss.
struct CaptureSample {
    CaptureClock through;
    CaptureClock start;
    std::uint64_t watermark = 0;
    std::uint64_t incomplete_records = 0;
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t interface_dropped = 0;

    friend bool operator==(const CaptureSample&, const CaptureSample&) = default;
};

// received - dropped, or "packet capture drop count exceeded receive count".
quillvane_support::Result<std::uint64_t> received_watermark(std::uint64_t received, std::uint64_t dropped);

struct CaptureProgress {
    explicit CaptureProgress(InterfaceNames::Lister interfaces = InterfaceNames::list_system_interfaces)
        : interface_names(std::move(interfaces)) {}

    // The latest record stamp of the run: it never goes back for a record that came out of
    // order (see RECORD_REORDER_TOLERANCE_MS), only at a clock change.
    std::optional<std::uint64_t> last_record_ms;
    std::optional<CaptureSample> checkpoint_base;
    SetupCapture setup;
    std::uint64_t applied_records = 0;
    std::uint64_t observed_egress_records = 0;
    std::uint64_t incomplete_records = 0;
    bool batch_full = false;
    InterfaceNames interface_names;
    // Records stamped earlier than the one before them by more than a reordering (each
    // started the setup capture again); kept for the measurement of out-of-order stamps.
    std::uint64_t stamp_steps_back = 0;
};

// Delivers one batch of at most 64 records from `source` through the per-record callback;
// gives their number, or the source's error, an error raised by the callback, or "capture
// state lock poisoned".
quillvane_support::Result<std::size_t> apply(CaptureProgress& progress, packet_capture::CaptureSource& source,
                                             const SharedCaptureState& shared, const CaptureRunEnvironment& env);

// Drains the records the kernel has produced so far and takes a sample unless the monotonic
// deadline `deadline_ns` passes, a restart is requested, the clocks disagree (the checkpoint
// base is cleared and the setup capture starts again) or records were lost meanwhile.
quillvane_support::Result<std::optional<CaptureSample>> sample(CaptureProgress& progress,
                                                               packet_capture::CaptureSource& source,
                                                               const SharedCaptureState& shared,
                                                               std::uint64_t deadline_ns,
                                                               const CaptureRunEnvironment& env);

// The per-record callback, exposed for replaying capture files through it. Counts the
// record in `progress`, adds unparsed records to `frame_failures`.
class RecordReceiver final : public packet_capture::RecordSink {
public:
    RecordReceiver(CaptureProgress& progress, int link_type, const SharedCaptureState& shared,
                   const CaptureRunEnvironment& env, std::uint64_t now_monotonic_ms)
        : progress_(progress), link_type_(link_type), shared_(shared), env_(env), now_ms_(now_monotonic_ms) {}

    void record(const packet_capture::RecordHeader& header, quillvane_support::ByteView bytes) override;

    std::uint64_t frame_failures() const { return frame_failures_; }

private:
    DecodeResult decode(quillvane_support::ByteView bytes);

    CaptureProgress& progress_;
    int link_type_;
    const SharedCaptureState& shared_;
    const CaptureRunEnvironment& env_;
    std::uint64_t now_ms_;
    std::uint64_t frame_failures_ = 0;
};

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
