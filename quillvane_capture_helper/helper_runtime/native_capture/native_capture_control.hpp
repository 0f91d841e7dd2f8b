// The handle through which the capture state reaches the native capture worker: a
// checkpoint request channel that holds one request, and the writing end of the control
// socket pair whose one-byte writes wake the worker. The worker side (the capture runs
// themselves) holds the other ends in its `CaptureOwner`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_support/channel.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

// How long the worker may take to answer a checkpoint request.
inline constexpr std::uint64_t CHECKPOINT_REQUEST_DEADLINE_NS = 1'250'000'000;
// The byte that wakes the worker.
inline constexpr std::uint8_t CONTROL_WAKE_BYTE = 0x01;

// The empty signal that a checkpoint request was answered (the checkpoint itself, if any,
// is in the capture state by then).
struct CheckpointCompletion {};

using CompletionChannel = quillvane_support::Channel<CheckpointCompletion>;

// The requester's end of one request's completion channel (capacity 1).
using CheckpointCompletionReceiver = std::shared_ptr<CompletionChannel>;

// The worker's end of one request's completion channel. Dropping it closes the channel, so
// a request dropped unanswered is seen by its requester as a closed channel.
class CheckpointCompletionSender {
public:
    explicit CheckpointCompletionSender(std::shared_ptr<CompletionChannel> channel) : channel_(std::move(channel)) {}
    CheckpointCompletionSender(CheckpointCompletionSender&&) noexcept = default;
    CheckpointCompletionSender& operator=(CheckpointCompletionSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    CheckpointCompletionSender(const CheckpointCompletionSender&) = delete;
    CheckpointCompletionSender& operator=(const CheckpointCompletionSender&) = delete;
    ~CheckpointCompletionSender() { close(); }

    // Signals completion without waiting; a full or closed channel is ignored.
    void send() {
        if (channel_) (void)channel_->try_send(CheckpointCompletion{});
    }

private:
    void close() {
        if (channel_) channel_->close();
    }
    std::shared_ptr<CompletionChannel> channel_;
};

// One checkpoint request for the capture session `token`, to be answered before the
// monotonic instant `deadline_ns`.
struct CheckpointRequest {
    CheckpointCompletionSender completion;
    std::uint64_t deadline_ns = 0;
    std::uint64_t token = 0;
};

using CheckpointRequestChannel = quillvane_support::Channel<CheckpointRequest>;

// What the worker reports for one checkpoint: its coverage and, when there is one, the
// setup report shared with every reply that carries it.
struct NativeCheckpoint {
    quillvane_capture::protocol::CaptureCoverage coverage;
    std::shared_ptr<const quillvane_capture::protocol::CaptureSetupReport> setups;
};

// A request that went out: the receiver of its completion and the session it asked about.
struct CheckpointTicket {
    CheckpointCompletionReceiver completion;
    std::uint64_t session_id = 0;
};

// The capture state's handle on the worker. Copies share the channel and the descriptor.
class NativeCaptureControl {
public:
    NativeCaptureControl(std::shared_ptr<CheckpointRequestChannel> requests,
                         std::shared_ptr<const quillvane_support::UniqueFd> control)
        : requests_(std::move(requests)), control_(std::move(control)) {}

    // Queues a checkpoint request for `session_id` (deadline `now_ns` + 1.25 s) without
    // waiting and wakes the worker. None when a request is already queued or the worker is
    // gone; nothing is sent then.
    std::optional<CheckpointTicket> request_checkpoint(std::uint64_t session_id, std::uint64_t now_ns) const;

    // Writes one wake byte without blocking; a failed write is ignored (the caller's flag in
    // the state carries the request).
    void wake() const;

    const std::shared_ptr<CheckpointRequestChannel>& requests() const { return requests_; }

private:
    std::shared_ptr<CheckpointRequestChannel> requests_;
    std::shared_ptr<const quillvane_support::UniqueFd> control_;
};

// The worker's ends: where requests arrive and the descriptor that the wake bytes make
// readable.
struct CaptureOwner {
    std::shared_ptr<CheckpointRequestChannel> requests;
    quillvane_support::UniqueFd control;
};

// Makes the request channel (capacity 1) and the control socket pair (a Unix-domain stream
// pair, both ends non-blocking and close-on-exec), split into the state's handle and the
// worker's ends. The error is "failed to create capture control pair: {}" with the system's
// text; nothing is left open then.
quillvane_support::Result<std::pair<NativeCaptureControl, CaptureOwner>> make_native_capture_channels();

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
