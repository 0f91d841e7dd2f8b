// Whole traces over a simulated path that speaks bytes: probes are built as they would go on
// the wire, routers and the target answer with real ICMP messages, and the answers go through
// the decoders before the round loop sees them.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_network.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/ipv6.hpp"
#include "vorrel-core/tracer.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;
using quillvane_support::ByteView;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The whole simulated path. Each WireNetwork keeps its own copy, so an inject callback must
// capture what it uses by reference to objects that outlive the run, as the tests below do.
struct PathModel {
    std::vector<IpAddress> routers;    // the router at TTL i + 1; the target follows them
    std::size_t quoted_transport = 8;  // transport bytes an IPv4 router quotes
    std::uint8_t nat_from_ttl = 0;     // from this TTL on, quoted UDP checksums show a rewrite
    std::optional<Bytes> extension;    // appended by routers (RFC 4884, length 32 words of 4)
    // Extra messages for a probe: (source, ICMP message) delivered before the real answer.
    std::function<std::vector<std::pair<IpAddress, Bytes>>(const probe::Probe&)> inject;
};

// Answers each probe as soon as it is sent by queueing real ICMP bytes with a due time; recv_probe
// hands out due items through the production decoders and advances the fake clock when nothing is
// due.
class WireNetwork final : public net::Network {
public:
    // Exactly one of v4_ and v6_ is set, chosen by the target's family; every later branch tests
    // v4_ alone.
    WireNetwork(FakeClock& clock, const ChannelConfig& config, const PathModel& path)
        : clock_(clock), config_(config), path_(path) {
        if (config.target_addr.is_v4()) {
            v4_ = net::Ipv4::from_config(config, net::Ipv4ByteOrder::Network);
        } else {
            v6_ = net::Ipv6::from_config(config);
        }
    }

    Expected<void> send_probe(const probe::Probe& p) override {
        Bytes packet;
        const bool icmp = config_.protocol == Protocol::Icmp;
        if (v4_) {
            // The IPv4 builder returns the whole packet with its 20-byte IP header, which the
            // offsets below rely on.
            std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf{};
            auto built = icmp ? v4_->icmp_probe_packet(buf, p) : v4_->udp_probe_packet(buf, p);
            if (!built) return std::unexpected(built.error());
            packet.assign(built->begin(), built->end());
        } else {
            std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf{};
            auto built = icmp ? v6_->icmp_probe_packet(buf, p) : v6_->udp_probe_packet(buf, p);
            if (!built) return std::unexpected(built.error());
            // The IPv6 builder yields only the transport part, so a 40-byte header is added here
            // with next header 58 (ICMPv6) or 17 (UDP) and the probe's TTL as hop limit.
            packet =
                ipv6_packet(config_.source_addr, config_.target_addr, icmp ? 58 : 17, p.ttl.value, 0, ByteView(*built));
        }
        // The real answer is due 5 ms after sending and injected messages 1 ms before it, so
        // recv_probe, which takes the earliest item, delivers them first.
        const Instant at = clock_.now() + 5ms;
        if (path_.inject) {
            for (auto& [from, msg] : path_.inject(p)) queue_.push_back({at - 1ms, from, std::move(msg)});
        }
        const std::size_t header = v4_ ? 20 : 40;
        // header + 6 is the first byte of the UDP checksum; flipping a bit in the packet that
        // routers and the target quote makes the quote differ from what was sent, standing in for
        // a NAT rewrite. A nat_from_ttl of 0 turns this off, and ICMP probes are never altered.
        if (!icmp && path_.nat_from_ttl && p.ttl.value >= path_.nat_from_ttl) packet[header + 6] ^= 0x01;
        // TTL 1 to routers.size() reaches routers[ttl - 1]; any higher TTL reaches the target.
        // With three routers, TTL 3 answers from routers[2] and TTL 4 from the target.
        const bool at_router = p.ttl.value <= path_.routers.size();
        const IpAddress from = at_router ? path_.routers[p.ttl.value - 1] : config_.target_addr;
        Bytes msg;
        if (!at_router && icmp) {
            // The target answers an ICMP probe with an echo reply that carries the probe's
            // payload, which starts after the 8-byte ICMP header.
            msg = echo_reply(!v4_, p.identifier.value, p.sequence.value, ByteView(packet).sub(header + 8));
        } else {
            Bytes quoted = packet;
            // Only IPv4 routers shorten the quote, to the IP header plus quoted_transport bytes;
            // with the default 8 that is the transport header alone. IPv6 routers and the target
            // quote the whole probe.
            if (v4_ && at_router) quoted.resize(std::min(quoted.size(), header + path_.quoted_transport));
            std::uint8_t length = 0;
            // With an extension the quote is padded or cut to 128 bytes, and the length field
            // counts 4-byte words for IPv4 (32) and 8-byte words for IPv6 (16), both 128 bytes.
            if (at_router && path_.extension) {
                quoted.resize(128);
                length = v4_ ? 32 : 16;
            }
            // Routers send time exceeded (IPv4 type 11, ICMPv6 type 3, code 0); the target sends
            // port unreachable (IPv4 3/3, ICMPv6 1/4).
            const std::uint8_t type = at_router ? (v4_ ? 11 : 3) : (v4_ ? 3 : 1);
            const std::uint8_t code = at_router ? 0 : (v4_ ? 3 : 4);
            msg = icmp_error(type, code, v4_ ? 5 : 4, length, ByteView(quoted),
                             at_router && path_.extension ? ByteView(*path_.extension) : ByteView());
        }
        queue_.push_back({at, from, std::move(msg)});
        return {};
    }

    Expected<std::optional<probe::Response>> recv_probe() override {
        auto due =
            std::min_element(queue_.begin(), queue_.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
        // When nothing is due, 10 ms of fake time pass per call, so round deadlines and grace
        // periods elapse without real waiting.
        if (due == queue_.end() || due->at > clock_.now()) {
            clock_.advance(10ms);
            return std::optional<probe::Response>{};
        }
        const Pending item = std::move(*due);
        queue_.erase(due);
        if (v4_) {
            // The IPv4 decoder expects a full IP packet, so the message is wrapped in an IPv4
            // header from the sender; the IPv6 decoder takes the bare ICMPv6 message and the
            // source separately.
            const Bytes packet = ipv4_icmp_packet(item.from, config_.source_addr, ByteView(item.message));
            return v4_->extract_probe_resp(ByteView(packet), item.at);
        }
        return v6_->extract_probe_resp(ByteView(item.message), item.from, item.at);
    }

private:
    struct Pending {
        Instant at;
        IpAddress from;
        Bytes message;
    };
    FakeClock& clock_;
    ChannelConfig config_;
    PathModel path_;
    std::optional<net::Ipv4> v4_;
    std::optional<net::Ipv6> v6_;
    std::vector<Pending> queue_;
};

// Accepts any source address, fails every interface lookup, reports the given local address with
// scope 0, and connects WireNetworks that share the test's fake clock.
class WirePlatform final : public net::Platform {
public:
    WirePlatform(FakeClock& clock, IpAddress local, PathModel path)
        : clock_(clock), local_(local), path_(std::move(path)) {}
    Expected<IpAddress> validate_source_addr(const IpAddress& addr) override { return addr; }
    Expected<net::LocalAddr> lookup_interface_addr(net::AddressFamily, const std::string& name) override {
        return fail(error::Error::unknown_interface(name));
    }
    Expected<net::LocalAddr> discover_local_addr(const SocketAddress&) override { return net::LocalAddr{local_, 0}; }
    Expected<std::unique_ptr<net::Network>> connect(const ChannelConfig& config, const clock::Clock&) override {
        return std::unique_ptr<net::Network>(std::make_unique<WireNetwork>(clock_, config, path_));
    }

private:
    FakeClock& clock_;
    IpAddress local_;
    PathModel path_;
};

// The settings the trace round uses, per protocol.
Builder round_builder(const IpAddress& target, Protocol protocol) {
    Builder b(target);
    // Two rounds mean each answering hop should count two responses, as the tests check.
    b.protocol(protocol)
        .icmp_extension_parse_mode(IcmpExtensionParseMode::Enabled)
        .grace_duration(50ms)
        .min_round_duration(100ms)
        .max_round_duration(3s)
        .max_ttl(TimeToLive(10))
        .max_inflight(MaxInflight(10))
        .max_rounds(MaxRounds(2));
    if (protocol == Protocol::Icmp) {
        // The identifier and payload pattern match what the foreign-reply tests inject, so those
        // replies can be told apart only by the decoders' other checks.
        b.trace_identifier(TraceId(0x5953))
            .payload_pattern(PayloadPattern(0xA5))
            .multipath_strategy(MultipathStrategy::Paris);
    } else {
        b.multipath_strategy(MultipathStrategy::Dublin)
            .port_direction(PortDirection::fixed_both(Port(33435), Port(33434)));
    }
    return b;
}

// One entry per hop: the first recorded address, or a default IpAddress for a hop with none.
std::vector<IpAddress> addresses(const state::State& s) {
    std::vector<IpAddress> out;
    for (const auto& hop : s.hops()) out.push_back(hop.addresses.empty() ? IpAddress{} : hop.addresses.front().first);
    return out;
}

}  // namespace

TEST(WireTrace, DublinIpv4FindsTheAddressRewrite) {
    const IpAddress target = ip("198.51.100.7");
    PathModel path;
    path.routers = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
    // The rewrite starts at TTL 3, so the quotes from routers[2] and from the target both carry
    // the flipped checksum.
    path.nat_from_ttl = 3;
    FakeClock clock;
    WirePlatform platform(clock, ip("192.0.2.1"), path);
    auto tracer = round_builder(target, Protocol::Udp).build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    auto run = tracer->run_with(flags, platform, clock);
    ASSERT_TRUE(run) << run.error().to_string();
    const auto s = tracer->snapshot();
    EXPECT_EQ(addresses(s), (std::vector<IpAddress>{path.routers[0], path.routers[1], path.routers[2], target}));
    std::vector<int> nat;
    for (const auto& hop : s.hops()) {
        nat.push_back(hop.nat_status);
        EXPECT_EQ(hop.received_count, 2u);
        EXPECT_EQ(hop.last_src_port, 33435);
        EXPECT_EQ(hop.last_dest_port, 33434);
    }
    // Status 2 appears only at TTL 3, where the rewrite first shows, though the target's quote at
    // TTL 4 carries the same flip.
    EXPECT_EQ(nat, (std::vector<int>{1, 1, 2, 1}));
    EXPECT_EQ(s.hops()[3].last_icmp_packet_type, probe::IcmpPacketType::unreachable(3));
}

TEST(WireTrace, DublinIpv6MatchesByPayloadLength) {
    const IpAddress target = ip("2001:db8::99");
    PathModel path;
    path.routers = {ip("2001:db8:1::1"), ip("2001:db8:2::1")};
    FakeClock clock;
    WirePlatform platform(clock, ip("2001:db8::1"), path);
    // 40000 is within the 64511 limit that build() enforces for initial_sequence.
    auto tracer = round_builder(target, Protocol::Udp).initial_sequence(Sequence(40000)).build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    ASSERT_TRUE(tracer->run_with(flags, platform, clock));
    const auto s = tracer->snapshot();
    EXPECT_EQ(addresses(s), (std::vector<IpAddress>{path.routers[0], path.routers[1], target}));
    for (const auto& hop : s.hops()) EXPECT_EQ(hop.received_count, 2u);
}

TEST(WireTrace, ForeignEchoRepliesDoNotFillTraceSlots) {
    // The ICMP probe lane shares the identifier 0x5953; its replies (marker payload) and any
    // reply from a host other than the target must not complete a trace probe.
    for (const bool v6 : {false, true}) {
        const IpAddress target = v6 ? ip("2001:db8::99") : ip("198.51.100.7");
        PathModel path;
        path.routers = v6 ? std::vector<IpAddress>{ip("2001:db8:1::1"), ip("2001:db8:2::1"), ip("2001:db8:3::1")}
                          : std::vector<IpAddress>{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
        // Per probe, two foreign echo replies arrive just before the real answer: one from the
        // target with a marker at payload offset 8, and one from the first router whose payload
        // equals the trace's 0xA5 pattern.
        path.inject = [&](const probe::Probe& p) {
            const std::size_t payload = v6 ? 36 : 56;
            Bytes marker(payload, 0);
            const std::string text = "ZODODARIZEREZI";
            std::copy(text.begin(), text.end(), marker.begin() + 8);
            return std::vector<std::pair<IpAddress, Bytes>>{
                {target, echo_reply(v6, 0x5953, p.sequence.value, ByteView(marker))},
                {path.routers[0], echo_reply(v6, 0x5953, p.sequence.value, ByteView(Bytes(payload, 0xA5)))},
            };
        };
        FakeClock clock;
        WirePlatform platform(clock, v6 ? ip("2001:db8::1") : ip("192.0.2.1"), path);
        auto tracer = round_builder(target, Protocol::Icmp).build();
        ASSERT_TRUE(tracer);
        RunProbeFlags flags;
        ASSERT_TRUE(tracer->run_with(flags, platform, clock));
        const auto s = tracer->snapshot();
        EXPECT_EQ(addresses(s), (std::vector<IpAddress>{path.routers[0], path.routers[1], path.routers[2], target}))
            << (v6 ? "ipv6" : "ipv4");
        // One address per hop shows that the first router's injected reply was not counted at any
        // other hop.
        for (const auto& hop : s.hops()) EXPECT_EQ(hop.addresses.size(), 1u);
        EXPECT_EQ(s.hops()[3].last_icmp_packet_type, probe::IcmpPacketType::echo_reply(0));
    }
}

TEST(WireTrace, ErrorsAboutProbesToOtherDestinationsDoNotFillTraceSlots) {
    // The ICMP probe lane sends echo requests with the same identifier and sequence space to
    // other hosts; a router's time-exceeded about one of them quotes that other destination.
    for (const bool v6 : {false, true}) {
        const IpAddress target = v6 ? ip("2001:db8::99") : ip("198.51.100.7");
        const IpAddress local = v6 ? ip("2001:db8::1") : ip("192.0.2.1");
        const IpAddress elsewhere = v6 ? ip("2001:db8::55") : ip("203.0.113.5");
        PathModel path;
        path.routers = v6 ? std::vector<IpAddress>{ip("2001:db8:1::1"), ip("2001:db8:2::1"), ip("2001:db8:3::1")}
                          : std::vector<IpAddress>{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
        // A second channel with the same source and payload pattern but another destination builds
        // echo requests that match the trace's probe except for that destination.
        ChannelConfig lane;
        lane.source_addr = local;
        lane.target_addr = elsewhere;
        lane.payload_pattern = PayloadPattern(0xA5);
        path.inject = [&](const probe::Probe& p) {
            Bytes quoted;
            if (v6) {
                std::array<std::uint8_t, net::Ipv6::TRANSPORT_BUFFER> buf{};
                auto part = net::Ipv6::from_config(lane).icmp_probe_packet(buf, p);
                // The quoted IPv6 packet gets hop limit 1, as a probe that expired at the first
                // router would.
                quoted = ipv6_packet(local, elsewhere, 58, 1, 0, ByteView(*part));
            } else {
                std::array<std::uint8_t, net::Ipv4::PACKET_BUFFER> buf{};
                auto packet = net::Ipv4::from_config(lane, net::Ipv4ByteOrder::Network).icmp_probe_packet(buf, p);
                quoted.assign(packet->begin(), packet->end());
            }
            // The error comes from the first router with no extension (length 0), just before that
            // probe's real answer.
            return std::vector<std::pair<IpAddress, Bytes>>{
                {path.routers[0], icmp_error(v6 ? 3 : 11, 0, v6 ? 4 : 5, 0, ByteView(quoted))}};
        };
        FakeClock clock;
        WirePlatform platform(clock, local, path);
        auto tracer = round_builder(target, Protocol::Icmp).build();
        ASSERT_TRUE(tracer);
        RunProbeFlags flags;
        ASSERT_TRUE(tracer->run_with(flags, platform, clock));
        const auto s = tracer->snapshot();
        EXPECT_EQ(addresses(s), (std::vector<IpAddress>{path.routers[0], path.routers[1], path.routers[2], target}))
            << (v6 ? "ipv6" : "ipv4");
        // Every hop still has a single address, so none of the errors quoting the other
        // destination was taken as an answer.
        for (const auto& hop : s.hops()) EXPECT_EQ(hop.addresses.size(), 1u) << (v6 ? "ipv6" : "ipv4");
    }
}

TEST(WireTrace, RouterExtensionsReachTheHops) {
    const IpAddress target = ip("198.51.100.7");
    PathModel path;
    path.routers = {ip("10.0.0.1"), ip("10.0.0.2")};
    // With an extension the quote is resized to 128 bytes anyway, so this mainly lifts the 8-byte
    // cut.
    path.quoted_transport = 64;
    path.extension = extension_structure(2, {extension_object(1, 1, {0x00, 0x06, 0x41, 0x01})});
    FakeClock clock;
    WirePlatform platform(clock, ip("192.0.2.1"), path);
    auto tracer = round_builder(target, Protocol::Icmp).build();
    ASSERT_TRUE(tracer);
    RunProbeFlags flags;
    ASSERT_TRUE(tracer->run_with(flags, platform, clock));
    const auto s = tracer->snapshot();
    // Two routers plus the target.
    ASSERT_EQ(s.hops().size(), 3u);
    ASSERT_TRUE(s.hops()[0].extensions);
    const auto& stack = std::get<probe::MplsLabelStack>(s.hops()[0].extensions->extensions.at(0));
    EXPECT_EQ(stack.members, (std::vector<probe::MplsLabelStackMember>{{100, 0, 1, 1}}));
    EXPECT_FALSE(s.hops()[2].extensions);  // the target's echo reply carries none
}
