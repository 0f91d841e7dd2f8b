/*
 * Tests run_accept_loop against scripted syscalls and hooks on a virtual clock. Each client is a
 * socket pair whose client end has already sent its bytes. Its server end waits in the scripted
 * accept queue. For each connection the loop reads the first line and either queues it on a lane
 * or answers ERR or BUSY and closes. When the script runs out, accept fails with EBADF, which ends
 * the loop, and its fatal message is returned. Stderr is captured around the run so logs can be
 * compared exactly. Other tests cover the trace lane's worker growth, accept error handling and
 * the backoff of native capture starts.
 */
#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

using access_policy::AdmittedByCodeSignature;
using access_policy::AdmittedByDeveloperPolicy;
using access_policy::AuditToken;
using access_policy::PeerAuthorization;
using access_policy::PeerTokenCache;
using access_policy::Refused;
using quillvane_support::UniqueFd;

// Hands out prepared connections, then fails accept with EBADF, which ends the loop.
class ScriptedSyscalls : public AcceptSyscalls {
public:
    // Scripted accept results in order: a value is an accepted fd, an error is its errno.
    std::deque<std::expected<int, int>> accepts;
    // Consumed one per mode switch; when empty, switches succeed.
    std::deque<int> mode_switch_errors;  // errno for the next mode switches; 0 = success
    // Virtual time, advanced only by waits that time out and by pauses, so the start times the
    // tests expect are exact sums of timeouts.
    std::uint64_t clock_ms = 0;
    // Once more waits than this are made, wait_readable fails with EBADF, ending the loop.
    std::size_t max_waits = SIZE_MAX;
    std::vector<int> wait_timeouts;
    std::vector<std::pair<int, bool>> mode_switches;
    std::vector<std::chrono::milliseconds> pauses;
    // Order of accept, accept-error, pause and reserve steps, for tests that check sequencing.
    std::vector<std::string> events;
    int spares_reserved = 0;

    std::expected<int, int> accept(int) override {
        if (accepts.empty()) {
            return std::unexpected(EBADF);
        }
        auto next = accepts.front();
        accepts.pop_front();
        events.push_back(next ? "accept" : "accept-error");
        return next;
    }
    // Reports readable at once while a scripted accept is pending, without moving the clock;
    // otherwise it adds the full timeout to the clock. The timeout is recorded before the limit
    // check, so the failing call is also listed.
    std::expected<bool, int> wait_readable(int, int timeout_ms) override {
        wait_timeouts.push_back(timeout_ms);
        if (wait_timeouts.size() > max_waits) {
            return std::unexpected(EBADF);
        }
        if (!accepts.empty()) {
            return true;
        }
        clock_ms += static_cast<std::uint64_t>(timeout_ms);
        return false;
    }
    std::expected<void, int> set_nonblocking(int fd, bool nonblocking) override {
        // Recorded even when the scripted error makes the switch fail.
        mode_switches.emplace_back(fd, nonblocking);
        if (!mode_switch_errors.empty()) {
            int err = mode_switch_errors.front();
            mode_switch_errors.pop_front();
            if (err != 0) {
                return std::unexpected(err);
            }
        }
        return {};
    }
    void pause(std::chrono::milliseconds duration) override {
        pauses.push_back(duration);
        events.push_back("pause");
        clock_ms += static_cast<std::uint64_t>(duration.count());
    }
    std::uint64_t monotonic_ms() override { return clock_ms; }
    int reserve_spare() override {
        ++spares_reserved;
        events.push_back("reserve");
        // A real descriptor on /dev/null stands as the spare fd.
        return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
};

// Token the peer_token hook returns unless peer_token_ is reset.
constexpr AuditToken TOKEN_A = {1, 2, 3};

class AcceptLoopTest : public testing::Test {
protected:
    AcceptLoopTest() {
        // The reader is non-blocking so unread can find it empty; the writer becomes the lanes'
        // wake channel in make_senders.
        auto wake = test_support::make_socket_pair();
        wake_reader_ = std::move(wake.client);
        ::fcntl(wake_reader_.get(), F_SETFL, O_NONBLOCK);
        wake_writer_ = std::move(wake.server);
    }

    // Capacities: CONTROL_FAST 2, FLOW_EVIDENCE 1, ACCESS_DEMARCATION 1, ICMP_PROBE 1, TRACE_ROUND
    // `trace_capacity`; the trace lane starts with `workers` of at most `max_workers`.
    void make_senders(std::size_t trace_capacity = 3, std::size_t workers = 2, std::size_t max_workers = 3) {
        // Kept so tests can read the trace queue's depth and the worker count after the run.
        trace_queue_ = std::make_shared<HelperClassQueue>(trace_capacity);
        trace_workers_ = std::make_shared<std::atomic<std::size_t>>(workers);
        senders_.emplace(HelperClassQueueSenders{
            {std::make_shared<HelperClassQueue>(2), std::make_shared<HelperClassQueue>(1),
             std::make_shared<HelperClassQueue>(1), std::make_shared<HelperClassQueue>(1), trace_queue_},
            std::make_shared<quillvane_support::PoisonableMutex<UniqueFd>>(std::move(wake_writer_)),
            TraceLaneScaler(trace_workers_, max_workers,
                            [this](std::size_t index) {
                                // Records the worker index the scaler spawns; with
                                // new_worker_takes_one_, it also drains one trace connection, as a
                                // started worker would.
                                spawned_.push_back(index);
                                if (new_worker_takes_one_) {
                                    (void)trace_queue_->try_recv();
                                }
                            }),
            std::make_shared<HelperRuntimeContext>(),
        });
    }

    // A peer that has sent `bytes` (and shut its side when `close_after`).
    UniqueFd connect(const std::string& bytes, bool close_after = false) {
        auto pair = test_support::make_socket_pair();
        EXPECT_TRUE(test_support::send_all(pair.client.get(), bytes));
        if (close_after) {
            ::shutdown(pair.client.get(), SHUT_WR);
        }
        // The server end is released to the scripted accept, so the loop takes ownership; the
        // client end is returned to the test to read replies.
        sys_.accepts.emplace_back(pair.server.release());
        return std::move(pair.client);
    }

    // Builds default senders unless the test made its own, wires every hook to fixture state, and
    // runs the loop with stderr captured.
    std::string run(NativeStartSchedule schedule = NativeStartSchedule::not_due()) {
        if (!senders_) {
            make_senders();
        }
        AcceptLoopHooks hooks;
        // Copies the cache as it stands at each call, so tests can see what the loop kept between
        // connections; with no scripted decision it admits by code signature.
        hooks.authorize = [this](int, PeerTokenCache& cache) {
            caches_seen_.push_back(cache);
            if (decisions_.empty()) {
                return PeerAuthorization{AdmittedByCodeSignature{}};
            }
            auto decision = decisions_.front();
            decisions_.pop_front();
            return decision;
        };
        hooks.peer_token = [this](int) -> quillvane_support::Result<AuditToken> {
            if (!peer_token_) {
                return quillvane_support::error("no token");
            }
            return *peer_token_;
        };
        hooks.start_native = [this]() -> quillvane_support::Result<void> {
            // Stamps each start with the virtual clock; starts fail until more than
            // native_failures_before_success_ have been made.
            native_starts_.push_back(sys_.clock_ms);
            if (native_starts_.size() > native_failures_before_success_) {
                return {};
            }
            return quillvane_support::error("boom");
        };
        hooks.native_start_failed = [this](const NativeStartFailure& failure) { failures_.push_back(failure); };
        hooks.record_trace_stats = [this](const TraceLaneStatsUpdate& update) {
            trace_stats_.push_back(fmt::format("{}:{}/{}", update.rejected ? "rejected" : "queued",
                                               update.queue_depth, update.worker_count));
        };
        // A first line must arrive within 100 ms, read in 50 ms slices.
        hooks.first_line.deadline = std::chrono::milliseconds(100);
        hooks.first_line.read_slice = std::chrono::milliseconds(50);
        hooks.syscalls = &sys_;
        testing::internal::CaptureStderr();
        std::string fatal = run_accept_loop(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), *senders_,
                                            UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), schedule,
                                            std::move(hooks));
        log_ = testing::internal::GetCapturedStderr();
        return fatal;
    }

    HelperClassQueue& queue(HelperLane lane) { return senders_->queue(lane); }

    // MSG_DONTWAIT makes an empty result mean nothing is pending instead of blocking; at most 256
    // bytes are read.
    static std::string unread(int fd) {
        char buffer[256];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    ScriptedSyscalls sys_;
    UniqueFd wake_reader_;
    UniqueFd wake_writer_;
    std::optional<HelperClassQueueSenders> senders_;
    HelperClassQueueHandle trace_queue_;
    std::shared_ptr<std::atomic<std::size_t>> trace_workers_;
    std::vector<std::size_t> spawned_;
    bool new_worker_takes_one_ = false;
    std::deque<PeerAuthorization> decisions_;
    std::vector<PeerTokenCache> caches_seen_;
    std::optional<AuditToken> peer_token_ = TOKEN_A;
    std::vector<std::uint64_t> native_starts_;
    // SIZE_MAX means every native start fails.
    std::size_t native_failures_before_success_ = SIZE_MAX;
    std::vector<NativeStartFailure> failures_;
    std::vector<std::string> trace_stats_;  // "queued:<depth>/<workers>" or "rejected:..."
    std::string log_;
};

// Lines are queued as read, with leading blanks and CRLF kept; a line without a newline is
// accepted once the peer shuts its side. Accepted clients get no reply.
TEST_F(AcceptLoopTest, QueuesEachConnectionWithItsLineAsRead) {
    auto ping = connect("IPC_PING\n");
    auto trace = connect(" \tTRACE_ROUND {\"a\":1}\n");
    auto flow = connect("PULL_FLOW_EVIDENCE refresh_local\r\n");
    auto access = connect("PULL_ACCESS_DEMARCATION_EVIDENCE", true);
    auto icmp = connect("ICMP_PROBE_STREAM extra\n");

    EXPECT_EQ(run(), "socket accept failed: Bad file descriptor");

    struct Expect {
        HelperLane lane;
        std::string line;
    };
    const Expect expected[] = {
        {HelperLane::CONTROL_FAST, "IPC_PING\n"},
        {HelperLane::TRACE_ROUND, " \tTRACE_ROUND {\"a\":1}\n"},
        {HelperLane::FLOW_EVIDENCE, "PULL_FLOW_EVIDENCE refresh_local\r\n"},
        {HelperLane::ACCESS_DEMARCATION, "PULL_ACCESS_DEMARCATION_EVIDENCE"},
        {HelperLane::ICMP_PROBE, "ICMP_PROBE_STREAM extra\n"},
    };
    for (const auto& e : expected) {
        auto queued = queue(e.lane).try_recv();
        ASSERT_TRUE(queued.has_value()) << helper_lane_name(e.lane);
        EXPECT_EQ(queued->line, e.line);
        EXPECT_EQ(queued->lane, e.lane);
        EXPECT_TRUE(queued->stream.valid());
        // Checked after each receive: the fatal EBADF leaves every lane closed.
        EXPECT_TRUE(queue(e.lane).is_closed()) << "a fatal accept error releases the lanes";
    }
    // Only one wake byte is present; per FullLaneAnswersBusyAtOnce, it comes from the queued flow
    // connection.
    EXPECT_EQ(unread(wake_reader_.get()), "\x01");
    for (int fd : {ping.get(), trace.get(), flow.get(), icmp.get()}) {
        EXPECT_EQ(unread(fd), "");
    }
    // One waiting trace connection against two workers does not grow the lane.
    EXPECT_TRUE(spawned_.empty());
    EXPECT_EQ(log_, "");
}

// A developer-policy admission caches the peer's token, so the second call sees TOKEN_A; the
// refusal clears it, so the third sees none. The refused peer is closed without a reply.
TEST_F(AcceptLoopTest, RefusedPeerIsClosedSilentlyAndForgetsTheDeveloperPeer) {
    decisions_ = {PeerAuthorization{AdmittedByDeveloperPolicy{0}}, PeerAuthorization{Refused{"nope"}},
                  PeerAuthorization{AdmittedByCodeSignature{}}};
    auto admitted = connect("IPC_PING\n");
    auto refused = connect("IPC_PING\n");
    auto after = connect("IPC_PING\n");
    run();

    ASSERT_EQ(caches_seen_.size(), 3u);
    EXPECT_FALSE(caches_seen_[0].developer.has_value());
    EXPECT_EQ(caches_seen_[1].developer, TOKEN_A);
    EXPECT_FALSE(caches_seen_[2].developer.has_value());
    EXPECT_EQ(test_support::read_until_closed(refused.get()), "");
    EXPECT_EQ(queue(HelperLane::CONTROL_FAST).len(), 2u);
    EXPECT_EQ(log_, "");
}

// An unreadable token does not block a developer-policy admission; the cache simply stays empty.
TEST_F(AcceptLoopTest, DeveloperPeerWithoutReadableTokenIsStillAdmitted) {
    peer_token_.reset();
    decisions_ = {PeerAuthorization{AdmittedByDeveloperPolicy{0}}, PeerAuthorization{AdmittedByCodeSignature{}}};
    auto first = connect("IPC_PING\n");
    auto second = connect("IPC_PING\n");
    run();
    ASSERT_EQ(caches_seen_.size(), 2u);
    EXPECT_FALSE(caches_seen_[1].developer.has_value());
    EXPECT_EQ(queue(HelperLane::CONTROL_FAST).len(), 2u);
}

struct RejectCase {
    const char* name;
    std::string sent;
    bool close_after;
    std::string reply;
    std::string log;
};

class AcceptLoopRejectTest : public AcceptLoopTest, public testing::WithParamInterface<RejectCase> {};

// Every rejected connection gets its reply, is closed, and leaves all lanes empty.
TEST_P(AcceptLoopRejectTest, AnswersAndClosesAtTheBoundary) {
    const RejectCase& c = GetParam();
    auto client = connect(c.sent, c.close_after);
    run();
    EXPECT_EQ(test_support::read_until_closed(client.get()), c.reply);
    EXPECT_EQ(log_, c.log);
    for (HelperLane lane : ALL_HELPER_LANES) {
        EXPECT_EQ(queue(lane).len(), 0u);
    }
}

const std::string LONG_WORD(100, 'W');

// Tokens are cut to 80 characters before escaping, and bytes counts the whole line. For example,
// 100 W plus " x\n" is 103 bytes with 80 W shown. 79 a plus two two-byte é and \n is 84 bytes, and
// only one é fits. 79 a plus ESC, "bbb" and \n is 84 bytes, and ESC, as the 80th character, is
// escaped to \x1b. The disguising line is 2+3+3+3+1 = 12 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptLoopRejectTest,
    testing::Values(
        RejectCase{"end_of_stream", "", true, "ERR failed to read command\n",
                   "quillvane_capture_helper rejected connection: failed to parse incoming command: helper command "
                   "read EOF\n"},
        RejectCase{"silence", "", false, "ERR failed to read command\n",
                   "quillvane_capture_helper rejected connection: failed to parse incoming command: helper command "
                   "read timed out\n"},
        RejectCase{"blanks", "  \t \n", false, "ERR failed to read command\n",
                   "quillvane_capture_helper rejected connection: failed to parse incoming command: helper command "
                   "was empty\n"},
        RejectCase{"lower_case_word", "ipc_ping\n", false, "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: "
                   "token=\"ipc_ping\" bytes=9\n"},
        RejectCase{"long_word_cut_to_80_characters", LONG_WORD + " x\n", false, "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: token=\"" +
                       std::string(80, 'W') + "\" bytes=103\n"},
        RejectCase{"characters_not_bytes", std::string(79, 'a') + "\xc3\xa9\xc3\xa9\n", false,
                   "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: token=\"" +
                       std::string(79, 'a') + "\xc3\xa9\" bytes=84\n"},
        RejectCase{"control_bytes_escaped", "\x1b[2J\n", false, "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: "
                   "token=\"\\x1b[2J\" bytes=5\n"},
        // C1 controls, bidirectional overrides and backslashes would let a peer make the rest
        // of the line read differently.
        RejectCase{"disguising_characters_escaped", "\xc2\x9b" "31m\xe2\x80\xae" "x\\y\n", false,
                   "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: "
                   "token=\"\\u{009b}31m\\u{202e}x\\\\y\" bytes=12\n"},
        RejectCase{"cut_before_escaping", std::string(79, 'a') + "\x1b" "bbb\n", false, "ERR unknown command\n",
                   "quillvane_capture_helper rejected connection: unknown command at accept boundary: token=\"" +
                       std::string(79, 'a') + "\\x1b\" bytes=84\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// CONTROL_FAST holds 2, so IPC_PING and PULL_HELPER_STATS fill it and the third control line is
// answered BUSY. FLOW_EVIDENCE holds 1, so the second flow line is too. Both replies and log lines
// carry the same CONTROL text, with retry_after_ms 100.
TEST_F(AcceptLoopTest, FullLaneAnswersBusyAtOnce) {
    auto first = connect("IPC_PING\n");
    auto second = connect("PULL_HELPER_STATS\n");
    auto third = connect("IPC_PING\n");
    auto flow = connect("PULL_FLOW_EVIDENCE\n");
    auto flow_busy = connect("PULL_FLOW_EVIDENCE\n");
    run();
    const std::string busy =
        "BUSY {\"schema_version\":1,\"request_class\":\"CONTROL\",\"reason\":\"queue_saturated\","
        "\"retry_after_ms\":100}\n";
    EXPECT_EQ(test_support::read_until_closed(third.get()), busy);
    EXPECT_EQ(test_support::read_until_closed(flow_busy.get()), busy);
    EXPECT_EQ(unread(first.get()), "");
    EXPECT_EQ(queue(HelperLane::CONTROL_FAST).len(), 2u);
    EXPECT_EQ(unread(wake_reader_.get()), "\x01") << "only the queued flow connection wakes the worker";
    EXPECT_EQ(log_,
              "quillvane_capture_helper queue saturated; sent BUSY for request_class=CONTROL\n"
              "quillvane_capture_helper queue saturated; sent BUSY for request_class=CONTROL\n");
}

TEST_F(AcceptLoopTest, TraceLaneGrowsWhenAsManyWaitAsWorkersRunUpToItsCap) {
    make_senders(/*trace_capacity=*/3, /*workers=*/2, /*max_workers=*/3);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect("TRACE_ROUND {}\n"));
    }
    run();
    // 1 waiting < 2 workers; 2 waiting adds worker index 2; 3 waiting with 3 workers is the cap;
    // the 4th finds the queue full and no room to grow.
    EXPECT_EQ(spawned_, std::vector<std::size_t>({2}));
    EXPECT_EQ(trace_workers_->load(), 3u);
    // Each entry shows the queue depth and worker count after that connection's decision.
    EXPECT_EQ(trace_stats_, std::vector<std::string>({"queued:1/2", "queued:2/3", "queued:3/3", "rejected:3/3"}));
    EXPECT_EQ(trace_queue_->len(), 3u);
    EXPECT_EQ(test_support::read_until_closed(clients[3].get()),
              "BUSY {\"schema_version\":1,\"request_class\":\"TRACE_ROUND\",\"reason\":\"queue_saturated\","
              "\"retry_after_ms\":100}\n");
    EXPECT_EQ(log_, "quillvane_capture_helper queue saturated; sent BUSY for request_class=TRACE_ROUND\n");
}

// Depths 1/3 and 2/3 fill the queue of 2. The 3rd connection spawns index 3, whose worker drains
// one, so the retry queues at 2/4. The 4th repeats this with index 4 at 2/5. Nothing is refused,
// so nothing is logged.
TEST_F(AcceptLoopTest, FullTraceQueueAddsAWorkerAndTriesOnceMore) {
    make_senders(/*trace_capacity=*/2, /*workers=*/3, /*max_workers=*/5);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(connect("TRACE_ROUND {}\n"));
    }
    new_worker_takes_one_ = true;
    run();
    // The 3rd and the 4th each find the queue full; each added worker takes one connection,
    // so each retry is queued.
    EXPECT_EQ(spawned_, std::vector<std::size_t>({3, 4}));
    EXPECT_EQ(trace_queue_->len(), 2u);
    EXPECT_EQ(trace_stats_, std::vector<std::string>({"queued:1/3", "queued:2/3", "queued:2/4", "queued:2/5"}));
    EXPECT_EQ(log_, "");
}

// The second connection finds the queue of 1 full and grows the lane to 4. Nothing drains the
// queue, so the single retry fails and it is answered BUSY as TRACE_ROUND.
TEST_F(AcceptLoopTest, GrowthThatDoesNotFreeRoomAnswersBusy) {
    make_senders(/*trace_capacity=*/1, /*workers=*/3, /*max_workers=*/5);
    auto first = connect("TRACE_ROUND {}\n");
    auto second = connect("TRACE_ROUND {}\n");
    run();
    EXPECT_EQ(spawned_, std::vector<std::size_t>({3}));
    EXPECT_EQ(trace_stats_, std::vector<std::string>({"queued:1/3", "rejected:1/4"}));
    EXPECT_NE(test_support::read_until_closed(second.get()).find("\"TRACE_ROUND\""), std::string::npos);
}

struct AcceptErrorCase {
    const char* name;
    int err;
    bool temporary;
    std::string log;
};

class AcceptErrorTest : public AcceptLoopTest, public testing::WithParamInterface<AcceptErrorCase> {};

// Temporary errors are logged, the spare is given up, and the loop pauses 100 ms. EINTR and
// ECONNABORTED are retried silently. EINVAL is returned as the fatal message before the scripted
// connection is accepted.
TEST_P(AcceptErrorTest, TemporaryErrorsGiveUpTheSpareAndPause) {
    const AcceptErrorCase& c = GetParam();
    sys_.accepts.emplace_back(std::unexpected(c.err));
    auto client = connect("IPC_PING\n");
    std::string fatal = run();
    if (!c.temporary && !c.log.empty()) {
        EXPECT_EQ(fatal, c.log);
        EXPECT_EQ(sys_.events, std::vector<std::string>({"accept-error"}));
        return;
    }
    EXPECT_EQ(fatal, "socket accept failed: Bad file descriptor");
    EXPECT_EQ(log_, c.log);
    if (c.temporary) {
        // The spare is closed at once and opened again only after the next accepted connection.
        EXPECT_EQ(sys_.events, std::vector<std::string>({"accept-error", "pause", "accept", "reserve"}));
        EXPECT_EQ(sys_.pauses, std::vector<std::chrono::milliseconds>({std::chrono::milliseconds(100)}));
    } else {
        EXPECT_EQ(sys_.events, std::vector<std::string>({"accept-error", "accept"}));
    }
    EXPECT_EQ(queue(HelperLane::CONTROL_FAST).len(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptErrorTest,
    testing::Values(
        AcceptErrorCase{"emfile", EMFILE, true,
                        "quillvane_capture_helper: socket accept temporarily unavailable: Too many open files\n"},
        AcceptErrorCase{"enfile", ENFILE, true,
                        "quillvane_capture_helper: socket accept temporarily unavailable: Too many open files in "
                        "system\n"},
        AcceptErrorCase{"enobufs", ENOBUFS, true,
                        "quillvane_capture_helper: socket accept temporarily unavailable: No buffer space available\n"},
        AcceptErrorCase{"eagain", EAGAIN, true,
                        "quillvane_capture_helper: socket accept temporarily unavailable: Resource temporarily "
                        "unavailable\n"},
        AcceptErrorCase{"interrupted", EINTR, false, ""},
        AcceptErrorCase{"peer_aborted", ECONNABORTED, false, ""},
        AcceptErrorCase{"fatal", EINVAL, false, "socket accept failed: Invalid argument"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first 1000 ms wait returns at once because a connection is pending, and the connection is
// served. Each timed-out wait then starts capture: at 1000, 3000, 7000 and 15000, after delays of
// 1, 2, 4 and 8 s. The sixth wait passes max_waits and ends the loop.
TEST_F(AcceptLoopTest, FailedNativeStartsBackOffWhileConnectionsAreServed) {
    sys_.max_waits = 5;
    auto client = connect("IPC_PING\n");
    EXPECT_EQ(run(NativeStartSchedule::due_now()), "socket accept failed: Bad file descriptor");

    EXPECT_EQ(native_starts_, std::vector<std::uint64_t>({0, 1000, 3000, 7000, 15000}));
    EXPECT_EQ(sys_.wait_timeouts, std::vector<int>({1000, 1000, 2000, 4000, 8000, 8000}))
        << "the first wait is cut short by the waiting connection";
    EXPECT_EQ(queue(HelperLane::CONTROL_FAST).len(), 1u);
    ASSERT_EQ(failures_.size(), 5u);
    const std::uint64_t delays[] = {1, 2, 4, 8, 8};
    std::string expected_log;
    for (std::size_t i = 0; i < failures_.size(); ++i) {
        EXPECT_EQ(failures_[i].failures, i + 1);
        EXPECT_EQ(failures_[i].retry_delay_secs, delays[i]);
        EXPECT_EQ(failures_[i].message, "failed to start native capture worker: boom");
        expected_log += fmt::format(
            "quillvane_capture_helper failed to start native capture worker: boom retry_delay_secs={}\n", delays[i]);
    }
    EXPECT_EQ(log_, expected_log);
    // Only the first failure switches the listener; the accepted connection is made blocking.
    ASSERT_EQ(sys_.mode_switches.size(), 2u);
    EXPECT_TRUE(sys_.mode_switches[0].second);
    EXPECT_FALSE(sys_.mode_switches[1].second);
}

// Starts at 0 and 1000 fail and the one at 3000 succeeds, so no later start is due. The listener
// is switched back to blocking, on the same fd.
TEST_F(AcceptLoopTest, SuccessfulStartEndsTheScheduleAndRestoresBlockingAccept) {
    native_failures_before_success_ = 2;
    EXPECT_EQ(run(NativeStartSchedule::due_now()), "socket accept failed: Bad file descriptor");
    EXPECT_EQ(native_starts_, std::vector<std::uint64_t>({0, 1000, 3000}));
    ASSERT_EQ(sys_.mode_switches.size(), 2u);
    EXPECT_TRUE(sys_.mode_switches[0].second);
    EXPECT_FALSE(sys_.mode_switches[1].second);
    EXPECT_EQ(sys_.mode_switches[0].first, sys_.mode_switches[1].first);
}

TEST_F(AcceptLoopTest, ListenerThatCannotBecomeNonBlockingKeepsTheStartDueNow) {
    native_failures_before_success_ = 2;
    sys_.mode_switch_errors = {EAGAIN};
    run(NativeStartSchedule::due_now());
    // The first failure is dropped with the switch's error; the start is tried again after
    // the pause and only then counted.
    EXPECT_EQ(native_starts_, std::vector<std::uint64_t>({0, 100, 1100}));
    EXPECT_EQ(log_,
              "quillvane_capture_helper: socket accept temporarily unavailable: Resource temporarily unavailable\n"
              "quillvane_capture_helper failed to start native capture worker: boom retry_delay_secs=1\n");
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].failures, 1u);
}

// With no start due, the loop blocks in accept: no waits and no mode switches.
TEST_F(AcceptLoopTest, NothingToStartAcceptsWithoutWaiting) {
    auto client = connect("IPC_PING\n");
    run(NativeStartSchedule::not_due());
    EXPECT_TRUE(native_starts_.empty());
    EXPECT_TRUE(sys_.wait_timeouts.empty());
    EXPECT_TRUE(sys_.mode_switches.empty());
}

TEST(NativeStartSchedule, RetryDelaysDoubleUpToEightSeconds) {
    // Zero and one failure both give 1 s; the delay then doubles and is capped at 8 s, even at
    // UINT32_MAX.
    const std::pair<std::uint32_t, std::uint64_t> rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 8}, {UINT32_MAX, 8}};
    for (auto [failures, delay] : rows) {
        EXPECT_EQ(native_start_retry_delay_secs(failures), delay) << failures;
    }
    auto schedule = NativeStartSchedule::due_now();
    EXPECT_EQ(schedule.remaining_ms(5), 0u);
    // Returns the failure count; the next start is due 1 s after 100, at 1100, so 500 ms remain at
    // 600.
    EXPECT_EQ(schedule.record_failure(100), 1u);
    EXPECT_EQ(schedule.remaining_ms(600), 500u);
    EXPECT_EQ(schedule.remaining_ms(5000), 0u);
    schedule.record_success();
    // After a success, and for not_due, nothing is scheduled, so remaining_ms is empty rather than
    // zero.
    EXPECT_EQ(schedule.remaining_ms(0), std::nullopt);
    EXPECT_EQ(NativeStartSchedule::not_due().remaining_ms(0), std::nullopt);
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
