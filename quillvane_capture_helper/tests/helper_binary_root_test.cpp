// The real helper binary in a private mount and network namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"

namespace quillvane_capture_helper {
namespace {

using test_support::helper_exchange;
using test_support::HelperSandbox;
using test_support::HelperSandboxOptions;

using test_support::SANDBOX_SOCKET;
// The line the helper prints once its socket is bound, naming the socket path as seen inside the
// sandbox.
constexpr std::string_view LISTENING = "quillvane_capture_helper listening at /run/helper.sock";
// The exact reply, trailing newline included, that a CONTROL-class request gets when its queue is
// full; it is compared byte for byte, so any change to the helper's field order or spacing fails
// the test.
const std::string CONTROL_BUSY =
    "BUSY {\"schema_version\":1,\"request_class\":\"CONTROL\",\"reason\":\"queue_saturated\",\"retry_after_ms\":100}\n";
using test_support::HANG_GUARD;
// The helper's own threads after start-up, in creation order: the main thread, the capture
// state's reverse-DNS worker, then the lanes (CONTROL_FAST, FLOW_EVIDENCE,
// ACCESS_DEMARCATION, the ICMP reactor and 40 TRACE_ROUND workers). Threads a sanitizer
// adds are no part of them.
std::vector<std::string> starting_thread_names() {
    // The main thread's name is the binary name cut to 15 characters, because Linux keeps 15
    // characters of a thread name plus its terminating NUL.
    std::vector<std::string> names = {"quillvane_captu", "qv-evidence-dns", "qv-control-0", "qv-flow-0",
                                      "qv-access-0",     "qv-icmp"};
    // Appends the trace workers qv-trace-0 through qv-trace-39, giving 46 names in all.
    for (int i = 0; i < 40; ++i) names.push_back("qv-trace-" + std::to_string(i));
    return names;
}
// Computed once at static initialisation (46); the growth test measures new threads against this
// count.
const std::size_t STARTING_THREADS = starting_thread_names().size();

// Keeps the order that own_threads gives, so comparing with starting_thread_names also checks the
// creation order.
std::vector<std::string> names_of(const std::vector<test_support::HelperThread>& threads) {
    std::vector<std::string> names;
    for (const auto& thread : threads) names.push_back(thread.name);
    return names;
}

class HelperBinaryTest : public testing::Test {
protected:
    // A skip in SetUp also skips the test body, so no test here starts the binary when the sandbox
    // cannot be built.
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) {
            GTEST_SKIP() << "helper binary tests skipped: " << *reason;
        }
    }

    // Only the binary and its arguments are set; every other field keeps the HelperSandboxOptions
    // default, and the refusal test relies on that default for the policy file.
    static HelperSandboxOptions options(std::vector<std::string> args) {
        HelperSandboxOptions options;
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = std::move(args);
        return options;
    }

    // A helper serving SANDBOX_SOCKET without capture, started and ready.
    static HelperSandbox serving(HelperSandboxOptions opts = options({"--socket", std::string(SANDBOX_SOCKET), "--no-capture"})) {
        auto sandbox = HelperSandbox::start(std::move(opts));
        // ASSERT macros work only in void functions and this one must return a sandbox, so a
        // failed start records the failure and aborts the whole test process.
        if (!sandbox) {
            ADD_FAILURE() << sandbox.error();
            std::abort();
        }
        // The lanes line marks readiness; EXPECT rather than ASSERT still returns the sandbox, so
        // the test goes on with the failure recorded and stderr printed.
        EXPECT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();
        return std::move(*sandbox);
    }

    // Waits until every connection made before has passed the accept loop: the loop serves
    // connections in order, so a PONG on a new connection means all earlier ones were taken.
    static void sync_with_accept_loop(const HelperSandbox& sandbox) {
        // A reply other than PONG fails the current test but does not stop it.
        EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, "IPC_PING\n"), "PONG\n");
    }
};

// One row of the exit table: the arguments, the expected exit status, the whole expected stdout,
// and a stderr line that is skipped when empty.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string stdout_text;
    std::string stderr_line;  // a line that must appear on standard error
};

// Combining the base fixture with the parameter interface lets every table row inherit the sandbox
// skip in SetUp.
class HelperExitTest : public HelperBinaryTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(HelperExitTest, EndsWithItsStatus) {
    const ExitCase& c = GetParam();
    // Started directly rather than through serving, because these runs exit before they print the
    // lanes line.
    auto sandbox = HelperSandbox::start(options(c.args));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    // ASSERT stops here, so the output checks run only when the exit status matched.
    ASSERT_EQ(sandbox->wait_exit(), c.status) << sandbox->stderr_text();
    EXPECT_EQ(sandbox->stdout_text(), c.stdout_text);
    if (!c.stderr_line.empty()) {
        // A zero wait is enough because the process has already exited and its stderr is complete.
        EXPECT_TRUE(sandbox->wait_for_stderr_line(c.stderr_line, std::chrono::milliseconds(0)).has_value())
            << sandbox->stderr_text();
    }
    // Neither the built-in default socket nor the requested one may be left on the host side after
    // an early exit; outside() gives the host path of a sandbox path.
    EXPECT_FALSE(std::filesystem::exists(sandbox->outside("/var/run/quillvane-capture-helper.sock")));
    EXPECT_FALSE(std::filesystem::exists(sandbox->outside(SANDBOX_SOCKET)));
}

// Both help rows expect this same text, so a --socket given before --help does not change the
// default path it prints.
const std::string USAGE =
    "Usage: quillvane_capture_helper [--socket <path>] [--capture-command <cmd>] [--capture-packet-command <cmd>] "
    "[--ndpi-lib <path>] [--no-capture]\nDefault socket path: /var/run/quillvane-capture-helper.sock\n";

// Each row's name becomes the test name. Arguments are read left to right, so --bogus fails with
// status 1 before -h is reached. The escape byte in an unknown argument is printed as the four
// characters \x1b. /usr is read-only in the sandbox, so the parent directory cannot be made.
INSTANTIATE_TEST_SUITE_P(
    Table, HelperExitTest,
    testing::Values(
        ExitCase{"help", {"-h"}, 0, USAGE, ""},
        ExitCase{"help_prints_the_built_in_default", {"--socket", "/run/helper.sock", "--help"}, 0, USAGE, ""},
        ExitCase{"arguments_are_read_in_order", {"--bogus", "-h"}, 1, "", "quillvane_capture_helper: unknown argument: --bogus"},
        ExitCase{"unknown_argument_is_escaped", {"--bo\x1b[2Jgus"}, 1, "",
                 "quillvane_capture_helper: unknown argument: --bo\\x1b[2Jgus"},
        ExitCase{"missing_value", {"--no-capture", "--socket"}, 1, "", "quillvane_capture_helper: --socket requires a value"},
        ExitCase{"parent_directory_cannot_be_made", {"--socket", "/usr/quillvane-missing/helper.sock", "--no-capture"}, 1,
                 "", "quillvane_capture_helper: failed to create socket parent directory: Read-only file system"}),
    [](const auto& info) { return std::string(info.param.name); });

// Debian's own nDPI has another interface: it is refused by the first function looked up,
// and the helper serves without nDPI.
TEST_F(HelperBinaryTest, DebianNdpiIsRefusedAndTheHelperRunsWithoutIt) {
#ifndef QUILLVANE_SYSTEM_NDPI_LIBRARY
    // Skipped when the build defines no path to a system nDPI library.
    GTEST_SKIP() << "Debian's libndpi 4.2 is not installed";
#else
    // serving still waits for the lanes line, so this shows that start-up finishes after the
    // library is refused.
    auto sandbox = serving(options({"--socket", std::string(SANDBOX_SOCKET), "--no-capture", "--ndpi-lib",
                                    QUILLVANE_SYSTEM_NDPI_LIBRARY}));
    // The refusal names the first symbol looked up, ndpi_global_init.
    const std::string line = std::string("quillvane_capture_helper: failed to initialize nDPI classifier from override '") +
                             QUILLVANE_SYSTEM_NDPI_LIBRARY + "': SymbolLookupFailed(\"ndpi_global_init (dlsym failed)\")";
    // The first stderr line containing "nDPI" must be exactly this line.
    EXPECT_EQ(sandbox.wait_for_stderr_line("nDPI", std::chrono::milliseconds(0)), line);
    EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, "IPC_PING\n"), "PONG\n");
#endif
}

TEST_F(HelperBinaryTest, StartsListensAndAnswersAtTheBoundary) {
    auto sandbox = serving();
    EXPECT_TRUE(sandbox.wait_for_stderr_line(LISTENING, std::chrono::milliseconds(0)).has_value());
    auto lanes = sandbox.wait_for_stderr_line("connection lanes:", std::chrono::milliseconds(0));
    ASSERT_TRUE(lanes.has_value());
    // The binary's layout line must equal the one the server library builds, so the binary and the
    // library agree on the lanes.
    EXPECT_EQ(*lanes, helper_runtime::server::helper_lane_layout_line());
    struct stat info {};
    ASSERT_EQ(::stat(sandbox.outside(SANDBOX_SOCKET).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0666; any
    // local user can connect, and admission is left to the policy.
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(names_of(sandbox.own_threads()), starting_thread_names());

    // With close_after the client ends its sending side after the request, so a command with no
    // newline still gets an answer.
    struct Exchange {
        std::string request;
        bool close_after;
        std::string reply;
    };
    // "IPC_PING " is 9 bytes, so the fourth request is a 65535-byte line plus its newline and is
    // accepted. The fifth is 65536 bytes without a newline and is rejected. Command names are
    // case-sensitive, and a line of only whitespace counts as empty.
    const std::vector<Exchange> exchanges = {
        {"IPC_PING\n", false, "PONG\n"},
        {"IPC_PING and more words\r\n", false, "PONG\n"},
        {"IPC_PING", true, "PONG\n"},
        {"IPC_PING " + std::string(65535 - 9, 'x') + "\n", false, "PONG\n"},
        {std::string(65536, 'x'), false, "ERR failed to read command\n"},
        {"ipc_ping\n", false, "ERR unknown command\n"},
        {" \t\n", false, "ERR failed to read command\n"},
    };
    // Each exchange uses a fresh connection; the request is cut to 40 characters so a failure
    // message stays readable for the long ones.
    for (const auto& e : exchanges) {
        EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, e.request, e.close_after), e.reply) << e.request.substr(0, 40);
    }
    // One log line per rejected request, in the order sent: the overlong one, the lowercase one
    // (its 9 bytes include the newline), and the blank one.
    for (std::string_view line : {
             "quillvane_capture_helper rejected connection: failed to parse incoming command: helper command exceeded "
             "accept boundary limit",
             "quillvane_capture_helper rejected connection: unknown command at accept boundary: token=\"ipc_ping\" "
             "bytes=9",
             "quillvane_capture_helper rejected connection: failed to parse incoming command: helper command was "
             "empty",
         }) {
        // The default wait is used because a log line may be written after its reply has gone out.
        EXPECT_TRUE(sandbox.wait_for_stderr_line(line).has_value()) << line << "\n" << sandbox.stderr_text();
    }
}

TEST_F(HelperBinaryTest, SilentPeerIsAnsweredAfterHalfASecond) {
    auto sandbox = serving();
    const auto start = std::chrono::steady_clock::now();
    // The answer and the log line show that the helper's own deadline ended the wait; how
    // soon after it the answer comes depends on the machine's load.
    EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, ""), "ERR failed to read command\n");
    // Only a lower bound is checked, 20 ms under the half-second deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(480));
    EXPECT_TRUE(sandbox
                    .wait_for_stderr_line("quillvane_capture_helper rejected connection: failed to parse incoming "
                                          "command: helper command read timed out")
                    .has_value());
}

TEST_F(HelperBinaryTest, RefusedPeersAreClosedWithoutReplyOrLog) {
    // Root is admitted by the policy file; another user is not.
    auto sandbox = serving();
    const std::string socket_path = sandbox.outside(SANDBOX_SOCKET).string();
    // The child drops to a non-root uid and gid before connecting; it exits 2 if the drop fails, 1
    // if any reply came, and 0 for the expected silence. _exit keeps gtest's exit handlers from
    // running in the forked copy.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto reply = helper_exchange(sandbox, SANDBOX_SOCKET, "IPC_PING\n");
        ::_exit(reply.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused peer got a reply";
    // Once a later root connection gets its PONG, the refused connection has passed the accept
    // loop, so the absence of "rejected" in the log below covers it.
    sync_with_accept_loop(sandbox);

    // Without a policy file nobody is admitted, root included.
    auto closed_options = options({"--socket", std::string(SANDBOX_SOCKET), "--no-capture"});
    // Without a policy file the helper still starts, but it admits no one.
    closed_options.policy_json.reset();
    auto closed = serving(std::move(closed_options));
    // Made twice, so the second connection shows the helper kept serving after the first refusal.
    EXPECT_EQ(helper_exchange(closed, SANDBOX_SOCKET, "IPC_PING\n"), "");
    EXPECT_EQ(helper_exchange(closed, SANDBOX_SOCKET, "IPC_PING\n"), "");
    // A refusal must leave no log line in either helper.
    for (auto* s : {&sandbox, &closed}) {
        EXPECT_EQ(s->stderr_text().find("rejected"), std::string::npos) << s->stderr_text();
    }
}

TEST_F(HelperBinaryTest, SaturatedControlLaneAnswersBusy) {
    auto sandbox = serving();
    // The thread id of the single CONTROL_FAST worker, to be frozen.
    const auto control_fast = sandbox.thread_named("qv-control-0");
    ASSERT_TRUE(control_fast.has_value());
    test_support::ThreadFreezer freezer;
    // Holding the one CONTROL_FAST worker still keeps everything queued to it waiting.
    ASSERT_TRUE(freezer.freeze(*control_fast).has_value());

    std::vector<quillvane_support::UniqueFd> waiting;
    // Sixteen pings wait in the CONTROL queue behind the frozen worker; they fill it, so the next
    // CONTROL request is refused.
    for (int i = 0; i < 16; ++i) {
        auto connection = sandbox.connect(SANDBOX_SOCKET);
        ASSERT_TRUE(connection.has_value()) << connection.error();
        ASSERT_EQ(::send(connection->get(), "IPC_PING\n", 9, MSG_NOSIGNAL), 9);
        waiting.push_back(std::move(*connection));
    }
    // PULL_HELPER_STATS is also CONTROL class, so it is refused at once with BUSY rather than
    // queued.
    EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_HELPER_STATS\n"), CONTROL_BUSY);
    EXPECT_TRUE(sandbox.wait_for_stderr_line("quillvane_capture_helper queue saturated; sent BUSY for request_class=CONTROL")
                    .has_value());

    // After the thaw, each queued ping must still be answered: BUSY turned away only the request
    // that overflowed.
    freezer.thaw_all();
    for (auto& connection : waiting) {
        char reply[16] = {};
        // HANG_GUARD in whole seconds, so a reply that never comes fails the test instead of
        // hanging it.
        timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(HANG_GUARD).count(), 0};
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // MSG_WAITALL with a 16-byte buffer: any bytes after PONG would make the count larger than
        // 5.
        ASSERT_EQ(::recv(connection.get(), reply, sizeof reply, MSG_WAITALL), 5);
        EXPECT_EQ(std::string(reply, 5), "PONG\n");
    }
}

TEST_F(HelperBinaryTest, TraceLaneGrowsWhenAsManyWaitAsWorkersRun) {
    auto sandbox = serving();
    // Checks that the helper starts from its 46 threads before any trace round is queued.
    const auto threads = sandbox.own_threads();
    ASSERT_EQ(threads.size(), STARTING_THREADS);
    test_support::ThreadFreezer freezer;
    // Every trace worker is frozen, so each round sent below stays queued.
    for (const auto& thread : threads) {
        if (thread.name.starts_with("qv-trace-")) {
            ASSERT_TRUE(freezer.freeze(thread.tid).has_value());
        }
    }
    std::vector<quillvane_support::UniqueFd> waiting;
    auto queue_trace_rounds = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto connection = sandbox.connect(SANDBOX_SOCKET);
            ASSERT_TRUE(connection.has_value()) << connection.error();
            // "TRACE_ROUND {}\n" is 15 bytes.
            ASSERT_EQ(::send(connection->get(), "TRACE_ROUND {}\n", 15, MSG_NOSIGNAL), 15);
            waiting.push_back(std::move(*connection));
        }
        sync_with_accept_loop(sandbox);
    };
    // Each round of connections is followed by a PONG on a later one: the accept loop, which
    // adds workers, has then taken them all.
    queue_trace_rounds(39);
    // 39 rounds waiting on 40 workers add no thread.
    EXPECT_EQ(sandbox.own_threads().size(), STARTING_THREADS) << "39 waiting for 40 workers: no growth";
    queue_trace_rounds(1);
    // When the waiting rounds reach the worker count, the accept loop adds a worker named with the
    // next index.
    EXPECT_EQ(sandbox.own_threads().size(), STARTING_THREADS + 1) << "40 waiting for 40 workers: a 41st worker";
    EXPECT_TRUE(sandbox.thread_named("qv-trace-40").has_value());
    // The new worker (index 40) answers the oldest waiting connection while the others stand still.
    timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(test_support::HANG_GUARD).count(), 0};
    ::setsockopt(waiting.front().get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A single recv into a 512-byte buffer; only the start of the reply and one error field are
    // checked.
    std::string reply(512, '\0');
    const ssize_t got = ::recv(waiting.front().get(), reply.data(), reply.size(), 0);
    ASSERT_GT(got, 0);
    reply.resize(static_cast<std::size_t>(got));
    // An empty object lacks schema_version, so the reply is an error record; its arrival shows
    // that the new worker took a round while the other 40 stayed frozen.
    EXPECT_TRUE(reply.starts_with(R"({"schema_version":1,"probe_mode":null,)")) << reply;
    EXPECT_NE(reply.find(R"("error":"invalid trace request json: missing field `schema_version`)"), std::string::npos)
        << reply;
    // The frozen workers run again while the helper is still up.
    freezer.thaw_all();
}

TEST_F(HelperBinaryTest, LowHardFileLimitIsReportedAndStartUpGoesOn) {
    auto opts = options({"--socket", std::string(SANDBOX_SOCKET), "--no-capture"});
    // A hard limit of 256 sits below the 16384 descriptors the helper asks for probe sockets.
    opts.open_file_hard_limit = 256;
    auto sandbox = serving(std::move(opts));
    EXPECT_TRUE(sandbox
                    .wait_for_stderr_line("quillvane_capture_helper probe socket capacity unavailable: file hard "
                                          "limit 256 below required 16384",
                                          std::chrono::milliseconds(0))
                    .has_value());
    // Start-up went on after the report, and the helper still answers.
    EXPECT_EQ(helper_exchange(sandbox, SANDBOX_SOCKET, "IPC_PING\n"), "PONG\n");
}

TEST_F(HelperBinaryTest, SocketPathWithoutDirectoryIsInTheWorkingDirectory) {
    auto sandbox = serving(options({"--socket", "plain.sock", "--no-capture"}));
    // A relative socket path is resolved against the helper's working directory, which in the
    // sandbox is the root, so the socket appears at /plain.sock.
    EXPECT_EQ(helper_exchange(sandbox, "/plain.sock", "IPC_PING\n"), "PONG\n");
}

}  // namespace
}  // namespace quillvane_capture_helper
