/*
 * Runs the helper's accept loop on one thread: each pass either starts native capture when its
 * schedule is due, or waits for and accepts one connection, authorizes the peer, reads its first
 * line and hands it to the queue of that command's lane. While native starts keep failing, the
 * listener is non-blocking and polled with the retry delay as timeout, so a pass returns in time
 * to try again; a success makes it blocking again. System calls go through AcceptSyscalls, reached
 * through the hooks, and a spare descriptor is released on temporary accept errors and taken again
 * on the next served connection. Only a fatal accept error ends the loop, after closing the
 * listener and every lane queue.
 */
#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_capture_helper/process_support.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_support::diag;
using quillvane_support::UniqueFd;

// accept4 with SOCK_CLOEXEC sets close-on-exec together with the accept; a failure returns errno.
std::expected<int, int> AcceptSyscalls::accept(int listener) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return fd;
}

// True when the descriptor is readable, false when timeout_ms passed first, errno on failure,
// EINTR included.
std::expected<bool, int> AcceptSyscalls::wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0) {
        return std::unexpected(errno);
    }
    return ready > 0;
}

// The flags are written back only when O_NONBLOCK must change, so a descriptor already in the
// wanted mode costs one fcntl.
std::expected<void, int> AcceptSyscalls::set_nonblocking(int fd, bool nonblocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return std::unexpected(errno);
    }
    int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

void AcceptSyscalls::pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::uint64_t AcceptSyscalls::monotonic_ms() { return quillvane_support::monotonic_ms(); }

int AcceptSyscalls::reserve_spare() { return helper_fd_reserve(); }

// One process-wide instance, created on first use.
AcceptSyscalls& real_accept_syscalls() {
    static AcceptSyscalls syscalls;
    return syscalls;
}

// A read-only /dev/null descriptor kept in reserve; open gives -1 when none can be had.
int helper_fd_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// A worker slot is claimed by compare-and-swap before spawning: a failed exchange reloads current,
// so concurrent callers cannot pass max_workers_. spawn_ gets the count before the increment, e.g.
// 2 workers become 3 and spawn_(2) starts the third.
bool TraceLaneScaler::try_grow() {
    std::size_t current = workers_->load(std::memory_order_acquire);
    for (;;) {
        if (current >= max_workers_) {
            return false;
        }
        if (workers_->compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) {
            break;
        }
    }
    spawn_(current);
    return true;
}

namespace {

constexpr std::chrono::milliseconds TEMPORARY_ACCEPT_PAUSE{100};
constexpr std::size_t LOGGED_TOKEN_CHARS = 80;

// accept_error pauses on these instead of ending the loop.
bool is_temporary_accept_error(int err) {
    return err == ENFILE || err == EMFILE || err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
}

// The first word of a refused line for the log: its first 80 characters, escaped so that
// outside bytes cannot forge log output.
std::string logged_command_token(std::string_view line) {
    // Leading whitespace is skipped and the word ends at the next whitespace; the min keeps the
    // length within rest.
    std::string_view rest = quillvane_support::trim_start(line);
    std::string_view word = rest.substr(0, std::min(rest.size(), quillvane_support::find_whitespace(rest)));
    std::size_t end = 0;
    // Up to 80 characters are counted by UTF-8 lead byte (below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, else four), each step clamped to the bytes left, so a 100-byte ASCII word
    // logs its first 80 bytes.
    for (std::size_t chars = 0; end < word.size() && chars < LOGGED_TOKEN_CHARS; ++chars) {
        const auto lead = static_cast<unsigned char>(word[end]);
        end += std::min<std::size_t>(lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4, word.size() - end);
    }
    return quillvane_support::escape_outside_text(word.substr(0, end));
}

class AcceptLoop {
public:
    AcceptLoop(UniqueFd listener, HelperClassQueueSenders& senders, UniqueFd spare, NativeStartSchedule schedule,
               AcceptLoopHooks hooks)
        : listener_(std::move(listener)),
          senders_(senders),
          spare_(std::move(spare)),
          schedule_(schedule),
          hooks_(std::move(hooks)),
          sys_(*hooks_.syscalls) {}

    // Before a fatal text is returned, the spare and the listener are closed and every lane queue
    // is closed.
    std::string run() {
        for (;;) {
            if (auto fatal = pass()) {
                spare_.reset();
                listener_.reset();
                for (auto& queue : senders_.queues) {
                    queue->close();
                }
                return *fatal;
            }
        }
    }

private:
    // One pass; a fatal error ends the loop with its text.
    std::optional<std::string> pass() {
        // A value means a native start is scheduled: zero means due now, more means wait at most
        // that long for a connection; no value means a blocking accept.
        const auto remaining = schedule_.remaining_ms(sys_.monotonic_ms());
        if (remaining && *remaining == 0) {
            return start_native();
        }
        if (remaining) {
            // The timeout is clamped to poll's int range.
            const int timeout = static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(*remaining, 1), INT_MAX));
            auto readable = sys_.wait_readable(listener_.get(), timeout);
            if (!readable) {
                // EINTR and a timeout both end the pass quietly, so the next pass reads the
                // schedule again.
                return readable.error() == EINTR ? std::nullopt : accept_error(readable.error());
            }
            if (!*readable) {
                return std::nullopt;
            }
            auto accepted = sys_.accept(listener_.get());
            if (!accepted) {
                const int err = accepted.error();
                // The listener may be non-blocking in this branch, so a readiness that yields no
                // connection, a signal or a peer that gave up only ends the pass.
                if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
                    return std::nullopt;
                }
                return accept_error(err);
            }
            UniqueFd connection(*accepted);
            // The connection is made blocking before it is served, whatever mode the listener is
            // in; a failure here goes through accept_error.
            if (auto blocking = sys_.set_nonblocking(connection.get(), false); !blocking) {
                connection.reset();
                return accept_error(blocking.error());
            }
            serve(std::move(connection));
            return std::nullopt;
        }
        auto accepted = sys_.accept(listener_.get());
        if (!accepted) {
            // A peer that gave up before it was accepted is not the listener's failure.
            if (accepted.error() == EINTR || accepted.error() == ECONNABORTED) {
                return std::nullopt;
            }
            return accept_error(accepted.error());
        }
        serve(UniqueFd(*accepted));
        return std::nullopt;
    }

    // Temporary errors release the spare descriptor so one is free for the next accept, log and
    // pause 100 ms; serve reserves a new spare after a later connection.
    std::optional<std::string> accept_error(int err) {
        const std::string text = socket_io::system_error_text(err);
        if (!is_temporary_accept_error(err)) {
            return fmt::format("socket accept failed: {}", text);
        }
        spare_.reset();
        diag("quillvane_capture_helper: socket accept temporarily unavailable: {}", text);
        sys_.pause(TEMPORARY_ACCEPT_PAUSE);
        return std::nullopt;
    }

    // Without a start_native hook every due start counts as a failure with a fixed text.
    std::optional<std::string> start_native() {
        quillvane_support::Result<void> started =
            hooks_.start_native ? hooks_.start_native()
                                : quillvane_support::error("native capture is not available in this build");
        if (started) {
            // The failure count is read before record_success, so the listener is made blocking
            // again only after failures switched it to non-blocking.
            const bool was_failing = schedule_.failures() > 0;
            schedule_.record_success();
            if (was_failing) {
                if (auto blocking = sys_.set_nonblocking(listener_.get(), false); !blocking) {
                    return accept_error(blocking.error());
                }
            }
            return std::nullopt;
        }
        // The first failure switches the listener to non-blocking, since later passes poll it with
        // the retry delay before accepting.
        if (schedule_.failures() == 0) {
            if (auto nonblocking = sys_.set_nonblocking(listener_.get(), true); !nonblocking) {
                return accept_error(nonblocking.error());
            }
        }
        // The delay from record_failure is logged and passed to the hook with the failure count
        // and wall-clock time.
        const std::uint64_t delay = schedule_.record_failure(sys_.monotonic_ms());
        NativeStartFailure failure{fmt::format("failed to start native capture worker: {}", started.error()),
                                   schedule_.failures(), delay, quillvane_capture_helper::now_ms()};
        diag("quillvane_capture_helper {} retry_delay_secs={}", failure.message, delay);
        if (hooks_.native_start_failed) {
            hooks_.native_start_failed(failure);
        }
        return std::nullopt;
    }

    void serve(UniqueFd connection) {
        // A spare released by accept_error is reserved again here, on a connection that was
        // accepted.
        if (!spare_) {
            spare_.reset(sys_.reserve_spare());
        }
        // On refusal the cached developer token is dropped and the connection closes on return; an
        // admission by developer policy stores the peer's token in cache_, which authorize
        // receives on later connections.
        const access_policy::PeerAuthorization decision = hooks_.authorize(connection.get(), cache_);
        if (std::holds_alternative<access_policy::Refused>(decision)) {
            cache_.developer.reset();
            return;
        }
        if (std::holds_alternative<access_policy::AdmittedByDeveloperPolicy>(decision)) {
            if (auto token = hooks_.peer_token(connection.get())) {
                cache_.developer = *token;
            }
        }
        // A line that cannot be read gets an ERR reply, written without checking its result, and
        // the connection is closed before the log line.
        auto line = read_helper_first_line(connection.get(), hooks_.first_line);
        if (!line) {
            (void)socket_io::write_all(connection.get(), "ERR failed to read command\n");
            connection.reset();
            diag("quillvane_capture_helper rejected connection: failed to parse incoming command: {}", line.error());
            return;
        }
        const auto lane = helper_dispatch_lane_for_command_line(*line);
        if (!lane) {
            (void)socket_io::write_all(connection.get(), "ERR unknown command\n");
            // The log gets only an escaped, shortened first word and the line's byte count.
            const std::string detail = fmt::format("token=\"{}\" bytes={}", logged_command_token(*line), line->size());
            connection.reset();
            diag("quillvane_capture_helper rejected connection: unknown command at accept boundary: {}", detail);
            return;
        }
        // From here the lane's queue, or the BUSY reply, owns the connection.
        offer(QueuedHelperConnection{std::move(*line), std::move(connection), *lane});
    }

    void offer(QueuedHelperConnection queued) {
        const HelperLane lane = queued.lane;
        HelperClassQueue& queue = senders_.queue(lane);
        // On failure try_send hands the connection back in its error, so it can still be answered
        // BUSY.
        auto sent = queue.try_send(std::move(queued));
        if (lane == HelperLane::TRACE_ROUND) {
            offer_trace_result(queue, std::move(sent));
            return;
        }
        if (!sent) {
            busy(std::move(sent.error().value));
            return;
        }
        // Queued flow evidence work also gets a wake byte.
        if (lane == HelperLane::FLOW_EVIDENCE) {
            wake_flow_evidence_worker();
        }
    }

    void offer_trace_result(HelperClassQueue& queue,
                            std::expected<void, quillvane_support::TrySendError<QueuedHelperConnection>> sent) {
        TraceLaneScaler& scaler = senders_.trace_scaler;
        if (sent) {
            // A queued trace request may add a worker when trace_lane_should_grow says so for the
            // worker count and queue length.
            if (helper_admission::trace_lane_should_grow(scaler.workers(), scaler.max_workers(), queue.len())) {
                scaler.try_grow();
            }
            record_trace_enqueue_stats(queue);
            return;
        }
        // A full queue is tried once more only when a new worker could be added; any other
        // failure, or a second one, answers BUSY, and each outcome goes to the stats.
        if (sent.error().kind == quillvane_support::SendFailure::Full && scaler.try_grow()) {
            auto again = queue.try_send(std::move(sent.error().value));
            if (again) {
                record_trace_enqueue_stats(queue);
                return;
            }
            record_trace_reject_stats(queue);
            busy(std::move(again.error().value));
            return;
        }
        record_trace_reject_stats(queue);
        busy(std::move(sent.error().value));
    }

    void record_trace_enqueue_stats(const HelperClassQueue& queue) { record_trace_stats(queue, false); }
    void record_trace_reject_stats(const HelperClassQueue& queue) { record_trace_stats(queue, true); }
    // Reports queue length, trace worker count and whether the request was rejected, when a stats
    // hook is set.
    void record_trace_stats(const HelperClassQueue& queue, bool rejected) {
        if (hooks_.record_trace_stats) {
            hooks_.record_trace_stats(TraceLaneStatsUpdate{queue.len(), senders_.trace_scaler.workers(), rejected});
        }
    }

    void busy(QueuedHelperConnection refused) {
        // The BUSY line is written, the connection closed, and the write's outcome logged with the
        // request class.
        const std::string line = helper_queue_saturated_busy_line(refused.lane);
        auto written = socket_io::write_all(refused.stream.get(), line);
        refused.stream.reset();
        if (written) {
            diag("quillvane_capture_helper queue saturated; sent BUSY for request_class={}",
                 helper_lane_request_class(refused.lane));
        } else {
            diag("quillvane_capture_helper rejected connection: failed to write BUSY response: {}", written.error());
        }
    }

    void wake_flow_evidence_worker() {
        // No writer means there is no flow worker to wake.
        auto writer = senders_.flow_wake_writer->lock();
        if (!writer) {
            return;
        }
        const int fd = (*writer)->get();
        for (;;) {
            // One byte, sent non-blocking and with MSG_NOSIGNAL so a closed reader gives an error
            // instead of SIGPIPE.
            ssize_t written = ::send(fd, "\x01", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (written == 1) {
                return;
            }
            if (written == 0) {
                diag("quillvane_capture_helper flow wake notification wrote no data");
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            // A full buffer already holds unread wake bytes, so the worker still has a wake-up to
            // read.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            diag("quillvane_capture_helper flow wake notification failed: {}", socket_io::system_error_text(errno));
            return;
        }
    }

    UniqueFd listener_;
    HelperClassQueueSenders& senders_;
    UniqueFd spare_;
    NativeStartSchedule schedule_;
    AcceptLoopHooks hooks_;
    // Declared after hooks_, so hooks_ is initialized first and sys_ refers to the syscalls it
    // carries.
    AcceptSyscalls& sys_;
    // Carries the developer token from one authorization to the next; a refusal clears it.
    access_policy::PeerTokenCache cache_;
};

}  // namespace

// Returns only with the fatal text that ended the loop.
std::string run_accept_loop(UniqueFd listener, HelperClassQueueSenders& senders, UniqueFd spare,
                            NativeStartSchedule schedule, AcceptLoopHooks hooks) {
    AcceptLoop loop(std::move(listener), senders, std::move(spare), schedule, std::move(hooks));
    return loop.run();
}

}  // namespace quillvane_capture_helper::helper_runtime::server
