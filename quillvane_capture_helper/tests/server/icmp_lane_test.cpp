// The ICMP_PROBE lane on its own event loop thread, with connections handed to its queue as
// the accept loop does and probes answered by a stand-in, so that every limit can be reached
// with small numbers: lines and replies, BUSY at each limit, stream ends and the counters.
#include "quillvane_capture_helper/helper_runtime/server/icmp_lane.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

using namespace std::chrono_literals;
using quillvane_capture::stats::IcmpLaneStats;
using quillvane_support::UniqueFd;
using test_support::read_line;
using test_support::read_until_closed;
using test_support::send_all;

std::string probe_line(std::string_view target) {
    return "ICMP_PROBE {\"schema_version\":1,\"target\":\"" + std::string(target) + "\",\"timeout_ms\":500}\n";
}

const std::string SUCCESS_REPLY =
    R"({"schema_version":1,"observation":{"success":true,"rtt_ms":5,"failure_class":null,"address_family":"ipv4"},"error":null})"
    "\n";

std::string busy_line(std::string_view reason) {
    return "BUSY {\"schema_version\":1,\"request_class\":\"ICMP_PROBE\",\"reason\":\"" + std::string(reason) +
           "\",\"retry_after_ms\":100}\n";
}

// Probes of the target "hold" wait until the test releases them; "refuse" gives no
// observation (a resolver refusal); any other target succeeds in 5 ms.
struct HeldProbes {
    std::mutex mutex;
    std::vector<std::function<void()>> releases;
    std::atomic<int> started{0};

    void release_all() {
        std::lock_guard lock(mutex);
        for (auto& release : releases) release();
        releases.clear();
    }
    void wait_started(int count) const {
        while (started.load() < count) std::this_thread::yield();
    }
};

asio::awaitable<std::optional<IcmpProbeObservationRecord>> stand_in_probe(std::shared_ptr<HeldProbes> held,
                                                                          IcmpProbeRequestEnvelope request) {
    if (request.target == "hold") {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        {
            std::lock_guard lock(held->mutex);
            held->releases.push_back([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
        }
        ++held->started;
        (void)co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (request.target == "refuse") co_return std::nullopt;
    co_return IcmpProbeObservationRecord{true, 5, std::nullopt, "ipv4"};
}

class IcmpLaneTest : public testing::Test {
protected:
    void SetUp() override {
        auto made = CaptureState::with_ndpi_classifier();
        ASSERT_TRUE(made.has_value()) << made.error();
        auto context = std::make_shared<HelperRuntimeContext>();
        context->state = *made;
        context_ = context;
    }

    void TearDown() override {
        held_->release_all();
        queue_->close();
        if (thread_.joinable()) thread_.join();
    }

    void start(IcmpLaneLimits limits = {}) {
        auto reactor = IcmpReactor::create(queue_, context_, limits, [held = held_](IcmpProbeRequestEnvelope request) {
            return stand_in_probe(held, std::move(request));
        });
        ASSERT_TRUE(reactor.has_value()) << reactor.error();
        thread_ = std::thread([reactor = std::move(*reactor)] { reactor->run(); });
    }

    // A connection whose first line was `line`, queued to the lane; gives the peer's end.
    UniqueFd connect(std::string line) {
        auto pair = test_support::make_socket_pair();
        auto sent = queue_->try_send(QueuedHelperConnection{std::move(line), std::move(pair.server), HelperLane::ICMP_PROBE});
        EXPECT_TRUE(sent.has_value());
        return std::move(pair.client);
    }

    // A probe stream whose ready line has arrived.
    UniqueFd open_stream() {
        UniqueFd stream = connect("ICMP_PROBE_STREAM\n");
        EXPECT_EQ(read_line(stream.get()), ICMP_PROBE_STREAM_READY_LINE);
        return stream;
    }

    // Waits until the lane's counters satisfy `wanted`; the bound only keeps a lane that
    // never gets there from hanging the test.
    template <class Wanted>
    bool wait_for_stats(Wanted wanted) const {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!wanted(lane_stats())) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    IcmpLaneStats lane_stats() const {
        auto guard = context_->state->lock();
        return guard ? (**guard).icmp_lane_stats : IcmpLaneStats{};
    }
    std::uint64_t probe_commands() const {
        auto guard = context_->state->lock();
        return guard ? (**guard).command_stats.icmp_probe : 0;
    }

    SharedHelperContext context_;
    HelperClassQueueHandle queue_ = std::make_shared<HelperClassQueue>(64);
    std::shared_ptr<HeldProbes> held_ = std::make_shared<HeldProbes>();
    std::thread thread_;
};

TEST_F(IcmpLaneTest, SingleProbeConnectionsGetOneLineEach) {
    start();
    struct Case {
        std::string line;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {probe_line("192.0.2.1"), SUCCESS_REPLY},
        {"  ICMP_PROBE\t[1,\"example.test\",20] \r\n", SUCCESS_REPLY},
        {"ICMP_PROBE\n", R"({"schema_version":1,"observation":null,"error":"invalid icmp probe request json: )"},
        {"ICMP_PROBE {\"schema_version\":1,\"target\":\"a\",\"timeout_ms\":0}",
         R"({"schema_version":1,"observation":null,"error":"icmp probe request timeout_ms must be >= 1"})" "\n"},
        {probe_line("refuse"), busy_line("resolver_capacity_unavailable")},
        // Not a word of this lane: closed without a reply.
        {"IPC_PING\n", ""},
    };
    for (const Case& c : cases) {
        UniqueFd connection = connect(c.line);
        const std::string reply = read_until_closed(connection.get());
        EXPECT_TRUE(reply.starts_with(c.reply)) << c.line << " -> " << reply;
        EXPECT_LE(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
    }
    EXPECT_EQ(probe_commands(), 5u);
    const IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.active_requests, 0u);
    EXPECT_EQ(stats.max_active_requests, 1u);
    EXPECT_EQ(stats.busy_rejected, 0u);
}

TEST_F(IcmpLaneTest, StreamAnswersEachLineInOrderAndClosesOnAnotherWord) {
    start();
    UniqueFd stream = connect("ICMP_PROBE_STREAM ignored words\n");
    // Lines that arrive together are answered one by one; a carriage return is trimmed.
    ASSERT_TRUE(send_all(stream.get(), probe_line("192.0.2.1") + "ICMP_PROBE [1,\"x\",1]\r\n" +
                                           "ICMP_PROBE {\"schema_version\":3,\"target\":\"x\",\"timeout_ms\":1}\n" +
                                           probe_line("refuse") + "ICMP_PROBE_STREAM\n" + probe_line("never")));
    EXPECT_EQ(read_until_closed(stream.get()),
              std::string(ICMP_PROBE_STREAM_READY_LINE) + SUCCESS_REPLY + SUCCESS_REPLY +
                  R"({"schema_version":1,"observation":null,"error":"icmp probe request schema mismatch: 3"})" "\n" +
                  busy_line("resolver_capacity_unavailable"));
    const IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.reusable_stream_opened, 1u);
    EXPECT_EQ(stats.reusable_stream_open, 0u);
    EXPECT_EQ(stats.reusable_stream_closed, 1u);
    EXPECT_EQ(stats.reusable_stream_idle_closed, 0u);
    EXPECT_EQ(stats.malformed_stream_command_closed, 1u);
    EXPECT_EQ(probe_commands(), 4u);
}

TEST_F(IcmpLaneTest, StreamEnds) {
    IcmpLaneLimits limits;
    limits.stream_line_timeout = 100ms;
    limits.stream_line_limit = 256;
    start(limits);
    struct Case {
        const char* name;
        std::string sent;
        bool shut_down;  // the peer closes its sending side after `sent`
        std::string replies;
        std::uint64_t idle_closed;
    };
    const std::vector<Case> cases = {
        // Served, then silence: closed when the next line does not come in time.
        {"idle", probe_line("192.0.2.1"), false, SUCCESS_REPLY, 1},
        // A last line without a newline is served, then the end of the stream ends it.
        {"end_of_stream", probe_line("192.0.2.1") + "ICMP_PROBE [1,\"x\",1]", true, SUCCESS_REPLY + SUCCESS_REPLY, 0},
        // A line longer than the limit ends the stream without memory growth.
        {"line_too_long", probe_line("192.0.2.1") + "ICMP_PROBE " + std::string(400, 'x'), false, SUCCESS_REPLY, 0},
        {"not_utf8", "ICMP_PROBE \xff\n", false, "", 0},
    };
    std::uint64_t closed = 0;
    std::uint64_t idle = 0;
    for (const Case& c : cases) {
        UniqueFd stream = open_stream();
        ASSERT_TRUE(send_all(stream.get(), c.sent));
        if (c.shut_down) ::shutdown(stream.get(), SHUT_WR);
        EXPECT_EQ(read_until_closed(stream.get()), c.replies) << c.name;
        closed += 1;
        idle += c.idle_closed;
        const IcmpLaneStats stats = lane_stats();
        EXPECT_EQ(stats.reusable_stream_closed, closed) << c.name;
        EXPECT_EQ(stats.reusable_stream_idle_closed, idle) << c.name;
        EXPECT_EQ(stats.reusable_stream_open, 0u) << c.name;
    }
}

TEST_F(IcmpLaneTest, TheTimeAProbeTakesIsNotSilence) {
    IcmpLaneLimits limits;
    limits.stream_line_timeout = 100ms;
    start(limits);
    UniqueFd busy = open_stream();
    ASSERT_TRUE(send_all(busy.get(), probe_line("hold")));
    held_->wait_started(1);
    // A silent stream opened after the probe started is closed for its silence: by then the
    // probe has run longer than the limit.
    UniqueFd silent = open_stream();
    EXPECT_EQ(read_until_closed(silent.get()), "");
    held_->release_all();
    EXPECT_EQ(read_line(busy.get()), SUCCESS_REPLY);
    ASSERT_TRUE(send_all(busy.get(), probe_line("192.0.2.1")));
    EXPECT_EQ(read_line(busy.get()), SUCCESS_REPLY);
    EXPECT_EQ(lane_stats().reusable_stream_idle_closed, 1u);
}

// A stream client that sends lines and never reads its replies: once a reply has found no
// room for the silence limit, the stream is closed and its permit goes back.
TEST_F(IcmpLaneTest, StreamWhoseClientStopsReadingIsClosed) {
    IcmpLaneLimits limits;
    limits.stream_line_timeout = 100ms;
    limits.stream_permits = 1;
    start(limits);
    auto pair = test_support::make_socket_pair();
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_TRUE(queue_->try_send(QueuedHelperConnection{"ICMP_PROBE_STREAM\n", std::move(pair.server),
                                                        HelperLane::ICMP_PROBE}));
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += probe_line("192.0.2.1");
    ASSERT_TRUE(send_all(pair.client.get(), lines));

    ASSERT_TRUE(wait_for_stats([](const IcmpLaneStats& stats) { return stats.reusable_stream_closed == 1; }))
        << "the stream that is never read stays open";
    const IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.reusable_stream_open, 0u);
    EXPECT_EQ(stats.reusable_stream_idle_closed, 0u);
    // The only stream permit is free again.
    UniqueFd next = open_stream();
    ASSERT_TRUE(send_all(next.get(), probe_line("192.0.2.1")));
    EXPECT_EQ(read_line(next.get()), SUCCESS_REPLY);
}

// Clients that close their connections while their probes run: the probes end at once and
// their permits go back, however long the probes would have taken. A client that only shuts
// down its sending side still reads its reply.
TEST_F(IcmpLaneTest, ProbesOfClientsThatHangUpEndAtOnce) {
    IcmpLaneLimits limits;
    limits.request_permits = 3;
    start(limits);
    UniqueFd stream = open_stream();
    ASSERT_TRUE(send_all(stream.get(), probe_line("hold")));
    UniqueFd single = connect(probe_line("hold"));
    UniqueFd half_closed = connect(probe_line("hold"));
    ::shutdown(half_closed.get(), SHUT_WR);
    held_->wait_started(3);
    UniqueFd refused = connect(probe_line("192.0.2.1"));
    EXPECT_EQ(read_until_closed(refused.get()), busy_line("request_capacity_saturated"));

    stream.reset();
    single.reset();
    ASSERT_TRUE(wait_for_stats([](const IcmpLaneStats& stats) { return stats.active_requests == 1; }))
        << "the probes of clients that have gone still hold their permits";
    IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.reusable_stream_closed, 1u);
    EXPECT_EQ(stats.reusable_stream_open, 0u);
    EXPECT_EQ(stats.reusable_stream_idle_closed, 0u);
    UniqueFd next = connect(probe_line("192.0.2.1"));
    EXPECT_EQ(read_until_closed(next.get()), SUCCESS_REPLY);

    held_->release_all();
    EXPECT_EQ(read_until_closed(half_closed.get()), SUCCESS_REPLY);
    stats = lane_stats();
    EXPECT_EQ(stats.active_requests, 0u);
    EXPECT_EQ(stats.busy_rejected, 1u);
}

TEST_F(IcmpLaneTest, RequestPermitsAreSharedByConnectionsAndStreams) {
    IcmpLaneLimits limits;
    limits.request_permits = 2;
    start(limits);
    UniqueFd stream = open_stream();
    ASSERT_TRUE(send_all(stream.get(), probe_line("hold")));
    UniqueFd single = connect(probe_line("hold"));
    held_->wait_started(2);

    UniqueFd refused = connect(probe_line("192.0.2.1"));
    EXPECT_EQ(read_until_closed(refused.get()), busy_line("request_capacity_saturated"));
    // Reading the request comes before the permit.
    UniqueFd malformed = connect("ICMP_PROBE {}\n");
    EXPECT_TRUE(read_until_closed(malformed.get()).starts_with(R"({"schema_version":1,"observation":null,"error":"invalid)"));
    // A BUSY line inside a stream leaves the stream open; its next line runs once a permit is free.
    UniqueFd other_stream = open_stream();
    ASSERT_TRUE(send_all(other_stream.get(), probe_line("192.0.2.2")));
    EXPECT_EQ(read_line(other_stream.get()), busy_line("request_capacity_saturated"));
    EXPECT_EQ(lane_stats().active_requests, 2u);

    held_->release_all();
    EXPECT_EQ(read_line(stream.get()), SUCCESS_REPLY);
    EXPECT_EQ(read_until_closed(single.get()), SUCCESS_REPLY);
    ASSERT_TRUE(send_all(other_stream.get(), probe_line("192.0.2.2")));
    EXPECT_EQ(read_line(other_stream.get()), SUCCESS_REPLY);

    const IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.busy_rejected, 2u);
    EXPECT_EQ(stats.active_requests, 0u);
    EXPECT_EQ(stats.max_active_requests, 2u);
}

TEST_F(IcmpLaneTest, StreamPermitsBoundOpenStreams) {
    IcmpLaneLimits limits;
    limits.stream_permits = 1;
    start(limits);
    UniqueFd first = open_stream();
    UniqueFd second = connect("ICMP_PROBE_STREAM\n");
    EXPECT_EQ(read_until_closed(second.get()), busy_line("stream_capacity_saturated"));
    IcmpLaneStats stats = lane_stats();
    EXPECT_EQ(stats.reusable_stream_rejected, 1u);
    EXPECT_EQ(stats.reusable_stream_open, 1u);
    EXPECT_EQ(stats.reusable_stream_closed, 0u);

    ::shutdown(first.get(), SHUT_WR);
    EXPECT_EQ(read_until_closed(first.get()), "");
    UniqueFd third = open_stream();
    stats = lane_stats();
    EXPECT_EQ(stats.reusable_stream_opened, 2u);
    EXPECT_EQ(stats.reusable_stream_open, 1u);
}

TEST_F(IcmpLaneTest, ConnectionsWaitInTheQueueWhileTheLiveLimitIsReached) {
    IcmpLaneLimits limits;
    limits.max_live_connections = 1;
    start(limits);
    UniqueFd stream = open_stream();
    UniqueFd waiting = connect(probe_line("192.0.2.1"));
    // A reply on the open stream shows the lane has seen the waiting connection's wake-up.
    ASSERT_TRUE(send_all(stream.get(), probe_line("192.0.2.1")));
    EXPECT_EQ(read_line(stream.get()), SUCCESS_REPLY);
    EXPECT_EQ(queue_->len(), 1u);
    char byte = 0;
    EXPECT_EQ(::recv(waiting.get(), &byte, 1, MSG_DONTWAIT), -1);

    ::shutdown(stream.get(), SHUT_WR);
    EXPECT_EQ(read_until_closed(stream.get()), "");
    EXPECT_EQ(read_until_closed(waiting.get()), SUCCESS_REPLY);
    EXPECT_EQ(queue_->len(), 0u);
}

TEST_F(IcmpLaneTest, CountersReachTheStatisticsReply) {
    start();
    UniqueFd stream = open_stream();
    ASSERT_TRUE(send_all(stream.get(), probe_line("192.0.2.1")));
    EXPECT_EQ(read_line(stream.get()), SUCCESS_REPLY);
    auto pair = test_support::make_socket_pair();
    ASSERT_TRUE(active_probes::dispatch_command_line(pair.server.get(), context_, "PULL_HELPER_STATS").has_value());
    pair.server.reset();
    const std::string stats = read_until_closed(pair.client.get());
    EXPECT_NE(stats.find(R"("icmp_lane":{"reusable_stream_open":1,"reusable_stream_opened":1,"reusable_stream_closed":0,)"
                         R"("reusable_stream_idle_closed":0,"reusable_stream_rejected":0,"active_requests":0,)"
                         R"("max_active_requests":1,"busy_rejected":0,"malformed_stream_command_closed":0})"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find(R"("commands":{"flow_evidence":0,"icmp_probe":1,)"), std::string::npos) << stats;
}

// Whether an event loop of this process waits for room to write to `fd` (an epoll instance
// lists it for writability; the lane's watch for hang-ups lists connections for no event).
bool waits_for_room(int fd) {
    const std::string wanted = "tfd: " + std::to_string(fd) + " ";
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", failed)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string() != "anon_inode:[eventpoll]") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            line.erase(std::unique(line.begin(), line.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                       line.end());
            std::replace(line.begin(), line.end(), '\t', ' ');
            if (!line.starts_with(wanted)) continue;
            const auto events = line.find("events: ");
            if (events != std::string::npos &&
                (std::stoul(line.substr(events + 8), nullptr, 16) & static_cast<unsigned long>(EPOLLOUT)) != 0) {
                return true;
            }
        }
    }
    return false;
}

// A reply is written at once as far as the peer's buffer takes it; the rest waits for room,
// which is the only time a single-probe connection joins the event loop. Here each
// connection's sending side is full before the lane sees it, and the peer reads only once
// the lane waits.
TEST_F(IcmpLaneTest, RepliesThatMustWaitForRoomArriveWhole) {
    start();
    auto queue_full = [this](std::string line, std::size_t& filled) {
        auto pair = test_support::make_socket_pair();
        const int small = 4096;
        EXPECT_EQ(::setsockopt(pair.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        const std::string filler(512, 'f');
        filled = 0;
        for (ssize_t sent; (sent = ::send(pair.server.get(), filler.data(), filler.size(), MSG_DONTWAIT)) > 0;) {
            filled += static_cast<std::size_t>(sent);
        }
        const int server = pair.server.get();
        EXPECT_TRUE(
            queue_->try_send(QueuedHelperConnection{std::move(line), std::move(pair.server), HelperLane::ICMP_PROBE})
                .has_value());
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (!waits_for_room(server) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        EXPECT_TRUE(waits_for_room(server)) << "the lane never waited for room";
        return std::move(pair.client);
    };
    auto read_exactly = [](int fd, std::size_t count) {
        std::string bytes(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    };

    std::size_t filled = 0;
    UniqueFd single = queue_full(probe_line("192.0.2.1"), filled);
    EXPECT_EQ(read_exactly(single.get(), filled), std::string(filled, 'f'));
    EXPECT_EQ(read_until_closed(single.get()), SUCCESS_REPLY);

    // A stream whose ready line had to wait goes on as usual.
    UniqueFd stream = queue_full("ICMP_PROBE_STREAM\n", filled);
    EXPECT_EQ(read_exactly(stream.get(), filled), std::string(filled, 'f'));
    EXPECT_EQ(read_line(stream.get()), ICMP_PROBE_STREAM_READY_LINE);
    ASSERT_TRUE(send_all(stream.get(), probe_line("192.0.2.1")));
    EXPECT_EQ(read_line(stream.get()), SUCCESS_REPLY);
    ::shutdown(stream.get(), SHUT_WR);
    EXPECT_EQ(read_until_closed(stream.get()), "");
    EXPECT_EQ(lane_stats().reusable_stream_closed, 1u);
}

TEST(IcmpLaneStartTest, EventLoopDescriptorsAreMadeBeforeAnyConnection) {
    // Made at the first wait instead, they could be due when descriptors have run out, and
    // that connection would be lost.
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
    };
    const auto before = open_descriptors();
    auto queue = std::make_shared<HelperClassQueue>(4);
    auto reactor = IcmpReactor::create(queue, nullptr);
    ASSERT_TRUE(reactor.has_value()) << reactor.error();
    // epoll, its wake-up and its timer descriptor
    EXPECT_GE(open_descriptors() - before, 3);
    queue->close();
    (*reactor)->run();
}

TEST(IcmpLaneLinesTest, ReadyLineIsTheExact54Bytes) {
    EXPECT_EQ(ICMP_PROBE_STREAM_READY_LINE.size(), 54u);
    EXPECT_EQ(ICMP_PROBE_STREAM_READY_LINE, "OK {\"schema_version\":1,\"feature\":\"icmp_probe_stream\"}\n");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
