// Real echo probes over raw sockets, each inside a network namespace of its own: replies on
// loopback, replies withheld (time-out), reject routes (unreachable), names resolved by a
// stand-in lookup, descriptor exhaustion, and the lane in the real helper binary.
#include "quillvane_capture_helper/helper_runtime/icmp_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quillvane_capture_helper/helper_runtime/icmp_lane.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_capture_helper/tests/support/private_network.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using namespace std::chrono_literals;
using active_probes::IcmpProbeObservationRecord;
using active_probes::IcmpProbeRequestEnvelope;
using quillvane_platform_network::probe_resolution::BlockingResolution;
using quillvane_platform_network::probe_resolution::ProbeResolver;
using quillvane_platform_network::probe_resolution::ResolutionFailure;
using quillvane_platform_network::probe_resolution::ResolutionOutcome;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

// The stand-in lookup: names ending ".test" resolve to the listed addresses; "missing.test"
// does not exist.
ResolutionOutcome stand_in_lookup(const std::string& host) {
    // Port 0, since echo probes use no port; each literal must parse, because the result is
    // dereferenced without a check.
    auto list = [](std::initializer_list<const char*> texts) {
        std::vector<SocketAddress> out;
        for (const char* text : texts) out.emplace_back(*IpAddress::parse(text), 0);
        return out;
    };
    // IPv6 comes first in this list, yet the dual-family case expects an IPv4 probe, so the choice
    // of family does not follow list order.
    if (host == "dual.test") return list({"::1", "127.0.0.1"});
    if (host == "six.test") return list({"::1"});
    // An empty answer is a success with no addresses; the probe turns it into the same
    // unreachable/unknown record as a failed lookup.
    if (host == "empty.test") return list({});
    // Every other name, missing.test included, fails with ResolutionFailure::Other.
    return std::unexpected(ResolutionFailure::Other);
}

// Runs one probe coroutine on its own io_context; run() returns once the coroutine is done, and
// the future then gives its result or rethrows its exception. An empty result means no
// observation.
std::optional<IcmpProbeObservationRecord> probe(ProbeResolver& resolver, std::string target, std::uint32_t timeout_ms) {
    asio::io_context io;
    // The lookup runs on the resolver's side; target is captured by value, so the work stays valid
    // after this call returns.
    BlockingResolution work = [target] { return stand_in_lookup(target); };
    auto outcome = asio::co_spawn(
        io, active_probes::run_icmp_probe_async(IcmpProbeRequestEnvelope{1, target, timeout_ms}, resolver, work),
        asio::use_future);
    io.run();
    return outcome.get();
}

// A failure record: no round trip, with the given failure class and address family.
IcmpProbeObservationRecord failure(const char* failure_class, const char* family) {
    return {false, std::nullopt, failure_class, family};
}

struct ProbeCase {
    const char* name;
    // Commands run inside the namespace before the probe, to shape how the loopback or routes
    // answer.
    std::vector<std::string> setup;
    std::string target;
    // With `success` the round trip is not compared.
    IcmpProbeObservationRecord expected;
};

class IcmpProbeRootTest : public testing::TestWithParam<ProbeCase> {
protected:
    void SetUp() override {
        if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    }
};

TEST_P(IcmpProbeRootTest, GivesItsObservation) {
    const ProbeCase& c = GetParam();
    std::optional<IcmpProbeObservationRecord> observed;
    // The lambda runs inside a fresh network namespace; a returned value is the error text of the
    // setup or of the namespace itself.
    auto failed = test_support::run_in_private_network(c.setup, [&] {
        ProbeResolver resolver(2);
        // A 150 ms timeout keeps the withheld-reply cases short.
        observed = probe(resolver, c.target, 150);
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(observed.has_value());
    // Round-trip times vary, so a success is checked only for a round trip being present and for
    // its family; a failure is compared whole.
    if (c.expected.success) {
        EXPECT_TRUE(observed->success) << observed->failure_class.value_or("");
        EXPECT_TRUE(observed->rtt_ms.has_value());
        EXPECT_EQ(observed->address_family, c.expected.address_family);
    } else {
        EXPECT_EQ(*observed, c.expected);
    }
}

// Read only for success and address_family; the rtt given here is never compared.
const IcmpProbeObservationRecord SUCCESS_V4{true, 0, std::nullopt, "ipv4"};
const IcmpProbeObservationRecord SUCCESS_V6{true, 0, std::nullopt, "ipv6"};

// Any address in the IPv4 loopback range answers. The sysctl settings make the kernel ignore echo
// requests, giving a timeout, while an unreachable route gives an unreachable failure. A name with
// both families is probed over IPv4, and an empty answer or a failed lookup both yield unreachable
// with the family unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, IcmpProbeRootTest,
    testing::Values(
        ProbeCase{"loopback_v4", {}, "127.0.0.1", SUCCESS_V4},
        ProbeCase{"loopback_range_v4", {}, "127.45.6.7", SUCCESS_V4},
        ProbeCase{"loopback_v6", {}, "::1", SUCCESS_V6},
        ProbeCase{"replies_withheld_v4", {"sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"}, "127.0.0.1",
                  failure("timeout", "ipv4")},
        ProbeCase{"replies_withheld_v6", {"sysctl -q -w net.ipv6.icmp.echo_ignore_all=1"}, "::1",
                  failure("timeout", "ipv6")},
        ProbeCase{"reject_route_v4", {"ip route add unreachable 192.0.2.0/24"}, "192.0.2.1",
                  failure("unreachable", "ipv4")},
        ProbeCase{"reject_route_v6", {"ip -6 route add unreachable 2001:db8::/32"}, "2001:db8::1",
                  failure("unreachable", "ipv6")},
        ProbeCase{"name_with_both_families_probes_ipv4", {}, "dual.test", SUCCESS_V4},
        ProbeCase{"name_with_ipv6_only", {}, "six.test", SUCCESS_V6},
        ProbeCase{"name_without_addresses", {}, "empty.test", failure("unreachable", "unknown")},
        ProbeCase{"name_that_does_not_exist", {}, "missing.test", failure("unreachable", "unknown")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IcmpProbeRefusalTest, FullResolverGivesNoObservation) {
    ProbeResolver resolver(1, 1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // This lookup blocks on the gate, so the resolver stays busy and the next lookup is refused.
    ASSERT_TRUE(resolver.lookup("busy.test", [opened] {
        opened.wait();
        return ResolutionOutcome(std::vector<SocketAddress>{});
    }));
    // Refused before any socket is opened, so no namespace is needed.
    EXPECT_EQ(probe(resolver, "other.test", 150), std::nullopt);
    // Releases the blocked lookup so it can finish before the resolver is destroyed.
    gate.set_value();
}

// A descriptor table filled up to its limit for as long as it lives.
class DescriptorExhaustion {
public:
    // The soft limit is lowered to at most 512 so that filling the table is quick; the loop opens
    // /dev/null until the first open fails and keeps every descriptor.
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.emplace_back(fd);
    }
    // The held descriptors are closed first, then the saved limits are restored.
    ~DescriptorExhaustion() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<quillvane_support::UniqueFd> held_;
};

// Reads one byte at a time so no bytes of the next line are taken. After 5 s with no data, or on
// end of stream or an error, it returns what it has so far, which then fails the comparison
// instead of hanging.
std::string read_line(int fd) {
    std::string line;
    char byte = 0;
    while (line.empty() || line.back() != '\n') {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0 || ::recv(fd, &byte, 1, 0) != 1) break;
        line.push_back(byte);
    }
    return line;
}

TEST(IcmpLaneRootTest, ProbesFailWithoutDescriptorsAndTheLaneGoesOn) {
#ifdef QUILLVANE_SANITIZED
    // The undefined-behaviour checks test memory through a pipe of their own: with no
    // descriptor left, such a check reports a sound object as broken.
    GTEST_SKIP() << "runs in the normal build only: sanitizer checks need descriptors of their own";
#endif
    if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    // The adjacent literal adds the newline that ends the command.
    const std::string probe_line = R"(ICMP_PROBE {"schema_version":1,"target":"127.0.0.1","timeout_ms":500})" "\n";
    auto failed = test_support::run_in_private_network({}, [&] {
        auto queue = std::make_shared<server::HelperClassQueue>(4);
        auto reactor = server::IcmpReactor::create(queue, nullptr);
        ASSERT_TRUE(reactor.has_value()) << reactor.error();
        // The thread gets its own copy of the reactor handle; run() serves the lane's queue until
        // the queue is closed.
        std::thread lane([reactor = *reactor] { reactor->run(); });
        auto pair = test_support::make_socket_pair();
        // Hands over the server end as the accept loop would, with the stream command already
        // read, so the reactor alone is tested.
        ASSERT_TRUE(queue->try_send(server::QueuedHelperConnection{"ICMP_PROBE_STREAM\n", std::move(pair.server),
                                                                   server::HelperLane::ICMP_PROBE}));
        const int stream = pair.client.get();
        // The stream must announce itself before any probe is sent.
        EXPECT_EQ(read_line(stream), server::ICMP_PROBE_STREAM_READY_LINE);
        {
            // The descriptor table is full only in this scope. The probe cannot open a socket, so
            // it reports failure class unknown; the family is known from the literal target, and
            // error stays null because the failure is an observation.
            DescriptorExhaustion exhausted;
            ASSERT_TRUE(test_support::send_all(stream, probe_line));
            EXPECT_EQ(read_line(stream),
                      R"({"schema_version":1,"observation":{"success":false,"rtt_ms":null,"failure_class":"unknown",)"
                      R"("address_family":"ipv4"},"error":null})"
                      "\n");
        }
        // With the descriptors freed, a second probe on the same stream succeeds, so the lane
        // outlived the failure.
        ASSERT_TRUE(test_support::send_all(stream, probe_line));
        EXPECT_TRUE(read_line(stream).starts_with(R"({"schema_version":1,"observation":{"success":true,)"));
        // The client end is closed and the queue shut down so that run() returns and the join
        // completes.
        pair.client.reset();
        queue->close();
        lane.join();
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
}

class IcmpLaneBinaryTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
    }
};

TEST_F(IcmpLaneBinaryTest, ProbesAndStreamThroughTheAcceptLoop) {
    test_support::HelperSandboxOptions options;
    options.binary = QUILLVANE_HELPER_BINARY;
    options.args = {"--socket", std::string(test_support::SANDBOX_SOCKET), "--no-capture"};
    auto sandbox = test_support::HelperSandbox::start(std::move(options));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();

    // A single probe on its own connection, to the IPv6 loopback.
    const std::string single = test_support::helper_exchange(
        *sandbox, test_support::SANDBOX_SOCKET, R"(ICMP_PROBE {"schema_version":1,"target":"::1","timeout_ms":1000})" "\n");
    EXPECT_TRUE(single.starts_with(R"({"schema_version":1,"observation":{"success":true,)")) << single;
    EXPECT_TRUE(single.ends_with(R"("address_family":"ipv6"},"error":null})" "\n")) << single;

    // One stream connection carries two probes in the compact array form; close_after ends the
    // client's sending side so the exchange can complete.
    const std::string streamed = test_support::helper_exchange(
        *sandbox, test_support::SANDBOX_SOCKET,
        "ICMP_PROBE_STREAM\n"
        R"(ICMP_PROBE [1,"127.0.0.1",1000])" "\n"
        R"(ICMP_PROBE [1,"127.0.0.2",1000])" "\n",
        true);
    EXPECT_TRUE(streamed.starts_with(std::string(server::ICMP_PROBE_STREAM_READY_LINE) +
                                     R"({"schema_version":1,"observation":{"success":true,)"))
        << streamed;
    // Three lines: the ready line plus one observation per streamed probe.
    EXPECT_EQ(std::count(streamed.begin(), streamed.end(), '\n'), 3) << streamed;

    const std::string stats = test_support::helper_exchange(*sandbox, test_support::SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    EXPECT_NE(stats.find(R"("icmp_probe":3,)"), std::string::npos) << stats;
    // The stream opened once and closed once, none stays open, none closed for idleness, none were
    // refused, and at most one request was active at a time.
    EXPECT_NE(stats.find(R"("icmp_lane":{"reusable_stream_open":0,"reusable_stream_opened":1,"reusable_stream_closed":1,)"
                         R"("reusable_stream_idle_closed":0,"reusable_stream_rejected":0,"active_requests":0,)"
                         R"("max_active_requests":1,)"),
              std::string::npos)
        << stats;
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
