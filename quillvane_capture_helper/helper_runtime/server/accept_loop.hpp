// The accept loop of the main thread: admits each peer, reads its first command line,
// queues the connection to its lane (or answers BUSY / ERR at once), grows the trace lane,
// and starts the native capture worker with back-off while it keeps accepting.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "quillvane_capture_helper/helper_runtime/access_policy.hpp"
#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_capture_helper/helper_runtime/server/first_line.hpp"
#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_capture_helper/helper_runtime/server/native_start.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/poison_mutex.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

// The system calls of the loop, behind one seam so tests can make accept fail (EMFILE),
// drive time and count spare-descriptor reopenings. Errors are errno values.
class AcceptSyscalls {
public:
    virtual ~AcceptSyscalls() = default;
    // accept4 with SOCK_CLOEXEC.
    virtual std::expected<int, int> accept(int listener);
    // poll for readability; false on time-out.
    virtual std::expected<bool, int> wait_readable(int fd, int timeout_ms);
    virtual std::expected<void, int> set_nonblocking(int fd, bool nonblocking);
    virtual void pause(std::chrono::milliseconds duration);
    virtual std::uint64_t monotonic_ms();
    // The spare descriptor (see helper_fd_reserve).
    virtual int reserve_spare();
};

AcceptSyscalls& real_accept_syscalls();

// A descriptor opened read-only on /dev/null, kept so that one can be given up when accept
// runs out of descriptors; -1 when it cannot be opened.
int helper_fd_reserve();

// Grows the TRACE_ROUND lane one worker at a time up to its cap; never shrinks it.
class TraceLaneScaler {
public:
    // Starts one more worker with the given index.
    using WorkerSpawner = std::function<void(std::size_t index)>;

    TraceLaneScaler(std::shared_ptr<std::atomic<std::size_t>> workers, std::size_t max_workers,
                    WorkerSpawner spawn)
        : workers_(std::move(workers)), max_workers_(max_workers), spawn_(std::move(spawn)) {}

    // True when a worker was added; false once the cap is reached.
    bool try_grow();
    std::size_t workers() const { return workers_->load(std::memory_order_acquire); }
    std::size_t max_workers() const { return max_workers_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> workers_;
    std::size_t max_workers_;
    WorkerSpawner spawn_;
};

// Everything the accept loop sends to: one queue per lane, the flow wake writer, the trace
// lane scaler and the shared context.
struct HelperClassQueueSenders {
    std::array<HelperClassQueueHandle, ALL_HELPER_LANES.size()> queues;
    std::shared_ptr<quillvane_support::PoisonableMutex<quillvane_support::UniqueFd>> flow_wake_writer;
    TraceLaneScaler trace_scaler;
    SharedHelperContext context;

    HelperClassQueue& queue(HelperLane lane) const { return *queues[static_cast<std::size_t>(lane)]; }
};

// The trace lane's statistics after a connection was queued to it or refused by it.
struct TraceLaneStatsUpdate {
    std::size_t queue_depth = 0;   // connections waiting in the TRACE_ROUND queue now
    std::size_t worker_count = 0;  // TRACE_ROUND workers started so far
    bool rejected = false;         // refused with BUSY (else queued)
};

struct AcceptLoopHooks {
    std::function<access_policy::PeerAuthorization(int, access_policy::PeerTokenCache&)> authorize;
    std::function<quillvane_support::Result<access_policy::AuditToken>(int)> peer_token;
    // Used only while the schedule says a start is due.
    NativeCaptureStarter start_native;
    // Told about every failed start (optional).
    std::function<void(const NativeStartFailure&)> native_start_failed;
    // Records the trace lane statistics with the capture state (optional).
    std::function<void(const TraceLaneStatsUpdate&)> record_trace_stats;
    FirstLineLimits first_line;
    AcceptSyscalls* syscalls = &real_accept_syscalls();
};

// Runs until a fatal accept error, whose text ("socket accept failed: {}") it returns after
// closing the spare descriptor, the listener and every lane queue.
std::string run_accept_loop(quillvane_support::UniqueFd listener, HelperClassQueueSenders& senders,
                            quillvane_support::UniqueFd spare, NativeStartSchedule schedule, AcceptLoopHooks hooks);

}  // namespace quillvane_capture_helper::helper_runtime::server
