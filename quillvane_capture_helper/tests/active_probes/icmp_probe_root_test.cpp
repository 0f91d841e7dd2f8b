// Real echo probes over raw sockets, each inside a network namespace of its own: replies on
// loopback (also to the unspecified addresses), replies withheld (time-out), reject routes
// (unreachable), sends that fail (unknown), names resolved by a stand-in lookup, thousands of
// probes of one target answered at once, a flood of forged replies while no probe waits,
// sequence numbers across the wrap, descriptor exhaustion, clients that hang up on silent
// probes, and the lane in the real helper binary.
#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quillvane_capture_helper/helper_runtime/server/icmp_lane.hpp"
#include "quillvane_capture_helper/icmp_sequence.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_capture_helper/tests/support/private_network.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"
#include "quillvane_platform_network/icmp.hpp"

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
    auto list = [](std::initializer_list<const char*> texts) {
        std::vector<SocketAddress> out;
        for (const char* text : texts) out.emplace_back(*IpAddress::parse(text), 0);
        return out;
    };
    if (host == "dual.test") return list({"::1", "127.0.0.1"});
    if (host == "six.test") return list({"::1"});
    if (host == "empty.test") return list({});
    return std::unexpected(ResolutionFailure::Other);
}

std::optional<IcmpProbeObservationRecord> probe(ProbeResolver& resolver, std::string target, std::uint32_t timeout_ms) {
    asio::io_context io;
    BlockingResolution work = [target] { return stand_in_lookup(target); };
    auto outcome = asio::co_spawn(
        io, active_probes::run_icmp_probe_async(IcmpProbeRequestEnvelope{1, target, timeout_ms}, resolver, work),
        asio::use_future);
    io.run();
    return outcome.get();
}

IcmpProbeObservationRecord failure(const char* failure_class, const char* family) {
    return {false, std::nullopt, failure_class, family};
}

struct ProbeCase {
    const char* name;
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
    auto failed = test_support::run_in_private_network(c.setup, [&] {
        ProbeResolver resolver(2);
        observed = probe(resolver, c.target, 150);
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
    ASSERT_TRUE(observed.has_value());
    if (c.expected.success) {
        EXPECT_TRUE(observed->success) << observed->failure_class.value_or("");
        EXPECT_TRUE(observed->rtt_ms.has_value());
        EXPECT_EQ(observed->address_family, c.expected.address_family);
    } else {
        EXPECT_EQ(*observed, c.expected);
    }
}

const IcmpProbeObservationRecord SUCCESS_V4{true, 0, std::nullopt, "ipv4"};
const IcmpProbeObservationRecord SUCCESS_V6{true, 0, std::nullopt, "ipv6"};

INSTANTIATE_TEST_SUITE_P(
    Table, IcmpProbeRootTest,
    testing::Values(
        ProbeCase{"loopback_v4", {}, "127.0.0.1", SUCCESS_V4},
        ProbeCase{"loopback_range_v4", {}, "127.45.6.7", SUCCESS_V4},
        ProbeCase{"loopback_v6", {}, "::1", SUCCESS_V6},
        // The kernel sends to the loopback address, which then answers.
        ProbeCase{"unspecified_v4", {}, "0.0.0.0", SUCCESS_V4},
        ProbeCase{"unspecified_v6", {}, "::", SUCCESS_V6},
        ProbeCase{"replies_withheld_v4", {"sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"}, "127.0.0.1",
                  failure("timeout", "ipv4")},
        ProbeCase{"replies_withheld_v6", {"sysctl -q -w net.ipv6.icmp.echo_ignore_all=1"}, "::1",
                  failure("timeout", "ipv6")},
        ProbeCase{"reject_route_v4", {"ip route add unreachable 192.0.2.0/24"}, "192.0.2.1",
                  failure("unreachable", "ipv4")},
        ProbeCase{"reject_route_v6", {"ip -6 route add unreachable 2001:db8::/32"}, "2001:db8::1",
                  failure("unreachable", "ipv6")},
        // A device queue that drops every packet: the send itself fails (no buffer space),
        // every time, which ends the probe at once, not at its time-out.
        ProbeCase{"send_fails_v4", {"tc qdisc add dev lo root pfifo limit 0"}, "127.0.0.1", failure("unknown", "ipv4")},
        ProbeCase{"send_fails_v6", {"tc qdisc add dev lo root pfifo limit 0"}, "::1", failure("unknown", "ipv6")},
        ProbeCase{"name_with_both_families_probes_ipv4", {}, "dual.test", SUCCESS_V4},
        ProbeCase{"name_with_ipv6_only", {}, "six.test", SUCCESS_V6},
        ProbeCase{"name_without_addresses", {}, "empty.test", failure("unreachable", "unknown")},
        ProbeCase{"name_that_does_not_exist", {}, "missing.test", failure("unreachable", "unknown")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IcmpProbeRefusalTest, FullResolverGivesNoObservation) {
    ProbeResolver resolver(1, 1);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    ASSERT_TRUE(resolver.lookup("busy.test", [opened] {
        opened.wait();
        return ResolutionOutcome(std::vector<SocketAddress>{});
    }));
    // Refused before any socket is opened, so no namespace is needed.
    EXPECT_EQ(probe(resolver, "other.test", 150), std::nullopt);
    gate.set_value();
}

// Room for a few thousand raw sockets; false when the hard limit is lower.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur >= wanted) return true;
    if (files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A responder for a namespace whose kernel does not answer echo requests itself: it reads
// the probes' echo requests, holds them until `count` have come (or its time bound
// passes), then sends all the replies at once, as a busy target or path may.
class HeldReplies {
public:
    explicit HeldReplies(bool v6)
        : v6_(v6),
          fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP})) {
        const int room = 64 << 20;
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    }

    bool opened() const { return static_cast<bool>(fd_); }

    // Gives how many requests were held and answered.
    std::size_t answer_when_held(std::size_t count, std::chrono::seconds bound) {
        std::vector<std::vector<std::uint8_t>> replies;
        const auto give_up = std::chrono::steady_clock::now() + bound;
        std::array<std::uint8_t, 2048> buffer{};
        while (replies.size() < count && std::chrono::steady_clock::now() < give_up) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) continue;
            std::size_t start = v6_ ? 0 : static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(got) < start + 8) continue;
            std::vector<std::uint8_t> message(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                              buffer.begin() + got);
            const std::uint16_t identifier = static_cast<std::uint16_t>((message[4] << 8) | message[5]);
            if (message[0] != (v6_ ? 128 : 8) || identifier != quillvane_platform_network::icmp::ICMP_PROBE_IDENTIFIER) {
                continue;
            }
            message[0] = v6_ ? 129 : 0;
            message[2] = 0;
            message[3] = 0;
            if (!v6_) {  // the kernel sums ICMPv6 messages itself
                const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(message);
                message[2] = static_cast<std::uint8_t>(sum >> 8);
                message[3] = static_cast<std::uint8_t>(sum);
            }
            replies.push_back(std::move(message));
        }
        for (const auto& reply : replies) {
            if (v6_) {
                sockaddr_in6 to{};
                to.sin6_family = AF_INET6;
                to.sin6_addr = in6addr_loopback;
                (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            } else {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
        }
        return replies.size();
    }

private:
    bool v6_;
    quillvane_support::UniqueFd fd_;
};

struct HeldReplyCase {
    const char* name;
    bool v6;
    std::string setup;
    std::string target;
};

class ProbesOfOneTargetRootTest : public testing::TestWithParam<HeldReplyCase> {
protected:
    void SetUp() override {
        if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    }
};

// Thousands of probes of one target whose replies come together: each must find its own
// (offered to every probe socket of the target, as they once were, a thousand replies
// overflowed the sockets and most were lost).
TEST_P(ProbesOfOneTargetRootTest, AllSucceedWhenTheirRepliesComeTogether) {
    const HeldReplyCase& c = GetParam();
    constexpr std::size_t COUNT = 3000;
    std::size_t answered = 0;
    std::map<std::string, std::size_t> outcomes;
    auto failed = test_support::run_in_private_network({c.setup}, [&] {
        ASSERT_TRUE(raise_descriptor_limit(COUNT + 256)) << "needs room for " << COUNT << " probe sockets";
        HeldReplies responder(c.v6);
        ASSERT_TRUE(responder.opened());
        std::thread answering([&] { answered = responder.answer_when_held(COUNT, std::chrono::seconds(60)); });
        asio::io_context io;
        const SocketAddress target(*IpAddress::parse(c.target), 0);
        for (std::size_t i = 0; i < COUNT; ++i) {
            auto probing = c.v6 ? active_probes::probe_icmpv6_raw_async(target, 90s)
                                : active_probes::probe_icmpv4_raw_async(target, 90s);
            asio::co_spawn(io, std::move(probing), [&outcomes](std::exception_ptr, IcmpProbeObservationRecord observed) {
                ++outcomes[observed.success ? "success" : observed.failure_class.value_or("?")];
            });
        }
        io.run();
        answering.join();
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(answered, COUNT);
    EXPECT_EQ(outcomes["success"], COUNT) << "timeouts: " << outcomes["timeout"] << ", others: "
                                          << COUNT - outcomes["success"] - outcomes["timeout"];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProbesOfOneTargetRootTest,
    testing::Values(HeldReplyCase{"v4", false, "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1", "127.0.0.1"},
                    HeldReplyCase{"v6", true, "sysctl -q -w net.ipv6.icmp.echo_ignore_all=1", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends `count` echo replies to the loopback address that carry the probes' identifier and
// marker, as anyone may forge (every probe shows them on the wire), and `sequence`; gives how
// many were sent.
std::size_t forge_probe_replies(bool v6, std::size_t count, std::uint16_t sequence) {
    quillvane_support::UniqueFd fd(
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
    if (!fd) return 0;
    const auto payload = quillvane_support::ByteView::of(quillvane_platform_network::icmp::ICMP_PROBE_PAYLOAD).span();
    const std::array<std::uint8_t, 16> any{};
    std::size_t sent = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> reply =
            v6 ? quillvane_platform_network::icmp::build_icmpv6_echo_packet(
                     any, any, quillvane_platform_network::icmp::ICMP_PROBE_IDENTIFIER, sequence, payload)
               : quillvane_platform_network::icmp::build_icmpv4_echo_packet(
                     quillvane_platform_network::icmp::ICMP_PROBE_IDENTIFIER, sequence, payload);
        // An echo request turned into a reply (the kernel sums ICMPv6 messages itself).
        reply[0] = v6 ? 129 : 0;
        reply[2] = 0;
        reply[3] = 0;
        if (!v6) {
            const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(reply);
            reply[2] = static_cast<std::uint8_t>(sum >> 8);
            reply[3] = static_cast<std::uint8_t>(sum);
        }
        ssize_t done = -1;
        if (v6) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            done = ::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            done = ::sendto(fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        sent += done > 0 ? 1 : 0;
    }
    return sent;
}

class FloodWhileIdleRootTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    }
};

// Replies that come while no probe waits (late replies of probes that have ended, here
// forged with the number of the probe before) must not fill the socket the probes' replies
// are read from, or the next probe's own reply finds no room. More come than the socket
// ever held.
TEST_P(FloodWhileIdleRootTest, NextProbeStillGetsItsReply) {
    const bool v6 = GetParam();
    constexpr std::size_t FORGED = 60000;
    std::vector<IcmpProbeObservationRecord> outcomes;
    std::size_t forged = 0;
    auto failed = test_support::run_in_private_network({}, [&] {
        const SocketAddress target(*IpAddress::parse(v6 ? "::1" : "127.0.0.1"), 0);
        asio::io_context io;
        auto probe_once = [&] {
            auto probing = v6 ? active_probes::probe_icmpv6_raw_async(target, 2s)
                              : active_probes::probe_icmpv4_raw_async(target, 2s);
            asio::co_spawn(io, std::move(probing), [&outcomes](std::exception_ptr, IcmpProbeObservationRecord observed) {
                outcomes.push_back(std::move(observed));
            });
            io.restart();
            io.run();
        };
        // The first probe opens the socket that every later probe of the event loop reads.
        probe_once();
        const auto last_drawn = static_cast<std::uint16_t>(
            (ICMP_HELPER_SEQUENCE.load() + ICMP_PROBE_SEQUENCE_END - 1) % ICMP_PROBE_SEQUENCE_END);
        forged = forge_probe_replies(v6, FORGED, last_drawn);
        probe_once();
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(forged, FORGED);
    ASSERT_EQ(outcomes.size(), 2U);
    for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.success) << outcome.failure_class.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Families, FloodWhileIdleRootTest, testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "v6" : "v4"); });

// A probe whose request went unanswered waits on while later probes of the same address
// carry the sequence counter once round its whole range: none of their replies may be taken
// for its own.
TEST(IcmpSequenceRootTest, WaitingProbeIsNotCreditedWithALaterProbesReply) {
    if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    constexpr std::size_t LATER_PROBES = ICMP_PROBE_SEQUENCE_END;
    std::optional<IcmpProbeObservationRecord> waiting;
    std::size_t succeeded = 0;
    auto failed = test_support::run_in_private_network({"sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"}, [&] {
        const SocketAddress target(*IpAddress::parse("127.0.0.1"), 0);
        ICMP_HELPER_SEQUENCE.store(ICMP_PROBE_SEQUENCE_END - 536);
        asio::io_context io;
        asio::co_spawn(io, active_probes::probe_icmpv4_raw_async(target, 600s),
                       [&waiting](std::exception_ptr, IcmpProbeObservationRecord observed) { waiting = observed; });
        // Its request is sent, and ignored, before it first waits.
        io.poll();
        ASSERT_FALSE(waiting.has_value());
        std::ofstream("/proc/sys/net/ipv4/icmp_echo_ignore_all") << "0" << std::flush;

        // All but the last, 128 at a time; then what the waiting probe has been given is handled.
        std::size_t started = 0;
        std::size_t finished = 0;
        std::function<void()> launch = [&] {
            if (started == LATER_PROBES - 1) return;
            ++started;
            asio::co_spawn(io, active_probes::probe_icmpv4_raw_async(target, 10s),
                           [&](std::exception_ptr, IcmpProbeObservationRecord observed) {
                               succeeded += observed.success ? 1 : 0;
                               if (++finished == LATER_PROBES - 1) {
                                   io.stop();
                               } else {
                                   launch();
                               }
                           });
        };
        for (int i = 0; i < 128; ++i) launch();
        io.run();
        io.restart();
        while (io.poll() != 0) {
        }
        // The last one alone, the number drawn once round the range since the waiting probe's.
        asio::co_spawn(io, active_probes::probe_icmpv4_raw_async(target, 10s),
                       [&](std::exception_ptr, IcmpProbeObservationRecord observed) {
                           succeeded += observed.success ? 1 : 0;
                           io.stop();
                       });
        io.run();
        // Its reply is queued for whoever takes it before it ends: what is ready is handled,
        // without waiting for more.
        io.restart();
        while (io.poll() != 0) {
        }
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_EQ(succeeded, LATER_PROBES);
    EXPECT_FALSE(waiting.has_value()) << "the unanswered probe ended with success " << waiting->success << " after "
                                      << waiting->rtt_ms.value_or(0) << " ms";
}

// A descriptor table filled up to its limit for as long as it lives.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.emplace_back(fd);
    }
    ~DescriptorExhaustion() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<quillvane_support::UniqueFd> held_;
};

using test_support::read_line;

TEST(IcmpLaneRootTest, ProbesFailWithoutDescriptorsAndTheLaneGoesOn) {
#ifdef QUILLVANE_SANITIZED
    // The undefined-behaviour checks test memory through a pipe of their own: with no
    // descriptor left, such a check reports a sound object as broken.
    GTEST_SKIP() << "runs in the normal build only: sanitizer checks need descriptors of their own";
#endif
    if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    const std::string probe_line = R"(ICMP_PROBE {"schema_version":1,"target":"127.0.0.1","timeout_ms":500})" "\n";
    auto failed = test_support::run_in_private_network({}, [&] {
        auto queue = std::make_shared<server::HelperClassQueue>(4);
        auto reactor = server::IcmpReactor::create(queue, nullptr);
        ASSERT_TRUE(reactor.has_value()) << reactor.error();
        std::thread lane([reactor = *reactor] { reactor->run(); });
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(queue->try_send(server::QueuedHelperConnection{"ICMP_PROBE_STREAM\n", std::move(pair.server),
                                                                   server::HelperLane::ICMP_PROBE}));
        const int stream = pair.client.get();
        EXPECT_EQ(read_line(stream), server::ICMP_PROBE_STREAM_READY_LINE);
        {
            DescriptorExhaustion exhausted;
            ASSERT_TRUE(test_support::send_all(stream, probe_line));
            EXPECT_EQ(read_line(stream),
                      R"({"schema_version":1,"observation":{"success":false,"rtt_ms":null,"failure_class":"unknown",)"
                      R"("address_family":"ipv4"},"error":null})"
                      "\n");
        }
        ASSERT_TRUE(test_support::send_all(stream, probe_line));
        EXPECT_TRUE(read_line(stream).starts_with(R"({"schema_version":1,"observation":{"success":true,)"));
        pair.client.reset();
        queue->close();
        lane.join();
    });
    ASSERT_FALSE(failed.has_value()) << *failed;
}

// Clients that put silent probes with the longest time-out in every request permit and then
// close their connections: the lane frees the permits at once, and the next probe is served.
TEST(IcmpLaneRootTest, ClosedClientsLeaveNoProbesBehind) {
    if (auto reason = test_support::private_network_unavailable()) GTEST_SKIP() << *reason;
    constexpr std::size_t SINGLES = 8;
    constexpr std::size_t STREAMS = 4;
    auto failed = test_support::run_in_private_network({"ip route add 192.0.2.0/24 dev lo"}, [&] {
        auto made = CaptureState::with_ndpi_classifier();
        ASSERT_TRUE(made.has_value()) << made.error();
        auto context = std::make_shared<HelperRuntimeContext>();
        context->state = *made;
        const auto lane_stats = [&context] {
            auto guard = context->state->lock();
            return guard ? (**guard).icmp_lane_stats : quillvane_capture::stats::IcmpLaneStats{};
        };
        const auto wait_for_active = [&lane_stats](std::uint64_t wanted) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (lane_stats().active_requests != wanted && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(1ms);
            }
            return lane_stats().active_requests == wanted;
        };
        auto queue = std::make_shared<server::HelperClassQueue>(64);
        server::IcmpLaneLimits limits;
        limits.request_permits = SINGLES + STREAMS;
        auto reactor = server::IcmpReactor::create(queue, context, limits);
        ASSERT_TRUE(reactor.has_value()) << reactor.error();
        std::thread lane([reactor = *reactor] { reactor->run(); });
        const auto connect = [&queue](std::string line) {
            auto pair = test_support::make_socket_pair();
            EXPECT_TRUE(queue->try_send(
                server::QueuedHelperConnection{std::move(line), std::move(pair.server), server::HelperLane::ICMP_PROBE}));
            return std::move(pair.client);
        };
        const auto silent_probe = [](std::size_t i) {
            return "ICMP_PROBE [1,\"192.0.2." + std::to_string(i + 1) + "\",4294967295]\n";
        };

        std::vector<quillvane_support::UniqueFd> clients;
        for (std::size_t i = 0; i < SINGLES; ++i) clients.push_back(connect(silent_probe(i)));
        for (std::size_t i = SINGLES; i < SINGLES + STREAMS; ++i) {
            clients.push_back(connect("ICMP_PROBE_STREAM\n"));
            EXPECT_EQ(read_line(clients.back().get()), server::ICMP_PROBE_STREAM_READY_LINE);
            ASSERT_TRUE(test_support::send_all(clients.back().get(), silent_probe(i)));
        }
        ASSERT_TRUE(wait_for_active(SINGLES + STREAMS));
        {
            auto refused = connect("ICMP_PROBE [1,\"127.0.0.1\",1000]\n");
            EXPECT_TRUE(read_line(refused.get()).starts_with(R"(BUSY {"schema_version":1,"request_class":"ICMP_PROBE","reason":"request_capacity_saturated")"));
        }

        clients.clear();
        EXPECT_TRUE(wait_for_active(0)) << "probes of closed connections still hold " << lane_stats().active_requests
                                        << " permits";
        auto served = connect("ICMP_PROBE [1,\"127.0.0.1\",1000]\n");
        EXPECT_TRUE(read_line(served.get()).starts_with(R"({"schema_version":1,"observation":{"success":true,)"));
        const auto stats = lane_stats();
        EXPECT_EQ(stats.reusable_stream_closed, STREAMS);
        EXPECT_EQ(stats.reusable_stream_open, 0u);
        EXPECT_EQ(stats.busy_rejected, 1u);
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

    const std::string single = test_support::helper_exchange(
        *sandbox, test_support::SANDBOX_SOCKET, R"(ICMP_PROBE {"schema_version":1,"target":"::1","timeout_ms":1000})" "\n");
    EXPECT_TRUE(single.starts_with(R"({"schema_version":1,"observation":{"success":true,)")) << single;
    EXPECT_TRUE(single.ends_with(R"("address_family":"ipv6"},"error":null})" "\n")) << single;

    const std::string streamed = test_support::helper_exchange(
        *sandbox, test_support::SANDBOX_SOCKET,
        "ICMP_PROBE_STREAM\n"
        R"(ICMP_PROBE [1,"127.0.0.1",1000])" "\n"
        R"(ICMP_PROBE [1,"127.0.0.2",1000])" "\n",
        true);
    EXPECT_TRUE(streamed.starts_with(std::string(server::ICMP_PROBE_STREAM_READY_LINE) +
                                     R"({"schema_version":1,"observation":{"success":true,)"))
        << streamed;
    EXPECT_EQ(std::count(streamed.begin(), streamed.end(), '\n'), 3) << streamed;

    const std::string stats = test_support::helper_exchange(*sandbox, test_support::SANDBOX_SOCKET, "PULL_HELPER_STATS\n");
    EXPECT_NE(stats.find(R"("icmp_probe":3,)"), std::string::npos) << stats;
    EXPECT_NE(stats.find(R"("icmp_lane":{"reusable_stream_open":0,"reusable_stream_opened":1,"reusable_stream_closed":1,)"
                         R"("reusable_stream_idle_closed":0,"reusable_stream_rejected":0,"active_requests":0,)"
                         R"("max_active_requests":1,)"),
              std::string::npos)
        << stats;
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
