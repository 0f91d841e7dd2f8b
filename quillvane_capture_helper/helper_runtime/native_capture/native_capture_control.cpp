/*
 * Creates the channels that join the capture state to the worker and sends through the state's
 * end. A request is queued on the capacity-1 request channel, then one byte on the control socket
 * makes the worker's poll return.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture_control.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

std::optional<CheckpointTicket> NativeCaptureControl::request_checkpoint(std::uint64_t session_id,
                                                                         std::uint64_t now_ns) const {
    if (!requests_) return std::nullopt;
    // Each request gets its own completion channel; the request carries the sending end and the
    // ticket carries the receiving end.
    auto channel = std::make_shared<CompletionChannel>(1);
    CheckpointRequest request{CheckpointCompletionSender(channel),
                              quillvane_support::saturating_add(now_ns, CHECKPOINT_REQUEST_DEADLINE_NS), session_id};
    // A full channel refuses the send, so at most one request waits at a time.
    if (!requests_->try_send(std::move(request))) {
        // The refused request (handed back inside the error) is dropped with it.
        return std::nullopt;
    }
    // The wake follows the queueing, so the worker finds the request when the byte wakes it.
    wake();
    return CheckpointTicket{std::move(channel), session_id};
}

void NativeCaptureControl::wake() const {
    // A missing or invalid descriptor sends nothing.
    if (!control_ || !control_->valid()) return;
    const std::uint8_t byte = CONTROL_WAKE_BYTE;
    (void)::send(control_->get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

quillvane_support::Result<std::pair<NativeCaptureControl, CaptureOwner>> make_native_capture_channels() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return quillvane_support::error(fmt::format("failed to create capture control pair: {}", std::system_category().message(errno)));
    }
    // The writer is shared because copies of the control share it.
    auto writer = std::make_shared<const quillvane_support::UniqueFd>(fds[0]);
    quillvane_support::UniqueFd reader(fds[1]);
    auto requests = std::make_shared<CheckpointRequestChannel>(1);
    return std::pair{NativeCaptureControl(requests, std::move(writer)), CaptureOwner{requests, std::move(reader)}};
}

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
