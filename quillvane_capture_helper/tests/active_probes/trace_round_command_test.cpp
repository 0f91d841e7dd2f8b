/*
 * Tests the TRACE_ROUND command through active_probes::dispatch_command_line over a socket pair,
 * with an injected trace_round function in HelperRuntimeContext taking the place of a real round.
 * The first test feeds four command lines: a good request, a padded request whose round fails,
 * malformed JSON, and a bare command. It checks that each reply is one JSON line with the expected
 * error, then reads the trace lane and command counters from the shared capture state. The second
 * test closes the client end first, so the failed write becomes dispatch's own error.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/trace_round_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"
#include "quillvane_capture_helper/tests/support/test_state.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

namespace helper_trace = quillvane_platform_api::helper_trace;
using quillvane_support::IpAddress;

constexpr std::string_view REQUEST =
    R"({"schema_version":1,"target":"192.0.2.7","target_port":443,"probe_mode":"icmp","round_profile":"steady",)"
    R"("hop_limit":5,"slot_id":0})";

TEST(TraceRoundCommand, AnswersEveryRoundAndCountsHowItEnded) {
    test_support::TestMachine machine;
    auto context = std::make_shared<HelperRuntimeContext>();
    context->state = test_support::make_test_state(machine);
    std::vector<std::uint64_t> active_during_round;
    std::optional<std::string> round_error;
    // Records active_workers as seen from inside the round, proving the lane counts the worker as
    // active while it runs; returns round_error when a case sets one, else evidence holding only
    // the resolved target.
    context->trace_round = [&](const helper_trace::TraceRoundInput&, const std::function<bool()>&) -> quillvane_support::Result<helper_trace::TraceProbeEvidence> {
        (void)state::with_capture_state(context->state, [&](CaptureState& state) {
            active_during_round.push_back(state.trace_lane_stats.active_workers);
        });
        if (round_error) return quillvane_support::error(*round_error);
        helper_trace::TraceProbeEvidence evidence;
        evidence.resolved_target_ip = *IpAddress::parse("192.0.2.7");
        return evidence;
    };

    struct Case {
        std::string line;
        std::optional<std::string> round_error;
        std::string reply_error;  // the reply's `error` value as JSON
        // Default reply prefix for requests that fail before any round: probe_mode and
        // resolved_target_ip stay null.
        std::string reply_start = R"({"schema_version":1,"probe_mode":null,"resolved_target_ip":null,)";
    };
    const std::vector<Case> cases = {
        {"TRACE_ROUND " + std::string(REQUEST), std::nullopt, "null",
         R"({"schema_version":1,"probe_mode":"icmp","resolved_target_ip":"192.0.2.7","local_source_ip":null,)"
         R"("timing_diagnostics":{"icmp_kernel_recv":0,)"},
        {"TRACE_ROUND\t " + std::string(REQUEST) + " ", "vorrel run failed: IO error: Connection timed out",
         R"("trace round execution failed: vorrel run failed: IO error: Connection timed out")"},
        {"TRACE_ROUND {not json", std::nullopt, R"("invalid trace request json: )"},
        {"TRACE_ROUND", std::nullopt, R"("invalid trace request json: )"},
    };
    for (const Case& c : cases) {
        round_error = c.round_error;
        auto pair = test_support::make_socket_pair();
        // Dropping the server end after dispatch closes the socket, so read_until_closed on the
        // client returns.
        auto served = active_probes::dispatch_command_line(pair.server.get(), context, c.line);
        pair.server.reset();
        ASSERT_TRUE(served.has_value()) << served.error();
        const std::string reply = test_support::read_until_closed(pair.client.get());
        // Every case, failing or not, must produce exactly one newline-terminated JSON object.
        ASSERT_TRUE(reply.starts_with(c.reply_start)) << reply;
        ASSERT_TRUE(reply.ends_with("}\n")) << reply;
        EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
        EXPECT_NE(reply.find(R"("error":)" + c.reply_error), std::string::npos) << reply;
    }
    // Only the two parsable requests reach trace_round, and each saw exactly one active worker.
    EXPECT_EQ(active_during_round, (std::vector<std::uint64_t>{1, 1})) << "only readable requests run a round";

    const auto stats = *state::with_capture_state(context->state, [](CaptureState& state) {
        return std::make_pair(state.trace_lane_stats, state.command_stats.trace_round);
    });
    // All four lines count as commands and lane starts, even unreadable ones: started 4 =
    // completed 1 + timeout 1 (the "timed out" round error) + error 2 (the two unreadable
    // requests).
    EXPECT_EQ(stats.second, 4u);
    EXPECT_EQ(stats.first.started, 4u);
    EXPECT_EQ(stats.first.active_workers, 0u);
    EXPECT_EQ(stats.first.completed, 1u);
    EXPECT_EQ(stats.first.timeout, 1u);
    EXPECT_EQ(stats.first.error, 2u);
    EXPECT_TRUE(stats.first.median_duration_ms.has_value());
}

TEST(TraceRoundCommand, AWriteFailureIsTheCommandsError) {
    auto context = std::make_shared<HelperRuntimeContext>();
    context->trace_round = [](const helper_trace::TraceRoundInput&, const std::function<bool()>&) -> quillvane_support::Result<helper_trace::TraceProbeEvidence> {
        return quillvane_support::error("unused");
    };
    auto pair = test_support::make_socket_pair();
    // Closing the client before dispatch makes the reply write fail; the expected error is the
    // write's, not the round's.
    pair.client.reset();
    auto served = active_probes::dispatch_command_line(pair.server.get(), context, "TRACE_ROUND {}");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "failed to write trace response: Broken pipe");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
