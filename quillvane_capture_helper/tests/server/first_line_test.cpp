/*
 * Tests read_helper_first_line on the server end of a local socket pair. Each table row sends its
 * bytes first, may shut the client's sending side, then reads with a 150 ms deadline in 40 ms
 * slices. The test then checks either the exact line or the exact error text, and for some rows
 * that the bytes after the first newline are still unread. Two more tests check the default
 * deadline and how receive_timeout_for rounds waits to microseconds.
 */
#include "quillvane_capture_helper/helper_runtime/server/first_line.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

using test_support::make_socket_pair;

// One table row; rows that leave `left` empty skip the unread-bytes check.
struct FirstLineCase {
    const char* name;
    std::string sent;
    bool close_after;   // the peer shuts its sending side after `sent`
    std::string line;   // expected line, when `error` is empty
    // When non-empty, the read must fail with exactly this message and `line` is ignored.
    std::string error;
    std::string left;   // bytes that must still be unread afterwards
};

const std::vector<FirstLineCase>& first_line_cases() {
    // Rows cover the size bound: 65535 bytes plus a newline are accepted, but 65536 bytes fail
    // even before any newline arrives. A partial line followed by silence times out rather than
    // being returned.
    static const std::vector<FirstLineCase> cases = {
        {"line_with_newline", "IPC_PING\n", false, "IPC_PING\n", ""},
        {"bytes_after_newline_stay", "IPC_PING\nPULL_FLOW_EVIDENCE\n", false, "IPC_PING\n", "", "PULL_FLOW_EVIDENCE\n"},
        {"end_of_stream_ends_line", "IPC_PING", true, "IPC_PING", ""},
        {"carriage_return_kept", "IPC_PING\r\n", false, "IPC_PING\r\n", ""},
        {"nothing_then_end", "", true, "", "helper command read EOF"},
        {"blanks_only", " \t\xc2\xa0\r\n", false, "", "helper command was empty"},
        {"blanks_then_end", "   ", true, "", "helper command was empty"},
        {"not_utf8", "IPC_PING \xff\xfe\n", false, "",
         "failed to read command line: stream did not contain valid UTF-8"},
        {"truncated_utf8_at_end", "IPC_PING \xe3\x80", true, "",
         "failed to read command line: stream did not contain valid UTF-8"},
        {"exact_limit", std::string(65535, 'A') + "\n", false, std::string(65535, 'A') + "\n", ""},
        {"limit_plus_one_without_newline", std::string(65536, 'A'), false, "",
         "helper command exceeded accept boundary limit"},
        {"limit_plus_one_with_newline", std::string(65536, 'A') + "\n", false, "",
         "helper command exceeded accept boundary limit"},
        {"silent_peer", "", false, "", "helper command read timed out"},
        {"partial_line_then_silence", "IPC_", false, "", "helper command read timed out"},
    };
    return cases;
}

class FirstLineTest : public testing::TestWithParam<FirstLineCase> {};

TEST_P(FirstLineTest, ReadsOneLineWithinItsLimits) {
    const FirstLineCase& c = GetParam();
    auto pair = make_socket_pair();
    // All bytes are written before the read starts, so the reader sees them already buffered;
    // silent rows send nothing and rely on the deadline.
    ASSERT_TRUE(test_support::send_all(pair.client.get(), c.sent));
    if (c.close_after) {
        ::shutdown(pair.client.get(), SHUT_WR);
    }
    FirstLineLimits limits;
    // The 40 ms slice is shorter than the 150 ms deadline, so the timeout rows show that one empty
    // slice does not end the read.
    limits.deadline = std::chrono::milliseconds(150);
    limits.read_slice = std::chrono::milliseconds(40);
    auto line = read_helper_first_line(pair.server.get(), limits);
    if (c.error.empty()) {
        ASSERT_TRUE(line.has_value()) << line.error();
        EXPECT_EQ(*line, c.line);
    } else {
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error(), c.error);
    }
    if (!c.left.empty()) {
        // The buffer is 16 bytes larger than expected, so any extra bytes the reader failed to
        // consume show up as a mismatch instead of being cut off.
        std::string rest(c.left.size() + 16, '\0');
        ssize_t got = ::recv(pair.server.get(), rest.data(), rest.size(), MSG_DONTWAIT);
        ASSERT_GT(got, 0);
        rest.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(rest, c.left);
    }
}

// Each instance is named after its row's `name`, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Table, FirstLineTest, testing::ValuesIn(first_line_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FirstLine, SilenceEndsAtTheDeadlineNotAtTheFirstSlice) {
    auto pair = make_socket_pair();
    const auto start = std::chrono::steady_clock::now();
    auto line = read_helper_first_line(pair.server.get());  // 500 ms in slices of 200 ms
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), "helper command read timed out");
    // At least 495 ms shows the read outlasted the first 200 ms slice; the upper bound catches a
    // read that keeps waiting long after the deadline.
    EXPECT_GE(elapsed, std::chrono::milliseconds(495));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

TEST(FirstLine, ReceiveTimeoutNeverRoundsToZero) {
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    // Waits round up to whole microseconds with a floor of one: 1001 ns gives 2 µs, and 0 or -5 ns
    // gives 1 µs.
    const std::pair<nanoseconds, microseconds> rows[] = {
        {nanoseconds(0), microseconds(1)},        {nanoseconds(1), microseconds(1)},
        {nanoseconds(999), microseconds(1)},      {nanoseconds(1000), microseconds(1)},
        {nanoseconds(1001), microseconds(2)},     {std::chrono::milliseconds(200), microseconds(200000)},
        {nanoseconds(-5), microseconds(1)},
    };
    for (const auto& [wait, expected] : rows) {
        EXPECT_EQ(receive_timeout_for(wait), expected) << wait.count();
    }
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
