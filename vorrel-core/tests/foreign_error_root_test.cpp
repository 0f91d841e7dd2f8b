// ICMP errors about another sender's echo requests on this host: a round to a target that
// forbids echo (administratively prohibited) behind a first hop that answers nothing, while
// another sender of the host's ICMP probes (same identifier, same sequence numbers, its own
// payload) asks the same target during the round. Each error goes only to its own sender.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/testing/netns.hpp"
#include "support/live_trace.hpp"
#include "vorrel-core/net/checksum.hpp"
#include "vorrel-core/net/platform/unix/platform.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using quillvane_support::UniqueFd;
using quillvane_support::testing::Family;
using quillvane_support::testing::netns_unavailable;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;

namespace {

// The payload of the other sender's echo requests (that of the helper's ICMP probes).
constexpr std::string_view OTHER_PAYLOAD = "ZODODARIZEREZI";

// Runs `ip` with these arguments inside `ns`.
Expected<void> run_ip(const quillvane_support::testing::Netns& ns, std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto ran = ns.run(args);
    if (!ran) return fail(error::Error::other(ran.error()));
    if (ran->exit_status != 0) return fail(error::Error::other(ran->output + ran->error_output));
    return {};
}

// prober - r1 - target, where r1 forwards but sends no ICMP error of its own and the target
// answers ICMP from the prober's link with "administratively prohibited".
Expected<NetnsChain> prohibiting_chain() {
    auto chain = NetnsChain::create(1);
    if (!chain) return fail(error::Error::other(chain.error()));
    const std::string v4 = chain->target_address(Family::V4).to_string();
    const std::string v6 = chain->target_address(Family::V6).to_string();
    for (const char* family : {"-4", "-6"}) {
        const bool is_v4 = family == std::string_view("-4");
        // What r1 itself sends is routed nowhere; what it forwards is not its own.
        if (auto done = run_ip(chain->router(1), {family, "rule", "add", "pref", "10", "iif", "lo", "blackhole"});
            !done) {
            return std::unexpected(done.error());
        }
        // The local table moves behind a rule that forbids ICMP from the prober's link;
        // neighbour discovery with r1 comes from r1's link and still gets through.
        const std::vector<std::vector<std::string>> target_rules{
            {family, "rule", "add", "pref", "100", "lookup", "local"},
            {family, "rule", "del", "pref", "0", "lookup", "local"},
            {family, "rule", "add", "pref", "10", "from", is_v4 ? "198.18.0.0/24" : "2001:db8:200::/64", "to",
             is_v4 ? v4 : v6, "ipproto", is_v4 ? "icmp" : "ipv6-icmp", "prohibit"},
        };
        for (const auto& rule : target_rules) {
            if (auto done = run_ip(chain->target(), rule); !done) return std::unexpected(done.error());
        }
    }
    return std::move(*chain);
}

// Sends, right after each probe of the round, an echo request of the other sender with the
// probe's identifier and sequence to the same target.
class OtherSenderBeside final : public net::Network {
public:
    OtherSenderBeside(std::unique_ptr<net::Network> inner, const IpAddress& target, std::size_t& sent)
        : inner_(std::move(inner)), target_(target), sent_(sent) {
        const bool v4 = target.is_v4();
        socket_ = UniqueFd(
            ::socket(v4 ? AF_INET : AF_INET6, SOCK_RAW | SOCK_CLOEXEC, v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
    }
    Expected<void> send_probe(const probe::Probe& probe) override {
        auto sent = inner_->send_probe(probe);
        std::vector<std::uint8_t> echo{static_cast<std::uint8_t>(target_.is_v4() ? 8 : 128),
                                       0,
                                       0,
                                       0,
                                       static_cast<std::uint8_t>(probe.identifier.value >> 8),
                                       static_cast<std::uint8_t>(probe.identifier.value),
                                       static_cast<std::uint8_t>(probe.sequence.value >> 8),
                                       static_cast<std::uint8_t>(probe.sequence.value)};
        echo.insert(echo.end(), OTHER_PAYLOAD.begin(), OTHER_PAYLOAD.end());
        if (target_.is_v4()) {
            // The kernel fills the ICMPv6 checksum; the ICMP one is ours.
            const std::uint16_t sum = net::internet_checksum(echo);
            echo[2] = static_cast<std::uint8_t>(sum >> 8);
            echo[3] = static_cast<std::uint8_t>(sum);
        }
        const auto to = net::platform::unix::to_system(SocketAddress(target_, 0));
        if (::sendto(socket_.get(), echo.data(), echo.size(), 0, to.get(), to.length) ==
            static_cast<ssize_t>(echo.size())) {
            ++sent_;
        }
        return sent;
    }
    Expected<std::optional<probe::Response>> recv_probe() override { return inner_->recv_probe(); }
    void end_round() override { inner_->end_round(); }

private:
    std::unique_ptr<net::Network> inner_;
    IpAddress target_;
    UniqueFd socket_;
    std::size_t& sent_;
};

class PlatformWithOtherSender final : public net::Platform {
public:
    Expected<IpAddress> validate_source_addr(const IpAddress& addr) override {
        return system_.validate_source_addr(addr);
    }
    Expected<net::LocalAddr> lookup_interface_addr(net::AddressFamily family, const std::string& name) override {
        return system_.lookup_interface_addr(family, name);
    }
    Expected<net::LocalAddr> discover_local_addr(const SocketAddress& target) override {
        return system_.discover_local_addr(target);
    }
    Expected<std::unique_ptr<net::Network>> connect(const ChannelConfig& config, const clock::Clock& clock) override {
        auto inner = system_.connect(config, clock);
        if (!inner) return std::unexpected(inner.error());
        return std::unique_ptr<net::Network>(
            std::make_unique<OtherSenderBeside>(std::move(*inner), config.target_addr, other_sent));
    }
    // Echo requests the other sender got onto the wire.
    std::size_t other_sent = 0;

private:
    net::platform::unix::PlatformImpl system_;
};

}  // namespace

TEST(ForeignIcmpErrors, AnErrorAboutAnotherSendersEchoIsNotCreditedToTheRound) {
    if (auto why = netns_unavailable()) GTEST_SKIP() << *why;
    auto chain = prohibiting_chain();
    ASSERT_TRUE(chain) << chain.error().to_string();
    for (const Family family : {Family::V4, Family::V6}) {
        SCOPED_TRACE(family == Family::V4 ? "ipv4" : "ipv6");
        const IpAddress target = chain->target_address(family);
        Builder builder = live_builder(target, Protocol::Icmp);
        builder.max_ttl(TimeToLive(4)).max_inflight(MaxInflight(4));
        auto tracer = builder.build();
        ASSERT_TRUE(tracer) << tracer.error().to_string();
        PlatformWithOtherSender platform;
        {
            auto scope = NetnsScope::enter(chain->prober());
            ASSERT_TRUE(scope) << scope.error();
            const clock::SystemClock clock;
            RunProbeFlags flags;
            auto run = tracer->run_with(flags, platform, clock);
            ASSERT_TRUE(run) << run.error().to_string();
        }
        EXPECT_GE(platform.other_sent, 1u);
        // Hop 1 never answers; the target forbids echo at hop 2, and the other sender's echo
        // requests of hop 1's sequence drew the same error from it during the round.
        EXPECT_EQ(hop_addresses(tracer->snapshot()), (std::vector<std::optional<IpAddress>>{std::nullopt, target}));
    }
}
