// Real traces over the loopback interface of a private network namespace: every protocol and
// family reaches the target in one hop with a kernel receive time, and probes that meet a
// closed or open port, no route, a foreign source address or a taken source port end as the
// engine promises; the ICMPv6 send socket takes in nothing of the host's traffic.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "quillvane_support/fd.hpp"
#include "support/live_trace.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;
using quillvane_support::UniqueFd;
using quillvane_support::testing::Netns;
using quillvane_support::testing::netns_unavailable;
using quillvane_support::testing::NetnsScope;

namespace {

// One namespace with only loopback up, shared by the tests of this process.
const Netns& loopback_namespace() {
    // Built once on first use and shared by every test in the process; if the initializer throws,
    // the static stays uninitialised and the next call tries again to create the namespace.
    static const Netns ns = [] {
        auto made = Netns::create();
        if (!made) throw std::runtime_error(made.error());
        if (auto up = made->ip({"link set dev lo up"}); !up) throw std::runtime_error(up.error());
        return std::move(*made);
    }();
    return ns;
}

IpAddress loopback(bool v6) { return *IpAddress::parse(v6 ? "::1" : "127.0.0.1"); }

// GTEST_SKIP returns only from the function it is written in, so this macro must be placed
// directly in a test body; the do/while(0) lets it take a trailing semicolon like a statement.
#define SKIP_UNLESS_NAMESPACES()                                  \
    do {                                                          \
        if (auto why = netns_unavailable()) GTEST_SKIP() << *why; \
    } while (0)

// A listening TCP socket on loopback inside the namespace.
UniqueFd listen_on(const Netns& ns, bool v6, std::uint16_t port) {
    // The socket is made while inside the namespace, so it stays in that namespace after the scope
    // ends on return. Any failure returns an empty UniqueFd, which callers reject with
    // ASSERT_TRUE.
    auto scope = NetnsScope::enter(ns);
    if (!scope) return {};
    // Non-blocking, so a later accept4 with no connection waiting fails at once and the test
    // reports it, instead of hanging.
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto sys = net::platform::unix::to_system(SocketAddress(loopback(v6), port));
    if (!fd || ::bind(fd.get(), sys.get(), sys.length) != 0 || ::listen(fd.get(), 8) != 0) return {};
    return fd;
}

}  // namespace

struct LoopbackCase {
    Protocol protocol;
    bool v6;
};

// Gives gtest a readable form of the parameter for failure messages, e.g. the protocol's text
// followed by " v6".
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << to_string(c.protocol) << (c.v6 ? " v6" : " v4"); }

namespace {

// Test names are the protocol's to_string text plus V4 or V6, so each of the six instances gets a
// distinct name.
std::string case_name(const ::testing::TestParamInfo<LoopbackCase>& info) {
    return std::string(to_string(info.param.protocol)) + (info.param.v6 ? "V6" : "V4");
}

}  // namespace

class LoopbackTrace : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackTrace, ReachesTheTargetInOneHopWithAKernelReceiveTime) {
    SKIP_UNLESS_NAMESPACES();
    const auto& c = GetParam();
    const IpAddress target = loopback(c.v6);
    // With only loopback up, the target is one hop away, so the round ends after a single probe is
    // answered.
    const LiveTrace t = run_live(loopback_namespace(), live_builder(target, c.protocol));
    ASSERT_TRUE(t.result) << t.result.error().to_string();
    // The discovered source on loopback is the loopback address itself, the same as the target.
    EXPECT_EQ(t.source, target);
    ASSERT_EQ(hop_addresses(t.snapshot), some({target}));
    const auto& hop = t.snapshot.hops()[0];
    EXPECT_EQ(hop.received_count, 1u);
    ASSERT_TRUE(hop.last_rtt);
    // The receive time must be strictly later than the send time; an upper bound of 1 s catches a
    // timestamp taken from the wrong clock.
    EXPECT_GT(*hop.last_rtt, Duration::zero());
    EXPECT_LT(*hop.last_rtt, 1s);
    if (c.protocol == Protocol::Tcp) {
        // The closed port answers with a reset: a refusal from the target.
        EXPECT_EQ(hop.last_icmp_packet_type, probe::IcmpPacketType::not_applicable());
        EXPECT_GE(t.timing.tcp_completion_observed, 1u);
    } else {
        // UDP lands here as well, because its answer from the target is also an ICMP message; a
        // fallback count above zero would mean the kernel receive timestamp went unused.
        EXPECT_GE(t.timing.icmp_kernel_recv, 1u);
        EXPECT_EQ(t.timing.icmp_fallback_ready, 0u) << "replies fell back to user-space time";
    }
}

INSTANTIATE_TEST_SUITE_P(AllProtocols, LoopbackTrace,
                         ::testing::Values(LoopbackCase{Protocol::Icmp, false}, LoopbackCase{Protocol::Icmp, true},
                                           LoopbackCase{Protocol::Udp, false}, LoopbackCase{Protocol::Udp, true},
                                           LoopbackCase{Protocol::Tcp, false}, LoopbackCase{Protocol::Tcp, true}),
                         case_name);

TEST(LoopbackOutcomes, AnOpenPortIsConnectedAndShutDown) {
    SKIP_UNLESS_NAMESPACES();
    for (const bool v6 : {false, true}) {
        const auto& ns = loopback_namespace();
        // The listener is created before the trace so the probe's SYN finds an open port; it is
        // closed at the end of each iteration.
        UniqueFd listener = listen_on(ns, v6, 8080);
        ASSERT_TRUE(listener);
        const IpAddress target = loopback(v6);
        const LiveTrace t =
            run_live(ns, live_builder(target, Protocol::Tcp).port_direction(PortDirection::fixed_dest(Port(8080))));
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        ASSERT_EQ(hop_addresses(t.snapshot), some({target}));
        EXPECT_GE(t.timing.tcp_completion_observed, 1u);
        // The probe's connection was accepted, and the engine closed its side.
        UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted) << (v6 ? "ipv6" : "ipv4");
        char byte;
        // A zero return is an orderly end of stream, i.e. the engine's side was closed rather than
        // reset or left open.
        EXPECT_EQ(::recv(accepted.get(), &byte, 1, 0), 0);
    }
}

TEST(LoopbackOutcomes, FailuresEndTheRunOrOnlyTheProbeByFamily) {
    SKIP_UNLESS_NAMESPACES();
    // Both addresses are from documentation ranges, and a namespace with only loopback has no
    // route to either.
    const IpAddress nowhere4 = *IpAddress::parse("198.51.100.1");
    const IpAddress nowhere6 = *IpAddress::parse("2001:db8::1");
    struct Case {
        const char* name;
        Builder builder;
        std::optional<std::string> error;  // none: the run succeeds with every probe failed
    };
    // Sets the source explicitly, which skips source discovery and moves the no-route failure from
    // setup to the probes.
    const auto from = [](Builder b, const char* source) { return std::move(b.source_addr(IpAddress::parse(source))); };
    // Three hops and a 200 ms round keep the cases where every probe fails short.
    const auto unreachable = [](Builder b) { return std::move(b.max_ttl(TimeToLive(3)).max_round_duration(200ms)); };
    // Uses the system's own text for ENETUNREACH, so the expected messages do not depend on how
    // the C library words it.
    const std::string net_unreachable = os_error_text(ENETUNREACH);
    Case cases[] = {
        {"no route, source to be found", live_builder(nowhere4, Protocol::Icmp),
         "IO error: Connect error for 198.51.100.1:80: " + net_unreachable},
        {"no route, source to be found, ipv6", live_builder(nowhere6, Protocol::Udp),
         "IO error: Connect error for [2001:db8::1]:33520: " + net_unreachable},
        {"no route over ipv4 fails the ICMP probes only",
         unreachable(from(live_builder(nowhere4, Protocol::Icmp), "127.0.0.1")), std::nullopt},
        {"no route over ipv4 fails the UDP probes only",
         unreachable(from(live_builder(nowhere4, Protocol::Udp), "127.0.0.1")), std::nullopt},
        {"no route over ipv4 fails the TCP probes only",
         unreachable(from(live_builder(nowhere4, Protocol::Tcp), "127.0.0.1")), std::nullopt},
        {"no route over ipv6 ends the ICMP run", unreachable(from(live_builder(nowhere6, Protocol::Icmp), "::1")),
         "IO error: Sendto error for [2001:db8::1]:0: " + net_unreachable},
        {"no route over ipv6 ends the TCP run", unreachable(from(live_builder(nowhere6, Protocol::Tcp), "::1")),
         "IO error: Connect error for [2001:db8::1]:80: " + net_unreachable},
        {"source address held by no interface", from(live_builder(loopback(false), Protocol::Icmp), "192.0.2.1"),
         "source IP address 192.0.2.1 could not be bound"},
        {"ipv6 source address held by no interface", from(live_builder(loopback(true), Protocol::Tcp), "2001:db8::5"),
         "source IP address 2001:db8::5 could not be bound"},
        {"packet too small for ipv4", live_builder(loopback(false), Protocol::Udp).packet_size(PacketSize(27)),
         "invalid packet size: 27"},
        {"packet too small for ipv6", live_builder(loopback(true), Protocol::Icmp).packet_size(PacketSize(47)),
         "invalid packet size: 47"},
    };
    for (const auto& c : cases) {
        const LiveTrace t = run_live(loopback_namespace(), c.builder);
        if (c.error) {
            ASSERT_FALSE(t.result) << c.name;
            EXPECT_EQ(t.result.error().to_string(), *c.error) << c.name;
            // The same error text must reach the snapshot as well as the returned result.
            EXPECT_EQ(t.snapshot.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(t.result) << c.name << ": " << t.result.error().to_string();
        // A successful run in which every probe failed reports failed and never
        // awaited_or_complete.
        EXPECT_TRUE(t.flags.failed) << c.name;
        EXPECT_FALSE(t.flags.awaited_or_complete) << c.name;
    }
}

TEST(LoopbackOutcomes, ATakenSourcePortIsReissuedWithTheNext) {
    SKIP_UNLESS_NAMESPACES();
    for (const bool v6 : {false, true}) {
        const auto& ns = loopback_namespace();
        const IpAddress target = loopback(v6);
        // The holder's connect below needs something listening on 8081 to succeed.
        UniqueFd listener = listen_on(ns, v6, 8081);
        ASSERT_TRUE(listener);
        // Another connection from port 36000 to the same destination: the first probe's
        // source port clashes with it.
        UniqueFd holder;
        {
            auto scope = NetnsScope::enter(ns);
            ASSERT_TRUE(scope);
            holder.reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // SO_REUSEPORT is set on the holder so that port 36000 can be bound again by another
            // socket that also sets it; the clash then lies in the full address pair, not in the
            // bind.
            const int on = 1;
            ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            const auto local = net::platform::unix::to_system(SocketAddress(target, 36000));
            const auto remote = net::platform::unix::to_system(SocketAddress(target, 8081));
            ASSERT_EQ(::bind(holder.get(), local.get(), local.length), 0);
            // Over loopback with a listener present, this blocking connect completes at once and
            // fixes the pair target:36000 to target:8081.
            ASSERT_EQ(::connect(holder.get(), remote.get(), remote.length), 0);
        }
        const LiveTrace t =
            run_live(ns, live_builder(target, Protocol::Tcp).port_direction(PortDirection::fixed_dest(Port(8081))));
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        ASSERT_EQ(hop_addresses(t.snapshot), some({target}));
        // The first probe's source port 36000 clashes with the holder, so the probe goes out again
        // from 36000 + 1 = 36001.
        EXPECT_EQ(t.snapshot.hops()[0].last_src_port, 36001);
        // The clashing attempt is not counted: one probe was sent for the hop.
        EXPECT_EQ(t.snapshot.hops()[0].sent_count, 1u);
    }
}

TEST(LoopbackOutcomes, AnIcmpErrorTooShortToDecodeIsDroppedNotFatal) {
    SKIP_UNLESS_NAMESPACES();
    const auto& ns = loopback_namespace();
    // A time-exceeded message whose quoted IPv4 header has only 12 bytes, sent over and over
    // to the prober's address while its round runs: raw sockets see it whoever sent it.
    std::atomic<bool> done{false};
    std::atomic<unsigned> sent{0};
    // The sender enters the namespace itself so that its raw socket is created there; if it
    // cannot, it returns and sent stays 0, which the assertion below catches.
    std::thread sender([&] {
        auto scope = NetnsScope::enter(ns);
        if (!scope) return;
        UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (!raw) return;
        // ICMP type 11 with zero code and checksum, then a quoted header whose first byte 0x45
        // announces a 20-byte IPv4 header, although only 12 bytes follow the 8-byte ICMP header.
        std::array<std::uint8_t, 20> message{11, 0, 0, 0, 0, 0, 0, 0, 0x45, 0, 0, 40};
        std::uint32_t sum = 0;
        // One's-complement sum of big-endian 16-bit words, taken while the checksum bytes are
        // still zero.
        for (std::size_t i = 0; i < message.size(); i += 2) sum += (message[i] << 8) | message[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        // Storing the complement of the folded sum makes the message's own checksum verify.
        message[2] = static_cast<std::uint8_t>(~sum >> 8);
        message[3] = static_cast<std::uint8_t>(~sum);
        const auto to = net::platform::unix::to_system(SocketAddress(loopback(false), 0));
        while (!done.load()) {
            if (::sendto(raw.get(), message.data(), message.size(), 0, to.get(), to.length) > 0) ++sent;
            // At one message every 2 ms, roughly a hundred messages reach the raw socket during
            // the 200 ms round.
            std::this_thread::sleep_for(2ms);
        }
    });
    // No route to the target: the probes fail and the round lasts its full 200 ms.
    const LiveTrace t = run_live(ns, live_builder(*IpAddress::parse("198.51.100.1"), Protocol::Icmp)
                                         .source_addr(loopback(false))
                                         .max_ttl(TimeToLive(3))
                                         .max_round_duration(200ms));
    // The flag is set only after the run has returned, so messages keep arriving for the whole
    // round.
    done = true;
    sender.join();
    // Without at least one message sent, the test would pass without ever feeding the decoder a
    // short error.
    ASSERT_GT(sent.load(), 0u);
    // The run must still succeed: the undecodable messages were dropped, not turned into a run
    // error.
    EXPECT_TRUE(t.result) << t.result.error().to_string();
}

TEST(LoopbackOutcomes, TheIcmpv6SendSocketQueuesNothingOfTheHost) {
    SKIP_UNLESS_NAMESPACES();
    const auto& ns = loopback_namespace();
    // The scope is held for the whole test, so every socket below is created in the loopback
    // namespace.
    auto scope = NetnsScope::enter(ns);
    ASSERT_TRUE(scope) << scope.error();
    auto send = net::platform::unix::SocketImpl::new_icmp_send_socket_ipv6();
    ASSERT_TRUE(send) << send.error().to_string();
    // An unfiltered raw ICMPv6 socket sees the echo request and its reply: the event to wait for.
    UniqueFd watcher(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
    ASSERT_TRUE(watcher);
    // An ICMPv6 echo request (type 128) with sequence 1 and a short payload; the checksum is left
    // zero for the kernel to fill in on a raw ICMPv6 socket.
    const std::array<std::uint8_t, 16> echo{128, 0, 0, 0, 0x59, 0x53, 0, 1, 'v', 'o', 'r', 'r', 'e', 'l', 0, 0};
    const auto to = net::platform::unix::to_system(SocketAddress(loopback(true), 0));
    ASSERT_GT(::sendto(watcher.get(), echo.data(), echo.size(), 0, to.get(), to.length), 0);
    bool replied = false;
    std::array<std::uint8_t, 256> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!replied && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{watcher.get(), POLLIN, 0};
        // Polls in 100 ms steps until the 10 s deadline; a timeout or error simply loops again.
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(watcher.get(), buffer.data(), buffer.size(), 0);
        // The watcher also sees its own request; only type 129, the echo reply, ends the wait.
        replied = got > 0 && buffer[0] == 129;
    }
    // Once the reply has been seen, both packets have passed through the stack, so anything the
    // send socket was going to queue would already be there.
    ASSERT_TRUE(replied);
    int queued = -1;
    // FIONREAD reports the bytes queued on the send socket; it must be zero.
    ASSERT_EQ(::ioctl(send->fd(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    // A zero timeout checks readiness without waiting, and the send socket must not be readable.
    auto readable = send->is_readable(Duration::zero());
    ASSERT_TRUE(readable);
    EXPECT_FALSE(*readable);
}
