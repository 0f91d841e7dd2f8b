// The capture-command collectors with real shell commands: back-off and status records,
// stream ends and errors with the exit description, the rate limit of repeated error
// lines, requested restarts, the interruptible wait on an injected clock, and the text
// collector's runs. Sleeps are injected; nothing here waits a back-off for real.
#include "quillvane_capture_helper/helper_runtime/collector/capture_collectors.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/flow_evidence_command.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/tests/support/test_state.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;
namespace protocol = quillvane_capture::protocol;
namespace fb = quillvane_capture::test;
using quillvane_capture_helper::test_support::make_test_state;
using quillvane_capture_helper::test_support::TestMachine;
using state::CaptureCollectorKind;

// Waits (bounded) until `condition` holds; the collectors run on real child processes.
template <class Condition>
bool eventually(Condition condition) {
    // Bounded at 20 s so a stuck child process fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts.
    return condition();
}

// A pcap file with one DNS answer and one TLS ClientHello of the client 192.0.2.2.
fb::Bytes small_pcap() {
    fb::Bytes out;
    // pcap global header, little-endian: magic, version 2.4, zone 0, sigfigs 0, snaplen 65535,
    // link type 1 (Ethernet).
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) fb::put32le(out, v);
    // One A/IN answer whose name is the compression pointer to offset 12, the question name.
    const std::vector<fb::DnsRecord> answers = {{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, 12})}};
    fb::ClientHelloSpec hello;
    hello.extensions = {fb::sni("api.example.com")};
    const fb::Bytes frames[] = {
        fb::ethernet(0x0800, fb::ipv4({192, 0, 2, 1}, fb::CLIENT4, 17,
                                      fb::udp(53, 40000, fb::dns_message(fb::dns_name("api.example.com"), answers)))),
        fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, {198, 51, 100, 12}, 6, fb::tcp(50000, 443, fb::client_hello(hello)))),
    };
    for (const auto& frame : frames) {
        // Per-record header: seconds, microseconds, captured length and original length, both the
        // full frame size, so nothing is truncated.
        for (std::uint32_t v : {1'700'000'000u, 0u, static_cast<std::uint32_t>(frame.size()),
                                static_cast<std::uint32_t>(frame.size())}) {
            fb::put32le(out, v);
        }
        fb::append(out, frame);
    }
    return out;
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named by pid and test name so concurrent runs and tests never share the pcap or counter
        // files.
        dir = std::filesystem::temp_directory_path() /
              ("collector-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        const auto bytes = small_pcap();
        std::ofstream(dir / "small.pcap", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Locked because the restart test runs run_once on another thread while the test thread
        // reads the log.
        environment.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            log.emplace_back(line);
        };
        // Any real sleep fails the test: run_once returns its back-off delay rather than waiting
        // it out; only the retry-wait test replaces this.
        environment.sleep = [](std::chrono::milliseconds) { FAIL() << "the collector slept for real"; };
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Copies the collector's status record out under the state lock.
    protocol::CaptureCollectorStatusRecord status(CaptureCollectorKind kind) {
        return *state::with_capture_state(shared, [kind](state::CaptureState& s) {
            return kind == CaptureCollectorKind::Packet ? s.packet_collector_status : s.text_collector_status;
        });
    }
    std::vector<std::string> take_log() {
        std::lock_guard lock(log_mutex);
        // Empties the log, so each call returns only the lines logged since the previous call.
        return std::exchange(log, {});
    }
    std::string file(const char* name) const { return (dir / name).string(); }

    std::filesystem::path dir;
    TestMachine machine;
    state::SharedCaptureState shared = make_test_state(machine);
    collector::CollectorEnvironment environment;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST(CaptureRetryDelay, GrowsToEightSeconds) {
    // The delay is 1 s for zero or one failure, doubles with each failure after that, and stays
    // capped at 8, even at UINT32_MAX.
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 8}, {UINT32_MAX, 8}};
    for (const auto& [failures, delay] : cases) EXPECT_EQ(collector::capture_retry_delay_secs(failures), delay) << failures;
}

TEST_F(CollectorTest, PacketCommandThatCannotStartBacksOffWithItsStartError) {
    // A shell that does not exist makes every spawn fail; the recorded error names the command and
    // the OS error text.
    environment.shell = "/nonexistent/sh";
    collector::PacketCommandCollector packets("tcpdump -w -", shared, environment);
    const std::string text = "failed to spawn packet capture command 'tcpdump -w -': No such file or directory";
    // Each failed start returns the next delay and writes one log line; the record's failure count
    // tracks the collector's own count.
    for (std::uint64_t delay : {1, 2, 4, 8, 8}) {
        EXPECT_EQ(packets.run_once(), delay);
        const auto record = status(CaptureCollectorKind::Packet);
        EXPECT_EQ(record.state, "restarting");
        EXPECT_EQ(record.last_error, text);
        EXPECT_EQ(record.consecutive_failures, packets.consecutive_failures());
        EXPECT_EQ(record.next_retry_delay_secs, delay);
    }
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "quillvane_capture_helper packet capture status=restarting consecutive_failures=5 "
                        "retry_delay_secs=8 reason=" + text);
}

TEST_F(CollectorTest, PacketStreamThatEndsIsIngestedAndRecordedWithoutALogLine) {
    // cat ends the stream after two frames, and even that clean end counts as a failure (delays 1
    // then 2), but it is recorded without being logged.
    collector::PacketCommandCollector packets("cat '" + file("small.pcap") + "'", shared, environment);
    EXPECT_EQ(packets.run_once(), 1u);
    EXPECT_EQ(packets.run_once(), 2u);
    const auto record = status(CaptureCollectorKind::Packet);
    EXPECT_EQ(record.last_error, "packet capture stream ended: exit_status=exit status: 0");
    EXPECT_EQ(record.consecutive_failures, 2u);
    EXPECT_TRUE(take_log().empty());
    auto seen = *state::with_capture_state(shared, [](state::CaptureState& s) {
        return std::make_tuple(s.packet_capture_stats.frames_seen, s.packet_capture_stats.dns_answer_mappings_emitted,
                               s.packet_capture_child_pid, s.capture_session_id);
    });
    // After two runs of the two-frame file: 4 frames seen and 2 DNS mappings, no child pid left
    // behind, and session id 2.
    EXPECT_EQ(seen, std::make_tuple(std::uint64_t{4}, std::uint64_t{2}, std::optional<std::uint32_t>{}, std::uint64_t{2}));
}

TEST_F(CollectorTest, RepeatedStreamErrorIsLoggedFirstThenEveryThirtiethTime) {
    // 31 runs print the same garbage (and keep running until killed); then another garbage.
    const std::string counter = file("runs");
    // The counter file counts runs: runs with n from 0 to 30 (31 runs) print the same bad header,
    // and run 32 prints a different one; exec sleep keeps the pipe open, so each run ends with the
    // child killed by SIGKILL.
    const std::string command = "n=$(cat '" + counter + "' 2>/dev/null || echo 0); echo $((n+1)) > '" + counter +
                                "'; if [ $n -ge 31 ]; then printf 'XYZWabcdefghijklmnopqrst'; else printf "
                                "'garbage-garbage-garbage-'; fi; exec sleep 600";
    collector::PacketCommandCollector packets(command, shared, environment);
    // Logs only the first failure, the 30th (flagged parse_error_persists=true) and the 32nd,
    // whose reason changed; the 31st repeat stays silent.
    for (int run = 0; run < 32; ++run) packets.run_once();
    const std::string same = "unsupported pcap magic: 0x67617262; exit_status=signal: 9 (SIGKILL)";
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "quillvane_capture_helper packet capture status=restarting consecutive_failures=1 "
                        "retry_delay_secs=1 reason=" + same);
    EXPECT_EQ(lines[1], "quillvane_capture_helper packet capture status=restarting parse_error_persists=true "
                        "consecutive_failures=30 retry_delay_secs=8 reason=" + same);
    EXPECT_EQ(lines[2], "quillvane_capture_helper packet capture status=restarting consecutive_failures=32 "
                        "retry_delay_secs=8 reason=unsupported pcap magic: 0x58595a57; exit_status=signal: 9 (SIGKILL)");
    EXPECT_EQ(status(CaptureCollectorKind::Packet).consecutive_failures, 32u);
}

TEST_F(CollectorTest, RequestedRestartEndsTheWholeGroupAndStartsAgainAtOnce) {
    // The first run ends by itself (a failure); the second keeps its stream open.
    const std::string counter = file("runs");
    // First run: the counter is absent, so the command cats, touches the counter and exits, a
    // failure with delay 1. Second run: the counter exists, so sleep 600 holds the stream open.
    const std::string command = "cat '" + file("small.pcap") + "'; if [ -e '" + counter + "' ]; then sleep 600; fi; touch '" +
                                counter + "'";
    collector::PacketCommandCollector packets(command, shared, environment);
    EXPECT_EQ(packets.run_once(), 1u);
    // Run on another thread because this run blocks until its child's stream ends.
    auto second = std::async(std::launch::async, [&] { return packets.run_once(); });
    ASSERT_TRUE(eventually([&] { return status(CaptureCollectorKind::Packet).state == "running"; }));
    // Requesting the restart returns the running child's pid, if any, for the test to terminate.
    const auto pid = *state::with_capture_state(shared, [](state::CaptureState& s) {
        return s.request_packet_capture_restart_with_reason(
            quillvane_domain::HelperPacketCaptureRestartReason::CaptureMismatch);
    });
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(quillvane_capture_helper::helper_runtime::active_probes::terminate_packet_capture_child(*pid));
    // Ends in time only if termination reaches sleep too, since sleep holds the pipe's write end.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the sleep kept the pipe open";
    // A requested restart is not a failure: delay 0, failure count reset to 0, pending flag
    // cleared.
    EXPECT_EQ(second.get(), 0u);
    const auto record = status(CaptureCollectorKind::Packet);
    EXPECT_EQ(record.last_error, "packet capture restart requested: exit_status=signal: 15 (SIGTERM)");
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.next_retry_delay_secs, 0u);
    EXPECT_FALSE(*state::with_capture_state(shared, [](state::CaptureState& s) { return s.packet_restart_pending; }));
}

TEST_F(CollectorTest, RetryWaitSleepsInStepsAndEndsEarlyOnARestartRequest) {
    // Injected monotonic clock; each injected sleep advances it by exactly the step it was asked
    // for.
    std::uint64_t now = 10'000;
    std::vector<std::int64_t> steps;
    std::function<void()> after_step;
    environment.monotonic_ms = [&] { return now; };
    environment.sleep = [&](std::chrono::milliseconds step) {
        steps.push_back(step.count());
        now += static_cast<std::uint64_t>(step.count());
        if (after_step) after_step();
    };
    auto set_restart = [&](std::optional<std::uint32_t> child) {
        (void)state::with_capture_state(shared, [child](state::CaptureState& s) {
            s.packet_restart_pending = true;
            s.packet_capture_child_pid = child;
        });
    };

    // A 1 s wait is taken as four 250 ms steps.
    collector::sleep_packet_capture_retry_delay(shared, 1, environment);
    EXPECT_EQ(steps, (std::vector<std::int64_t>{250, 250, 250, 250}));

    steps.clear();
    // With a restart pending and no child, the wait returns before any step and clears the flag
    // itself.
    set_restart(std::nullopt);
    collector::sleep_packet_capture_retry_delay(shared, 8, environment);
    EXPECT_TRUE(steps.empty()) << "a pending restart without a child ends the wait at once";
    EXPECT_FALSE(*state::with_capture_state(shared, [](state::CaptureState& s) { return s.packet_restart_pending; }));

    steps.clear();
    // With a child pid set, the wait leaves the request alone and runs all four steps.
    set_restart(4242);  // a child still runs: its own end takes the request up
    collector::sleep_packet_capture_retry_delay(shared, 1, environment);
    EXPECT_EQ(steps.size(), 4u);

    steps.clear();
    set_restart(std::nullopt);
    (void)state::with_capture_state(shared, [](state::CaptureState& s) { s.packet_restart_pending = false; });
    // Raises the request after the third step, so the wait must check it between steps.
    after_step = [&] {
        if (steps.size() == 3) set_restart(std::nullopt);
    };
    collector::sleep_packet_capture_retry_delay(shared, 8, environment);
    EXPECT_EQ(steps.size(), 3u) << "a request during the wait ends it at the next step";
}

TEST_F(CollectorTest, TextRunsHandTheirLinesToTheStateAndEndWithTheirCause) {
    const std::string lines =
        "printf '%s\\n' 'IP 192.0.2.1.53 > 192.0.2.2.40000: 1* q: A? api.example.com. 1/0/0 api.example.com. A "
        "198.51.100.12 (60)' 'IP 192.0.2.2.50000 > 198.51.100.12.443: Flags [P.], server_name Web.Example.COM., "
        "length 200'; printf 'no newline at the end'";
    // Two tcpdump-style lines, a DNS answer and a TLS line with a mixed-case SNI and a trailing
    // dot, then a partial last line; the run returns its exit cause as text.
    EXPECT_EQ(collector::run_text_capture_once(lines, shared, environment),
              "capture command exited: exit_status=exit status: 0");
    // run_text_capture_once alone leaves the status at "running"; it has no back-off bookkeeping
    // of its own.
    EXPECT_EQ(status(CaptureCollectorKind::Text).state, "running");
    // A flow to the named address now carries both names.
    const auto frame = fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, {198, 51, 100, 12}, 6, fb::tcp(50000, 443, {})));
    collector::ingest_packet_capture_frame(1, fb::view(frame), frame.size(), machine.wall_ms, shared);
    auto rows = *state::with_capture_state(shared, [](state::CaptureState& s) { return s.pull_app_evidences({}); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dns_name, std::optional<std::string>("api.example.com"));
    EXPECT_EQ(rows[0].tls_sni, std::optional<std::string>("web.example.com"));

    // Invalid UTF-8 ends the run; the command is killed first, or the wait would take 600 s.
    EXPECT_EQ(collector::run_text_capture_once("printf 'fine\\n\\377\\n'; exec sleep 600", shared, environment),
              "failed to read capture output: stream did not contain valid UTF-8");
}

TEST_F(CollectorTest, TextLineLongerThanTheLimitEndsTheRunInsteadOfGrowing) {
    const std::string limit = std::to_string(collector::TEXT_CAPTURE_LINE_LIMIT);
    // A line of exactly the limit is read; one byte more, with no newline in sight, ends the
    // run (the command is killed, or the wait would take 600 s).
    EXPECT_EQ(collector::run_text_capture_once("head -c " + limit + " /dev/zero; echo", shared, environment),
              "capture command exited: exit_status=exit status: 0");
    const std::string endless = "head -c " + std::to_string(collector::TEXT_CAPTURE_LINE_LIMIT + 1) +
                                " /dev/zero; exec sleep 600";
    EXPECT_EQ(collector::run_text_capture_once(endless, shared, environment),
              "failed to read capture output: line longer than " + limit + " bytes");
}

TEST_F(CollectorTest, TextCommandBacksOffForEverWithAGrowingCount) {
    collector::TextCommandCollector text("exit 3", shared, environment);
    // exit 3 fails every run; delays follow the same 1, 2, 4, 8, 8 schedule as the packet
    // collector, and the count keeps growing.
    for (std::uint64_t delay : {1, 2, 4, 8, 8}) EXPECT_EQ(text.run_once(), delay);
    EXPECT_EQ(text.consecutive_failures(), 5u);
    const auto record = status(CaptureCollectorKind::Text);
    EXPECT_EQ(record.state, "restarting");
    EXPECT_EQ(record.last_error, "capture command exited: exit_status=exit status: 3");
    EXPECT_EQ(record.consecutive_failures, 5u);
    const auto lines = take_log();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "quillvane_capture_helper text capture status=restarting consecutive_failures=5 "
                        "retry_delay_secs=8 reason=capture command exited: exit_status=exit status: 3");

    environment.shell = "/nonexistent/sh";
    // Called directly, a spawn failure comes back as the cause text naming the command, instead of
    // a delay.
    EXPECT_EQ(collector::run_text_capture_once("tcpdump -l", shared, environment),
              "failed to spawn capture command 'tcpdump -l': No such file or directory");
}

}  // namespace
