// Echo probes of the lane and an ICMP trace round in flight to one silent target at once, both
// with the helper's echo identifier, behind a first router that quotes only the 28 bytes of the
// IPv4 minimum in its time exceeded: the quote ends with the sequence, so only the sequence
// tells whose request it was. The round's errors end no probe, and the round credits its hops.
#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "quillvane_capture_helper/icmp_sequence.hpp"
#include "quillvane_platform_network/icmp.hpp"
#include "quillvane_platform_network/trace.hpp"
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
namespace trace = quillvane_platform_network::trace;
namespace vc = vorrel_core;

// The mark of the stand-in's own messages: the only ICMP its router may send.
constexpr int SHORT_QUOTE_ROUTE_MARK = 0x2a;
constexpr std::size_t QUOTED_TRANSPORT_BYTES = 8;

// Stands in for a router's kernel at the first hop: every echo request that comes in from the
// prober's link with one hop left to live is answered with a time exceeded that quotes its IP
// header and the first eight bytes of its ICMP message, no more. The router's kernel still
// forwards everything else; its own ICMP messages are routed nowhere.
class ShortQuotingFirstHop {
public:
    explicit ShortQuotingFirstHop(const Netns& router) {
        if (auto ruled = router.ip({fmt::format("rule add pref 5 fwmark {} lookup main", SHORT_QUOTE_ROUTE_MARK),
                                    "rule add pref 10 iif lo ipproto icmp blackhole"});
            !ruled) {
            failure_ = ruled.error();
            return;
        }
        auto inside = NetnsScope::enter(router);
        if (!inside) {
            failure_ = inside.error();
            return;
        }
        // A packet socket sees what arrives before the kernel forwards it or answers it.
        listen_ = UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_protocol = htons(ETH_P_IP);
        link.sll_ifindex = static_cast<int>(::if_nametoindex("vup"));
        answer_ = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        const int mark = SHORT_QUOTE_ROUTE_MARK;
        if (!listen_ || !answer_ || !stop_ || link.sll_ifindex == 0 ||
            ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0 ||
            ::setsockopt(answer_.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
            failure_ = fmt::format("short-quoting first hop: {}", std::strerror(errno));
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ShortQuotingFirstHop(const ShortQuotingFirstHop&) = delete;
    ShortQuotingFirstHop& operator=(const ShortQuotingFirstHop&) = delete;
    ~ShortQuotingFirstHop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

    const std::optional<std::string>& failure() const { return failure_; }
    std::size_t answered() const { return answered_.load(); }

private:
    void serve() {
        std::array<std::uint8_t, 2048> packet{};
        for (;;) {
            std::array<pollfd, 2> entries{pollfd{listen_.get(), POLLIN, 0}, pollfd{stop_.get(), POLLIN, 0}};
            if (::poll(entries.data(), entries.size(), -1) < 0) continue;
            if (entries[1].revents != 0) return;
            sockaddr_ll from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(listen_.get(), packet.data(), packet.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            const std::size_t quoted = header + QUOTED_TRANSPORT_BYTES;
            if ((packet[0] >> 4) != 4 || static_cast<std::size_t>(got) < quoted || packet[8] != 1 ||
                packet[9] != IPPROTO_ICMP || packet[header] != 8) {
                continue;
            }
            std::vector<std::uint8_t> message{11, 0, 0, 0, 0, 0, 0, 0};
            message.insert(message.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(quoted));
            const std::uint16_t sum = quillvane_platform_network::icmp::internet_checksum(message);
            message[2] = static_cast<std::uint8_t>(sum >> 8);
            message[3] = static_cast<std::uint8_t>(sum);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr, packet.data() + 12, 4);
            if (::sendto(answer_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to) == static_cast<ssize_t>(message.size())) {
                ++answered_;
            }
        }
    }

    std::optional<std::string> failure_;
    UniqueFd listen_;
    UniqueFd answer_;
    UniqueFd stop_;
    std::atomic<std::size_t> answered_{0};
    std::thread thread_;
};

// The lane's counter is set to the round's first sequence as the round's engine starts, and
// the probes' requests are out before the round's first: where the two share numbers, the
// round's first hop answers a probe's number.
TEST(IcmpSequenceOverlapRootTest, TheRoundsErrorsEndNoLaneProbeAndTheRoundStillCreditsItsHops) {
    if (auto why = quillvane_support::testing::netns_unavailable()) GTEST_SKIP() << *why;
    auto made = NetnsChain::create(2);
    ASSERT_TRUE(made.has_value()) << made.error();
    const NetnsChain& chain = *made;
    ShortQuotingFirstHop first_hop(chain.router(1));
    ASSERT_FALSE(first_hop.failure().has_value()) << *first_hop.failure();

    // Dropped silently behind r2: the probes can only time out, and hops 3 and 4 stay silent.
    const IpAddress target = NetnsChain::black_hole_address(Family::V4);
    constexpr std::size_t LANE_PROBES = 64;
    trace::TraceRoundInput input;
    input.target = target.to_string();
    input.hop_limit = 4;
    input.probe_mode = quillvane_platform_api::helper_trace::TraceProbeMode::Icmp;
    input.round_profile = quillvane_platform_api::TraceRoundProfile::FallbackFast;

    asio::io_context io;
    std::vector<IcmpProbeObservationRecord> outcomes;
    std::thread lane;
    std::optional<std::uint16_t> round_first;
    trace::TraceRoundEnvironment environment;
    environment.log = [](std::string_view) {};
    environment.adjust_engine = [](vc::Builder& builder) { builder.max_round_duration(2s); };
    environment.run_engine = [&](const vc::Tracer& tracer, vc::RunProbeFlags& flags) {
        if (!round_first) {
            round_first = tracer.inner().settings().initial_sequence.value;
            ICMP_HELPER_SEQUENCE.store(*round_first);
            for (std::size_t i = 0; i < LANE_PROBES; ++i) {
                asio::co_spawn(io, active_probes::probe_icmpv4_raw_async(SocketAddress(target, 0), 3s),
                               [&outcomes](std::exception_ptr, IcmpProbeObservationRecord observed) {
                                   outcomes.push_back(std::move(observed));
                               });
            }
            // Each probe sends its request before it first waits.
            io.poll();
            lane = std::thread([&io] { io.run(); });
        }
        return trace::run_on_system_sockets(tracer, flags);
    };
    quillvane_support::Result<trace::TraceProbeEvidence> evidence = quillvane_support::error("not run");
    {
        auto inside = NetnsScope::enter(chain.prober());
        ASSERT_TRUE(inside.has_value()) << inside.error();
        std::size_t budget = trace::REVERSE_DNS_BUDGET_PER_ROUND;
        evidence = trace::execute_trace_round_to_address(input, target, budget, environment);
    }
    if (lane.joinable()) lane.join();

    ASSERT_TRUE(evidence.has_value()) << evidence.error();
    ASSERT_TRUE(round_first.has_value());
    EXPECT_GE(first_hop.answered(), 1u);
    std::map<std::string, std::size_t> ended;
    for (const auto& outcome : outcomes) ++ended[outcome.success ? "success" : outcome.failure_class.value_or("?")];
    EXPECT_EQ(ended, (std::map<std::string, std::size_t>{{"timeout", LANE_PROBES}}))
        << "round's first sequence " << *round_first;
    // Hop 1 from the stand-in's short quotes, hop 2 from r2's kernel.
    std::map<int, std::string> answered;
    for (const auto& hop : evidence->hops) {
        if (hop.address) answered[hop.hop_index] = *hop.address;
    }
    EXPECT_EQ(answered, (std::map<int, std::string>{{1, chain.router_address(1, Family::V4).to_string()},
                                                    {2, chain.router_address(2, Family::V4).to_string()}}));
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
