#include "quillvane_capture_helper/helper_runtime/server/icmp_lane.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

namespace helper_icmp = quillvane_platform_api::helper_icmp;
using quillvane_support::diag;
using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;
using Stream = asio::local::stream_protocol::socket;

namespace {

constexpr std::string_view ICMP_REQUEST_CLASS = "ICMP_PROBE";
constexpr std::size_t STREAM_READ_CHUNK = 4096;
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

template <class Update>
void with_lane_stats(const SharedHelperContext& context, Update&& update) {
    if (!context || !context->state) return;
    (void)state::with_capture_state(context->state, std::forward<Update>(update));
}

std::string system_text(const std::error_code& failure) {
    return failure.category() == std::system_category() || failure.category() == std::generic_category()
               ? socket_io::system_error_text(failure.value())
               : failure.message();
}

}  // namespace

namespace icmp_lane_detail {

// A lane connection. A write is tried at once, non-blocking by itself; the connection joins
// the event loop only when a write has to wait or the connection is read, so that a
// single-probe connection, whose reply always fits, never joins it. A write that finds no
// room for `write_limit` fails as timed out, so that a peer that stops reading does not hold
// the connection (and a stream its permit) for ever.
class LaneStream {
public:
    LaneStream(asio::io_context& io, UniqueFd fd, std::chrono::steady_clock::duration write_limit)
        : io_(io), fd_(std::move(fd)), write_limit_(write_limit) {}
    LaneStream(const LaneStream&) = delete;
    LaneStream& operator=(const LaneStream&) = delete;

    // Cancels a read or write that waits (the silence limit of a stream).
    void cancel() {
        std::error_code ignored;
        if (socket_) socket_->cancel(ignored);
    }

    struct Outcome {
        std::error_code failure;
        std::size_t bytes = 0;
        bool end_of_stream = false;
        // The whole error text when the connection could not join the event loop.
        std::optional<std::string> setup_error;
    };

    // Writes every byte of `data`.
    asio::awaitable<Outcome> write_all(std::string_view data) {
        Outcome outcome;
        while (outcome.bytes < data.size()) {
            const ssize_t sent =
                ::send(fd(), data.data() + outcome.bytes, data.size() - outcome.bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                outcome.bytes += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent == 0) {
                outcome.failure = std::make_error_code(std::errc::io_error);
                co_return outcome;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                outcome.failure = std::error_code(errno, std::system_category());
                co_return outcome;
            }
            // The peer's buffer is full: the rest goes out through the event loop, within the
            // write limit.
            if (!registered(outcome)) co_return outcome;
            asio::steady_timer limit(io_, write_limit_);
            auto [order, failure, written, limit_error] =
                co_await asio::experimental::make_parallel_group(
                    asio::async_write(*socket_, asio::buffer(data.substr(outcome.bytes)), asio::experimental::deferred),
                    limit.async_wait(asio::experimental::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)limit_error;
            outcome.failure = order[0] == 0 ? failure : std::make_error_code(std::errc::timed_out);
            outcome.bytes += written;
            co_return outcome;
        }
        co_return outcome;
    }

    // Reads what arrives next into `buffer`, through the event loop (which reads at once when
    // bytes are already there).
    asio::awaitable<Outcome> read_some(std::span<char> buffer) {
        Outcome outcome;
        if (!registered(outcome)) co_return outcome;
        auto [failure, got] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()), AS_TUPLE);
        outcome.bytes = got;
        if (failure == asio::error::eof) {
            outcome.end_of_stream = true;
        } else {
            outcome.failure = failure;
        }
        co_return outcome;
    }

    int fd() { return socket_ ? socket_->native_handle() : fd_.get(); }

private:
    // Joins the event loop once, in non-blocking mode; false with `outcome` filled when that
    // fails.
    bool registered(Outcome& outcome) {
        if (socket_) return true;
        Stream socket(io_);
        std::error_code failed;
        socket.assign(asio::local::stream_protocol(), fd_.get(), failed);
        if (failed) {
            outcome.setup_error = fmt::format("failed to promote icmp stream to async stream: {}", system_text(failed));
            return false;
        }
        (void)fd_.release();
        socket_.emplace(std::move(socket));
        socket_->native_non_blocking(true, failed);
        if (failed) {
            outcome.setup_error = fmt::format("failed to set icmp stream nonblocking: {}", system_text(failed));
            return false;
        }
        return true;
    }

    asio::io_context& io_;
    UniqueFd fd_;
    std::chrono::steady_clock::duration write_limit_;
    std::optional<Stream> socket_;
};

// Tells the lane when the peer of a connection whose probe runs has closed it, so that the
// probe ends at once instead of holding its permits until its time-out. One epoll set of the
// lane lists each such connection for hang-up only (a stream's next line waiting to be read
// does not wake it; a peer that only shut down its sending side can still read its reply and
// is not a hang-up); the event loop watches the set.
class HangupWatch {
public:
    explicit HangupWatch(asio::io_context& io) : descriptor_(io) {
        UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
        if (!set) throw std::system_error(errno, std::system_category(), "epoll_create1");
        descriptor_.assign(set.get());
        (void)set.release();
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;

    // Watches `fd` while it lives; calls `on_hangup` once, on the event loop's thread.
    class Entry {
    public:
        Entry(HangupWatch& watch, std::uint64_t id) : watch_(&watch), id_(id) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { watch_->forget(id_); }

    private:
        HangupWatch* watch_;
        std::uint64_t id_;
    };

    // Puts the watch in `entry`; leaves it empty when the connection cannot be listed (its
    // probe then runs unwatched).
    void watch(std::optional<Entry>& entry, int fd, std::function<void()> on_hangup) {
        const std::uint64_t id = ++last_id_;
        epoll_event wanted{};
        wanted.events = 0;  // hang-up and error are always reported
        wanted.data.u64 = id;
        if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_ADD, fd, &wanted) != 0) return;
        watched_.emplace(id, Watched{fd, std::move(on_hangup)});
        arm();
        entry.emplace(*this, id);
    }

private:
    struct Watched {
        int fd;
        std::function<void()> on_hangup;
    };

    void forget(std::uint64_t id) {
        const auto found = watched_.find(id);
        if (found == watched_.end()) return;
        (void)::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, found->second.fd, nullptr);
        watched_.erase(found);
        // Nothing left to watch: the event loop must not be kept running for the set.
        if (watched_.empty() && armed_) descriptor_.cancel();
    }

    void arm() {
        if (armed_) return;
        armed_ = true;
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& failure) {
            armed_ = false;
            if (!failure) report();
            if (!watched_.empty()) arm();
        });
    }

    void report() {
        std::array<epoll_event, 64> events{};
        for (;;) {
            const int count = ::epoll_wait(descriptor_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
            if (count <= 0) return;
            for (int i = 0; i < count; ++i) {
                const auto found = watched_.find(events[static_cast<std::size_t>(i)].data.u64);
                if (found == watched_.end()) continue;
                if ((events[static_cast<std::size_t>(i)].events & (EPOLLHUP | EPOLLERR)) == 0) continue;
                auto on_hangup = std::move(found->second.on_hangup);
                (void)::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_DEL, found->second.fd, nullptr);
                watched_.erase(found);
                on_hangup();
            }
            if (count < static_cast<int>(events.size())) return;
        }
    }

    asio::posix::stream_descriptor descriptor_;
    std::unordered_map<std::uint64_t, Watched> watched_;
    std::uint64_t last_id_ = 0;
    bool armed_ = false;
};

// One permit of a lane bound, given back when released or dropped.
class Permit {
public:
    explicit Permit(std::size_t& available) : available_(&available) { --available; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() {
        if (available_ != nullptr) ++*std::exchange(available_, nullptr);
    }

private:
    std::size_t* available_;
};

// The silence limit of a probe stream. One timer per stream, armed once and moved on only
// when it fires, so that a line costs no timer work: when it fires while a read waits and
// the line's deadline has passed, it cancels the read; otherwise it waits again.
class IdleWatch {
public:
    IdleWatch(asio::io_context& io, LaneStream& stream, std::chrono::steady_clock::duration limit)
        : timer_(io), stream_(stream), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {
        arm(deadline_);
    }
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;
    ~IdleWatch() { alive_.reset(); }

    // A read for the next line starts now (its whole limit from this moment) or has ended.
    void reading_from_now() {
        reading_ = true;
        deadline_ = std::chrono::steady_clock::now() + limit_;
    }
    void reading_again() { reading_ = true; }
    void read_done() { reading_ = false; }
    bool expired() const { return expired_; }

private:
    void arm(std::chrono::steady_clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const std::error_code& failure) {
            if (failure || alive.expired()) return;
            const auto now = std::chrono::steady_clock::now();
            if (!reading_) {
                arm(now + limit_);  // a probe runs; the next line's limit starts after its reply
            } else if (now < deadline_) {
                arm(deadline_);
            } else {
                expired_ = true;
                stream_.cancel();
            }
        });
    }

    asio::steady_timer timer_;
    LaneStream& stream_;
    std::chrono::steady_clock::duration limit_;
    std::chrono::steady_clock::time_point deadline_;
    bool reading_ = false;
    bool expired_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A running probe and the hang-up of its connection: whichever comes first wakes the task
// that waits for them.
struct ProbeRace {
    explicit ProbeRace(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    bool finished = false;
    bool hung_up = false;
    std::exception_ptr failure;
    std::optional<IcmpProbeObservationRecord> observation;
};

}  // namespace icmp_lane_detail

using icmp_lane_detail::HangupWatch;
using icmp_lane_detail::ProbeRace;
using icmp_lane_detail::IdleWatch;
using icmp_lane_detail::LaneStream;
using icmp_lane_detail::Permit;

// What every connection task of the lane shares; used on the reactor thread only.
struct IcmpReactor::Core {
    Core(HelperClassQueueHandle queue, SharedHelperContext context, IcmpLaneLimits limits, IcmpProbeRunner runner)
        : queue(std::move(queue)),
          context(std::move(context)),
          limits(limits),
          runner(std::move(runner)),
          request_permits(limits.request_permits),
          stream_permits(limits.stream_permits),
          work(asio::make_work_guard(io)),
          hangups(io) {
        // The event loop's readiness descriptors (epoll, its wake-up and timer descriptors)
        // are otherwise made at the first wait, which may come when descriptors have run
        // out; made here, their failure is a start-up failure instead of a lost connection.
        asio::steady_timer make_event_loop_descriptors(io);
    }

    HelperClassQueueHandle queue;
    SharedHelperContext context;
    IcmpLaneLimits limits;
    IcmpProbeRunner runner;
    std::size_t request_permits;
    std::size_t stream_permits;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    HangupWatch hangups;
    std::atomic<bool> wake_pending{false};
    std::size_t live_tasks = 0;
    bool queue_closed = false;

    void take_connections();
    void finish_if_done();
    asio::awaitable<void> connection_task(QueuedHelperConnection connection);
    asio::awaitable<Result<void>> handle_connection(QueuedHelperConnection connection);
    asio::awaitable<Result<void>> handle_stream(LaneStream& stream);
    asio::awaitable<Result<void>> write_probe_response(LaneStream& stream, std::string_view request_text);
    asio::awaitable<Result<void>> write_busy_response(LaneStream& stream, std::string_view reason);
    asio::awaitable<std::optional<IcmpProbeObservationRecord>> start_probe(IcmpProbeRequestEnvelope request);
    asio::awaitable<void> probe_into(std::shared_ptr<icmp_lane_detail::ProbeRace> race,
                                     IcmpProbeRequestEnvelope request);
    asio::awaitable<std::optional<std::optional<IcmpProbeObservationRecord>>> run_probe_watching(
        LaneStream& stream, IcmpProbeRequestEnvelope request);
};

// ---- reactor loop ----

void IcmpReactor::Core::take_connections() {
    wake_pending.store(false, std::memory_order_release);
    while (!queue_closed && live_tasks < limits.max_live_connections) {
        // Looked at before the queue is read, so that a closed queue found empty is empty for good.
        const bool closed = queue->is_closed();
        auto queued = queue->try_recv();
        if (!queued) {
            if (closed) queue_closed = true;
            break;
        }
        ++live_tasks;
        asio::co_spawn(io, connection_task(std::move(*queued)), [this](std::exception_ptr failure) {
            --live_tasks;
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& thrown) {
                    diag("quillvane_capture_helper worker class=ICMP_PROBE reactor task join error: {}", thrown.what());
                } catch (...) {
                    diag("quillvane_capture_helper worker class=ICMP_PROBE reactor task join error: task failed");
                }
            }
            take_connections();
        });
    }
    finish_if_done();
}

void IcmpReactor::Core::finish_if_done() {
    if (queue_closed && live_tasks == 0) work.reset();
}

asio::awaitable<void> IcmpReactor::Core::connection_task(QueuedHelperConnection connection) {
    // Arguments that own resources are bound before the co_await: g++ 12 can destroy the
    // temporaries of a co_await expression twice.
    auto handling = handle_connection(std::move(connection));
    auto served = co_await std::move(handling);
    if (!served) {
        diag("quillvane_capture_helper worker class=ICMP_PROBE reactor connection error: {}",
             quillvane_support::escape_outside_text(served.error()));
    }
}

// ---- connections ----

asio::awaitable<Result<void>> IcmpReactor::Core::handle_connection(QueuedHelperConnection connection) {
    const auto parts = active_probes::split_command_line(connection.line);
    LaneStream stream(io, std::move(connection.stream), limits.stream_line_timeout);
    if (parts.word == "ICMP_PROBE") {
        co_return co_await write_probe_response(stream, parts.payload);
    }
    if (parts.word == "ICMP_PROBE_STREAM") {
        co_return co_await handle_stream(stream);
    }
    co_return error(fmt::format("unexpected icmp reactor command: {}", parts.word));
}

asio::awaitable<Result<void>> IcmpReactor::Core::write_probe_response(LaneStream& stream,
                                                                      std::string_view request_text) {
    record_icmp_probe_command(context);
    helper_icmp::IcmpProbeResponseEnvelope envelope;
    auto request = helper_icmp::parse_icmp_probe_request(request_text);
    if (!request) {
        envelope.error = std::move(request.error());
    } else {
        if (request_permits == 0) {
            record_icmp_request_busy_rejected(context);
            co_return co_await write_busy_response(stream, "request_capacity_saturated");
        }
        Permit permit(request_permits);
        record_icmp_request_started(context);
        std::optional<std::optional<IcmpProbeObservationRecord>> ended;
        try {
            auto probing = run_probe_watching(stream, std::move(*request));
            ended = co_await std::move(probing);
        } catch (...) {
            record_icmp_request_finished(context);
            throw;
        }
        record_icmp_request_finished(context);
        if (!ended) {
            // Nobody is left to read the reply: the permit goes back now, and the connection is
            // closed like one whose reply could not be written.
            co_return error("icmp probe client closed the connection before its reply");
        }
        std::optional<IcmpProbeObservationRecord> observation = std::move(*ended);
        if (!observation) {
            co_return co_await write_busy_response(stream, "resolver_capacity_unavailable");
        }
        permit.release();
        envelope.observation = std::move(*observation);
    }
    std::string reply = helper_icmp::serialize(envelope);
    const std::size_t payload = reply.size();
    reply.push_back('\n');
    auto writing = stream.write_all(reply);
    auto written = co_await std::move(writing);
    if (written.setup_error) co_return error(std::move(*written.setup_error));
    if (written.failure) {
        if (written.bytes < payload) {
            co_return error(fmt::format("failed to write icmp response payload: {}", system_text(written.failure)));
        }
        co_return error(fmt::format("failed to write icmp response newline: {}", system_text(written.failure)));
    }
    co_return Result<void>{};
}

asio::awaitable<std::optional<IcmpProbeObservationRecord>> IcmpReactor::Core::start_probe(
    IcmpProbeRequestEnvelope request) {
    // Kept out of a conditional expression and apart from its arguments: g++ 12 mishandles
    // co_await inside either.
    if (runner) {
        auto probing = runner(std::move(request));
        co_return co_await std::move(probing);
    }
    auto probing = active_probes::run_icmp_probe_async(std::move(request));
    co_return co_await std::move(probing);
}

asio::awaitable<void> IcmpReactor::Core::probe_into(std::shared_ptr<ProbeRace> race, IcmpProbeRequestEnvelope request) {
    auto probing = start_probe(std::move(request));
    race->observation = co_await std::move(probing);
    race->finished = true;
    race->wake.cancel();
}

asio::awaitable<std::optional<std::optional<IcmpProbeObservationRecord>>> IcmpReactor::Core::run_probe_watching(
    LaneStream& stream, IcmpProbeRequestEnvelope request) {
    // The probe runs as a task of its own, so that a hang-up ends the wait for it at once,
    // whatever the probe waits for; it is then cancelled, which closes its socket, and its
    // outcome is dropped.
    auto race = std::make_shared<ProbeRace>(io);
    asio::co_spawn(io, probe_into(race, std::move(request)),
                   asio::bind_cancellation_slot(race->cancel.slot(), [race](std::exception_ptr failure) {
                       if (!failure || race->finished) return;
                       race->finished = true;
                       race->failure = std::move(failure);
                       race->wake.cancel();
                   }));
    // A probe that has ended by now (a nearby target answers before the send returns, and the
    // task runs at once up to its first wait) needs no watch.
    std::optional<HangupWatch::Entry> watched;
    if (!race->finished) {
        hangups.watch(watched, stream.fd(), [race] {
            race->hung_up = true;
            race->wake.cancel();
        });
    }
    while (!race->finished && !race->hung_up) {
        (void)co_await race->wake.async_wait(AS_TUPLE);
    }
    watched.reset();
    if (!race->finished) {
        race->cancel.emit(asio::cancellation_type::terminal);
        co_return std::nullopt;
    }
    if (race->failure) std::rethrow_exception(race->failure);
    co_return std::move(race->observation);
}

asio::awaitable<Result<void>> IcmpReactor::Core::write_busy_response(LaneStream& stream, std::string_view reason) {
    const HelperBusyEnvelope envelope{1, std::string(ICMP_REQUEST_CLASS), std::string(reason),
                                      ICMP_BUSY_RETRY_AFTER_MS};
    constexpr std::string_view prefix = "BUSY ";
    std::string line(prefix);
    envelope.serialize(line);
    const std::size_t payload_end = line.size();
    line.push_back('\n');
    auto writing = stream.write_all(line);
    auto written = co_await std::move(writing);
    if (written.setup_error) co_return error(std::move(*written.setup_error));
    if (written.failure) {
        const char* format = written.bytes < prefix.size() ? "failed to write BUSY response prefix: {}"
                             : written.bytes < payload_end ? "failed to write BUSY response payload: {}"
                                                           : "failed to write BUSY response newline: {}";
        co_return error(fmt::format(fmt::runtime(format), system_text(written.failure)));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> IcmpReactor::Core::handle_stream(LaneStream& stream) {
    if (stream_permits == 0) {
        record_icmp_reusable_stream_rejected(context);
        co_return co_await write_busy_response(stream, "stream_capacity_saturated");
    }
    Permit permit(stream_permits);
    record_icmp_reusable_stream_opened(context);
    {
        auto writing = stream.write_all(ICMP_PROBE_STREAM_READY_LINE);
        auto written = co_await std::move(writing);
        if (written.setup_error || written.failure) {
            record_icmp_reusable_stream_closed(context, false);
            if (written.setup_error) co_return error(std::move(*written.setup_error));
            co_return error(
                fmt::format("failed to write icmp stream ready response: {}", system_text(written.failure)));
        }
    }
    std::string pending;  // bytes read and not yet served
    const auto chunk = std::make_unique_for_overwrite<char[]>(STREAM_READ_CHUNK);
    bool end_of_stream = false;
    IdleWatch idle(io, stream, limits.stream_line_timeout);
    for (;;) {
        std::size_t line_end = pending.find('\n');
        // Each line gets its full time from the moment the previous reply was written.
        bool first_read = true;
        while (line_end == std::string::npos && !end_of_stream) {
            if (pending.size() >= limits.stream_line_limit) {
                record_icmp_reusable_stream_closed(context, false);
                co_return error(fmt::format("failed to read icmp stream command: line exceeds {} bytes",
                                            limits.stream_line_limit));
            }
            if (first_read) {
                idle.reading_from_now();
                first_read = false;
            } else {
                idle.reading_again();
            }
            auto reading = stream.read_some(std::span<char>(chunk.get(), STREAM_READ_CHUNK));
            const auto read = co_await std::move(reading);
            idle.read_done();
            const std::size_t old_size = pending.size();
            pending.append(chunk.get(), read.bytes);
            if (idle.expired()) {
                record_icmp_reusable_stream_closed(context, true);
                co_return Result<void>{};
            }
            if (read.setup_error) {
                record_icmp_reusable_stream_closed(context, false);
                co_return error(*read.setup_error);
            }
            if (read.end_of_stream) {
                // The peer will send nothing more; the stream is never read again.
                end_of_stream = true;
            } else if (read.failure) {
                record_icmp_reusable_stream_closed(context, false);
                co_return error(fmt::format("failed to read icmp stream command: {}", system_text(read.failure)));
            }
            line_end = pending.find('\n', old_size);
        }
        if (pending.empty()) {
            record_icmp_reusable_stream_closed(context, false);
            co_return Result<void>{};
        }
        const std::size_t taken = line_end == std::string::npos ? pending.size() : line_end + 1;
        if (taken > limits.stream_line_limit) {
            record_icmp_reusable_stream_closed(context, false);
            co_return error(fmt::format("failed to read icmp stream command: line exceeds {} bytes",
                                        limits.stream_line_limit));
        }
        const std::string_view line(pending.data(), taken);
        if (!quillvane_support::is_valid_utf8(line)) {
            record_icmp_reusable_stream_closed(context, false);
            co_return error("failed to read icmp stream command: stream did not contain valid UTF-8");
        }
        const auto parts = active_probes::split_command_line(line);
        if (parts.word != "ICMP_PROBE") {
            record_icmp_malformed_stream_command_closed(context);
            record_icmp_reusable_stream_closed(context, false);
            co_return error(fmt::format("unexpected icmp reusable stream command: {}", parts.word));
        }
        auto serving = write_probe_response(stream, parts.payload);
        auto served = co_await std::move(serving);
        pending.erase(0, taken);  // the line's text stays in place until its reply is written
        if (!served) {
            record_icmp_reusable_stream_closed(context, false);
            co_return served;
        }
    }
}

// ---- reactor ----

IcmpReactor::IcmpReactor(std::unique_ptr<Core> core) : core_(std::move(core)) {}

IcmpReactor::~IcmpReactor() = default;

Result<std::shared_ptr<IcmpReactor>> IcmpReactor::create(HelperClassQueueHandle queue, SharedHelperContext context,
                                                         IcmpLaneLimits limits, IcmpProbeRunner runner) {
    std::unique_ptr<Core> core;
    try {
        core = std::make_unique<Core>(queue, std::move(context), limits, std::move(runner));
    } catch (const std::system_error& failure) {
        return error(failure.code().message());
    } catch (const std::exception& failure) {
        return error(failure.what());
    }
    auto reactor = std::make_shared<IcmpReactor>(std::move(core));
    // The accept loop's thread only marks a wake-up as due and posts it once; the reactor
    // thread then takes every queued connection it has room for.
    queue->set_notify([reactor] {
        Core& lane = *reactor->core_;
        if (!lane.wake_pending.exchange(true, std::memory_order_acq_rel)) {
            asio::post(lane.io, [&lane] { lane.take_connections(); });
        }
    });
    return reactor;
}

void IcmpReactor::run() {
    asio::post(core_->io, [core = core_.get()] { core->take_connections(); });
    core_->io.run();
    core_->queue->set_notify({});
}

void spawn_helper_icmp_reactor(HelperClassQueueHandle receiver, SharedHelperContext context, IcmpLaneLimits limits,
                               IcmpProbeRunner runner) {
    auto reactor = IcmpReactor::create(receiver, std::move(context), limits, std::move(runner));
    if (!reactor) {
        diag("quillvane_capture_helper icmp reactor runtime init failed: {}", reactor.error());
        receiver->close();
        return;
    }
    spawn_helper_thread(helper_worker_thread_name(HelperLane::ICMP_PROBE, 0),
                        [reactor = std::move(*reactor)] { reactor->run(); });
}

void spawn_helper_icmp_reactor(HelperClassQueueHandle receiver, SharedHelperContext context) {
    spawn_helper_icmp_reactor(std::move(receiver), std::move(context), IcmpLaneLimits{});
}

// ---- counters ----

void record_icmp_probe_command(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) {
        state.command_stats.count(quillvane_capture::stats::HelperCommand::IcmpProbe);
    });
}

void record_icmp_request_started(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) { state.icmp_lane_stats.record_request_started(); });
}

void record_icmp_request_finished(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) { state.icmp_lane_stats.record_request_finished(); });
}

void record_icmp_request_busy_rejected(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) { state.icmp_lane_stats.record_request_busy_rejected(); });
}

void record_icmp_reusable_stream_opened(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) { state.icmp_lane_stats.record_reusable_stream_opened(); });
}

void record_icmp_reusable_stream_closed(const SharedHelperContext& context, bool idle) {
    with_lane_stats(context, [idle](CaptureState& state) { state.icmp_lane_stats.record_reusable_stream_closed(idle); });
}

void record_icmp_reusable_stream_rejected(const SharedHelperContext& context) {
    with_lane_stats(context, [](CaptureState& state) { state.icmp_lane_stats.record_reusable_stream_rejected(); });
}

void record_icmp_malformed_stream_command_closed(const SharedHelperContext& context) {
    with_lane_stats(context,
                    [](CaptureState& state) { state.icmp_lane_stats.record_malformed_stream_command_closed(); });
}

}  // namespace quillvane_capture_helper::helper_runtime::server
