// Reverse names asked in this process: the PTR question's name, the answer read as the host
// tool reads it, the question asked of a name server on loopback, the bounded lookup threads,
// and the hosts database printed as getent prints it.
#include "quillvane_platform_network/name_lookups.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_platform_network/tests/support/ptr_answers.hpp"

namespace quillvane_platform_network::name_lookup_tests {
namespace {

namespace ptr = test_support::ptr;
using name_lookups::AskOutcome;
using name_lookups::BoundedCallThreads;
using name_lookups::PointerReply;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// Dereferences the parse result without a check, so every text passed here must be a valid
// address.
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

// IPv4 names reverse the four octets under in-addr.arpa; IPv6 names reverse all 32 hex nibbles
// under ip6.arpa, so 2001:db8::a1 begins "1.a.0.0" and ends "8.b.d.0.1.0.0.2".
TEST(ReverseQueryName, InAddrAndNibbleForms) {
    EXPECT_EQ(name_lookups::reverse_query_name(ip("198.51.100.4")), "4.100.51.198.in-addr.arpa");
    EXPECT_EQ(name_lookups::reverse_query_name(ip("0.0.0.0")), "0.0.0.0.in-addr.arpa");
    EXPECT_EQ(name_lookups::reverse_query_name(ip("2001:db8::a1")),
              "1.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
    // A v4-mapped address keeps the nibble form and is not turned into 1.2.0.192.in-addr.arpa.
    EXPECT_EQ(name_lookups::reverse_query_name(ip("::ffff:192.0.2.1")),
              "1.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa");
}

// ---- the answer as the host tool reads it ----

struct AnswerCase {
    // Names the case in failure output and, through the generator passed to
    // INSTANTIATE_TEST_SUITE_P, in the test name, so it must be unique and made of identifier
    // characters.
    const char* label;
    // Response code written into the built answer's header.
    std::uint8_t rcode;
    // Answer-section records, in the order the answer lists them.
    std::vector<ptr::Record> records;
    // Passed to ptr::answer to mark the answer as truncated.
    bool truncated;
    PointerReply expected;
};

// Lets gtest print a case by its label rather than by its bytes.
std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.label; }

// An owner name that differs from the question's name, used both as an alias target and as the
// owner of the PTR behind it.
const ptr::Bytes OTHER_OWNER = ptr::wire_name("4.0/25.100.51.198.in-addr.arpa");

// An Answered reply with no target means the question was answered but named no host.
PointerReply answered(std::optional<std::string> target) { return {AskOutcome::Answered, std::move(target)}; }

class PointerAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(PointerAnswer, ReadsTheFirstPointerTheToolPrints) {
    const AnswerCase& c = GetParam();
    // The query: header, question 4.100.51.198.in-addr.arpa PTR IN.
    ptr::Bytes query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    // The header above has ID 0x1234, flags 0x0100 (recursion desired) and a question count of
    // one.
    const ptr::Bytes name = ptr::wire_name("4.100.51.198.in-addr.arpa");
    query.insert(query.end(), name.begin(), name.end());
    // Type 12 is PTR and class 1 is IN, each written as two big-endian bytes.
    query.insert(query.end(), {0, 12, 0, 1});
    // The answer is built from this query, so it echoes the query's ID and question.
    const ptr::Bytes message = ptr::answer(query, c.rcode, c.records, c.truncated);
    const PointerReply reply = name_lookups::pointer_reply_from_answer(message);
    EXPECT_EQ(reply.outcome, c.expected.outcome);
    EXPECT_EQ(reply.target, c.expected.target);
}

// Expected targets are absolute with a trailing dot and keep their letter case. The first PTR in
// answer order wins, whatever its owner. A space becomes \032, a dot inside a label becomes \.,
// '@' becomes \@, and byte 1 becomes \001. Other rcodes, a record of another class, only other
// types, no records, or bad PTR data all give Answered with no name. Only truncation gives
// NotAsked.
INSTANTIATE_TEST_SUITE_P(
    Answers, PointerAnswer,
    testing::Values(
        AnswerCase{"one_pointer", ptr::RCODE_NOERROR, {ptr::pointer_to("Mail.Example.Net")}, false,
                   answered("Mail.Example.Net.")},
        AnswerCase{"first_of_two", ptr::RCODE_NOERROR, {ptr::pointer_to("one.example"), ptr::pointer_to("two.example")},
                   false, answered("one.example.")},
        AnswerCase{"after_alias", ptr::RCODE_NOERROR,
                   {{{}, ptr::TYPE_CNAME, OTHER_OWNER}, {OTHER_OWNER, ptr::TYPE_PTR, ptr::wire_name("classless.example")}},
                   false, answered("classless.example.")},
        // The tool prints the answer section in order, whatever the owner names.
        AnswerCase{"first_in_order_across_owners", ptr::RCODE_NOERROR,
                   {{{}, ptr::TYPE_CNAME, OTHER_OWNER},
                    {OTHER_OWNER, ptr::TYPE_PTR, ptr::wire_name("second-owner.example")},
                    ptr::pointer_to("first-owner.example")},
                   false, answered("second-owner.example.")},
        AnswerCase{"other_owner_first", ptr::RCODE_NOERROR,
                   {{ptr::wire_name("x.example"), ptr::TYPE_A, {192, 0, 2, 1}},
                    {ptr::wire_name("other.example"), ptr::TYPE_PTR, ptr::wire_name("other-owner.example")},
                    ptr::pointer_to("question-owner.example")},
                   false, answered("other-owner.example.")},
        AnswerCase{"special_bytes_escaped", ptr::RCODE_NOERROR,
                   {{{}, ptr::TYPE_PTR, ptr::wire_name(std::vector<std::string>{"a b", "x.y", "@\x01", "example"})}},
                   false, answered("a\\032b.x\\.y.\\@\\001.example.")},
        AnswerCase{"root_target", ptr::RCODE_NOERROR, {{{}, ptr::TYPE_PTR, ptr::wire_name("")}}, false, answered(".")},
        // The tool does not read a message with a record of another class at all.
        AnswerCase{"other_class_spoils_the_message", ptr::RCODE_NOERROR,
                   {ptr::pointer_to("in.example"), {{}, ptr::TYPE_PTR, ptr::wire_name("chaos.example"), ptr::CLASS_CH}},
                   false, answered(std::nullopt)},
        AnswerCase{"other_types_only", ptr::RCODE_NOERROR,
                   {{{}, ptr::TYPE_TXT, {15, 'a', ' ', 'p', 'o', 'i', 'n', 't', 'e', 'r', ' ', 'x', '.', 'e', 'x', '.'}}},
                   false, answered(std::nullopt)},
        AnswerCase{"no_records", ptr::RCODE_NOERROR, {}, false, answered(std::nullopt)},
        AnswerCase{"nxdomain_with_record", ptr::RCODE_NXDOMAIN, {ptr::pointer_to("stale.example")}, false,
                   answered(std::nullopt)},
        AnswerCase{"servfail", ptr::RCODE_SERVFAIL, {}, false, answered(std::nullopt)},
        AnswerCase{"pointer_with_extra_bytes", ptr::RCODE_NOERROR,
                   {{{}, ptr::TYPE_PTR, {3, 'o', 'n', 'e', 0, 0xff}}, ptr::pointer_to("later.example")}, false,
                   answered(std::nullopt)},
        AnswerCase{"pointer_name_runs_past_its_data", ptr::RCODE_NOERROR, {{{}, ptr::TYPE_PTR, {9, 'o', 'n', 'e'}}},
                   false, answered(std::nullopt)},
        AnswerCase{"truncated_is_left_to_the_tool", ptr::RCODE_NOERROR, {ptr::pointer_to("partial.example")}, true,
                   PointerReply{AskOutcome::NotAsked, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.label); });

// Messages too short to read still count as answered with no name, not as unasked.
TEST(PointerAnswer, MalformedMessagesGiveNoName) {
    // The cases are an empty message, a header cut after its flags (0x8180: a response, recursion
    // desired and available, rcode 0), and a full header that announces one answer but holds no
    // question and no record.
    const std::vector<ptr::Bytes> messages = {
        {},
        {0x12, 0x34, 0x81, 0x80},
        // One answer announced, none present.
        {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0},
    };
    for (const ptr::Bytes& message : messages) {
        const PointerReply reply = name_lookups::pointer_reply_from_answer(message);
        EXPECT_EQ(reply.outcome, AskOutcome::Answered);
        EXPECT_EQ(reply.target, std::nullopt);
    }
}

// ---- the question asked of a name server on loopback ----

constexpr std::array<std::uint8_t, 4> LOOPBACK = {127, 0, 0, 1};

// Every server and query in these tests uses 127.0.0.1.
SocketAddress loopback(std::uint16_t port) { return SocketAddress(IpAddress::v4(LOOPBACK), port); }

TEST(PointerQuery, AsksOnePtrQuestionOverUdpAndReadsTheAnswer) {
    // Port 0 lets the kernel pick a free port, read back with port(). A handler that returns
    // nullopt sends no reply.
    ptr::NameServer server(LOOPBACK, 0, [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
        if (ptr::question_name(query) == "4.100.51.198.in-addr.arpa") {
            return ptr::answer(query, ptr::RCODE_NOERROR, {ptr::pointer_to("Edge.Example.Net")});
        }
        // Any other name gets NXDOMAIN, which the second query below relies on.
        return ptr::answer(query, ptr::RCODE_NXDOMAIN, {});
    });
    ASSERT_TRUE(server.ok());
    // The server's address and a two-second time-out.
    const name_lookups::PointerQuerySettings settings{loopback(server.port()), 2s};

    const PointerReply named = name_lookups::query_pointer(ip("198.51.100.4"), settings);
    EXPECT_EQ(named.outcome, AskOutcome::Answered);
    EXPECT_EQ(named.target, "Edge.Example.Net.");
    const ptr::Bytes query = server.last_query();
    // Recursion desired, one question, no other record (no EDNS), PTR in class IN.
    ASSERT_GE(query.size(), 12u);
    // The low bit of header byte 2 is the recursion-desired flag.
    EXPECT_EQ(query[2] & 0x01, 0x01);
    // Bytes 4 to 11 hold the four section counts. Question count is 1 and the rest are 0, so no
    // OPT record was added.
    EXPECT_EQ(std::vector<std::uint8_t>(query.begin() + 4, query.begin() + 12),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
    // The question ends with type 12 (PTR) and class 1 (IN).
    EXPECT_EQ(std::vector<std::uint8_t>(query.end() - 4, query.end()), (std::vector<std::uint8_t>{0, 12, 0, 1}));

    const PointerReply unnamed = name_lookups::query_pointer(ip("2001:db8::5"), settings);
    EXPECT_EQ(unnamed.outcome, AskOutcome::Answered);
    // NXDOMAIN from the server is an answer without a name, not a failure.
    EXPECT_EQ(unnamed.target, std::nullopt);
    EXPECT_EQ(ptr::question_name(server.last_query()),
              "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
}

TEST(PointerQuery, ATruncatedAnswerIsLeftToTheToolAndNotAskedOverTcp) {
    ptr::NameServer server(LOOPBACK, 0, [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
        // Every answer is empty and marked truncated.
        return ptr::answer(query, ptr::RCODE_NOERROR, {}, true);
    });
    ASSERT_TRUE(server.ok());
    const PointerReply reply = name_lookups::query_pointer(ip("198.51.100.4"), {loopback(server.port()), 2s});
    EXPECT_EQ(reply.outcome, AskOutcome::NotAsked);
    // A single counted query shows the client did not ask again after the truncated answer.
    EXPECT_EQ(server.queries(), 1u);
}

// The third setting is the length of one try. The second setting bounds the whole question.
TEST(PointerQuery, ASilentNameServerTimesOutAndNoServerAtAllIsAnAnswerWithoutName) {
    ptr::NameServer silent(LOOPBACK, 0, [](const ptr::Bytes&) -> std::optional<ptr::Bytes> { return std::nullopt; });
    ASSERT_TRUE(silent.ok());
    const auto started = std::chrono::steady_clock::now();
    const PointerReply timed_out =
        name_lookups::query_pointer(ip("198.51.100.4"), {loopback(silent.port()), 1s, 5s});
    EXPECT_EQ(timed_out.outcome, AskOutcome::TimedOut);
    // The server's first try outlasts the question: it is not asked again.
    EXPECT_EQ(silent.queries(), 1u);
    // Only a bound against a lookup that would never end; the time-out itself is 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // Tries shorter than the question: the server is asked twice, as the tool asks it, and
    // then the question ends without a name (the tool's "no servers could be reached")
    // long before its time-out.
    const PointerReply gave_up =
        name_lookups::query_pointer(ip("198.51.100.4"), {loopback(silent.port()), 60s, 300ms});
    // Running out of tries gives Answered with no name, unlike the TimedOut above.
    EXPECT_EQ(gave_up.outcome, AskOutcome::Answered);
    EXPECT_EQ(gave_up.target, std::nullopt);
    // The server's thread counts the second try's datagram on its own time.
    for (const auto guard = std::chrono::steady_clock::now() + 30s;
         silent.queries() < 3 && std::chrono::steady_clock::now() < guard;) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(silent.queries(), 3u);

    // A port nobody listens on: the kernel refuses at once, as the tool reports it.
    std::uint16_t closed = 0;
    {
        // The server is destroyed at the end of this block, so its port is left with no listener.
        ptr::NameServer gone(LOOPBACK, 0, [](const ptr::Bytes&) -> std::optional<ptr::Bytes> { return std::nullopt; });
        closed = gone.port();
    }
    const PointerReply refused = name_lookups::query_pointer(ip("198.51.100.4"), {loopback(closed), 1s});
    // An immediate refusal is reported as an answer with no name, not as a time-out.
    EXPECT_EQ(refused.outcome, AskOutcome::Answered);
    EXPECT_EQ(refused.target, std::nullopt);
}

// ---- the bounded lookup threads ----

// A job that waits until the test opens its gate.
struct Gate {
    // Guards open; the condition variable is waited on only under this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // The predicate returns at once if release() ran first, and it guards against spurious
    // wake-ups.
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    // Sets the flag under the lock and notifies after unlocking. notify_all wakes every waiter, so
    // waiter and releaser can each use the same gate.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

// Lists the comm name of each thread in this process from /proc/self/task. Returns an empty set
// where /proc is missing. The kernel cuts comm names to 15 bytes, so prefix plus index must stay
// that short.
std::set<std::string> thread_names() {
    std::set<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return names;
    while (const dirent* entry = ::readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // getline drops the trailing newline that comm ends with.
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(tasks);
    return names;
}

TEST(BoundedCallThreads, AJobPastItsTimeOutHoldsItsThreadAndAFullPoolRefuses) {
    // One thread at most; each thread is named by this prefix plus its index.
    BoundedCallThreads threads(1, "qv-test-call-");
    int value = 0;
    // Done means the job returned within its time-out.
    EXPECT_EQ(threads.run([&value] { value = 7; }, 30s), BoundedCallThreads::Result::Done);
    EXPECT_EQ(value, 7);
    // started() counts threads created, not jobs run.
    EXPECT_EQ(threads.started(), 1u);
    EXPECT_TRUE(thread_names().contains("qv-test-call-0"));

    // Shared so the job's copies keep the gates alive after run() returns TimedOut.
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<Gate>();
    // The thread of the first call is free as soon as that call is done: this one runs there.
    ASSERT_EQ(threads.run([gate, finished] { gate->wait(); finished->release(); }, 10ms),
              BoundedCallThreads::Result::TimedOut);
    // A job past its time-out keeps its thread busy.
    EXPECT_EQ(threads.busy(), 1u);
    bool ran = false;
    // With the only thread held, the job is refused and never runs.
    EXPECT_EQ(threads.run([&ran] { ran = true; }, 30s), BoundedCallThreads::Result::Refused);
    EXPECT_FALSE(ran);

    gate->release();
    // Waits until the late job has returned, not just until it was unblocked.
    finished->wait();
    // The thread is back once the late job returned: the next call runs there.
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (threads.busy() != 0 && std::chrono::steady_clock::now() < by) std::this_thread::yield();
    EXPECT_EQ(threads.run([&ran] { ran = true; }, 30s), BoundedCallThreads::Result::Done);
    EXPECT_TRUE(ran);
    // Still one thread: the freed thread was reused, not a new one started.
    EXPECT_EQ(threads.started(), 1u);
}

TEST(BoundedCallThreads, StartsThreadsOnlyUpToItsCapacity) {
    BoundedCallThreads threads(2, "qv-test-pair-");
    auto gate = std::make_shared<Gate>();
    // A 1 ms time-out returns while the job keeps its thread.
    EXPECT_EQ(threads.run([gate] { gate->wait(); }, 1ms), BoundedCallThreads::Result::TimedOut);
    EXPECT_EQ(threads.run([gate] { gate->wait(); }, 1ms), BoundedCallThreads::Result::TimedOut);
    // Both threads are held, so a third job is refused rather than given a new thread.
    EXPECT_EQ(threads.run([] {}, 30s), BoundedCallThreads::Result::Refused);
    EXPECT_EQ(threads.started(), 2u);
    // Lets both held jobs return.
    gate->release();
}

// ---- the hosts database ----

std::string run_getent(const std::string& key, int& exit_code) {
    // The key is wrapped in single quotes for the shell, so it must not contain a quote itself.
    const std::string command = "/usr/bin/getent hosts '" + key + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    const int status = ::pclose(pipe);
    // -1 when getent did not exit normally. If popen failed, exit_code is left as the caller set
    // it.
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

TEST(HostsDatabase, PrintsTheLoopbackEntryAsGetentDoes) {
    if (::access("/usr/bin/getent", X_OK) != 0) GTEST_SKIP() << "/usr/bin/getent is not installed";
    // The hosts file names 127.0.0.1 here, so the files source answers and DNS is never asked.
    int exit_code = -1;
    // getent's own output is the reference the library's text must match byte for byte.
    const std::string expected = run_getent("127.0.0.1", exit_code);
    // A non-zero exit code is treated as the hosts file naming no host for the address, so the
    // test is skipped.
    if (exit_code != 0) GTEST_SKIP() << "the hosts file names no host for 127.0.0.1";
    // The blocking form gives the tool's outcome, exit code and printed text.
    const auto reply = name_lookups::hosts_database_by_address_blocking("127.0.0.1");
    EXPECT_EQ(reply.outcome, AskOutcome::Answered);
    EXPECT_EQ(reply.exit_code, 0);
    EXPECT_EQ(reply.output, expected);

    // This form runs the same lookup on a pool thread, with a 30 s bound.
    const auto threaded = name_lookups::hosts_database_by_address("127.0.0.1", 30s);
    EXPECT_EQ(threaded.outcome, AskOutcome::Answered);
    EXPECT_EQ(threaded.output, expected);
    // Checks that the pool thread is named with the qv-hosts-db- prefix and index 0.
    EXPECT_TRUE(thread_names().contains("qv-hosts-db-0"));
}

TEST(HostsDatabase, TextsThatAreNoAddressAreLeftToTheTool) {
    for (const std::string_view text : {"localhost"sv, ""sv, "127.0.0.1\0x"sv, "[::1]"sv, "127.0.0.01x"sv}) {
        // Streaming the text names the failing input.
        EXPECT_EQ(name_lookups::hosts_database_by_address_blocking(text).outcome, AskOutcome::NotAsked) << text;
    }
}

}  // namespace
}  // namespace quillvane_platform_network::name_lookup_tests
