/*
 * These tests cover the active-probe command layer. split_command_line separates the command word
 * from a trimmed payload. dispatch_command_line replies to ping and unknown words, and reports
 * write failures. drain_flow_wake empties the wake socket. run_helper_class_worker logs each
 * failed connection. Dispatch tests give the server end of a socket pair to the code, close it,
 * then read the client end to end of stream, so the reply checked is exactly what was written.
 * Worker tests queue connections, close the queue so the worker returns once drained, and compare
 * captured stderr.
 */
#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using quillvane_support::UniqueFd;

// The rows fix the splitting rules. Leading and trailing whitespace, carriage return and newline
// included, is trimmed. A tab or non-ASCII bytes can separate the word from the payload. Spacing
// inside the payload is kept, as with the two spaces before LOCAL_IP. Whitespace-only or empty
// input gives an empty word and payload.
TEST(CommandLineSplit, WordAndTrimmedPayload) {
    struct Row {
        std::string line, word, payload;
    };
    const std::vector<Row> rows = {
        {"IPC_PING", "IPC_PING", ""},
        {"  IPC_PING \r\n", "IPC_PING", ""},
        {"READ_SPEED_TEST_CAPTURE   +42  ", "READ_SPEED_TEST_CAPTURE", "+42"},
        {"PULL_FLOW_EVIDENCE\trefresh_local  LOCAL_IP=10.0.0.1\n", "PULL_FLOW_EVIDENCE",
         "refresh_local  LOCAL_IP=10.0.0.1"},
        {"TRACE_ROUND\xe3\x80\x80{\"a\": 1}\xe2\x80\xa8", "TRACE_ROUND", "{\"a\": 1}"},
        {" \t ", "", ""},
        {"", "", ""},
    };
    for (const auto& row : rows) {
        auto parts = active_probes::split_command_line(row.line);
        EXPECT_EQ(parts.word, row.word) << row.line;
        EXPECT_EQ(parts.payload, row.payload) << row.line;
    }
}

struct DispatchCase {
    std::string line;
    std::string reply;
    std::string error;
};

// The word is matched exactly, so lower-case ipc_ping is unknown. Text after IPC_PING is ignored.
// An empty word and ICMP_PROBE both get the unknown-command reply. Every row has an empty error,
// so each dispatch must succeed.
TEST(Dispatcher, AnswersPingAndUnknownWordsAndRefusesCommandsNotInThisBuild) {
    const std::vector<DispatchCase> cases = {
        {"IPC_PING", "PONG\n", ""},
        {"IPC_PING with more words", "PONG\n", ""},
        {"ipc_ping", "ERR unknown command\n", ""},
        {" \t ", "ERR unknown command\n", ""},
        {"NOT_A_COMMAND x", "ERR unknown command\n", ""},
        {"ICMP_PROBE {}", "ERR unknown command\n", ""},
    };
    // One default context with no capture state serves every row, since these words are answered
    // without touching state.
    auto context = std::make_shared<HelperRuntimeContext>();
    for (const auto& c : cases) {
        auto pair = test_support::make_socket_pair();
        auto served = active_probes::dispatch_command_line(pair.server.get(), context, c.line);
        // The server end is closed before reading so the client read ends at the reply instead of
        // blocking.
        pair.server.reset();
        if (c.error.empty()) {
            EXPECT_TRUE(served.has_value()) << c.line;
        } else {
            ASSERT_FALSE(served.has_value()) << c.line;
            EXPECT_EQ(served.error(), c.error);
        }
        EXPECT_EQ(test_support::read_until_closed(pair.client.get()), c.reply) << c.line;
    }
}

// The peer is gone before either dispatch. The error text shows which write failed: the PONG
// reply, or the error reply sent for the unknown word X.
TEST(Dispatcher, WriteFailureIsTheCommandsError) {
    auto pair = test_support::make_socket_pair();
    pair.client.reset();
    auto served = active_probes::dispatch_command_line(pair.server.get(), std::make_shared<HelperRuntimeContext>(),
                                                       "IPC_PING");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "failed to write PONG: Broken pipe");
    served = active_probes::dispatch_command_line(pair.server.get(), std::make_shared<HelperRuntimeContext>(), "X");
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "failed to write error response: Broken pipe");
}

// The server end is made non-blocking so drain_flow_wake can read until no data is left instead of
// waiting. One call must consume all 100 wake bytes. After the writer closes, end of stream is
// reported as an error rather than as an empty drain.
TEST(FlowWake, DrainEmptiesThePairAndNoticesAClosedWriter) {
    auto pair = test_support::make_socket_pair();
    ::fcntl(pair.server.get(), F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(test_support::send_all(pair.client.get(), std::string(100, '\x01')));
    EXPECT_TRUE(active_probes::drain_flow_wake(pair.server.get()).has_value());
    char byte;
    // With every byte drained, a non-blocking recv fails instead of returning data.
    EXPECT_LT(::recv(pair.server.get(), &byte, 1, MSG_DONTWAIT), 0);
    pair.client.reset();
    auto drained = active_probes::drain_flow_wake(pair.server.get());
    ASSERT_FALSE(drained.has_value());
    EXPECT_EQ(drained.error(), "flow wake channel closed");
}

// Three connections go onto the TRACE_ROUND queue, which has capacity 8. The handler throws for
// the first, returns an error for the second, and hands the third to the real handler. The log
// must hold exactly two lines, in order and tagged with class and index 41, with the thrown
// exception wrapped as a handler failure. The third client still gets PONG, so one failure does
// not stop the worker.
TEST(LaneWorker, LogsEachFailedConnectionAndGoesOn) {
    auto queue = std::make_shared<server::HelperClassQueue>(8);
    std::vector<UniqueFd> clients;
    for (const char* line : {"THROW\n", "FAIL\n", "IPC_PING\n"}) {
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(queue->try_send({line, std::move(pair.server), server::HelperLane::TRACE_ROUND}).has_value());
        clients.push_back(std::move(pair.client));
    }
    // The queue is closed before the worker runs, so the worker returns after the three queued
    // items instead of waiting for more.
    queue->close();
    const server::HelperConnectionHandler handler = [](UniqueFd connection, const SharedHelperContext& context,
                                                       std::string_view line) -> quillvane_support::Result<void> {
        if (line == "THROW\n") {
            throw std::runtime_error("handler blew up");
        }
        if (line == "FAIL\n") {
            return quillvane_support::error("failed to write trace response: Broken pipe");
        }
        // The prefetched line keeps its newline, and the real handler still recognizes IPC_PING in
        // it.
        return active_probes::handle_connection_with_prefetched_command(std::move(connection), context, line);
    };
    testing::internal::CaptureStderr();
    server::run_helper_class_worker(server::HelperLane::TRACE_ROUND, 41, *queue,
                                    std::make_shared<HelperRuntimeContext>(), handler);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "quillvane_capture_helper worker class=TRACE_ROUND index=41 connection error: connection handler "
              "failed: handler blew up\n"
              "quillvane_capture_helper worker class=TRACE_ROUND index=41 connection error: failed to write trace "
              "response: Broken pipe\n");
    // The connection whose handler threw is closed with nothing written.
    EXPECT_EQ(test_support::read_until_closed(clients[0].get()), "");
    EXPECT_EQ(test_support::read_until_closed(clients[2].get()), "PONG\n");
}

TEST(LaneWorker, OutsideTextInAnErrorStaysOnOneLineThatCannotPassForAnother) {
    // The strict JSON reader's errors quote the request's own keys, decoded.
    struct Row {
        std::string line;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {R"(SET_SERVICE_CATALOG {"schema_version":1,"x\nquillvane_capture_helper listening at /FORGED":1})",
         "unknown field `x\\x0aquillvane_capture_helper listening at /FORGED`, expected one of `schema_version`, "
         "`catalog_json`, `digest`, `signature` at line 1 column 72"},
        {R"(SET_SERVICE_CATALOG {"schema_version":1,"\u009b31m\u202eok\\":1})",
         "unknown field `\\u{009b}31m\\u{202e}ok\\\\`, expected one of `schema_version`, `catalog_json`, "
         "`digest`, `signature` at line 1 column 43"},
    };
    for (const auto& row : rows) {
        // A fresh queue of capacity 1 per row means each worker run sees only that row's
        // connection on the CONTROL_FAST lane.
        auto queue = std::make_shared<server::HelperClassQueue>(1);
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(queue->try_send({row.line + "\n", std::move(pair.server), server::HelperLane::CONTROL_FAST}).has_value());
        queue->close();
        testing::internal::CaptureStderr();
        server::run_helper_class_worker(server::HelperLane::CONTROL_FAST, 0, *queue,
                                        std::make_shared<HelperRuntimeContext>(),
                                        active_probes::handle_connection_with_prefetched_command);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log,
                  "quillvane_capture_helper worker class=CONTROL_FAST index=0 connection error: invalid service "
                  "catalog request: " +
                      row.logged + "\n")
            << row.line;
        // A rejected catalog request gets no reply line. The connection is just closed.
        EXPECT_EQ(test_support::read_until_closed(pair.client.get()), "");
    }
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
