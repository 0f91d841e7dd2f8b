// Real traces across a chain of network namespaces prober - r1 - r2 - target: every protocol,
// UDP strategy and family finds exactly the routers and the target, a TTL plan sends only its
// TTLs, a black hole after r2 leaves the later hops unanswered, two rounds at once keep their
// own replies, a router that adds MPLS label stacks has them decoded, and a TCP probe is one
// SYN on the wire even behind a router that limits its ICMP errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <thread>

#include "quillvane_support/fd.hpp"
#include "support/fake_network.hpp"
#include "support/live_trace.hpp"
#include "vorrel-core/net/checksum.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;
using quillvane_support::ByteView;
using quillvane_support::UniqueFd;
using quillvane_support::testing::Family;
using quillvane_support::testing::netns_unavailable;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The chain is built on first use and shared by every test in the process. If building it fails,
// the throw leaves the static uninitialized, so the next call tries again.
const NetnsChain& chain() {
    static const NetnsChain made = [] {
        auto c = NetnsChain::create(2);
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }();
    return made;
}

// Tests are skipped, not failed, where network namespaces cannot be made. The do/while(0) lets the
// macro stand as a single statement.
#define SKIP_UNLESS_NAMESPACES()                                  \
    do {                                                          \
        if (auto why = netns_unavailable()) GTEST_SKIP() << *why; \
    } while (0)

const char* family_name(Family f) { return f == Family::V4 ? "ipv4" : "ipv6"; }

// This is a linear search by TTL that returns null when the snapshot has no hop with that TTL;
// callers assert on the result before they use it.
const state::Hop* hop_at(const state::State& s, std::uint8_t ttl) {
    for (const auto& hop : s.hops()) {
        if (hop.ttl.value == ttl) return &hop;
    }
    return nullptr;
}

}  // namespace

// The name and the family together form the generated test name, so each pair must be unique.
struct ChainCase {
    const char* name;
    Protocol protocol;
    std::optional<MultipathStrategy> strategy;  // UDP only; none keeps Dublin with both ports fixed
    Family family;
};

// gtest finds this overload by argument-dependent lookup and uses it in failure output instead of
// a raw byte dump.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name << " " << family_name(c.family); }

class ChainTrace : public ::testing::TestWithParam<ChainCase> {};

// The hops must be exactly r1, r2 and the target, and each hop must have one response from one
// address.
TEST_P(ChainTrace, FindsTheRoutersAndTheTarget) {
    SKIP_UNLESS_NAMESPACES();
    const auto& c = GetParam();
    Builder builder = live_builder(chain().target_address(c.family), c.protocol);
    // Only cases that name a strategy change the port direction, to a fixed destination port.
    if (c.strategy) builder.multipath_strategy(*c.strategy).port_direction(PortDirection::fixed_dest(Port(33434)));
    const LiveTrace t = run_live(chain().prober(), builder);
    ASSERT_TRUE(t.result) << t.result.error().to_string();
    EXPECT_EQ(t.source, NetnsChain::prober_address(c.family));
    ASSERT_EQ(hop_addresses(t.snapshot), some(chain().hops(c.family)));
    for (const auto& hop : t.snapshot.hops()) {
        EXPECT_EQ(hop.received_count, 1u) << "ttl " << int(hop.ttl.value);
        EXPECT_EQ(hop.addresses.size(), 1u) << "ttl " << int(hop.ttl.value);
    }
    // At least two ICMP receptions must be counted under icmp_kernel_recv, at least one for each
    // router, and none under icmp_fallback_ready.
    EXPECT_GE(t.timing.icmp_kernel_recv, 2u);
    EXPECT_EQ(t.timing.icmp_fallback_ready, 0u);
    // A probe of the next TTL may leave before the target's reset is seen, and be refused too.
    if (c.protocol == Protocol::Tcp) {
        EXPECT_GE(t.timing.tcp_completion_observed, 1u);
    }
}

// Ten cases cover each protocol and UDP strategy in both families.
INSTANTIATE_TEST_SUITE_P(
    ProtocolsAndFamilies, ChainTrace,
    ::testing::Values(ChainCase{"Icmp", Protocol::Icmp, std::nullopt, Family::V4},
                      ChainCase{"Icmp", Protocol::Icmp, std::nullopt, Family::V6},
                      ChainCase{"UdpClassic", Protocol::Udp, MultipathStrategy::Classic, Family::V4},
                      ChainCase{"UdpClassic", Protocol::Udp, MultipathStrategy::Classic, Family::V6},
                      ChainCase{"UdpParis", Protocol::Udp, MultipathStrategy::Paris, Family::V4},
                      ChainCase{"UdpParis", Protocol::Udp, MultipathStrategy::Paris, Family::V6},
                      ChainCase{"UdpDublin", Protocol::Udp, std::nullopt, Family::V4},
                      ChainCase{"UdpDublin", Protocol::Udp, std::nullopt, Family::V6},
                      ChainCase{"Tcp", Protocol::Tcp, std::nullopt, Family::V4},
                      ChainCase{"Tcp", Protocol::Tcp, std::nullopt, Family::V6}),
    [](const ::testing::TestParamInfo<ChainCase>& info) {
        // Appending V4 or V6 keeps the repeated case names unique.
        return std::string(info.param.name) + (info.param.family == Family::V4 ? "V4" : "V6");
    });

TEST(ChainTraces, ATtlPlanSendsOnlyItsTtls) {
    SKIP_UNLESS_NAMESPACES();
    for (const Family family : {Family::V4, Family::V6}) {
        // Only TTLs 2 and 3 may show sends; TTL 2 must be r2 and TTL 3 the target, which is three
        // hops away.
        const std::uint8_t plan[] = {2, 3};
        const LiveTrace t =
            run_live(chain().prober(), live_builder(chain().target_address(family), Protocol::Icmp).ttl_plan(plan));
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        for (const auto& hop : t.snapshot.hops()) {
            if (hop.ttl.value != 2 && hop.ttl.value != 3) {
                EXPECT_EQ(hop.sent_count, 0u) << family_name(family) << " ttl " << int(hop.ttl.value);
            }
        }
        const auto* second = hop_at(t.snapshot, 2);
        const auto* third = hop_at(t.snapshot, 3);
        ASSERT_TRUE(second && third) << family_name(family);
        ASSERT_EQ(second->addresses.size(), 1u);
        EXPECT_EQ(second->addresses[0].first, chain().router_address(2, family));
        ASSERT_EQ(third->addresses.size(), 1u);
        EXPECT_EQ(third->addresses[0].first, chain().target_address(family));
    }
}

TEST(ChainTraces, NothingAnswersPastABlackHole) {
    SKIP_UNLESS_NAMESPACES();
    for (const Family family : {Family::V4, Family::V6}) {
        Builder builder = live_builder(NetnsChain::black_hole_address(family), Protocol::Udp);
        // With max_ttl and max_inflight both at 5, all five TTLs can be in flight at once. The 300
        // ms round limits how long the trace waits on the silent hops.
        builder.max_ttl(TimeToLive(5)).max_inflight(MaxInflight(5)).max_round_duration(300ms);
        const LiveTrace t = run_live(chain().prober(), builder);
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        const auto hops = hop_addresses(t.snapshot);
        // At least three hops means TTL 3 and later were reported. Each of those hops must have
        // been sent at least once and still show no address and no response.
        ASSERT_GE(hops.size(), 3u) << family_name(family);
        EXPECT_EQ(hops[0], chain().router_address(1, family));
        EXPECT_EQ(hops[1], chain().router_address(2, family));
        for (std::size_t i = 2; i < hops.size(); ++i) {
            EXPECT_FALSE(hops[i]) << family_name(family) << " ttl " << i + 1;
            EXPECT_EQ(t.snapshot.hops()[i].received_count, 0u);
            EXPECT_GE(t.snapshot.hops()[i].sent_count, 1u);
        }
    }
}

TEST(ChainTraces, TwoRoundsAtOnceKeepTheirOwnReplies) {
    SKIP_UNLESS_NAMESPACES();
    for (const Family family : {Family::V4, Family::V6}) {
        for (const Protocol protocol : {Protocol::Icmp, Protocol::Udp, Protocol::Tcp}) {
            // Rounds of one protocol get initial sequences 512 apart; everything else is equal,
            // except for UDP over IPv6: its probes carry only their offset from the round's
            // first sequence (in the UDP length), so two rounds with one port pair and target
            // cannot be told apart on the wire, and the second round uses other ports.
            const std::uint16_t first = protocol == Protocol::Tcp ? 36000 : 33434;
            // Both results start as failures, so a thread that never stores its result fails the
            // assertions instead of passing with a default value.
            LiveTrace results[2] = {LiveTrace{fail(error::Error::other("not run"))},
                                    LiveTrace{fail(error::Error::other("not run"))}};
            // The latch releases both threads together, so the two traces overlap on the wire
            // instead of running one after the other.
            std::latch start(2);
            std::vector<std::thread> threads;
            for (int i = 0; i < 2; ++i) {
                threads.emplace_back([&, i] {
                    Builder b = live_builder(chain().target_address(family), protocol);
                    // Starting sequences of 33434 and 33946 are 512 apart, so each trace's offset
                    // filter (offset >= 512) drops the other trace's replies.
                    b.initial_sequence(Sequence(static_cast<std::uint16_t>(first + 512 * i)));
                    // The second IPv6 UDP trace uses its own port pair, and port validation then
                    // tells the two traces apart.
                    if (protocol == Protocol::Udp && family == Family::V6 && i == 1) {
                        b.port_direction(PortDirection::fixed_both(Port(33523), Port(33522)));
                    }
                    start.arrive_and_wait();
                    // Each thread writes only its own result, and the joins below order these
                    // writes before the reads.
                    results[i] = run_live(chain().prober(), b);
                });
            }
            for (auto& t : threads) t.join();
            for (const auto& t : results) {
                ASSERT_TRUE(t.result) << t.result.error().to_string();
                EXPECT_EQ(hop_addresses(t.snapshot), some(chain().hops(family)))
                    << to_string(protocol) << " " << family_name(family);
                for (const auto& hop : t.snapshot.hops()) {
                    EXPECT_EQ(hop.received_count, 1u) << to_string(protocol) << " " << family_name(family);
                }
            }
        }
    }
}

namespace {

// Answers, from inside r1, every probe that reaches r1 with one hop left and is addressed to
// 198.19.204.0/24 or 2001:db8:204::/48 (which r1 drops silently) with a time-exceeded message that
// quotes 128 bytes of the probe and carries an MPLS label stack object.
class MplsResponder {
public:
    // The decoded stack is compared with these two labels. The outer entry has exp 0 and no
    // bottom-of-stack bit; the inner entry has exp 5 and ends the stack.
    static constexpr std::uint32_t OUTER_LABEL = 16004;
    static constexpr std::uint32_t INNER_LABEL = 24005;

    // Returns null if any setup step fails, so the test can assert on it. The black-hole routes
    // make r1 drop the probes itself. The sockets are made while the scope holds r1's namespace
    // and stay in it. The serving thread starts last, once every descriptor is ready.
    static std::unique_ptr<MplsResponder> start(const NetnsChain& chain) {
        auto r = std::unique_ptr<MplsResponder>(new MplsResponder());
        r->v4_source_ = chain.router_address(1, Family::V4);
        r->v6_source_ = chain.router_address(1, Family::V6);
        if (!chain.router(1).ip({"route add blackhole 198.19.204.0/24", "route add blackhole 2001:db8:204::/48"})) {
            return nullptr;
        }
        auto scope = NetnsScope::enter(chain.router(1));
        if (!scope) return nullptr;
        // A SOCK_DGRAM packet socket hands over packets without the link-layer header, so the
        // offsets used later count from the IP header.
        r->capture_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(::if_nametoindex("vup"));
        // if_nametoindex returns 0 for an interface that does not exist.
        if (!r->capture_ || where.sll_ifindex == 0 ||
            ::bind(r->capture_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            return nullptr;
        }
        // The IPv4 raw socket with IPPROTO_RAW sends an IP header built here. The IPv6 raw socket
        // takes only the ICMPv6 message, and the kernel adds the header.
        r->send4_.reset(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
        r->send6_.reset(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
        if (!r->send4_ || !r->send6_) return nullptr;
        // The thread holds a raw pointer; the destructor joins it before the object goes away.
        r->thread_ = std::thread([raw = r.get()] { raw->serve(); });
        return r;
    }

    ~MplsResponder() {
        // Stopping can take up to one 20 ms poll timeout before serve sees the flag.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    static probe::Extensions expected_extensions() {
        // These fields must match what extension() encodes, entry by entry: label, exp,
        // bottom-of-stack and TTL.
        return probe::Extensions{{probe::MplsLabelStack{{{OUTER_LABEL, 0, 0, 1}, {INNER_LABEL, 5, 1, 1}}}}};
    }

private:
    MplsResponder() = default;

    // Packs one label stack entry: a 20-bit label in the top bits, then 3 exp bits, the
    // bottom-of-stack bit and an 8-bit TTL. Label 16004 with exp 0, no bottom and TTL 1 gives
    // bytes 3, 232, 64, 1.
    static Bytes label_entry(std::uint32_t label, std::uint8_t exp, bool bottom, std::uint8_t ttl) {
        return {static_cast<std::uint8_t>(label >> 12), static_cast<std::uint8_t>(label >> 4),
                static_cast<std::uint8_t>(((label & 0xF) << 4) | (exp << 1) | (bottom ? 1 : 0)), ttl};
    }

    // The outer and inner entries, in that order, form one extension object inside an extension
    // structure. The structure's Internet checksum is written big-endian into its bytes 2 and 3.
    static Bytes extension() {
        Bytes labels = label_entry(OUTER_LABEL, 0, false, 1);
        const Bytes inner = label_entry(INNER_LABEL, 5, true, 1);
        labels.insert(labels.end(), inner.begin(), inner.end());
        Bytes ext = extension_structure(2, {extension_object(1, 1, labels)});
        const std::uint16_t sum = net::internet_checksum(ext);
        ext[2] = static_cast<std::uint8_t>(sum >> 8);
        ext[3] = static_cast<std::uint8_t>(sum);
        return ext;
    }

    void serve() {
        std::array<std::uint8_t, 2048> buffer{};
        while (!stop_) {
            pollfd entry{capture_.get(), POLLIN, 0};
            // The short poll timeout lets the loop see stop_ regularly even when no packets
            // arrive.
            if (::poll(&entry, 1, 20) <= 0) continue;
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(capture_.get(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            // Packets r1 sends itself are skipped, so the responder never answers its own replies.
            if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            const ByteView packet(buffer.data(), static_cast<std::size_t>(got));
            if (ntohs(from.sll_protocol) == ETH_P_IP) answer_v4(packet);
            if (ntohs(from.sll_protocol) == ETH_P_IPV6) answer_v6(packet);
        }
    }

    // resize both pads and cuts, so the quote is always exactly 128 bytes.
    static Bytes quote(ByteView packet) {
        Bytes quoted(packet.span().begin(), packet.span().end());
        quoted.resize(128, 0);
        return quoted;
    }

    void answer_v4(ByteView packet) {
        // Only packets to the blackholed IPv4 /24 that arrive with TTL 0 or 1 get a reply. Byte 8
        // is the TTL, bytes 16 to 18 are the first three bytes of the destination, and bytes 12 to
        // 15 are the source, which becomes the reply's destination.
        if (packet.size() < 20 || *packet.u8(16) != 198 || *packet.u8(17) != 19 || *packet.u8(18) != 204 ||
            *packet.u8(8) > 1) {
            return;
        }
        const IpAddress prober = IpAddress::v4(std::span<const std::uint8_t, 4>(packet.span().subspan(12, 4)));
        const Bytes quoted = quote(packet);
        const Bytes ext = extension();
        const Bytes icmp = icmp_error(11, 0, 5, 32, ByteView(quoted), ByteView(ext));
        const Bytes reply = ipv4_icmp_packet(v4_source_, prober, ByteView(icmp));
        // Port 0 fills the address structure; a raw socket ignores the port.
        const auto to = net::platform::unix::to_system(SocketAddress(prober, 0));
        (void)::sendto(send4_.get(), reply.data(), reply.size(), 0, to.get(), to.length);
    }

    void answer_v6(ByteView packet) {
        // Byte 7 is the hop limit, bytes 8 to 23 are the source, and bytes 24 to 29 are the first
        // three 16-bit groups of the destination.
        if (packet.size() < 40 || *packet.u16be(24) != 0x2001 || *packet.u16be(26) != 0x0db8 ||
            *packet.u16be(28) != 0x0204 || *packet.u8(7) > 1) {
            return;
        }
        const IpAddress prober = IpAddress::v6(std::span<const std::uint8_t, 16>(packet.span().subspan(8, 16)));
        const Bytes quoted = quote(packet);
        const Bytes ext = extension();
        Bytes icmp = icmp_error(3, 0, 4, 16, ByteView(quoted), ByteView(ext));
        icmp[2] = icmp[3] = 0;  // the kernel fills in the ICMPv6 checksum
        const auto to = net::platform::unix::to_system(SocketAddress(prober, 0));
        const auto from = net::platform::unix::to_system(SocketAddress(v6_source_, 0));
        // The reply leaves from r1's upstream address, as the kernel's own errors do.
        msghdr message{};
        iovec iov{icmp.data(), icmp.size()};
        // The alignment lets CMSG_FIRSTHDR place a cmsghdr at the start of the buffer.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
        message.msg_name = const_cast<sockaddr*>(to.get());
        message.msg_namelen = to.length;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(from.get())->sin6_addr;
        // memcpy is used because CMSG_DATA need not be aligned for in6_pktinfo.
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        (void)::sendmsg(send6_.get(), &message, 0);
    }

    UniqueFd capture_;
    UniqueFd send4_;
    UniqueFd send6_;
    IpAddress v4_source_;
    IpAddress v6_source_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(ChainTraces, MplsLabelStacksOfAHopAreDecoded) {
    SKIP_UNLESS_NAMESPACES();
    // Each case sends a one-TTL plan to a blackholed prefix, so only the crafted reply from r1 can
    // answer. The hop must show r1's address and exactly the encoded label stack, once over ICMP
    // on IPv4 and once over UDP on IPv6.
    auto responder = MplsResponder::start(chain());
    ASSERT_TRUE(responder);
    struct Case {
        Protocol protocol;
        const char* target;
        Family family;
    } cases[] = {
        {Protocol::Icmp, "198.19.204.1", Family::V4},
        {Protocol::Udp, "2001:db8:204::1", Family::V6},
    };
    for (const auto& c : cases) {
        const std::uint8_t plan[] = {1};
        const LiveTrace t =
            run_live(chain().prober(), live_builder(*IpAddress::parse(c.target), c.protocol).ttl_plan(plan));
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        const auto* first = hop_at(t.snapshot, 1);
        ASSERT_TRUE(first) << c.target;
        ASSERT_EQ(first->addresses.size(), 1u) << c.target;
        EXPECT_EQ(first->addresses[0].first, chain().router_address(1, c.family));
        ASSERT_TRUE(first->extensions) << c.target;
        EXPECT_EQ(*first->extensions, MplsResponder::expected_extensions())
            << c.target << ": " << probe::debug_string(*first->extensions);
    }
}

namespace {

// Makes router k limit its ICMP errors towards the prober to one a second (after a burst),
// until the scope ends.
class RateLimitedRouter {
public:
    // ok_ stays false if any write fails. The IPv6 ratemask is written only where the kernel has
    // that file.
    RateLimitedRouter(const NetnsChain& chain, std::size_t k) : router_(chain.router(k)) {
        // IPv6 gives routes wider than a host route more: a /64 route back to the prober
        // divides the time by four.
        ok_ = router_.write_sysctl("net.ipv4.icmp_ratelimit", "1000") &&
              router_.write_sysctl("net.ipv4.icmp_ratemask", "6168") &&
              router_.write_sysctl("net.ipv6.icmp.ratelimit", "4000");
        if (ok_ && ::access("/proc/sys/net/ipv6/icmp/ratemask", F_OK) == 0) {
            ok_ = router_.write_sysctl("net.ipv6.icmp.ratemask", "3").has_value();
        }
    }
    // Writes zero, or an empty mask for IPv6, whether or not the constructor succeeded.
    ~RateLimitedRouter() {
        (void)router_.write_sysctl("net.ipv4.icmp_ratelimit", "0");
        (void)router_.write_sysctl("net.ipv4.icmp_ratemask", "0");
        (void)router_.write_sysctl("net.ipv6.icmp.ratelimit", "0");
        if (::access("/proc/sys/net/ipv6/icmp/ratemask", F_OK) == 0) {
            (void)router_.write_sysctl("net.ipv6.icmp.ratemask", "");
        }
    }
    bool ok() const { return ok_; }

private:
    // This refers to the chain's namespace object, so the chain must outlive this object; the
    // static chain does.
    const quillvane_support::testing::Netns& router_;
    bool ok_ = false;
};

// Sends `count` UDP datagrams to `target` from the prober that expire at hop `ttl`: they use up
// that router's allowance of ICMP errors towards the prober.
bool use_up_icmp_errors(const NetnsChain& chain, const IpAddress& target, int ttl, int count) {
    // The socket is made in the prober's namespace. The TTL or hop limit makes each datagram
    // expire at hop `ttl`, so the router there spends one ICMP error on each.
    auto scope = NetnsScope::enter(chain.prober());
    if (!scope) return false;
    UniqueFd udp(::socket(target.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp) return false;
    const bool set = target.is_v4() ? ::setsockopt(udp.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0
                                    : ::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) == 0;
    if (!set) return false;
    const auto to = net::platform::unix::to_system(SocketAddress(target, 9));
    const char payload[] = "spent";
    // The first send failure returns false; any replies are never read.
    for (int i = 0; i < count; ++i) {
        if (::sendto(udp.get(), payload, sizeof payload, 0, to.get(), to.length) < 0) return false;
    }
    return true;
}

// The TCP SYNs (without ACK) the prober sent to `target`, counted by source port.
class SynCapture {
public:
    // The socket is non-blocking and opened when the object is built, so it queues every packet
    // from then on and syns_to can drain the queue later without blocking.
    explicit SynCapture(const NetnsChain& chain) {
        auto scope = NetnsScope::enter(chain.prober());
        if (!scope) return;
        fd_.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    }
    bool ok() const { return fd_.valid(); }

    // Reads until the queue is empty, when recvfrom returns -1. Only outgoing TCP packets to the
    // target count. The IPv4 header length is the IHL nibble times 4; for IPv6, TCP is taken to
    // follow the fixed 40-byte header.
    std::map<std::uint16_t, int> syns_to(const IpAddress& target) {
        std::map<std::uint16_t, int> syns;
        std::array<std::uint8_t, 2048> buffer{};
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) break;
            if (from.sll_pkttype != PACKET_OUTGOING) continue;
            const ByteView packet(buffer.data(), static_cast<std::size_t>(got));
            std::size_t tcp = 0;
            if (ntohs(from.sll_protocol) == ETH_P_IP && target.is_v4() && packet.size() >= 20 &&
                *packet.u8(9) == IPPROTO_TCP &&
                IpAddress::v4(std::span<const std::uint8_t, 4>(packet.span().subspan(16, 4))) == target) {
                tcp = (*packet.u8(0) & 0x0F) * 4u;
            } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && target.is_v6() && packet.size() >= 40 &&
                       *packet.u8(6) == IPPROTO_TCP &&
                       IpAddress::v6(std::span<const std::uint8_t, 16>(packet.span().subspan(24, 16))) == target) {
                tcp = 40;
            } else {
                continue;
            }
            // Byte 13 of the TCP header holds the flags, where 0x02 is SYN and 0x10 is ACK, so
            // SYN-ACKs are left out. The first two bytes are the source port.
            if (packet.size() < tcp + 14) continue;
            const std::uint8_t flags = *packet.u8(tcp + 13);
            if ((flags & 0x02) != 0 && (flags & 0x10) == 0) ++syns[*packet.u16be(tcp)];
        }
        return syns;
    }

private:
    UniqueFd fd_;
};

}  // namespace

TEST(ChainTraces, ATcpProbeIsOneSynAndNoAnswerToASynSentAgainIsTaken) {
    SKIP_UNLESS_NAMESPACES();
    // r2 has used up its ICMP errors towards the prober when the round starts: it does not
    // answer the TTL 2 SYN, and would answer a copy the kernel sent a second later. Over IPv6
    // a time-exceeded message does not end a connection attempt either, so every answered
    // SYN would go out again too. The round lasts long enough (1.5 s after the target's
    // answer) for a copy to go out and be answered.
    RateLimitedRouter limited(chain(), 2);
    // The rate limit is set once and applies to both families. Its destructor writes zero to the
    // settings when the test ends.
    ASSERT_TRUE(limited.ok());
    for (const Family family : {Family::V4, Family::V6}) {
        const IpAddress target = chain().target_address(family);
        // A new capture for each family, opened before the expiring datagrams and the trace are
        // sent, so the counts cover only this family's packets.
        SynCapture capture(chain());
        ASSERT_TRUE(capture.ok());
        // Uses up r2's allowance before the round starts, so r2 cannot answer the first TTL 2 SYN.
        ASSERT_TRUE(use_up_icmp_errors(chain(), target, 2, 12));
        const LiveTrace t = run_live(chain().prober(), live_builder(target, Protocol::Tcp)
                                                           .tcp_connect_timeout(5s)
                                                           .grace_duration(1500ms)
                                                           .max_round_duration(3s));
        ASSERT_TRUE(t.result) << t.result.error().to_string();
        const auto hops = hop_addresses(t.snapshot);
        // Exactly three hops are required, and the middle one is left unchecked because r2 may
        // stay silent.
        ASSERT_EQ(hops.size(), 3u) << family_name(family);
        EXPECT_EQ(hops[0], chain().router_address(1, family)) << family_name(family);
        EXPECT_EQ(hops[2], target) << family_name(family);
        for (const auto& hop : t.snapshot.hops()) {
            // Every RTT must be under 500 ms, so no sample can come from an answer to a copy sent
            // a second or more later.
            for (const Duration rtt : hop.rtt_samples) {
                EXPECT_LT(rtt, 500ms) << family_name(family) << " ttl " << int(hop.ttl.value) << ": "
                                      << std::chrono::duration<double, std::milli>(rtt).count() << " ms";
            }
        }
        const auto syns = capture.syns_to(target);
        // Every source port must appear once, so no SYN went out twice, and there must be at least
        // three ports, one for each TTL.
        EXPECT_GE(syns.size(), 3u) << family_name(family);
        for (const auto& [port, count] : syns) {
            EXPECT_EQ(count, 1) << family_name(family) << " source port " << port;
        }
    }
}
