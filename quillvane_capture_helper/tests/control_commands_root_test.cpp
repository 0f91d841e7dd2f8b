// The control commands on the real helper binary in a private mount and network namespace.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/build_revision.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"

namespace quillvane_capture_helper {
namespace {

using test_support::helper_exchange;
using test_support::HelperSandbox;
using test_support::HelperSandboxOptions;

using test_support::SANDBOX_SOCKET;
// The single reply the helper gives to speed-test capture reads and arms it cannot serve, as when
// started with --no-capture.
const std::string ERR = "ERR speed test capture unavailable\n";

// Each test starts the real helper binary in a sandbox and talks to it over SANDBOX_SOCKET. The
// whole fixture is skipped when helper_sandbox_unavailable returns a reason.
class ControlCommandsBinaryTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) {
            GTEST_SKIP() << "helper binary tests skipped: " << *reason;
        }
    }

    // Starts the helper on SANDBOX_SOCKET with the extra arguments appended. It returns only after
    // the helper has logged 'connection lanes:' on stderr, which these tests treat as ready for
    // requests.
    static HelperSandbox serving(std::vector<std::string> extra) {
        HelperSandboxOptions options;
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = {"--socket", std::string(SANDBOX_SOCKET)};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        auto sandbox = HelperSandbox::start(std::move(options));
        if (!sandbox) {
            ADD_FAILURE() << sandbox.error();
            // Aborts because the function must return a sandbox and has none; ADD_FAILURE first
            // records the start error.
            std::abort();
        }
        EXPECT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();
        return std::move(*sandbox);
    }

    static bool contains(const std::string& text, std::string_view part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(ControlCommandsBinaryTest, StatsVersionTimingAndSpeedTestWithoutCapture) {
    auto sandbox = serving({"--no-capture"});
    const std::string revision(helper_runtime::helper_build_revision());
    // The expected version reply embeds the build revision as a JSON string, or null when the
    // build has none.
    const std::string version =
        R"({"schema_version":1,"helper_version":"1.0.22","helper_build":624,"helper_git_sha":)" +
        (revision.empty() ? std::string("null") : "\"" + revision + "\"") +
        R"(,"helper_protocol_version":4,"supported_command_schema_version":1,)"
        R"("supported_features":["icmp_probe_stream","service_catalog_v2"]})"
        "\n";
    EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_VERSION\n"), version);

    // With --no-capture, both capture sources report disabled, and timing diagnostics start off
    // with a count of 0.
    const std::string before = helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    EXPECT_TRUE(before.starts_with(R"({"schema_version":1,"capture_status":{"packet":{"state":"disabled",)")) << before;
    EXPECT_TRUE(contains(before, R"("text":{"state":"disabled",)")) << before;
    EXPECT_TRUE(contains(before, R"("helper_version":1,"timing_diagnostics":0,)")) << before;
    EXPECT_TRUE(contains(before, R"("timing":{"enabled":false,)")) << before;
    EXPECT_TRUE(before.ends_with("}}\n")) << before;

    struct Exchange {
        std::string request;
        std::string reply;
    };
    // Requests are sent in order. Timing diagnostics are switched on first, so the later stats
    // show timing enabled and counted once. The service catalog request lacks catalog_json and
    // gets an empty reply, with its error only on stderr, checked below. TRACE_ROUND {} is
    // answered with an error object rather than refused.
    const std::vector<Exchange> exchanges = {
        {"SET_HELPER_TIMING_DIAGNOSTICS on TTL_MS=600000\n", "OK\n"},
        {R"(ARM_SPEED_TEST_CAPTURE {"id":1,"starts_ms":1,"upload":false,"local":["10.0.0.2:31760"],)"
         R"("remote":"192.0.2.1:443"})"
         "\n",
         ERR},
        {"READ_SPEED_TEST_CAPTURE 1\n", ERR},
        {"READ_SPEED_TEST_CAPTURE one\n", ERR},
        {"CANCEL_SPEED_TEST_CAPTURE 1\n", "OK\n"},
        {"SET_SERVICE_CATALOG {\"schema_version\":2}\n", ""},
        {"TRACE_ROUND {}\n",
         R"({"schema_version":1,"probe_mode":null,"resolved_target_ip":null,"local_source_ip":null,)"
         R"("timing_diagnostics":null,"hops":[],"error":"invalid trace request json: missing field `schema_version` )"
         R"(at line 1 column 2"})"
         "\n"},
    };
    // Each request's text is printed with any mismatch so the failing step is named.
    for (const auto& e : exchanges) {
        EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, e.request), e.reply) << e.request;
    }
    // The one trace round is counted as enqueued, started and ended in error, with none completed.
    // The rejected service catalog leaves its counter at 0.
    const std::string after = helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    EXPECT_TRUE(contains(after, R"("trace_round":1,"access_demarcation_evidence":0,"helper_version":1,"timing_diagnostics":1,)"
                                R"("service_catalog":0})")) << after;
    EXPECT_TRUE(contains(after, R"("timing":{"enabled":true,)")) << after;
    EXPECT_TRUE(contains(after, R"("trace_lane":{"queue_depth":0,"worker_count":40,"active_workers":0,"enqueued":1,)"
                                R"("busy_rejected":0,"started":1,"completed":0,"timeout":0,"error":1,)"))
        << after;
    // The catalog failure is logged by the CONTROL_FAST worker at index 0, naming the missing
    // field.
    EXPECT_TRUE(sandbox
                    .wait_for_stderr_line("quillvane_capture_helper worker class=CONTROL_FAST index=0 connection "
                                          "error: invalid service catalog request: missing field `catalog_json`")
                    .has_value())
        << sandbox.stderr_text();
}

// The text collector runs the capture command at once. 'exec sleep 600' stays alive and prints
// nothing, so the collector can reach running without reading any lines.
TEST_F(ControlCommandsBinaryTest, CaptureSourcesAreStartingAndTheOwnPortsAreReported) {
    auto sandbox = serving({"--capture-command", "exec sleep 600"});
    std::string stats = helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    // The packet source is the native capture, which may already be open.
    EXPECT_TRUE(stats.starts_with(R"({"schema_version":1,"capture_status":{"packet":{"state":"starting",)") ||
                stats.starts_with(R"({"schema_version":1,"capture_status":{"packet":{"state":"running",)"))
        << stats;
    // The text collector starts its command at once: "starting", then "running".
    const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
    // Polls stats every 5 ms until the text source is running or HANG_GUARD passes. Every snapshot
    // on the way must still say starting, so any other state fails the test.
    while (!contains(stats, R"("text":{"state":"running",)") && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(contains(stats, R"("text":{"state":"starting",)")) << stats;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stats = helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    }
    // Confirms the loop ended by reaching running rather than by hitting the deadline.
    EXPECT_TRUE(contains(stats, R"("text":{"state":"running",)")) << stats;
    // A fresh network namespace has the default ephemeral range and no reserved ports.
    EXPECT_TRUE(sandbox.wait_for_stderr_line("quillvane_capture_helper own-traffic ports overlap the ephemeral port "
                                             "range",
                                             std::chrono::milliseconds(0))
                    .has_value())
        << sandbox.stderr_text();
    // The native capture worker was started before the first connection was taken.
    EXPECT_NE(helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_VERSION\n").find("capture_checkpoint_v1"),
              std::string::npos);
}

}  // namespace
}  // namespace quillvane_capture_helper
