// The TRACE_ROUND lane end to end inside the process, with its limits made small: the accept
// loop, the lane's queue and scaler, real lane workers running the dispatcher, and rounds that
// hold until the test lets them finish.
#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"
#include "quillvane_capture_helper/helper_runtime/server/server.hpp"
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"
#include "quillvane_capture_helper/tests/support/test_state.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

namespace helper_trace = quillvane_platform_api::helper_trace;
using quillvane_support::UniqueFd;
using namespace std::chrono_literals;

// Rounds that hold until opened; counts the rounds that have started.
struct RoundGate {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    bool open = false;

    quillvane_support::Result<helper_trace::TraceProbeEvidence> run() {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        helper_trace::TraceProbeEvidence evidence;
        evidence.resolved_target_ip = *quillvane_support::IpAddress::parse("192.0.2.7");
        return evidence;
    }
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return started >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Hands out the test's connections; before each one, waits until as many rounds have
// started as it asks for, so which worker holds what does not depend on thread timing.
class GatedAccepts : public AcceptSyscalls {
public:
    struct Next {
        UniqueFd connection;
        std::size_t rounds_started;
    };
    explicit GatedAccepts(RoundGate& gate) : gate_(gate) {}
    std::deque<Next> next;

    std::expected<int, int> accept(int) override {
        if (next.empty()) return std::unexpected(EBADF);  // ends the loop
        Next n = std::move(next.front());
        next.pop_front();
        EXPECT_TRUE(gate_.wait_started(n.rounds_started));
        return n.connection.release();
    }

private:
    RoundGate& gate_;
};

// Senders whose only real lane is the trace lane's `queue`, its workers growing to at most
// `max_workers`.
HelperClassQueueSenders trace_lane_senders(const std::shared_ptr<HelperClassQueue>& queue,
                                           const std::shared_ptr<std::atomic<std::size_t>>& workers,
                                           std::size_t max_workers, const SharedHelperContext& shared) {
    return HelperClassQueueSenders{
        {std::make_shared<HelperClassQueue>(1), std::make_shared<HelperClassQueue>(1),
         std::make_shared<HelperClassQueue>(1), std::make_shared<HelperClassQueue>(1), queue},
        std::make_shared<quillvane_support::PoisonableMutex<UniqueFd>>(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC))),
        TraceLaneScaler(workers, max_workers,
                        [queue, shared](std::size_t index) {
                            spawn_helper_class_worker(HelperLane::TRACE_ROUND, index, queue, shared);
                        }),
        shared,
    };
}

// A trace lane of the real accept loop and workers: a queue of `queue_cap`, one worker to
// begin with growing to at most `max_workers`, rounds that hold until `gate` opens.
struct TraceLaneRig {
    // Workers may outlive the test's frame by a moment; what they reach stays alive with them.
    std::shared_ptr<RoundGate> gate = std::make_shared<RoundGate>();
    std::shared_ptr<test_support::TestMachine> machine = std::make_shared<test_support::TestMachine>();
    std::shared_ptr<HelperRuntimeContext> context = std::make_shared<HelperRuntimeContext>();
    std::shared_ptr<HelperClassQueue> queue;
    std::shared_ptr<std::atomic<std::size_t>> workers = std::make_shared<std::atomic<std::size_t>>(1);
    HelperClassQueueSenders senders;

    TraceLaneRig(std::size_t queue_cap, std::size_t max_workers)
        : queue(std::make_shared<HelperClassQueue>(queue_cap)),
          senders(trace_lane_senders(queue, workers, max_workers, context)) {
        context->state = test_support::make_test_state(*machine);
        context->trace_round = [gate = gate, machine = machine](const helper_trace::TraceRoundInput&,
                                                               const std::function<bool()>&) {
            return gate->run();
        };
        spawn_helper_class_workers(HelperLane::TRACE_ROUND, 1, queue, context);
    }

    // Runs the accept loop, every peer admitted, until `syscalls` has no connection left;
    // gives the loop's fatal error.
    std::string accept_all(GatedAccepts& syscalls) {
        AcceptLoopHooks hooks;
        hooks.authorize = [](int, access_policy::PeerTokenCache&) {
            return access_policy::PeerAuthorization{access_policy::AdmittedByCodeSignature{}};
        };
        hooks.record_trace_stats = [state = context->state](const TraceLaneStatsUpdate& update) {
            record_trace_lane_stats(state, update);
        };
        hooks.syscalls = &syscalls;
        return run_accept_loop(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), senders,
                               UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), NativeStartSchedule::not_due(),
                               std::move(hooks));
    }

    auto lane_stats() const {
        return *state::with_capture_state(context->state, [](CaptureState& s) { return s.trace_lane_stats; });
    }
};

constexpr std::string_view ROUND =
    R"(TRACE_ROUND {"schema_version":1,"target":"192.0.2.7","target_port":443,"probe_mode":"icmp",)"
    R"("round_profile":"steady","hop_limit":5,"slot_id":0})"
    "\n";

TEST(TraceLane, BusyOnlyOnceTheQueueIsFullAndNoWorkerCanBeAdded) {
    // A queue of 2, one worker growing to at most 2.
    TraceLaneRig rig(2, 2);

    GatedAccepts syscalls(*rig.gate);
    std::vector<UniqueFd> clients;
    // 1: worker 0 runs it. 2: one waits for one worker, so a second worker starts and runs it.
    // 3 and 4: wait in the queue (two workers, at most two). 5: the queue is full and no worker
    // can be added: BUSY.
    for (std::size_t started : {0u, 1u, 2u, 2u, 2u}) {
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(test_support::send_all(pair.client.get(), std::string(ROUND)));
        syscalls.next.push_back({std::move(pair.server), started});
        clients.push_back(std::move(pair.client));
    }
    testing::internal::CaptureStderr();
    const std::string fatal = rig.accept_all(syscalls);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fatal, "socket accept failed: Bad file descriptor");
    EXPECT_NE(log.find("quillvane_capture_helper queue saturated; sent BUSY for request_class=TRACE_ROUND"),
              std::string::npos)
        << log;
    EXPECT_EQ(test_support::read_until_closed(clients[4].get()),
              "BUSY {\"schema_version\":1,\"request_class\":\"TRACE_ROUND\",\"reason\":\"queue_saturated\","
              "\"retry_after_ms\":100}\n");
    EXPECT_EQ(rig.workers->load(), 2u);

    const auto busy = rig.lane_stats();
    EXPECT_EQ(busy.enqueued, 4u);
    EXPECT_EQ(busy.busy_rejected, 1u);
    EXPECT_EQ(busy.worker_count, 2u);
    EXPECT_EQ(busy.queue_depth, 2u);
    EXPECT_EQ(busy.active_workers, 2u);

    rig.gate->release();
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string reply = test_support::read_until_closed(clients[i].get());
        EXPECT_TRUE(reply.starts_with(R"({"schema_version":1,"probe_mode":"icmp","resolved_target_ip":"192.0.2.7",)"))
            << i << ": " << reply;
    }
    const auto done = rig.lane_stats();
    EXPECT_EQ(done.started, 4u);
    EXPECT_EQ(done.completed, 4u);
    EXPECT_EQ(done.active_workers, 0u);
    EXPECT_EQ(done.queue_depth, 0u);
}

TEST(TraceLane, QueuedRoundsOfPeersThatHaveGoneAreNotRun) {
    // One worker that never grows, and room for every request in the queue.
    TraceLaneRig rig(8, 1);

    GatedAccepts syscalls(*rig.gate);
    // 0: the worker runs it and holds. 1 to 5: queued behind it; the clients of 1 to 4 close
    // their connections once sent (the last one half-closes only: it still waits), and
    // client 5 stays.
    std::vector<UniqueFd> clients;
    for (std::size_t i = 0; i < 6; ++i) {
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(test_support::send_all(pair.client.get(), std::string(ROUND)));
        syscalls.next.push_back({std::move(pair.server), i == 0 ? 0u : 1u});
        if (i >= 1 && i <= 3) {
            pair.client.reset();
        } else if (i == 4) {
            ASSERT_EQ(::shutdown(pair.client.get(), SHUT_WR), 0);
        }
        clients.push_back(std::move(pair.client));
    }
    testing::internal::CaptureStderr();
    const std::string fatal = rig.accept_all(syscalls);
    EXPECT_EQ(fatal, "socket accept failed: Bad file descriptor");

    rig.gate->release();
    for (std::size_t i : {0u, 4u, 5u}) {
        const std::string reply = test_support::read_until_closed(clients[i].get());
        EXPECT_TRUE(reply.starts_with(R"({"schema_version":1,"probe_mode":"icmp","resolved_target_ip":"192.0.2.7",)"))
            << i << ": " << reply;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    {
        std::lock_guard lock(rig.gate->mutex);
        EXPECT_EQ(rig.gate->started, 3u) << "rounds of peers that had gone were run";
    }
    const auto lane = rig.lane_stats();
    EXPECT_EQ(lane.enqueued, 6u);
    EXPECT_EQ(lane.started, 6u);
    EXPECT_EQ(lane.completed, 3u);
    EXPECT_EQ(lane.error, 3u);
    EXPECT_EQ(lane.active_workers, 0u);
    const std::string skipped_line =
        "quillvane_capture_helper worker class=TRACE_ROUND index=0 connection error: "
        "peer closed the connection before its request started\n";
    std::size_t skipped = 0;
    for (std::size_t at = log.find(skipped_line); at != std::string::npos; at = log.find(skipped_line, at + 1)) {
        ++skipped;
    }
    EXPECT_EQ(skipped, 3u) << log;
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
