// PULL_FLOW_EVIDENCE: its tokens, its reply, the signal to a capture-command child, and the
// kept flow-evidence connection scripted over a socket pair.
#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using quillvane_support::UniqueFd;
using Reason = quillvane_domain::HelperPacketCaptureRestartReason;

// This fixed wall-clock value in milliseconds is injected through the state environment. The
// seeded flow is dated relative to it, 10 ms earlier.
constexpr std::uint64_t COMMAND_NOW = 1'700'000'100'000;

// ---- tokens ----

TEST(FlowEvidenceRequest, Tokens) {
    struct Case {
        const char* payload;
        bool refresh, restart, capability;
        std::optional<Reason> reason;
        std::vector<std::string> ips;
    };
    const Case cases[] = {
        {"", false, false, false, std::nullopt, {}},
        {"REFRESH_LOCAL Restart_Capture", true, true, false, std::nullopt, {}},
        {"refresh_local local_ip=10.0.0.1 restart_reason=topology_changed", true, false, false, std::nullopt, {}},
        {"RESTART_REASON=topology_changed RESTART_REASON=capture_mismatch", false, false, false,
         Reason::TopologyChanged, {}},
        {"RESTART_REASON=bogus RESTART_REASON=topology_changed", false, false, false, std::nullopt, {}},
        {"checkpoint_capability CHECKPOINT_CAPABILITY", false, false, true, std::nullopt, {}},
        {"LOCAL_IP=127.0.0.1 LOCAL_IP=::1 LOCAL_IP=[fe80::1] LOCAL_IP=10.0.0.01 LOCAL_IP=10.0.0.1:80", false, false,
         false, std::nullopt, {}},
        {"LOCAL_IP=2001:DB8:0:0::1 LOCAL_IP=10.0.0.2 LOCAL_IP=10.0.0.2 CAPTURE_CHECKPOINT", false, false, false,
         std::nullopt, {"10.0.0.2", "2001:db8::1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto request = active_probes::parse_flow_evidence_request(c.payload);
        EXPECT_EQ(request.refresh_local, c.refresh);
        EXPECT_EQ(request.restart_capture, c.restart);
        EXPECT_EQ(request.checkpoint_capability, c.capability);
        EXPECT_EQ(request.restart_reason, c.reason);
        EXPECT_EQ(request.expected_local_ips, c.ips);
    }
    std::string twenty;
    for (int i = 10; i < 30; ++i) twenty += " LOCAL_IP=10.0.0." + std::to_string(i);
    const auto request = active_probes::parse_flow_evidence_request(twenty);
    ASSERT_EQ(request.expected_local_ips.size(), 16u);
    EXPECT_EQ(request.expected_local_ips.front(), "10.0.0.10");
    EXPECT_EQ(request.expected_local_ips.back(), "10.0.0.25");
}

// ---- the signal ----

TEST(TerminatePacketCaptureChild, RefusesValuesThatAddressGroupsOrEveryProcess) {
    // Cast to a signed 32-bit pid_t, 0x80000000 is negative and 0xFFFFFFFF is -1. For kill, zero
    // targets the caller's group, a negative value a group, and -1 every process. For each of
    // these values, and for 1, the function must report failure.
    for (std::uint32_t pid : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(active_probes::terminate_packet_capture_child(pid)) << pid;
    }
}

// A forked child that leads a process group of its own, with a grandchild in that group;
// both wait for a signal. Gives the child's pid and the grandchild's.
std::pair<pid_t, pid_t> fork_group_leader() {
    // The pipe carries the grandchild's pid from the child to the parent. The child calls
    // setpgid(0, 0) before forking, so the grandchild inherits the new group. Each process pauses
    // until a signal ends it. A failed pipe gives {-1, -1}.
    int ready[2];
    if (::pipe(ready) != 0) return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::pause();
            ::_exit(0);
        }
        (void)!::write(ready[1], &grandchild, sizeof grandchild);
        ::pause();
        ::_exit(0);
    }
    // Set from both sides, so the group exists whichever runs first.
    ::setpgid(child, child);
    ::close(ready[1]);
    // This read blocks until the child writes, so the grandchild exists in the group before any
    // test signals it.
    pid_t grandchild = -1;
    (void)!::read(ready[0], &grandchild, sizeof grandchild);
    ::close(ready[0]);
    return {child, grandchild};
}

// The child must die of SIGTERM, and the grandchild must also leave. The grandchild counts as gone
// once its state letter is Z, or once its /proc entry has vanished, which leaves the letter empty.
TEST(TerminatePacketCaptureChild, SignalsTheChildsWholeGroupAndCountsAGoneOneAsDelivered) {
    const auto [child, grandchild] = fork_group_leader();
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(active_probes::terminate_packet_capture_child(static_cast<std::uint32_t>(child)));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The grandchild got the signal too; its exit is seen through its group leaving the
    // process table, polled without a fixed wait.
    for (int tries = 0; tries < 5000 && ::kill(grandchild, 0) == 0; ++tries) {
        std::string stat;
        // Three fields are read and the third, the process state letter, is kept. A stat file that
        // won't open leaves the string empty.
        std::ifstream(fmt::format("/proc/{}/stat", grandchild)) >> stat >> stat >> stat;
        // A zombie has already exited, so polling can stop early.
        if (stat == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string state_letter;
    std::ifstream(fmt::format("/proc/{}/stat", grandchild)) >> state_letter >> state_letter >> state_letter;
    EXPECT_TRUE(state_letter.empty() || state_letter == "Z") << state_letter;
    // Reaped: no such process any more.
    EXPECT_TRUE(active_probes::terminate_packet_capture_child(static_cast<std::uint32_t>(child)));
}

// ---- the command and the kept connection ----

// One line from `fd` (with its newline), waiting at most 5 s; what arrived when it closed.
std::string read_line(int fd) {
    // Reading one byte at a time never consumes bytes past the newline, so later replies stay for
    // the next call. A five-second poll timeout returns what arrived plus a marker, so a missing
    // reply fails the test instead of hanging it. End of stream returns the partial line.
    std::string line;
    char c = 0;
    for (;;) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 5000) <= 0) return line + "<timeout>";
        if (::recv(fd, &c, 1, 0) != 1) return line;
        line += c;
        if (c == '\n') return line;
    }
}

// A flow-evidence envelope is one JSON line whose schema_version is 4.
bool is_envelope(const std::string& line) {
    return line.starts_with(R"({"schema_version":4,"captured_at_ms":)") && line.ends_with("}\n");
}

// Each test owns a context with a controlled clock and local addresses, a queue of capacity 4, and
// a non-blocking wake socket pair. The kept-connection loop watches wake_reader, and tests write
// to wake_writer to announce a queued connection.
class FlowEvidenceCommandTest : public ::testing::Test {
protected:
    // This is atomic because the environment lambda reads it, possibly on the loop thread. It is
    // declared before context, which make_context builds during member initialization.
    std::atomic<std::uint64_t> wall_ms{COMMAND_NOW};
    std::shared_ptr<HelperRuntimeContext> context = make_context();
    server::HelperClassQueue queue{4};
    UniqueFd wake_reader;
    UniqueFd wake_writer;

    FlowEvidenceCommandTest() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        wake_reader = UniqueFd(fds[0]);
        wake_writer = UniqueFd(fds[1]);
    }

    // The state environment reports one local address while the context's own local_addresses
    // reports two. Reverse DNS resolves no names, so lookups stay local.
    std::shared_ptr<HelperRuntimeContext> make_context() {
        state::StateEnvironment environment;
        environment.wall_ms = [this] { return wall_ms.load(); };
        environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2"}; };
        environment.reverse_dns = state::resolve_no_name;
        auto shared = state::CaptureState::with_ndpi_classifier(std::move(environment));
        EXPECT_TRUE(shared.has_value());
        auto made = std::make_shared<HelperRuntimeContext>();
        made->state = *shared;
        made->local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "198.51.100.99"}; };
        return made;
    }

    // The result is dereferenced without a check, so this must not be called after a test has
    // poisoned the state.
    std::uint64_t flow_commands() {
        return *state::with_capture_state(context->state, [](state::CaptureState& s) {
            return s.command_stats.flow_evidence;
        });
    }

    // Serves `payload` as one PULL_FLOW_EVIDENCE and gives the reply line.
    std::string pull(std::string_view payload) {
        // pull_flow_evidence is called directly, with no dispatcher or word split, and the server
        // end is closed so the reply can be read to end of stream.
        auto pair = test_support::make_socket_pair();
        auto served = active_probes::pull_flow_evidence(pair.server.get(), *context, payload);
        EXPECT_TRUE(served.has_value()) << (served ? "" : served.error());
        pair.server.reset();
        return test_support::read_until_closed(pair.client.get());
    }

    // Runs the kept-connection handler on a thread; the test talks through `client`.
    std::future<quillvane_support::Result<void>> start_loop(UniqueFd server_end, std::string first_line) {
        // The lambda is mutable so it can move the captured fd into the loop. The std::async
        // future waits on destruction, so a loop that never returns would hang teardown.
        return std::async(std::launch::async, [this, fd = std::move(server_end), first_line]() mutable {
            return active_probes::handle_flow_evidence_connection_loop(std::move(fd), context, first_line,
                                                                       wake_reader.get(), queue);
        });
    }
};

// A bare CAPTURE_CHECKPOINT answers null and is not counted as an evidence pull. With
// refresh_local it yields a full envelope, counted once, with no capture_checkpoint_v1 field.
// CHECKPOINT_CAPABILITY adds that field, set to false.
TEST_F(FlowEvidenceCommandTest, CheckpointAndEnvelopeReplies) {
    EXPECT_EQ(pull("CAPTURE_CHECKPOINT"), "null\n");
    EXPECT_EQ(flow_commands(), 0u) << "a checkpoint is not an evidence pull";

    const std::string envelope = pull("CAPTURE_CHECKPOINT refresh_local");
    EXPECT_TRUE(is_envelope(envelope)) << envelope;
    EXPECT_EQ(envelope.find("capture_checkpoint_v1"), std::string::npos);
    EXPECT_EQ(flow_commands(), 1u);

    const std::string capable = pull("CHECKPOINT_CAPABILITY");
    EXPECT_NE(capable.find(R"("capture_checkpoint_v1":false)"), std::string::npos) << capable;
}

// One cached TCP flow (protocol 6), last seen 10 ms before the clock, is seeded so the reply must
// list it. restart_capture without refresh_local neither marks a restart pending nor stores
// expected addresses. refresh_local with LOCAL_IP stores the given set.
TEST_F(FlowEvidenceCommandTest, ReportsEvidenceAndAppliesLocalAddressesOnlyOnRefresh) {
    (void)state::with_capture_state(context->state, [](state::CaptureState& s) {
        CachedFlowEvidence entry;
        entry.endpoint = "198.51.100.10:443";
        entry.local_ip = "192.0.2.2";
        entry.local_port = 50000;
        entry.l4_proto = 6;
        entry.port = 443;
        entry.last_seen_ms = COMMAND_NOW - 10;
        s.flow_evidence.emplace(FlowEvidenceKey{"192.0.2.2", 50000, "198.51.100.10:443", 6}, std::move(entry));
    });
    const std::string reply = pull("restart_capture LOCAL_IP=192.0.2.2");
    EXPECT_NE(reply.find(R"("evidences":[{"endpoint":"198.51.100.10:443")"), std::string::npos) << reply;
    auto pending = [this] {
        return *state::with_capture_state(context->state, [](state::CaptureState& s) {
            return std::make_pair(s.packet_restart_pending, s.expected_local_ips);
        });
    };
    EXPECT_FALSE(pending().first) << "restart_capture without refresh_local changes nothing";
    EXPECT_TRUE(pending().second.empty());

    (void)pull("refresh_local LOCAL_IP=192.0.2.2");
    EXPECT_EQ(pending().second, state::LocalAddressSet{"192.0.2.2"});
}

// Each case registers a forked group leader as the capture-command session, and the pull with
// refresh_local and restart_capture must send it SIGTERM. In the first case the bogus first
// RESTART_REASON leaves no parsed reason, and capture_mismatch is recorded. In the second, the
// valid reason is recorded as given.
TEST_F(FlowEvidenceCommandTest, RestartSignalsTheCaptureCommandChild) {
    struct Case {
        const char* payload;
        const char* reason;
    };
    const Case cases[] = {
        {"refresh_local RESTART_CAPTURE RESTART_REASON=bogus RESTART_REASON=topology_changed", "capture_mismatch"},
        {"Refresh_Local restart_capture RESTART_REASON=structural_no_egress", "structural_no_egress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Only the leader's pid is registered. The grandchild shares its group, so the same signal
        // ends it too.
        const pid_t child = fork_group_leader().first;
        ASSERT_GT(child, 0);
        (void)state::with_capture_state(context->state, [child](state::CaptureState& s) {
            s.begin_packet_command_capture_session(static_cast<std::uint32_t>(child));
        });
        EXPECT_TRUE(is_envelope(pull(c.payload)));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        auto seen = *state::with_capture_state(context->state, [child](state::CaptureState& s) {
            const bool pending = s.packet_restart_pending;
            const auto reason = s.last_packet_restart_reason;
            // Finishing the session under the same lock leaves no registered child for the next
            // case.
            s.finish_packet_command_capture(static_cast<std::uint32_t>(child));
            return std::make_pair(pending, reason);
        });
        EXPECT_TRUE(seen.first) << "a delivered signal leaves the restart pending";
        EXPECT_EQ(seen.second, std::optional<std::string>(c.reason));
    }
}

// Throwing an int out of the callback poisons the state. The pull still succeeds, with an envelope
// whose evidence list is empty.
TEST_F(FlowEvidenceCommandTest, PoisonedStateGivesTheDefaultReply) {
    try {
        (void)state::with_capture_state(context->state, [](state::CaptureState&) -> int { throw 1; });
    } catch (int) {
    }
    const std::string reply = pull("refresh_local");
    EXPECT_TRUE(is_envelope(reply)) << reply;
    EXPECT_NE(reply.find(R"("evidences":[])"), std::string::npos) << reply;
}

// This is one scripted exchange with the kept flow-evidence loop. The first line is served before
// any sends are written.
struct KeptScript {
    const char* name;
    std::string first_line;
    std::vector<std::string> sends;      // written by the client, in order
    std::vector<std::string> replies;    // "ENVELOPE" or an exact line, in order
    bool client_closes;                  // the client closes after its sends
    std::optional<std::string> error;    // the handler's error, none for success
};

class KeptConnection : public FlowEvidenceCommandTest, public ::testing::WithParamInterface<KeptScript> {};

// All sends are written before any reply is read, so lines that arrive together in one read must
// still each get their own reply. The loop must finish within ten seconds, and afterwards the
// client must see end of stream with nothing more.
TEST_P(KeptConnection, Script) {
    const KeptScript& script = GetParam();
    auto pair = test_support::make_socket_pair();
    auto done = start_loop(std::move(pair.server), script.first_line);
    for (const auto& bytes : script.sends) ASSERT_TRUE(test_support::send_all(pair.client.get(), bytes));
    for (const auto& expected : script.replies) {
        const std::string line = read_line(pair.client.get());
        if (expected == "ENVELOPE") {
            EXPECT_TRUE(is_envelope(line)) << line.substr(0, 200);
        } else {
            EXPECT_EQ(line, expected);
        }
    }
    // Only the write side is shut, so the client can still read whatever the loop sends before it
    // ends.
    if (script.client_closes) ::shutdown(pair.client.get(), SHUT_WR);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto result = done.get();
    if (script.error) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), *script.error);
    } else {
        EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(test_support::read_until_closed(pair.client.get()), "") << "nothing more after the end";
}

// "PULL_FLOW_EVIDENCE" is 18 bytes, so this line is 65535 bytes before its newline and is served.
// The 65536 bytes with no newline end the loop with the limit error. Blank lines get no reply. A
// PULL_HELPER_STATS line gets the class-mismatch reply and ends the loop without error, and the
// evidence line written after it is never answered. Invalid UTF-8 ends the loop with a read error.
const std::string LONG_LINE = "PULL_FLOW_EVIDENCE" + std::string(65535 - 18, ' ');

INSTANTIATE_TEST_SUITE_P(
    Flow, KeptConnection,
    ::testing::Values(
        KeptScript{"first_line_then_peer_closes", "PULL_FLOW_EVIDENCE\n", {}, {"ENVELOPE"}, true, std::nullopt},
        KeptScript{"two_lines_in_one_write_and_an_empty_one",
                   "PULL_FLOW_EVIDENCE\n",
                   {"\n  \r\nPULL_FLOW_EVIDENCE LOCAL_IP=192.0.2.2\nPULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT\n",
                    "PULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT\n"},
                   {"ENVELOPE", "ENVELOPE", "null\n", "null\n"},
                   true,
                   std::nullopt},
        KeptScript{"a_line_of_another_lane",
                   "PULL_FLOW_EVIDENCE\n",
                   {"PULL_HELPER_STATS\nPULL_FLOW_EVIDENCE\n"},
                   {"ENVELOPE", "ERR command class mismatch\n"},
                   false,
                   std::nullopt},
        KeptScript{"a_line_of_65535_bytes_is_served",
                   "PULL_FLOW_EVIDENCE\n",
                   {LONG_LINE + "\n"},
                   {"ENVELOPE", "ENVELOPE"},
                   true,
                   std::nullopt},
        KeptScript{"65536_bytes_without_newline",
                   "PULL_FLOW_EVIDENCE\n",
                   {std::string(65536, 'x')},
                   {"ENVELOPE"},
                   false,
                   "helper flow command exceeded connection limit"},
        KeptScript{"invalid_utf8",
                   "PULL_FLOW_EVIDENCE\n",
                   {"PULL_FLOW_EVIDENCE \xff\n"},
                   {"ENVELOPE"},
                   false,
                   "failed to read flow command line: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop keeps serving lines on its connection. Once a FLOW_EVIDENCE connection is queued and a
// wake byte arrives, it must return success, close its own client without a reply, and drain the
// wake byte.
TEST_F(FlowEvidenceCommandTest, AnotherWaitingConnectionTakesOver) {
    auto pair = test_support::make_socket_pair();
    auto done = start_loop(std::move(pair.server), "PULL_FLOW_EVIDENCE\n");
    EXPECT_TRUE(is_envelope(read_line(pair.client.get())));
    ASSERT_TRUE(test_support::send_all(pair.client.get(), "PULL_FLOW_EVIDENCE\n"));
    EXPECT_TRUE(is_envelope(read_line(pair.client.get()))) << "the kept connection serves further lines";
    // Within 50 ms the loop has not returned, which shows it is waiting for more input.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "it waits for more";

    auto second = test_support::make_socket_pair();
    server::QueuedHelperConnection queued;
    queued.line = "PULL_FLOW_EVIDENCE\n";
    queued.stream = std::move(second.server);
    queued.lane = server::HelperLane::FLOW_EVIDENCE;
    ASSERT_TRUE(queue.try_send(std::move(queued)).has_value());
    // The connection is queued before the wake byte is written, so it is already in the queue when
    // the loop wakes.
    ASSERT_EQ(::write(wake_writer.get(), "\x01", 1), 1);

    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(test_support::read_until_closed(pair.client.get()), "") << "closed without a reply";
    char byte = 0;
    // The wake reader is non-blocking, so read fails once the byte has been drained.
    EXPECT_LT(::read(wake_reader.get(), &byte, 1), 0) << "the wake byte was drained";
}

// With the writer closed before the loop starts, the loop still answers its first line. It then
// sees end of stream on the wake socket and ends with the closed-channel error.
TEST_F(FlowEvidenceCommandTest, ClosedWakePairEndsTheConnection) {
    wake_writer.reset();
    auto pair = test_support::make_socket_pair();
    auto done = start_loop(std::move(pair.server), "PULL_FLOW_EVIDENCE\n");
    EXPECT_TRUE(is_envelope(read_line(pair.client.get())));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "flow wake channel closed");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
