/*
 * Runs the native capture worker's loop and the reader side of checkpoints. Each run starts a
 * session in the shared state, opens a capture source, takes a first sample and marks the capture
 * open. It then polls the capture descriptor and the control socket: wake bytes lead to
 * answer_checkpoint, readable records lead to apply, and periodic counter reads fold in the
 * kernel's counts. When a run ends, its failure count and backoff go into the state, queued
 * requests are discarded, and wait_before_next_run sleeps on the control socket. read_checkpoint
 * queues a request through the state, waits on its completion without the state mutex and reads
 * the answer back from the state.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quillvane_support/clock.hpp"
#include "quillvane_support/diagnostics.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::saturating_add;

namespace {

namespace protocol = quillvane_capture::protocol;

// Converts between the monotonic nanoseconds and the wall-clock milliseconds that the capture
// clocks carry.
constexpr std::uint64_t NS_PER_MS = 1'000'000;
// Size of one non-blocking read when emptying the control socket; wake bytes carry no content, so
// the size only sets how many reads a burst takes.
constexpr std::size_t CONTROL_READ_CHUNK = 128;
// Any of these on either descriptor ends the run.
constexpr short UNREADABLE_EVENTS = POLLERR | POLLHUP | POLLNVAL;

// The run-end text used whenever with_capture_state could not reach the state.
std::string lock_poisoned() { return std::string(state::CAPTURE_STATE_LOCK_POISONED); }

bool clock_jumped(const CaptureClock& base_end, const CaptureClock& next_start) {
    // A clock that went backwards counts as a jump outright; otherwise the two gaps are compared.
    // Example: a wall gap of 5,000 ms and a monotonic gap of 4,800,000,000 ns (4,800 ms) disagree
    // by 200 ms, which is a jump only if it exceeds CLOCK_MAX_DISAGREEMENT_MS.
    if (next_start.wall_ms < base_end.wall_ms || next_start.monotonic_ns < base_end.monotonic_ns) return true;
    const std::uint64_t wall_gap = next_start.wall_ms - base_end.wall_ms;
    const std::uint64_t monotonic_gap = (next_start.monotonic_ns - base_end.monotonic_ns) / NS_PER_MS;
    const std::uint64_t difference = wall_gap > monotonic_gap ? wall_gap - monotonic_gap : monotonic_gap - wall_gap;
    return difference > CLOCK_MAX_DISAGREEMENT_MS;
}

}  // namespace

Result<CaptureSourcePtr> NativeCaptureEnvironment::open_packet_capture() {
    auto capture = packet_capture::PacketCapture::open();
    if (!capture) return error(capture.error());
    return CaptureSourcePtr(std::move(*capture));
}

std::uint64_t native_capture_retry_delay_secs(std::uint32_t failures) {
    // Example: failures 1 gives 1, 2 gives 1<<1 = 2, 3 gives 4, 4 gives 8, and from 5 on the shift
    // stays capped at 3, so 8 seconds; zero failures also gives 1.
    if (failures < 2) return 1;
    return std::uint64_t{1} << std::min<std::uint32_t>(failures - 1, 3);
}

std::optional<NativeCheckpoint> judge_checkpoint_sample(CaptureProgress& progress, const CaptureSample& sample,
                                                        std::uint64_t session_id) {
    // The first sample of a run only sets the base.
    if (!progress.checkpoint_base) {
        progress.checkpoint_base = sample;
        return std::nullopt;
    }
    CaptureSample& base = *progress.checkpoint_base;
    if (clock_jumped(base.through, sample.start)) {
        // A jump also discards the setup tracking gathered so far, and the sample becomes the new
        // base.
        progress.setup = SetupCapture();
        base = sample;
        return std::nullopt;
    }
    // Any change in the drop or incomplete-record counts means records may be missing between the
    // two samples, so no checkpoint covers that span; the sample becomes the base that the next
    // one is measured from.
    if (sample.dropped != base.dropped || sample.interface_dropped != base.interface_dropped ||
        sample.incomplete_records != base.incomplete_records) {
        base = sample;
        return std::nullopt;
    }
    // The base takes the new sample's counts and start but keeps its old end, so later checkpoints
    // keep covering time from that same loss-free end.
    const CaptureClock kept_through = base.through;
    base = sample;
    base.through = kept_through;

    // Example: a base end at wall 10,000 ms and a sample start at 12,000 ms give from 10,250 and
    // through 11,750; a sample starting at 10,400 would give through 10,150, not after from, so
    // there is no checkpoint.
    const std::uint64_t from = saturating_add(kept_through.wall_ms, CHECKPOINT_EDGE_MS);
    const std::uint64_t through = quillvane_support::saturating_sub(sample.start.wall_ms, CHECKPOINT_EDGE_MS);
    if (from >= through) return std::nullopt;
    NativeCheckpoint checkpoint;
    checkpoint.coverage.capture_session_id = session_id;
    checkpoint.coverage.from_ms = from;
    // The monotonic start gets the same 250 ms margin, converted to nanoseconds.
    checkpoint.coverage.from_monotonic_ns = saturating_add(kept_through.monotonic_ns, CHECKPOINT_EDGE_MS * NS_PER_MS);
    checkpoint.coverage.through_ms = through;
    checkpoint.coverage.producer_through_ns = sample.start.monotonic_ns;
    checkpoint.coverage.producer_through_records = sample.watermark;
    checkpoint.coverage.applied_records = progress.applied_records;
    checkpoint.coverage.observed_egress_records = progress.observed_egress_records;
    // The setup report is limited to the same window and to CHECKPOINT_SETUP_ROWS entries; without
    // a report, setups stays empty.
    if (auto report = progress.setup.report(from, through, CHECKPOINT_SETUP_ROWS)) {
        checkpoint.setups = std::make_shared<const protocol::CaptureSetupReport>(std::move(*report));
    }
    return checkpoint;
}

NativeCaptureWorker::NativeCaptureWorker(CaptureOwner owner, SharedCaptureState shared,
                                         NativeCaptureEnvironment environment)
    : owner_(std::move(owner)), shared_(std::move(shared)), env_(std::move(environment)) {}

std::uint64_t NativeCaptureWorker::monotonic_now() const {
    auto now = env_.monotonic_ns();
    // A failed clock read gives 0.
    return now ? *now : 0;
}

void NativeCaptureWorker::log(std::string_view line) const {
    // Diagnostics go to the environment's sink when one is set, otherwise to the process's
    // diagnostic line writer.
    if (env_.log) {
        env_.log(line);
    } else {
        quillvane_support::write_diagnostic_line(line);
    }
}

void NativeCaptureWorker::drain_control() {
    std::array<std::uint8_t, CONTROL_READ_CHUNK> scrap{};
    // Reads until recv returns 0 or fails, which with MSG_DONTWAIT includes having nothing left,
    // so all queued wake bytes are gone and the next poll waits for a new one.
    while (::recv(owner_.control.get(), scrap.data(), scrap.size(), MSG_DONTWAIT) > 0) {
    }
}

void NativeCaptureWorker::run() {
    for (;;) run_once();
}

void NativeCaptureWorker::run_once() {
    std::optional<std::uint64_t> running_since;
    RunEnd end = capture_run(running_since);

    // Checked before the failure count is raised, so a long run that then fails restarts the
    // backoff at 1 failure and a 1-second delay.
    if (running_since && monotonic_now() - *running_since >= STABLE_RUN_NS) failures_ = 0;
    // A requested restart, including a state that declines to mark the capture open, is no
    // failure: count and delay both go to zero, so the next run starts without waiting.
    if (end.requested) {
        failures_ = 0;
        retry_delay_secs_ = 0;
        end.text = std::string(RESTART_REQUESTED_TEXT);
    } else {
        failures_ = quillvane_support::saturating_add32(failures_, 1);
        retry_delay_secs_ = native_capture_retry_delay_secs(failures_);
    }
    (void)state::with_capture_state(shared_, [&](CaptureState& state) {
        // Records the end text, failure count, delay and wall time in the shared state; a poisoned
        // lock is ignored here.
        state.stop_native_packet_capture(end.text, failures_, retry_delay_secs_, env_.wall_ms());
    });
    // Requests still queued are dropped unanswered; destroying each one closes its completion
    // channel, so its reader stops waiting.
    while (owner_.requests->try_recv()) {
    }
    // Only failures are logged, since a requested restart leaves the delay at zero.
    if (retry_delay_secs_ > 0) {
        log(fmt::format("quillvane_capture_helper native packet capture error={} retry_delay_secs={}", end.text,
                        retry_delay_secs_));
    }
    wait_before_next_run();
}

NativeCaptureWorker::RunEnd NativeCaptureWorker::capture_run(std::optional<std::uint64_t>& running_since) {
    auto session = state::with_capture_state(shared_, [](CaptureState& state) {
        return state.begin_native_capture_session();
    });
    // The session id ties checkpoint requests to this run.
    if (!session) return {false, lock_poisoned()};
    const std::uint64_t session_id = *session;

    auto opened = env_.open_capture();
    if (!opened) return {false, opened.error()};
    CaptureSourcePtr source = std::move(*opened);
    CaptureProgress progress(env_.interfaces);

    // The first sample gets the deadline a checkpoint request would get; when it yields a sample,
    // that sample becomes the checkpoint base, so the first request can already cover time.
    auto first = sample(progress, *source, shared_,
                        saturating_add(monotonic_now(), CHECKPOINT_REQUEST_DEADLINE_NS), env_);
    if (!first) return {false, first.error()};
    if (*first) progress.checkpoint_base = **first;

    auto running = state::with_capture_state(shared_, [&](CaptureState& state) {
        return state.mark_native_capture_open(env_.wall_ms());
    });
    if (!running) return {false, lock_poisoned()};
    // A false answer from the state ends the run as if a restart were requested.
    if (!*running) return {true, {}};
    // Set only once the state has the capture open, so only that time counts toward a stable run.
    running_since = monotonic_now();
    // The kernel's counts rise only while records come, and records wake the loop below, so
    // checking after each wake is enough: an idle capture needs no timer.
    std::uint64_t counters_due_ns = saturating_add(*running_since, COUNTER_READ_INTERVAL_NS);

    for (;;) {
        // A restart flagged in the state ends the run before each wait.
        auto pending = state::with_capture_state(shared_, [](CaptureState& state) { return state.packet_restart_pending; });
        if (!pending) return {false, lock_poisoned()};
        if (*pending) return {true, {}};

        std::array<pollfd, 2> fds{pollfd{source->as_fd(), POLLIN, 0}, pollfd{owner_.control.get(), POLLIN, 0}};
        // With a batch left unfinished, the poll does not block, so the remaining records are
        // applied at once.
        auto polled = env_.poll(fds, progress.batch_full ? 0 : -1);
        if (!polled) {
            if (polled.error() == EINTR) continue;
            return {false, std::system_category().message(polled.error())};
        }
        for (const pollfd& entry : fds) {
            // Errors, hangups, invalid descriptors and any event without POLLIN end the run.
            if ((entry.revents & UNREADABLE_EVENTS) != 0 || (entry.revents != 0 && (entry.revents & POLLIN) == 0)) {
                return {false, std::string(DESCRIPTOR_CLOSED_TEXT)};
            }
        }
        // Control is handled before the records that woke the same poll.
        if ((fds[1].revents & POLLIN) != 0) {
            drain_control();
            if (auto ended = answer_checkpoint(progress, *source, session_id)) return *ended;
        }
        if ((fds[0].revents & POLLIN) != 0 || progress.batch_full) {
            auto applied = apply(progress, *source, shared_, env_);
            if (!applied) return {false, applied.error()};
        }
        if (const std::uint64_t now = monotonic_now(); now >= counters_due_ns) {
            // Only folds the kernel's counts into the capture's totals; a failed read leaves
            // them to the next one (a checkpoint's sample reads them again in any case).
            (void)source->counters();
            counters_due_ns = saturating_add(now, COUNTER_READ_INTERVAL_NS);
        }
    }
}

std::optional<NativeCaptureWorker::RunEnd> NativeCaptureWorker::answer_checkpoint(
    CaptureProgress& progress, packet_capture::CaptureSource& source, std::uint64_t session_id) {
    // A restart flagged in the state takes precedence over any queued request, which stays queued
    // until run_once discards it.
    auto pending = state::with_capture_state(shared_, [](CaptureState& state) { return state.packet_restart_pending; });
    if (!pending) return RunEnd{false, lock_poisoned()};
    if (*pending) return RunEnd{true, {}};
    // An empty queue continues the run.
    auto request = owner_.requests->try_recv();
    if (!request) return std::nullopt;
    // A request for an earlier session is dropped unanswered: its requester sees the
    // completion channel closed.
    if (request->token != session_id) return std::nullopt;

    std::optional<std::string> failure;
    std::optional<NativeCheckpoint> checkpoint;
    // The sample is bounded by the request's own deadline.
    auto sampled = sample(progress, source, shared_, request->deadline_ns, env_);
    if (!sampled) {
        failure = sampled.error();
    } else if (*sampled) {
        checkpoint = judge_checkpoint_sample(progress, **sampled, session_id);
    }
    // An answer ready after the deadline is still completed, but carries no checkpoint.
    const bool in_time = monotonic_now() < request->deadline_ns;
    auto restart = state::with_capture_state(shared_, [&](CaptureState& state) {
        // The state is updated before the completion is sent, so a reader woken by it finds the
        // answer already there.
        state.complete_native_capture_checkpoint(session_id, in_time ? std::move(checkpoint) : std::nullopt);
        return state.packet_restart_pending;
    });
    if (!restart) return RunEnd{false, lock_poisoned()};
    request->completion.send();
    if (*restart) return RunEnd{true, {}};
    // A sample error ends the run only after the requester has been answered.
    if (failure) return RunEnd{false, std::move(*failure)};
    return std::nullopt;
}

void NativeCaptureWorker::wait_before_next_run() {
    // A zero delay makes the deadline now, so the loop returns at once.
    const std::uint64_t deadline = saturating_add(monotonic_now(), retry_delay_secs_ * 1000 * NS_PER_MS);
    for (;;) {
        const std::uint64_t now = monotonic_now();
        if (now >= deadline) return;
        auto pending = state::with_capture_state(shared_, [](CaptureState& state) { return state.packet_restart_pending; });
        // A poisoned lock does not end the wait early.
        if (pending && *pending) return;
        // Rounded up to whole milliseconds, e.g. 1.5 ms left gives a 2 ms poll, so the poll never
        // times out before the deadline and spins.
        const std::uint64_t left_ms = (deadline - now + NS_PER_MS - 1) / NS_PER_MS;
        pollfd entry{owner_.control.get(), POLLIN, 0};
        (void)env_.poll(std::span<pollfd>(&entry, 1), static_cast<int>(std::min<std::uint64_t>(left_ms, INT_MAX)));
        // A wake byte cuts the poll short; draining it lets the next poll wait again after the
        // restart flag is rechecked.
        drain_control();
    }
}

Result<NativeCaptureControl> spawn(SharedCaptureState shared, NativeCaptureEnvironment environment) {
    auto channels = make_native_capture_channels();
    if (!channels) return error(channels.error());
    // The worker is shared with the thread's lambda, which keeps it alive for the detached
    // thread's whole life.
    auto worker = std::make_shared<NativeCaptureWorker>(std::move(channels->second), std::move(shared),
                                                        std::move(environment));
    // std::thread reports a failed start as std::system_error; its message becomes the error.
    try {
        std::thread([worker] {
            ::pthread_setname_np(::pthread_self(), std::string(NATIVE_CAPTURE_THREAD_NAME).c_str());
            worker->run();
        }).detach();
    } catch (const std::system_error& failure) {
        return error(failure.code().message());
    }
    return std::move(channels->first);
}

std::optional<protocol::CaptureCheckpointReply> read_checkpoint(const SharedCaptureState& shared) {
    auto asked = state::with_capture_state(shared, [](CaptureState& state) {
        return state.request_native_capture_checkpoint();
    });
    // None when the state could not be reached or had nothing to offer.
    if (!asked || !*asked) return std::nullopt;
    state::CheckpointRequestOutcome outcome = std::move(**asked);
    // Without a ticket the state answered directly, and nothing is waited for.
    if (!outcome.ticket) return std::move(outcome.reply);

    // Waits outside with_capture_state, so the worker can take the state mutex to record its
    // answer.
    auto signal = outcome.ticket->completion->recv_timeout(CHECKPOINT_READ_WAIT);
    if (!signal) return std::nullopt;
    auto answered = state::with_capture_state(shared, [&](CaptureState& state) {
        std::optional<protocol::CaptureCheckpointReply> reply;
        // The answer counts only while the session it was asked about still runs and no restart is
        // pending.
        if (state.native_capture_running && !state.packet_restart_pending &&
            state.capture_session_id == outcome.session_id) {
            reply = state.checkpoint_reply();
        }
        return reply;
    });
    if (!answered) return std::nullopt;
    return std::move(*answered);
}

std::string encode_checkpoint(const std::optional<protocol::CaptureCheckpointReply>& reply) {
    std::string out;
    protocol::write_checkpoint_reply_or_null(out, reply);
    // Example: a reply of 70,000 bytes with its setup report is rewritten without it; the shorter
    // result is not checked again.
    if (out.size() > CHECKPOINT_LINE_LIMIT) {
        out.clear();
        protocol::write_checkpoint_reply_or_null(out, reply, protocol::CheckpointSetups::Omit);
    }
    return out;
}

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
