/*
 * Drives the native capture worker, its sampling and its per-record callback with a fake capture
 * source and scripted clocks, checking back-off, failure counting, restarts, checkpoint requests
 * and checkpoint encoding. NativeWorkerTest builds a capture state and a worker environment that
 * read the same Clocks, and its poll never sleeps: when the worker would wait, it runs the next
 * step of script, or of drain_script while a sample drains the feed. With no step left, it moves
 * the clocks by the wait's timeout. A script's last step usually hangs the feed up so that
 * run_once returns. SampleTest calls sample and apply directly on that setup.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/tests/support/fake_capture.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {
namespace {

namespace fb = quillvane_capture::test;
namespace protocol = quillvane_capture::protocol;
using quillvane_domain::HelperPacketCaptureRestartReason;
using test_support::FakeCaptureFeed;
using test_support::FakeCaptureSource;
using test_support::sll2_record;

// Keeps the monotonic clock in nanoseconds in step with wall milliseconds.
constexpr std::uint64_t NS_PER_MS = 1'000'000;
// The interface index the SLL2 records carry; env.interfaces names it eth0, the name that attempts
// report.
constexpr std::uint32_t ETH0 = 2;
// The one local address of make_state, so records from it are sent and records to it are received.
constexpr fb::V4 LOCAL{10, 0, 0, 2};
constexpr fb::V4 PEER{203, 0, 113, 7};

// advance_ms moves both clocks together. A test that changes wall_ms alone makes a clock step, as
// the wall clock then disagrees with the monotonic one.
struct Clocks {
    std::atomic<std::uint64_t> wall_ms{1'700'000'000'000};
    std::atomic<std::uint64_t> monotonic_ns{5'000 * NS_PER_MS};
    void advance_ms(std::uint64_t ms) {
        wall_ms += ms;
        monotonic_ns += ms * NS_PER_MS;
    }
};

// A TCP segment between LOCAL:50000 and PEER:443 in an SLL2 record on ETH0. Sent segments carry
// packet type 4, outgoing in Linux packet sockets, and received ones 0. The flags the tests pass,
// 0x02, 0x12 and 0x10, are SYN, SYN-ACK and ACK.
fb::Bytes tcp_record(bool sent, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack) {
    const fb::Bytes packet = sent ? fb::ipv4(LOCAL, PEER, 6, fb::tcp(50000, 443, {}, flags, seq, ack))
                                  : fb::ipv4(PEER, LOCAL, 6, fb::tcp(443, 50000, {}, flags, seq, ack));
    return sll2_record(0x0800, ETH0, sent ? 4 : 0, packet);
}

// A worker driven on the test's thread: its waits run the test's script steps, or move the
// clocks by the time it would have waited.
class NativeWorkerTest : public ::testing::Test {
protected:
    Clocks clocks;
    state::SharedCaptureState shared = make_state();
    // Shared with each fake source the worker opens; replacing it makes the next open use the new
    // feed.
    std::shared_ptr<FakeCaptureFeed> feed = std::make_shared<FakeCaptureFeed>();
    // Steps run when the worker would wait: `script` in its main loop and its back-off,
    // `drain_script` while a sample waits for records.
    std::deque<std::function<void()>> script;
    std::deque<std::function<void()>> drain_script;
    std::vector<std::string> log;
    // Each timeout that ran out with no step left, in milliseconds, in order.
    std::vector<int> waits;
    // While set, every open_capture fails with this text.
    std::optional<std::string> open_error;
    std::size_t frames = 0;
    // Set once the worker polls two descriptors at once, which the tests take as its running loop.
    bool main_loop_polled = false;

    // The state reads the same Clocks as the worker, so stamps, deadlines and the checkpoint
    // throttle all agree.
    state::SharedCaptureState make_state() {
        state::StateEnvironment environment;
        environment.wall_ms = [this] { return clocks.wall_ms.load(); };
        environment.monotonic_ns = [this] { return clocks.monotonic_ns.load(); };
        environment.local_addresses = [] { return state::LocalAddressSet{"10.0.0.2"}; };
        environment.reverse_dns = state::resolve_no_name;
        return *CaptureState::with_ndpi_classifier(environment);
    }

    NativeCaptureEnvironment environment() {
        NativeCaptureEnvironment env;
        env.monotonic_ns = [this] { return quillvane_support::Result<std::uint64_t>(clocks.monotonic_ns.load()); };
        env.wall_ms = [this] { return clocks.wall_ms.load(); };
        // A single descriptor that is the feed's read end marks the drain of a sample and takes
        // its steps from drain_script; any other poll takes them from script. Each turn first
        // polls for real without waiting, and a ready descriptor or a zero timeout returns at
        // once. Otherwise the next step runs and the poll is tried again. With no steps left, an
        // endless wait fails, while a finite one advances both clocks by the timeout and reports
        // nothing ready. Example: a 1000 ms back-off with an empty script moves the clocks one
        // second and appends 1000 to waits.
        env.poll = [this](std::span<pollfd> fds, int timeout) -> std::expected<int, int> {
            if (fds.size() == 2) main_loop_polled = true;
            auto& steps = fds.size() == 1 && fds[0].fd == feed->read_fd() ? drain_script : script;
            for (;;) {
                const int ready = ::poll(fds.data(), fds.size(), 0);
                if (ready != 0 || timeout == 0) return ready;
                if (!steps.empty()) {
                    auto step = std::move(steps.front());
                    steps.pop_front();
                    step();
                    continue;
                }
                if (timeout < 0) {
                    ADD_FAILURE() << "the worker would wait for ever";
                    return std::unexpected(ETIMEDOUT);
                }
                clocks.advance_ms(static_cast<std::uint64_t>(timeout));
                waits.push_back(timeout);
                return 0;
            }
        };
        // Counts each frame that reaches ingest and accepts it.
        env.ingest = [this](const quillvane_capture::packet::ParsedPacketFrame&, std::uint64_t,
                            const state::SharedCaptureState&) {
            ++frames;
            return true;
        };
        env.interfaces = [] { return std::vector<InterfaceNames::Entry>{{ETH0, "eth0"}}; };
        // Reads open_error and feed at each call, so a test may change either between runs.
        env.open_capture = [this]() -> quillvane_support::Result<CaptureSourcePtr> {
            if (open_error) return quillvane_support::error(*open_error);
            return CaptureSourcePtr(std::make_unique<FakeCaptureSource>(feed));
        };
        env.log = [this](std::string_view line) { log.emplace_back(line); };
        return env;
    }

    NativeCaptureWorker make_worker() {
        auto channels = make_native_capture_channels();
        EXPECT_TRUE(channels);
        // Kept so a test can put a request on the worker's channel directly, without going through
        // the state.
        owner_requests = channels->second.requests;
        (void)state::with_capture_state(shared, [&](CaptureState& s) { s.attach_native_capture_control(channels->first); });
        return NativeCaptureWorker(std::move(channels->second), shared, environment());
    }

    template <class F>
    auto with_state(F&& f) {
        // The state call must succeed; its result is unwrapped.
        return *state::with_capture_state(shared, std::forward<F>(f));
    }
    template <class F>
    void in_state(F&& f) {
        ASSERT_TRUE(state::with_capture_state(shared, std::forward<F>(f)));
    }

    protocol::CaptureCollectorStatusRecord packet_status() {
        return with_state([](CaptureState& s) { return s.packet_collector_status; });
    }

    // Asks for a restart with TopologyChanged as the reason.
    void request_restart() {
        (void)state::with_capture_state(shared, [](CaptureState& s) {
            s.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
        });
    }

    // Asks for a checkpoint as a reader would; the ticket when a request went out.
    std::optional<CheckpointTicket> ask_checkpoint() {
        auto outcome = with_state([](CaptureState& s) { return s.request_native_capture_checkpoint(); });
        // A failed state call also gives no ticket.
        if (!outcome) return std::nullopt;
        return outcome->ticket;
    }

    std::optional<NativeCheckpoint> latest_checkpoint() {
        return with_state([](CaptureState& s) { return s.latest_native_checkpoint; });
    }

    std::shared_ptr<CheckpointRequestChannel> owner_requests;
};

// Five failed opens wait 1, 2, 4, 8 and 8 seconds: the delay doubles and then stays at eight.
TEST_F(NativeWorkerTest, FailedStartsBackOffOneTwoFourEightEight) {
    open_error = "capture device unavailable";
    auto worker = make_worker();
    for (int run = 0; run < 5; ++run) worker.run_once();
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 8000}));
    ASSERT_EQ(log.size(), 5u);
    // Each failure logs its error and the delay before the next try.
    EXPECT_EQ(log[0], "quillvane_capture_helper native packet capture error=capture device unavailable retry_delay_secs=1");
    EXPECT_EQ(log[4], "quillvane_capture_helper native packet capture error=capture device unavailable retry_delay_secs=8");
    const auto status = packet_status();
    EXPECT_EQ(status.state, "restarting");
    EXPECT_EQ(status.consecutive_failures, 5u);
    EXPECT_EQ(status.next_retry_delay_secs, 8u);
    EXPECT_EQ(status.last_error, "capture device unavailable");
}

TEST_F(NativeWorkerTest, RunLengthDecidesWhetherFailuresCountOn) {
    open_error = "no device";
    auto worker = make_worker();
    // Three failed opens have waited 1, 2 and 4 seconds, so the next delay is eight.
    for (int run = 0; run < 3; ++run) worker.run_once();
    open_error.reset();
    // Three seconds of capture, then the descriptor hangs up: the fourth failure in a row.
    script = {[&] { clocks.advance_ms(3000); }, [&] { feed->hang_up(); }};
    worker.run_once();
    // A run of three seconds still counts as a failure in the same row, so the count reaches four
    // and the wait is eight seconds.
    EXPECT_EQ(worker.failures(), 4u);
    EXPECT_EQ(waits.back(), 8000);

    // Ten seconds of capture: the count starts again.
    feed = std::make_shared<FakeCaptureFeed>();
    script = {[&] { clocks.advance_ms(10000); }, [&] { feed->hang_up(); }};
    worker.run_once();
    // Ten seconds of running reset the count before this failure, which is the first again, with a
    // one second wait.
    EXPECT_EQ(worker.failures(), 1u);
    EXPECT_EQ(waits.back(), 1000);
    EXPECT_EQ(log.back(), "quillvane_capture_helper native packet capture error=capture or control descriptor closed "
                          "retry_delay_secs=1");
}

TEST_F(NativeWorkerTest, HangUpEndsTheRunAndShowsRestarting) {
    auto worker = make_worker();
    // The step runs while the worker's running loop waits, so the state must read running at that
    // moment; hanging up ends the run.
    script = {[&] {
        EXPECT_EQ(packet_status().state, "running");
        EXPECT_TRUE(with_state([](CaptureState& s) { return s.native_capture_running; }));
        feed->hang_up();
    }};
    worker.run_once();
    const auto status = packet_status();
    EXPECT_EQ(status.state, "restarting");
    EXPECT_EQ(status.last_error, "capture or control descriptor closed");
    EXPECT_EQ(status.consecutive_failures, 1u);
    EXPECT_EQ(status.next_retry_delay_secs, 1u);
    EXPECT_FALSE(with_state([](CaptureState& s) { return s.native_capture_running; }));
}

TEST_F(NativeWorkerTest, RestartDuringBackOffStartsAtOnceAndKeepsTheCount) {
    open_error = "no device";
    auto worker = make_worker();
    // The restart runs inside the back-off wait, and its wake makes the next real poll ready, so
    // no wait is recorded.
    script = {[&] { request_restart(); }};
    worker.run_once();
    EXPECT_TRUE(waits.empty()) << "the wait ended at the wake";
    // The wake cuts the wait short, but the failure still counts.
    EXPECT_EQ(worker.failures(), 1u);
    worker.run_once();
    EXPECT_EQ(worker.failures(), 2u);
    // The count goes on from one, so the second failure's delay is two seconds.
    EXPECT_EQ(packet_status().next_retry_delay_secs, 2u);
}

TEST_F(NativeWorkerTest, RestartDuringFirstSampleEndsBeforeRunningAndResetsTheCount) {
    open_error = "no device";
    auto worker = make_worker();
    worker.run_once();
    ASSERT_EQ(worker.failures(), 1u);
    open_error.reset();
    log.clear();
    // A record the kernel counted but has not delivered keeps the first sample draining.
    feed->hold(tcp_record(true, 0x02, 1, 0), clocks.wall_ms);
    // The restart comes during that drain, before the worker could record running.
    drain_script = {[&] { request_restart(); }};
    worker.run_once();
    // A run ended by a restart request is no failure, and it clears the count left by the first
    // failed open.
    EXPECT_EQ(worker.failures(), 0u);
    EXPECT_EQ(worker.retry_delay_secs(), 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(main_loop_polled) << "never recorded running";
    const auto status = packet_status();
    EXPECT_EQ(status.last_error, "packet capture restart requested");
    EXPECT_EQ(status.consecutive_failures, 0u);
    EXPECT_EQ(status.next_retry_delay_secs, 0u);
}

TEST_F(NativeWorkerTest, CheckpointOfAnEarlierSessionIsDroppedUnanswered) {
    auto worker = make_worker();
    CheckpointTicket fresh;
    // A completion channel the test holds itself, for a request the state never saw.
    auto stale = std::make_shared<CompletionChannel>(1);
    script = {
        [&] {
            const std::uint64_t session = with_state([](CaptureState& s) { return s.capture_session_id; });
            // A request tagged with the session before the current one, with a deadline a second
            // ahead; the wake makes the worker read it.
            ASSERT_TRUE(owner_requests->try_send(CheckpointRequest{CheckpointCompletionSender(stale),
                                                                   clocks.monotonic_ns + 1'000'000'000, session - 1}));
            in_state([](CaptureState& s) { s.native_capture_control->wake(); });
        },
        [&] {
            // A second later, a request made through the state gets a ticket for the current
            // session.
            clocks.advance_ms(1000);
            auto ticket = ask_checkpoint();
            ASSERT_TRUE(ticket);
            fresh = *ticket;
        },
        [&] { feed->hang_up(); },
    };
    worker.run_once();
    // The stale request's completion is dropped without a send, so its channel reads as closed.
    EXPECT_EQ(stale->recv_timeout(std::chrono::nanoseconds(0)).error(), quillvane_support::RecvFailure::Closed);
    // The current session's request was answered.
    EXPECT_TRUE(fresh.completion->recv_timeout(std::chrono::nanoseconds(0)).has_value());
}

TEST_F(NativeWorkerTest, CheckpointsCoverTheRunAndAClockStepStartsTheTrackingAgain) {
    auto worker = make_worker();
    std::optional<NativeCheckpoint> first;
    std::optional<NativeCheckpoint> after_step;
    std::optional<NativeCheckpoint> next;
    // The first sample at open becomes the base, whose through time is the wall clock at the
    // start.
    std::uint64_t base_through_ms = clocks.wall_ms;
    script = {
        [&] {
            clocks.advance_ms(1000);
            // A full handshake of two sent records and one received, stamped 0, 5 and 10 ms after
            // the clocks moved.
            feed->push(tcp_record(true, 0x02, 100, 0), clocks.wall_ms);
            feed->push(tcp_record(false, 0x12, 900, 101), clocks.wall_ms + 5);
            feed->push(tcp_record(true, 0x10, 101, 901), clocks.wall_ms + 10);
        },
        [&] {
            clocks.advance_ms(1000);
            // Sampled two seconds after the base, so coverage runs from base+250 to base+2000-250:
            // 250 ms in from each end.
            ASSERT_TRUE(ask_checkpoint());
        },
        [&] {
            first = latest_checkpoint();
            // The wall clock is set back by a second.
            clocks.advance_ms(1500);
            // After the advance, wall time has gone back a second while the monotonic clock went
            // 1.5 s forward. The two now disagree by 2.5 s, far past 240 ms.
            clocks.wall_ms -= 2500;
            ASSERT_TRUE(ask_checkpoint());
        },
        [&] {
            after_step = latest_checkpoint();
            clocks.advance_ms(1500);
            // The stepped sample became the base, with its wall through time at base+1000, so this
            // checkpoint starts at base+1250.
            ASSERT_TRUE(ask_checkpoint());
        },
        [&] {
            next = latest_checkpoint();
            feed->hang_up();
        },
    };
    worker.run_once();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->coverage.from_ms, base_through_ms + 250);
    EXPECT_EQ(first->coverage.through_ms, base_through_ms + 2000 - 250);
    EXPECT_EQ(first->coverage.applied_records, 3u);
    EXPECT_EQ(first->coverage.producer_through_records, 3u);
    // Only the two sent records count as egress.
    EXPECT_EQ(first->coverage.observed_egress_records, 2u);
    ASSERT_TRUE(first->setups);
    ASSERT_EQ(first->setups->attempts.size(), 1u);
    EXPECT_EQ(first->setups->attempts[0].interface, "eth0");
    EXPECT_EQ(first->setups->attempts[0].evidence.status, quillvane_capture::flow::TcpSetupStatus::Established);
    EXPECT_EQ(frames, 3u);

    EXPECT_FALSE(after_step) << "a sample across a clock step gives no checkpoint";
    ASSERT_TRUE(next);
    EXPECT_EQ(next->coverage.from_ms, base_through_ms + 2000 - 1000 + 250);
    ASSERT_TRUE(next->setups);
    EXPECT_TRUE(next->setups->attempts.empty()) << "the setup tracking started again";
}

TEST_F(NativeWorkerTest, RequestWhoseDeadlinePassesGetsItsSignalButNoCheckpoint) {
    auto worker = make_worker();
    std::optional<CheckpointTicket> ticket;
    script = {
        [&] {
            clocks.advance_ms(2000);
            // Counted by the kernel but never delivered: the drain runs past the deadline.
            feed->hold(tcp_record(true, 0x02, 1, 0), clocks.wall_ms);
            // The checkpoint is asked for while that record is held, so the sample drains until
            // the deadline, the fake poll moving the clocks by each timeout.
            ticket = ask_checkpoint();
        },
        [&] { feed->hang_up(); },
    };
    worker.run_once();
    ASSERT_TRUE(ticket);
    // The reader is signalled anyway, and the state no longer shows a request pending.
    EXPECT_TRUE(ticket->completion->recv_timeout(std::chrono::nanoseconds(0)).has_value());
    EXPECT_FALSE(with_state([](CaptureState& s) { return s.checkpoint_request_pending; }));
}

// The kernel's counts wrap when too many records arrive between two reads (at 2^32; the fake
// wraps at 1024 so that a test can get there): the running loop reads them every few seconds,
// so a checkpoint asked for after a long quiet spell still finds every record counted.
TEST_F(NativeWorkerTest, KernelCountsAreReadWhileNoCheckpointIsAsked) {
    // The fake's counters wrap at 1024 records, so the 2400 records wrap them twice over the run.
    feed->kernel_count_span = 1024;
    constexpr std::size_t PER_STEP = 400;
    constexpr int STEPS = 6;
    auto worker = make_worker();
    std::optional<CheckpointTicket> ticket;
    std::optional<NativeCheckpoint> checkpoint;
    std::size_t reads_before_request = 0;
    // Six steps of 1.5 s, each with 400 records: nine seconds of traffic.
    for (int step = 0; step < STEPS; ++step) {
        script.push_back([&] {
            clocks.advance_ms(1500);
            for (std::size_t i = 0; i < PER_STEP; ++i) feed->push(tcp_record(false, 0x10, 1, 1), clocks.wall_ms);
        });
    }
    script.push_back([&] {
        clocks.advance_ms(1000);
        reads_before_request = feed->counter_reads;
        ticket = ask_checkpoint();
    });
    script.push_back([&] {
        checkpoint = latest_checkpoint();
        feed->hang_up();
    });
    worker.run_once();
    EXPECT_EQ(packet_status().last_error, "capture or control descriptor closed");
    // One read at the first sample, then at least three more over nine seconds of reads about
    // every two seconds.
    EXPECT_GE(reads_before_request, 1u + 3u) << "the first sample's read, then one every two seconds of traffic";
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(checkpoint);
    // All 2400 records are accounted for, though the counters wrapped.
    EXPECT_EQ(checkpoint->coverage.applied_records, PER_STEP * STEPS);
    EXPECT_EQ(checkpoint->coverage.producer_through_records, PER_STEP * STEPS);
}

// ---- judging samples ----

CaptureSample sample_at(std::uint64_t start_ms, std::uint64_t through_ms, std::uint64_t dropped = 0,
                        std::uint64_t incomplete = 0) {
    // Wall and monotonic times agree exactly (monotonic ns = wall ms × 1,000,000), so no jump is
    // seen. Ten records were applied, and received counts them plus the dropped ones.
    CaptureSample s;
    s.start = {start_ms, start_ms * NS_PER_MS};
    s.through = {through_ms, through_ms * NS_PER_MS};
    s.watermark = 10;
    s.dropped = dropped;
    s.received = 10 + dropped;
    s.incomplete_records = incomplete;
    return s;
}

TEST(JudgeCheckpointSample, BaseLossJumpAndWindow) {
    CaptureProgress progress([] { return std::vector<InterfaceNames::Entry>{}; });
    // A sample from 1000 to 1010 ms, kept as the base.
    EXPECT_FALSE(judge_checkpoint_sample(progress, sample_at(1000, 1010), 7)) << "the first sample is the base";

    // At most 500 ms after the base: nothing, but the base moves on.
    EXPECT_FALSE(judge_checkpoint_sample(progress, sample_at(1510, 1520), 7));
    // Only the start moves, to 1510; the base keeps its through time of 1010, so coverage still
    // begins after the first base.
    EXPECT_EQ(progress.checkpoint_base->start.wall_ms, 1510u);
    EXPECT_EQ(progress.checkpoint_base->through.wall_ms, 1010u);

    // 1490 ms after the base's start: from is 1010+250 = 1260 and through is 3000-250 = 2750.
    // producer_through_ns is the sample's start on the monotonic clock.
    auto checkpoint = judge_checkpoint_sample(progress, sample_at(3000, 3010), 7);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->coverage.capture_session_id, 7u);
    EXPECT_EQ(checkpoint->coverage.from_ms, 1260u);
    EXPECT_EQ(checkpoint->coverage.from_monotonic_ns, 1260 * NS_PER_MS);
    EXPECT_EQ(checkpoint->coverage.through_ms, 2750u);
    EXPECT_EQ(checkpoint->coverage.producer_through_ns, 3000 * NS_PER_MS);

    // A drop since the base: the sample becomes the base, no checkpoint.
    EXPECT_FALSE(judge_checkpoint_sample(progress, sample_at(5000, 5010, 1), 7));
    EXPECT_EQ(progress.checkpoint_base->through.wall_ms, 5010u);
    // No new drop since the base at 5000, so this sample gives a checkpoint.
    EXPECT_TRUE(judge_checkpoint_sample(progress, sample_at(6000, 6010, 1), 7));
    // Three incomplete records since the base, which had none.
    EXPECT_FALSE(judge_checkpoint_sample(progress, sample_at(7000, 7010, 1, 3), 7)) << "incomplete records";

    // Wall clock against monotonic clock: more than 240 ms apart is a jump.
    CaptureSample jumped = sample_at(8000, 8010, 1, 3);
    // The monotonic start lies 241 ms further on than the wall start, past the 240 ms allowed, so
    // the sample becomes the base.
    jumped.start.monotonic_ns += 241 * NS_PER_MS;
    EXPECT_FALSE(judge_checkpoint_sample(progress, jumped, 7));
    EXPECT_EQ(progress.checkpoint_base, jumped);
    CaptureSample drifted = sample_at(9000, 9010, 1, 3);
    // From the jumped base, the wall clock moves 990 ms (8010 to 9000) and the monotonic clock 750
    // ms. That is exactly 240 ms apart and still allowed, and its incomplete count equals the
    // base's, so a checkpoint comes.
    drifted.start.monotonic_ns = jumped.through.monotonic_ns + 990 * NS_PER_MS - 240 * NS_PER_MS;
    EXPECT_TRUE(judge_checkpoint_sample(progress, drifted, 7));
}

// ---- sampling and the drain ----

class SampleTest : public NativeWorkerTest {
protected:
    // Names ETH0 as eth0 for the setup attempts of this progress.
    CaptureProgress progress{[] { return std::vector<InterfaceNames::Entry>{{ETH0, "eth0"}}; }};
    FakeCaptureSource source{feed};
    NativeCaptureEnvironment env = environment();

    // Samples with a deadline 1.25 s ahead of the monotonic clock.
    quillvane_support::Result<std::optional<CaptureSample>> take() {
        return sample(progress, source, shared, clocks.monotonic_ns + 1'250 * NS_PER_MS, env);
    }
    // Queues sent ACKs stamped at the current wall time.
    void queue(std::size_t records) {
        for (std::size_t i = 0; i < records; ++i) feed->push(tcp_record(true, 0x10, 1, 1), clocks.wall_ms);
    }
};

TEST_F(SampleTest, DrainsUpToTheKernelsCountBeforeSampling) {
    // Applies one batch at a time until all 985 are in.
    queue(985);
    while (progress.applied_records < 985) ASSERT_TRUE(apply(progress, source, shared, env));
    queue(5);
    feed->received += 10;  // ten more were dropped by the kernel
    feed->dropped += 10;
    // The sample drains the five still queued, up to the kernel's 1000 received minus 10 dropped,
    // which gives a watermark of 990.
    auto taken = take();
    ASSERT_TRUE(taken);
    ASSERT_TRUE(*taken);
    EXPECT_EQ(progress.applied_records, 990u);
    EXPECT_EQ((*taken)->watermark, 990u);
    EXPECT_EQ((*taken)->received, 1000u);
    EXPECT_EQ((*taken)->dropped, 10u);
}

TEST_F(SampleTest, ErrorsAndRefusals) {
    feed->dropped = 5;
    // Five dropped against none received is an error.
    EXPECT_EQ(take().error(), "packet capture drop count exceeded receive count");
    feed->received = 5;

    // A drop counted during the drain: no sample, no error.
    feed->hold(tcp_record(true, 0x10, 1, 1), clocks.wall_ms);
    // During the drain, the fake counts a drop at its next read and hands over the held record.
    // The counters move, so the sample is refused without an error.
    drain_script = {[&] {
        feed->drop_at_next_read = 1;
        feed->release_held();
    }};
    auto dropped = take();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped);

    // The wall clock stepped forward by a second during the drain.
    progress.checkpoint_base = CaptureSample{};
    // A path tracked beforehand shows whether the step starts the setup tracking again.
    progress.setup.track_path({});
    feed->hold(tcp_record(true, 0x10, 1, 1), clocks.wall_ms);
    drain_script = {[&] {
        clocks.wall_ms += 1000;
        feed->release_held();
    }};
    auto stepped = take();
    ASSERT_TRUE(stepped);
    EXPECT_FALSE(*stepped);
    // A clock step also clears the base.
    EXPECT_FALSE(progress.checkpoint_base);
    EXPECT_EQ(progress.setup.tracked_paths(), 0u) << "the setup capture started again";

    progress.checkpoint_base = CaptureSample{};
    // A base that received more than the kernel now reports is an error.
    progress.checkpoint_base->received = feed->received + 1;
    EXPECT_EQ(take().error(), "packet capture counters regressed");
}

// ---- the per-record callback ----

TEST_F(SampleTest, RecordsThatCannotBeUsedWholeAreCounted) {
    const std::uint64_t now = clocks.wall_ms;
    const fb::Bytes syn = tcp_record(true, 0x02, 100, 0);
    feed->push(syn, now, 10);                             // truncated: state yes, setup tracker no
    feed->push(tcp_record(true, 0x02, 300, 0), now + 5);  // a whole SYN
    feed->push(tcp_record(true, 0x10, 101, 1), now - 20);  // stamped earlier: the tracker starts again
    // Microseconds of 1,000,000 lie outside a second's valid range.
    packet_capture::RecordHeader bad_time{static_cast<std::int64_t>(now / 1000), 1'000'000,
                                          static_cast<std::uint32_t>(syn.size()), static_cast<std::uint32_t>(syn.size())};
    feed->push_header(bad_time, syn);
    // An IPv4 header cut to two bytes.
    feed->push(sll2_record(0x0800, ETH0, 0, {0x45, 0}), now + 6);  // malformed
    feed->push(sll2_record(0x0806, ETH0, 0, fb::Bytes(28, 0)), now + 7);  // ARP: skipped
    ASSERT_TRUE(apply(progress, source, shared, env));
    // All six records are applied, the skipped ARP one included.
    EXPECT_EQ(progress.applied_records, 6u);
    EXPECT_EQ(frames, 3u);
    // truncated (1), stepped back (1), bad time (1), malformed (1)
    EXPECT_EQ(progress.incomplete_records, 4u);
    EXPECT_EQ(progress.stamp_steps_back, 1u);
    // The truncated SYN was never tracked, and the stepped-back record started the tracking again,
    // so no setup is live.
    EXPECT_EQ(progress.setup.setups().live_size(), 0u);
    EXPECT_EQ(progress.observed_egress_records, 2u);
    const auto stats = with_state([](CaptureState& s) { return s.packet_capture_stats; });
    EXPECT_EQ(stats.frames_unparsed, 2u);
    EXPECT_EQ(stats.frames_seen, 2u);
}

// Records of different processors come slightly out of order: a step back of a few
// milliseconds is taken at the latest stamp and changes nothing else; a larger one is a
// clock change that starts the setup tracking again.
TEST_F(SampleTest, ReorderedRecordsAreTakenAtTheLatestStampAndClockStepsStartAgain) {
    // One record pair per case, the second stamped back_us before the first.
    struct Case {
        const char* what;
        std::int64_t back_us;  // how far the second record is stamped before the first
        bool clock_change;
    };
    const std::vector<Case> cases = {
        {"ten microseconds across a millisecond boundary", 10, false},
        {"one millisecond", 1'000, false},
        {"the largest reordering", 5'000, false},
        {"just past the largest reordering", 6'000, true},
        {"a second", 1'000'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a fresh CaptureProgress, while the state and the clocks carry over.
        CaptureProgress run{[] { return std::vector<InterfaceNames::Entry>{{ETH0, "eth0"}}; }};
        std::vector<std::uint64_t> stamps;
        env.ingest = [&stamps](const auto&, std::uint64_t stamp_ms, const auto&) {
            stamps.push_back(stamp_ms);
            return true;
        };
        // The first record lies 2 µs after a millisecond boundary.
        const std::int64_t first_us = static_cast<std::int64_t>(clocks.wall_ms.load()) * 1000 + 2;
        const std::uint64_t first_ms = static_cast<std::uint64_t>(first_us / 1000);
        // Example: 10 µs back puts the second record 8 µs before the boundary, in the previous
        // millisecond, yet it is taken at first_ms.
        const std::int64_t second_us = first_us - c.back_us;
        const fb::Bytes syn = tcp_record(true, 0x02, 300, 0);
        const fb::Bytes ack = tcp_record(true, 0x10, 101, 1);
        auto header = [](std::int64_t us, const fb::Bytes& bytes) {
            const auto length = static_cast<std::uint32_t>(bytes.size());
            return packet_capture::RecordHeader{us / 1'000'000, us % 1'000'000, length, length};
        };
        feed->push_header(header(first_us, syn), syn);
        feed->push_header(header(second_us, ack), ack);
        ASSERT_TRUE(apply(run, source, shared, env));
        ASSERT_EQ(run.applied_records, 2u);
        const std::uint64_t second_ms = static_cast<std::uint64_t>(second_us / 1000);
        // From 6 ms back on, the record keeps its own stamp, counts as incomplete and as a step
        // back, and the tracker starts again.
        if (c.clock_change) {
            EXPECT_EQ(stamps, (std::vector<std::uint64_t>{first_ms, second_ms}));
            EXPECT_EQ(run.last_record_ms, second_ms);
            EXPECT_EQ(run.incomplete_records, 1u);
            EXPECT_EQ(run.stamp_steps_back, 1u);
            EXPECT_EQ(run.setup.setups().live_size(), 0u) << "the setup tracking started again";
        } else {
            EXPECT_EQ(stamps, (std::vector<std::uint64_t>{first_ms, first_ms})) << "never backwards";
            EXPECT_EQ(run.last_record_ms, first_ms);
            EXPECT_EQ(run.incomplete_records, 0u);
            EXPECT_EQ(run.stamp_steps_back, 0u);
            EXPECT_EQ(run.setup.setups().live_size(), 1u) << "the SYN is still followed";
        }
    }

    // Metadata records of another platform's capture keep their stamps: any step back is a
    // clock change there.
    env.ingest = [](const auto&, std::uint64_t, const auto&) { return true; };
    CaptureProgress other{[] { return std::vector<InterfaceNames::Entry>{}; }};
    // With this other platform's link type, a step back of just 10 µs already counts, and the
    // record keeps its earlier millisecond.
    RecordReceiver receiver(other, quillvane_capture::packet::LINKTYPE_PKTAP, shared, env, 0);
    const fb::Bytes bytes(60, 0);
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const quillvane_support::ByteView view(bytes.data(), bytes.size());
    // 2000 µs into the second gives the millisecond ending in 002; the next record at 1990 µs
    // gives the one ending in 001, which last_record_ms keeps.
    receiver.record({1'700'000'000, 2'000, length, length}, view);
    receiver.record({1'700'000'000, 1'990, length, length}, view);
    EXPECT_EQ(other.stamp_steps_back, 1u);
    EXPECT_EQ(other.last_record_ms, 1'700'000'000'001u);
}

TEST_F(SampleTest, FailedIngestCountsAsIncomplete) {
    // A frame the ingest refuses counts as incomplete and not as egress, although it was sent.
    env.ingest = [](const auto&, std::uint64_t, const auto&) { return false; };
    feed->push(tcp_record(true, 0x02, 100, 0), clocks.wall_ms);
    ASSERT_TRUE(apply(progress, source, shared, env));
    EXPECT_EQ(progress.incomplete_records, 1u);
    EXPECT_EQ(progress.observed_egress_records, 0u);
}

// ---- the reader's side ----

TEST_F(NativeWorkerTest, ReaderGivesUpAfterItsWaitAndLaterGetsTheStoredCheckpoint) {
    auto channels = make_native_capture_channels();
    ASSERT_TRUE(channels);
    // The state is made to look like an open capture session, with no worker there to answer.
    const std::uint64_t session = with_state([&](CaptureState& s) {
        s.attach_native_capture_control(channels->first);
        s.begin_native_capture_session();
        s.mark_native_capture_open(clocks.wall_ms);
        return s.capture_session_id;
    });
    // The request goes out, but with nobody answering, read_checkpoint gives nothing after its
    // wait.
    EXPECT_FALSE(read_checkpoint(shared)) << "nobody answers in time";
    // The unanswered request is still in the channel; the test answers it late by storing a
    // checkpoint and signalling its completion.
    auto request = channels->second.requests->try_recv();
    ASSERT_TRUE(request);
    NativeCheckpoint checkpoint;
    checkpoint.coverage.capture_session_id = session;
    checkpoint.coverage.from_ms = 11;
    in_state([&](CaptureState& s) { s.complete_native_capture_checkpoint(session, checkpoint); });
    request->completion.send();
    std::uint8_t wakes[16];
    // Drains the wake bytes that requests left on the control socket, so the answerer below sees
    // no old wake.
    while (::recv(channels->second.control.get(), wakes, sizeof wakes, MSG_DONTWAIT) > 0) {
    }

    clocks.advance_ms(500);  // within a second: no new request, the stored checkpoint
    auto reply = read_checkpoint(shared);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->coverage);
    EXPECT_EQ(reply->coverage->from_ms, 11u);
    EXPECT_FALSE(reply->pending);
    EXPECT_FALSE(channels->second.requests->try_recv());

    // Answered in time by a worker on its own thread.
    clocks.advance_ms(1000);
    // The answerer waits up to five seconds on the control socket for the wake of
    // read_checkpoint's request.
    std::thread answerer([&] {
        pollfd entry{channels->second.control.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&entry, 1, 5000), 1);
        auto next = channels->second.requests->try_recv();
        ASSERT_TRUE(next);
        checkpoint.coverage.from_ms = 22;
        in_state([&](CaptureState& s) { s.complete_native_capture_checkpoint(session, checkpoint); });
        next->completion.send();
    });
    reply = read_checkpoint(shared);
    answerer.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->coverage->from_ms, 22u);
}

TEST(EncodeCheckpoint, NullAndOversizedReplies) {
    EXPECT_EQ(encode_checkpoint(std::nullopt), "null");
    protocol::CaptureCheckpointReply reply;
    reply.capture_instance_id = "1-2-3";
    auto report = std::make_shared<protocol::CaptureSetupReport>();
    protocol::CaptureSetupAttempt attempt;
    attempt.interface = std::string(600, 'i');
    // 120 attempts with a 600 character interface each need more than 64 KiB of text, so
    // tcp_setups is encoded as null and the reply stays under 65536 bytes; ten such attempts fit.
    report->attempts.assign(120, attempt);
    reply.tcp_setups = report;
    const std::string big = encode_checkpoint(reply);
    EXPECT_LT(big.size(), 65536u);
    EXPECT_NE(big.find("\"tcp_setups\":null"), std::string::npos);
    report->attempts.resize(10);
    EXPECT_NE(encode_checkpoint(reply).find("\"attempts\":["), std::string::npos);
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::native_capture
