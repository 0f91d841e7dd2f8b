// Echo probes across a chain of two routers whose second router answers some destinations
// with an ICMP or ICMPv6 error (from its routes, a failed neighbour lookup, a routing loop, or
// a responder that answers echo requests with the error a firewall would send): each ends at
// once with the same failure class in both families, and an error about another probe's
// request ends no probe but that one, however many probe the same target. A flood of errors
// about echo requests that no probe sent ends no probe at all.
#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"

#include <netinet/in.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quillvane_platform_network/icmp.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/testing/netns.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using namespace std::chrono_literals;
using active_probes::IcmpProbeObservationRecord;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;
using quillvane_support::UniqueFd;
using quillvane_support::testing::Family;
using quillvane_support::testing::Netns;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;

// ICMP (IPv4) destination unreachable and two of its codes.
constexpr std::uint8_t V4_DESTINATION_UNREACHABLE = 3;
constexpr std::uint8_t V4_PROTOCOL_UNREACHABLE = 2;
constexpr std::uint8_t V4_PORT_UNREACHABLE = 3;
constexpr std::uint8_t V4_TIME_EXCEEDED = 11;
// An ICMPv6 error type (below 128) that no standard defines.
constexpr std::uint8_t V6_UNDEFINED_ERROR = 5;

// Addresses of the second router that a responder answers with an ICMP error.
constexpr const char* PORT_UNREACHABLE_V4 = "203.0.113.3";
constexpr const char* PROTOCOL_UNREACHABLE_V4 = "203.0.113.2";
constexpr const char* PORT_UNREACHABLE_V6 = "2001:db8:e3::3";
constexpr const char* PROTOCOL_UNREACHABLE_V6 = "2001:db8:e3::2";
// Answered with the error for the first request it is sent and with echo replies after that.
constexpr const char* FIRST_REQUEST_REFUSED_V4 = "203.0.113.4";
constexpr const char* FIRST_REQUEST_REFUSED_V6 = "2001:db8:e3::4";

// Answers the echo requests sent to one address of the node it was made in with an ICMP
// (IPv4) or ICMPv6 error of a given type and code that quotes the request, as a host or a
// firewall that refuses them does; with `only_first`, requests after the first get their
// echo reply instead.
class ErroringResponder {
public:
    ErroringResponder(const char* address, std::uint8_t type, std::uint8_t code, bool only_first = false)
        : address_(*IpAddress::parse(address)), type_(type), code_(code), only_first_(only_first) {
        const bool v6 = address_.is_v6();
        fd_ = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
        // Bound to the address, it reads only what is sent there.
        if (v6) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            std::memcpy(&local.sin6_addr, address_.bytes().data(), 16);
            bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        } else {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            std::memcpy(&local.sin_addr, address_.bytes().data(), 4);
            bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        }
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ErroringResponder(const ErroringResponder&) = delete;
    ErroringResponder& operator=(const ErroringResponder&) = delete;
    ~ErroringResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool ready() const { return bound_; }

private:
    void serve() {
        const bool v6 = address_.is_v6();
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop_) {
            pollfd entry{fd_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got <= 0) continue;
            // IPv4 reads start with the IP header, ICMPv6 reads with the message.
            const std::size_t start = v6 ? 0 : static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(got) < start + 8 || buffer[start] != (v6 ? 128 : 8)) continue;
            const std::vector<std::uint8_t> request(buffer.begin(), buffer.begin() + got);
            const std::vector<std::uint8_t> answer =
                only_first_ && answered_ > 0 ? echo_reply(request, start) : error_message(request, from);
            ++answered_;
            (void)::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                           from_length);
        }
    }

    std::vector<std::uint8_t> echo_reply(const std::vector<std::uint8_t>& request, std::size_t start) const {
        std::vector<std::uint8_t> reply(request.begin() + static_cast<std::ptrdiff_t>(start), request.end());
        reply[0] = address_.is_v6() ? 129 : 0;
        reply[2] = 0;
        reply[3] = 0;
        checksum(reply);
        return reply;
    }

    // The error, its rest of header (ICMPv6's parameter problem points at the next header
    // field), then the request as it came with its IP header.
    std::vector<std::uint8_t> error_message(const std::vector<std::uint8_t>& request, const sockaddr_storage& from) const {
        std::vector<std::uint8_t> message{type_, code_, 0, 0, 0, 0, 0, 0};
        const bool v6 = address_.is_v6();
        if (v6 && type_ == ICMP6_PARAM_PROB) message[7] = 6;
        if (v6) {
            std::array<std::uint8_t, 40> header{};
            header[0] = 0x60;
            header[4] = static_cast<std::uint8_t>(request.size() >> 8);
            header[5] = static_cast<std::uint8_t>(request.size());
            header[6] = IPPROTO_ICMPV6;
            header[7] = 63;
            sockaddr_in6 source{};
            std::memcpy(&source, &from, sizeof source);
            std::memcpy(header.data() + 8, &source.sin6_addr, 16);
            std::memcpy(header.data() + 24, address_.bytes().data(), 16);
            message.insert(message.end(), header.begin(), header.end());
        }
        message.insert(message.end(), request.begin(), request.end());
        checksum(message);
        return message;
    }

    // The kernel sums ICMPv6 messages itself.
    void checksum(std::vector<std::uint8_t>& message) const {
        if (address_.is_v6()) return;
        const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(message);
        message[2] = static_cast<std::uint8_t>(sum >> 8);
        message[3] = static_cast<std::uint8_t>(sum);
    }

    IpAddress address_;
    std::uint8_t type_;
    std::uint8_t code_;
    bool only_first_;
    UniqueFd fd_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::size_t answered_ = 0;
    std::thread thread_;
};

// The socket address of `ip` (no port); gives its length.
socklen_t socket_address_of(const IpAddress& ip, sockaddr_storage& address) {
    address = {};
    if (ip.is_v6()) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, ip.bytes().data(), 16);
        std::memcpy(&address, &v6, sizeof v6);
        return sizeof v6;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, ip.bytes().data(), 4);
    std::memcpy(&address, &v4, sizeof v4);
    return sizeof v4;
}

// Sends ICMP time exceeded (or another error type) messages from a router to the prober about
// echo requests from the prober to `about` that no probe sent: each quotes a request with a
// random identifier (never the probes') and sequence, as errors about another program's
// pings do. Steady at `per_second` from its start until it is destroyed, and never more than
// a minute's worth.
class ErrorFlood {
public:
    ErrorFlood(const Netns& router, Family family, IpAddress about, std::uint8_t type, std::size_t per_second)
        : v6_(family == Family::V6),
          prober_(NetnsChain::prober_address(family)),
          about_(std::move(about)),
          type_(type),
          per_second_(per_second) {
        auto inside = NetnsScope::enter(router);
        if (!inside) return;
        fd_ = UniqueFd(
            ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, v6_ ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
        if (!fd_) return;
        running_ = true;
        thread_ = std::thread([this] { send_steadily(); });
    }
    ErrorFlood(const ErrorFlood&) = delete;
    ErrorFlood& operator=(const ErrorFlood&) = delete;
    ~ErrorFlood() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Waits until `count` errors have gone out; false when the flood stopped or never started.
    bool wait_for_sent(std::size_t count) const {
        while (sent_ < count) {
            if (!running_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::size_t sent() const { return sent_; }

private:
    static constexpr std::chrono::seconds LONGEST{60};
    static constexpr std::uint8_t QUOTED_REQUEST = 8;

    void send_steadily() {
        std::mt19937 random(std::random_device{}());
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (stop_ || elapsed >= LONGEST) break;
            const auto due = static_cast<std::size_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * per_second_ / 1000000);
            for (; sent_ < due && !stop_; ++sent_) {
                const std::vector<std::uint8_t> message = error_message(random);
                sockaddr_storage to{};
                const socklen_t length = socket_address_of(prober_, to);
                if (::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                             length) < 0 &&
                    errno != ENOBUFS) {
                    running_ = false;
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        running_ = false;
    }

    // The error, then the quoted request: its IP header and the first eight bytes of an echo
    // request, as routers quote at least.
    std::vector<std::uint8_t> error_message(std::mt19937& random) const {
        std::uint16_t identifier = 0;
        do {
            identifier = static_cast<std::uint16_t>(random());
        } while (identifier == quillvane_platform_network::icmp::ICMP_PROBE_IDENTIFIER);
        const auto sequence = static_cast<std::uint16_t>(random());
        const std::array<std::uint8_t, QUOTED_REQUEST> request{
            v6_ ? std::uint8_t{128} : std::uint8_t{8},  0, 0, 0, static_cast<std::uint8_t>(identifier >> 8),
            static_cast<std::uint8_t>(identifier), static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
        std::vector<std::uint8_t> message{type_, 0, 0, 0, 0, 0, 0, 0};
        if (v6_) {
            std::array<std::uint8_t, 40> header{0x60, 0, 0, 0, 0, QUOTED_REQUEST, IPPROTO_ICMPV6, 1};
            std::memcpy(header.data() + 8, prober_.bytes().data(), 16);
            std::memcpy(header.data() + 24, about_.bytes().data(), 16);
            message.insert(message.end(), header.begin(), header.end());
        } else {
            std::array<std::uint8_t, 20> header{0x45, 0, 0, 20 + QUOTED_REQUEST, 0, 0, 0x40, 0, 1, IPPROTO_ICMP};
            std::memcpy(header.data() + 12, prober_.bytes().data(), 4);
            std::memcpy(header.data() + 16, about_.bytes().data(), 4);
            message.insert(message.end(), header.begin(), header.end());
        }
        message.insert(message.end(), request.begin(), request.end());
        if (!v6_) {  // the kernel sums ICMPv6 messages itself
            const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(message);
            message[2] = static_cast<std::uint8_t>(sum >> 8);
            message[3] = static_cast<std::uint8_t>(sum);
        }
        return message;
    }

    bool v6_;
    IpAddress prober_;
    IpAddress about_;
    std::uint8_t type_;
    std::size_t per_second_;
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

struct ChainErrorCase {
    const char* name;
    Family family;
    std::string target;
    // Empty for a success.
    std::string failure_class;
    std::chrono::milliseconds timeout = 4s;
};

// One chain for each suite: prober - r1 - r2 - target, where r2 answers as the tables say.
class ChainRootTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (quillvane_support::testing::netns_unavailable()) return;
        auto made = NetnsChain::create(2);
        if (!made) {
            setup_failure_ = new std::string(made.error());
            return;
        }
        chain_ = new NetnsChain(std::move(*made));
        const Netns& router = chain_->router(2);
        // The link to the target gives up a neighbour lookup after one try of 100 ms.
        for (const char* key : {"net.ipv4.neigh.vdown.mcast_solicit", "net.ipv6.neigh.vdown.mcast_solicit"}) {
            (void)router.write_sysctl(key, "1");
        }
        for (const char* key : {"net.ipv4.neigh.vdown.retrans_time_ms", "net.ipv6.neigh.vdown.retrans_time_ms"}) {
            (void)router.write_sysctl(key, "100");
        }
        // The responders answer echo requests instead of the router's kernel.
        (void)router.write_sysctl("net.ipv4.icmp_echo_ignore_all", "1");
        (void)router.write_sysctl("net.ipv6.icmp.echo_ignore_all", "1");
        auto configured = router.ip({
            "route add throw 198.51.100.0/24",
            "route add unreachable 192.0.2.0/24",
            "route add prohibit 198.51.100.128/25",
            "route add 203.0.113.128/25 via 198.18.1.1",
            "addr add 203.0.113.2/32 dev lo",
            "addr add 203.0.113.3/32 dev lo",
            "addr add 203.0.113.4/32 dev lo",
            "route add unreachable 2001:db8:e1::/48",
            "route add prohibit 2001:db8:e2::/48",
            "route add 2001:db8:e4::/48 via 2001:db8:200:1::1",
            "addr add 2001:db8:e3::2/128 dev lo nodad",
            "addr add 2001:db8:e3::3/128 dev lo nodad",
            "addr add 2001:db8:e3::4/128 dev lo nodad",
        });
        if (!configured) {
            setup_failure_ = new std::string(configured.error());
            return;
        }
        auto inside = NetnsScope::enter(router);
        if (!inside) {
            setup_failure_ = new std::string(inside.error());
            return;
        }
        responders_ = new std::vector<std::unique_ptr<ErroringResponder>>();
        responders_->push_back(std::make_unique<ErroringResponder>(PORT_UNREACHABLE_V4, V4_DESTINATION_UNREACHABLE, V4_PORT_UNREACHABLE));
        responders_->push_back(
            std::make_unique<ErroringResponder>(PROTOCOL_UNREACHABLE_V4, V4_DESTINATION_UNREACHABLE, V4_PROTOCOL_UNREACHABLE));
        responders_->push_back(
            std::make_unique<ErroringResponder>(FIRST_REQUEST_REFUSED_V4, V4_DESTINATION_UNREACHABLE, V4_PORT_UNREACHABLE, true));
        responders_->push_back(
            std::make_unique<ErroringResponder>(PORT_UNREACHABLE_V6, ICMP6_DST_UNREACH, ICMP6_DST_UNREACH_NOPORT));
        responders_->push_back(
            std::make_unique<ErroringResponder>(PROTOCOL_UNREACHABLE_V6, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER));
        responders_->push_back(std::make_unique<ErroringResponder>(FIRST_REQUEST_REFUSED_V6, ICMP6_DST_UNREACH,
                                                                   ICMP6_DST_UNREACH_NOPORT, true));
        for (const auto& responder : *responders_) {
            if (!responder->ready()) setup_failure_ = new std::string("a responder could not bind its address");
        }
    }

    static void TearDownTestSuite() {
        delete responders_;
        responders_ = nullptr;
        delete chain_;
        chain_ = nullptr;
        delete setup_failure_;
        setup_failure_ = nullptr;
    }

    void SetUp() override {
        if (auto reason = quillvane_support::testing::netns_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
        ASSERT_EQ(setup_failure_, nullptr) << *setup_failure_;
        ASSERT_NE(chain_, nullptr);
    }

    static std::string target_of(const ChainErrorCase& c) {
        return c.target.empty() ? chain_->target_address(c.family).to_string() : c.target;
    }

    // Runs the probes of `targets` together from the prober; gives each outcome in order.
    static std::vector<IcmpProbeObservationRecord> probe_together(const std::vector<std::string>& targets,
                                                                  std::chrono::milliseconds timeout) {
        std::vector<IcmpProbeObservationRecord> outcomes(targets.size());
        auto inside = NetnsScope::enter(chain_->prober());
        EXPECT_TRUE(inside.has_value()) << inside.error();
        if (!inside) return outcomes;
        asio::io_context io;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const SocketAddress target(*IpAddress::parse(targets[i]), 0);
            auto probing = target.ip().is_v6() ? active_probes::probe_icmpv6_raw_async(target, timeout)
                                               : active_probes::probe_icmpv4_raw_async(target, timeout);
            asio::co_spawn(io, std::move(probing), [&outcomes, i](std::exception_ptr, IcmpProbeObservationRecord seen) {
                outcomes[i] = std::move(seen);
            });
        }
        io.run();
        return outcomes;
    }

    static inline NetnsChain* chain_ = nullptr;
    static inline std::vector<std::unique_ptr<ErroringResponder>>* responders_ = nullptr;
    static inline std::string* setup_failure_ = nullptr;
};

class IcmpRouterErrorRootTest : public ChainRootTest, public testing::WithParamInterface<ChainErrorCase> {};

TEST_P(IcmpRouterErrorRootTest, EndsWithTheClassOfTheError) {
    const ChainErrorCase& c = GetParam();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<IcmpProbeObservationRecord> outcome = probe_together({target_of(c)}, c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    const IcmpProbeObservationRecord& seen = outcome.front();
    EXPECT_EQ(seen.address_family, c.family == Family::V6 ? "ipv6" : "ipv4");
    if (c.failure_class.empty()) {
        EXPECT_TRUE(seen.success) << seen.failure_class.value_or("");
        return;
    }
    EXPECT_FALSE(seen.success);
    EXPECT_EQ(seen.failure_class.value_or(""), c.failure_class);
    // An error ends the probe when it comes, not at its time-out.
    if (c.failure_class != "timeout") {
        EXPECT_LT(took, c.timeout / 2) << "ended after "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IcmpRouterErrorRootTest,
    testing::Values(
        ChainErrorCase{"answered_v4", Family::V4, "", ""},
        ChainErrorCase{"answered_v6", Family::V6, "", ""},
        // Routed onwards and dropped without a word: the time-out.
        ChainErrorCase{"silent_v4", Family::V4, "198.19.203.1", "timeout", 300ms},
        ChainErrorCase{"silent_v6", Family::V6, "2001:db8:203::1", "timeout", 300ms},
        // IPv4 net unreachable (no route left after a throw route).
        ChainErrorCase{"net_unreachable_v4", Family::V4, "198.51.100.1", "unreachable"},
        // IPv4 host unreachable, ICMPv6 no route (an unreachable route).
        ChainErrorCase{"host_unreachable_v4", Family::V4, "192.0.2.1", "unreachable"},
        ChainErrorCase{"no_route_v6", Family::V6, "2001:db8:e1::1", "unreachable"},
        // The last router finds no neighbour: host unreachable, ICMPv6 address unreachable.
        ChainErrorCase{"no_neighbour_v4", Family::V4, "198.18.2.99", "unreachable"},
        ChainErrorCase{"address_unreachable_v6", Family::V6, "2001:db8:200:2::99", "unreachable"},
        // A prohibit route: communication administratively prohibited in both families.
        ChainErrorCase{"admin_prohibited_v4", Family::V4, "198.51.100.129", "unreachable"},
        ChainErrorCase{"admin_prohibited_v6", Family::V6, "2001:db8:e2::1", "unreachable"},
        // A loop between the routers: time exceeded (hop limit exceeded for ICMPv6).
        ChainErrorCase{"time_exceeded_v4", Family::V4, "203.0.113.129", "unreachable"},
        ChainErrorCase{"time_exceeded_v6", Family::V6, "2001:db8:e4::1", "unreachable"},
        // Refused by the node: port unreachable; protocol unreachable, and ICMPv6's parameter
        // problem of an unrecognised next header.
        ChainErrorCase{"port_unreachable_v4", Family::V4, PORT_UNREACHABLE_V4, "unreachable"},
        ChainErrorCase{"port_unreachable_v6", Family::V6, PORT_UNREACHABLE_V6, "unreachable"},
        ChainErrorCase{"protocol_unreachable_v4", Family::V4, PROTOCOL_UNREACHABLE_V4, "unreachable"},
        ChainErrorCase{"unknown_next_header_v6", Family::V6, PROTOCOL_UNREACHABLE_V6, "unreachable"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two probes of one target: the error about the first request reaches both probes' sockets
// (each is connected to the target), but ends only the probe whose request it quotes.
TEST_F(IcmpRouterErrorRootTest, AnErrorAboutAnotherProbesRequestEndsOnlyThatProbe) {
    for (const char* target : {FIRST_REQUEST_REFUSED_V4, FIRST_REQUEST_REFUSED_V6}) {
        const std::vector<IcmpProbeObservationRecord> outcomes = probe_together({target, target}, 4s);
        std::map<std::string, int> seen;
        for (const auto& outcome : outcomes) ++seen[outcome.success ? "success" : outcome.failure_class.value_or("")];
        EXPECT_EQ(seen, (std::map<std::string, int>{{"success", 1}, {"unreachable", 1}})) << target;
    }
}

// Hundreds of probes of one target whose requests all meet a routing loop: each socket is
// told of every probe's error, and each probe must still find its own.
TEST_F(IcmpRouterErrorRootTest, ManyProbesOfOneFailingTargetEachEndWithTheirOwnError) {
    constexpr std::size_t COUNT = 300;
    for (const char* target : {"203.0.113.129", "2001:db8:e4::1"}) {
        const auto started = std::chrono::steady_clock::now();
        const std::vector<IcmpProbeObservationRecord> outcomes =
            probe_together(std::vector<std::string>(COUNT, target), 8s);
        const auto took = std::chrono::steady_clock::now() - started;
        std::map<std::string, std::size_t> seen;
        for (const auto& outcome : outcomes) ++seen[outcome.success ? "success" : outcome.failure_class.value_or("")];
        EXPECT_EQ(seen, (std::map<std::string, std::size_t>{{"unreachable", COUNT}})) << target;
        EXPECT_LT(took, 4s) << target;
    }
}

struct ErrorFloodCase {
    const char* name;
    Family family;
    // The target answers; otherwise the probes go to an address that drops them.
    bool answering;
    std::uint8_t error_type;
};

class IcmpErrorFloodRootTest : public ChainRootTest, public testing::WithParamInterface<ErrorFloodCase> {};

// Thousands of errors a second about echo requests to the probes' target that no probe sent
// (another program's pings): the kernel sets each on every probe socket connected to the
// target, as the socket's pending error and in its error queue, but none quotes a probe's
// request, so none may end a probe. A silent target times out, an answering one succeeds.
TEST_P(IcmpErrorFloodRootTest, ErrorsAboutOtherRequestsEndNoProbe) {
    const ErrorFloodCase& c = GetParam();
    constexpr std::size_t ROUNDS = 4;
    constexpr std::size_t PROBES_PER_ROUND = 8;
    const IpAddress target = c.answering ? chain_->target_address(c.family) : NetnsChain::black_hole_address(c.family);

    // A socket of the prober connected to the target with its error queue on, as each probe's
    // is, shows that the flood reaches them.
    UniqueFd witness;
    {
        auto inside = NetnsScope::enter(chain_->prober());
        ASSERT_TRUE(inside.has_value()) << inside.error();
        const bool v6 = c.family == Family::V6;
        witness = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                    v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
        ASSERT_TRUE(witness);
        const int on = 1;
        sockaddr_storage to{};
        const socklen_t length = socket_address_of(target, to);
        ASSERT_EQ(
            ::setsockopt(witness.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on),
            0);
        ASSERT_EQ(::connect(witness.get(), reinterpret_cast<const sockaddr*>(&to), length), 0);
    }

    ErrorFlood flood(chain_->router(1), c.family, target, c.error_type, 10000);
    ASSERT_TRUE(flood.wait_for_sent(100)) << "the flood did not start";
    std::map<std::string, std::size_t> seen;
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        const std::vector<IcmpProbeObservationRecord> outcomes =
            probe_together(std::vector<std::string>(PROBES_PER_ROUND, target.to_string()), c.answering ? 4s : 300ms);
        for (const auto& outcome : outcomes) ++seen[outcome.success ? "success" : outcome.failure_class.value_or("")];
    }
    const std::size_t sent = flood.sent();
    EXPECT_EQ(seen,
              (std::map<std::string, std::size_t>{{c.answering ? "success" : "timeout", ROUNDS * PROBES_PER_ROUND}}))
        << sent << " errors sent";

    std::array<std::uint8_t, 512> quoted{};
    EXPECT_GE(::recv(witness.get(), quoted.data(), quoted.size(), MSG_ERRQUEUE | MSG_DONTWAIT), 0)
        << "no error of the flood reached the prober";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IcmpErrorFloodRootTest,
    testing::Values(ErrorFloodCase{"silent_v4", Family::V4, false, V4_TIME_EXCEEDED},
                    ErrorFloodCase{"silent_v6", Family::V6, false, ICMP6_TIME_EXCEEDED},
                    // The kernel hands on errors of a type it does not know, too.
                    ErrorFloodCase{"silent_v6_undefined_error", Family::V6, false, V6_UNDEFINED_ERROR},
                    ErrorFloodCase{"answering_v4", Family::V4, true, V4_TIME_EXCEEDED},
                    ErrorFloodCase{"answering_v6", Family::V6, true, ICMP6_TIME_EXCEEDED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
