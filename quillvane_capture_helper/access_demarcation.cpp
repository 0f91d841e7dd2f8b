/*
 * Gathers the local side of access discovery on Linux. dump_kernel_routes asks rtnetlink for one
 * family's main-table routes, parse_main_table_routes turns those bytes into KernelRoute values,
 * and default_route picks each family's default route and its named interface.
 * collect_local_access_evidence drives these through the hooks of LocalEvidenceSystem. It then
 * reads that interface's IPv6 addresses, adds prefixes routed through its link-local default
 * router, and asks DNS for the AAAA records of ipv4only.arpa to detect NAT64. Interface names are
 * fetched once per index and shared by every step, and the result feeds the network discovery.
 */
#include "quillvane_capture_helper/access_demarcation.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>

#include "quillvane_platform_network/resolver.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::access_demarcation {

namespace network = quillvane_platform_network::access_demarcation;
using quillvane_platform_api::access_demarcation::HelperIpv6PrefixRecord;
using quillvane_support::ByteView;
using quillvane_support::UniqueFd;

namespace {

// Every host's routing tables fit many times over; a larger dump is read up to here.
constexpr std::size_t ROUTE_DUMP_LIMIT = 64 * 1024 * 1024;
// Bounds both the socket's receive time-out and the overall receive loop in dump_kernel_routes.
constexpr auto ROUTE_DUMP_TIMEOUT = std::chrono::seconds(2);

constexpr const char* NAT64_WELL_KNOWN_NAME = "ipv4only.arpa";

// rtnetlink's layout: host byte order, records padded to four bytes.
constexpr std::size_t NETLINK_HEADER = 16;  // nlmsghdr
constexpr std::size_t ROUTE_HEADER = 12;    // rtmsg
constexpr std::size_t ATTRIBUTE_HEADER = 4;  // rtattr, nlattr
constexpr std::size_t NEXT_HOP_HEADER = 8;  // rtnexthop

// Rounds up to the next multiple of four, the rtnetlink padding: 5 becomes 8, and 8 stays 8.
constexpr std::size_t aligned(std::size_t length) { return (length + 3) / 4 * 4; }

// rtnetlink fields are in host byte order, so the reader is chosen by std::endian::native; none
// when the bytes lie past the view.
std::optional<std::uint16_t> host_u16(const ByteView& view, std::size_t offset) {
    return std::endian::native == std::endian::little ? view.u16le(offset) : view.u16be(offset);
}
std::optional<std::uint32_t> host_u32(const ByteView& view, std::size_t offset) {
    return std::endian::native == std::endian::little ? view.u32le(offset) : view.u32be(offset);
}

// Calls `each(type, value)` for the attributes packed in `view`, in order; false when one of
// them does not fit (those before it were given).
template <class Each>
bool for_each_attribute(const ByteView& view, Each&& each) {
    std::size_t offset = 0;
    while (offset < view.size()) {
        const auto length = host_u16(view, offset);
        const auto type = host_u16(view, offset + 2);
        // A length below the four-byte header would leave the offset stalled (aligned(0) is 0), so
        // it ends the walk as unreadable.
        if (!length || !type || *length < ATTRIBUTE_HEADER) return false;
        const auto value = view.slice(offset + ATTRIBUTE_HEADER, *length - ATTRIBUTE_HEADER);
        if (!value) return false;
        // The top bits mark nesting and byte order, not the kind.
        each(static_cast<std::uint16_t>(*type & NLA_TYPE_MASK), *value);
        // The declared length excludes the padding, so the next attribute starts at the aligned
        // end: an attribute of length 6 moves the offset by 8.
        offset += aligned(*length);
    }
    return true;
}

// The value must have exactly the family's width, 16 bytes for IPv6 and 4 for IPv4; any other size
// gives none, which route_of counts as unreadable.
std::optional<IpAddress> address_of(const ByteView& value, bool ipv6) {
    if (ipv6 && value.size() == 16) return IpAddress::v6(std::span<const std::uint8_t, 16>(value.span().data(), 16));
    if (!ipv6 && value.size() == 4) return IpAddress::v4(std::span<const std::uint8_t, 4>(value.span().data(), 4));
    return std::nullopt;
}

// One RTM_NEWROUTE payload (rtmsg and attributes); none when it does not read or belongs to
// another table or family.
std::optional<KernelRoute> route_of(const ByteView& payload) {
    const auto family = payload.u8(0);
    const auto destination_length = payload.u8(1);
    const auto source_length = payload.u8(2);
    const auto header_table = payload.u8(4);
    const auto type = payload.u8(7);
    if (!family || !destination_length || !source_length || !header_table || !type ||
        !payload.has(0, ROUTE_HEADER)) {
        return std::nullopt;
    }
    if (*family != AF_INET && *family != AF_INET6) return std::nullopt;
    const bool ipv6 = *family == AF_INET6;
    const std::size_t bits = ipv6 ? 128 : 32;
    // A prefix longer than the address, such as /33 for IPv4, cannot describe a route and drops
    // the message.
    if (*destination_length > bits || *source_length > bits) return std::nullopt;

    KernelRoute route;
    // A default route carries no RTA_DST, so the destination starts as the all-zero address of the
    // family and stays so unless the attribute is present.
    route.destination =
        ipv6 ? IpAddress::v6(std::array<std::uint8_t, 16>{}) : IpAddress::v4(std::array<std::uint8_t, 4>{});
    route.prefix_len = *destination_length;
    route.source_prefix_len = *source_length;
    route.type = *type;
    // Starts from the header's table byte; an RTA_TABLE attribute, when present, replaces it.
    std::uint32_t table = *header_table;
    bool readable = true;
    std::optional<ByteView> next_hops;
    // A known attribute that does not read makes the whole route unreadable.
    auto take = [&readable](const auto& parsed, auto& field) {
        if (parsed) {
            field = *parsed;
        } else {
            readable = false;
        }
    };
    auto u32_of = [](const ByteView& value) { return value.size() == 4 ? host_u32(value, 0) : std::nullopt; };
    // Unknown attribute kinds are ignored; RTA_MULTIPATH is only kept as a view and read after the
    // walk, once it is known whether the route itself named an interface or gateway.
    const bool complete = for_each_attribute(payload.sub(ROUTE_HEADER), [&](std::uint16_t kind, const ByteView& value) {
        switch (kind) {
            case RTA_DST: take(address_of(value, ipv6), route.destination); break;
            case RTA_GATEWAY: take(address_of(value, ipv6), route.gateway); break;
            case RTA_OIF: take(u32_of(value), route.interface_index); break;
            case RTA_PRIORITY: take(u32_of(value), route.metric); break;
            // Table numbers above 255 are only here; the header then says RT_TABLE_COMPAT.
            case RTA_TABLE: take(u32_of(value), table); break;
            case RTA_MULTIPATH: next_hops = value; break;
            default: break;
        }
    });
    // A route of any table but RT_TABLE_MAIN, including one given only by RTA_TABLE, is dropped
    // here.
    if (!complete || !readable || table != RT_TABLE_MAIN) return std::nullopt;
    // A route over several next hops: its first one, as the kernel's own tables show it.
    if (next_hops && route.interface_index == 0 && !route.gateway) {
        // The first rtnexthop: a 16-bit length covering its header and attributes at offset 0, and
        // the interface index at offset 4; a length below the 8-byte header is unreadable.
        const auto length = host_u16(*next_hops, 0);
        const auto index = host_u32(*next_hops, 4);
        if (!length || !index || *length < NEXT_HOP_HEADER) return std::nullopt;
        const auto hop = next_hops->slice(0, *length);
        if (!hop) return std::nullopt;
        route.interface_index = *index;
        const bool hop_complete =
            for_each_attribute(hop->sub(NEXT_HOP_HEADER), [&](std::uint16_t kind, const ByteView& value) {
                // Only the next hop's gateway is read; a gateway of the wrong width makes the
                // whole route unreadable through the shared flag.
                if (kind != RTA_GATEWAY) return;
                if (auto address = address_of(value, ipv6)) {
                    route.gateway = *address;
                } else {
                    readable = false;
                }
            });
        if (!hop_complete || !readable) return std::nullopt;
    }
    return route;
}

// Whether a datagram of a dump holds its last message (the end of the dump or an error).
bool ends_dump(const ByteView& datagram) {
    std::size_t offset = 0;
    while (datagram.has(offset, NETLINK_HEADER)) {
        const auto length = host_u32(datagram, offset);
        const auto type = host_u16(datagram, offset + 4);
        // A length below the header means the messages after it cannot be located, so it is
        // treated as the end.
        if (!length || !type || *length < NETLINK_HEADER) return true;
        if (*type == NLMSG_DONE || *type == NLMSG_ERROR) return true;
        offset += aligned(*length);
    }
    return false;
}

bool is_link_local(const IpAddress& address) {
    return address.is_v6() && address.bytes()[0] == 0xfe && (address.bytes()[1] & 0xc0) == 0x80;
}

bool is_multicast(const IpAddress& address) { return address.is_v6() && address.bytes()[0] == 0xff; }

bool is_ipv6_loopback(const IpAddress& address) { return address.is_v6() && address.is_loopback(); }

// The length of a netmask's leading run of one bits.
std::uint8_t prefix_length_of(const IpAddress& netmask) {
    std::uint8_t length = 0;
    for (std::uint8_t byte : netmask.bytes()) {
        for (int bit = 7; bit >= 0; --bit) {
            if ((byte >> bit & 1) == 0) return length;
            ++length;
        }
    }
    return length;
}

template <class T>
void sort_unique(std::vector<T>& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// Stops at the first message that does not fit, whose length is below the header, or that is
// NLMSG_DONE or NLMSG_ERROR; routes read before it are kept, and other message types are stepped
// over.
std::vector<KernelRoute> parse_main_table_routes(std::span<const std::uint8_t> dump) {
    const ByteView view(dump);
    std::vector<KernelRoute> routes;
    std::size_t offset = 0;
    while (view.has(offset, NETLINK_HEADER)) {
        const auto length = host_u32(view, offset);
        const auto type = host_u16(view, offset + 4);
        if (!length || !type || *length < NETLINK_HEADER) break;
        const auto message = view.slice(offset, *length);
        if (!message) break;
        if (*type == NLMSG_DONE || *type == NLMSG_ERROR) break;
        if (*type == RTM_NEWROUTE) {
            if (auto route = route_of(message->sub(NETLINK_HEADER))) routes.push_back(std::move(*route));
        }
        offset += aligned(*length);
    }
    return routes;
}

RouteEvidence default_route(std::span<const KernelRoute> routes, bool ipv6, const InterfaceNamer& name_of) {
    RouteEvidence best;
    const KernelRoute* chosen = nullptr;
    for (const KernelRoute& route : routes) {
        // Only 0/0 routes of the requested family without a source prefix qualify; unreachable,
        // blackhole and other non-unicast types are skipped.
        if (route.destination.is_v6() != ipv6 || route.prefix_len != 0 || route.source_prefix_len != 0) continue;
        if (route.type != RTN_UNICAST) continue;
        // A later route must have a strictly lower metric to win, so the first of equal metrics is
        // kept: metrics 100, 50, 50 choose the second route.
        if (chosen != nullptr && route.metric >= chosen->metric) continue;
        auto name = name_of ? name_of(route.interface_index) : std::nullopt;
        // A route whose interface has no name, or any route when no namer is given, is passed over
        // and leaves the earlier choice in place.
        if (!name) continue;
        chosen = &route;
        best = RouteEvidence{std::move(name), std::nullopt, std::nullopt};
    }
    // The interface is reported even without a gateway; a missing, unspecified or other-family
    // gateway leaves both gateway fields empty.
    if (chosen == nullptr || !chosen->gateway || chosen->gateway->is_unspecified() ||
        chosen->gateway->is_v6() != ipv6) {
        return best;
    }
    (ipv6 ? best.gateway_ipv6 : best.gateway_ipv4) = chosen->gateway->to_string();
    return best;
}

std::vector<std::uint8_t> dump_kernel_routes(int family) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    // Every failure before the dump starts returns an empty dump, which parses to no routes.
    if (!socket) return {};
    timeval timeout{};
    timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(ROUTE_DUMP_TIMEOUT).count();
    // The receive time-out makes recv on a silent socket fail, which ends the loop below instead
    // of blocking past the deadline.
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return {};
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = static_cast<unsigned char>(family);
    request.route.rtm_table = RT_TABLE_MAIN;
    sockaddr_nl kernel{};
    // An nl_pid of zero addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        return {};
    }
    std::vector<std::uint8_t> dump;
    std::vector<std::uint8_t> buffer(64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + ROUTE_DUMP_TIMEOUT;
    // Stops at the byte limit or the deadline even without an end message; what was gathered is
    // returned and parsed as far as it reads.
    while (dump.size() < ROUTE_DUMP_LIMIT && std::chrono::steady_clock::now() < deadline) {
        // With MSG_TRUNC, recv returns the datagram's full length even when it did not fit, which
        // is how the check below detects a cut datagram.
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        // An interrupted call is retried; the deadline still bounds the loop.
        if (got < 0 && errno == EINTR) continue;
        // A datagram larger than the buffer would leave a message cut short: the dump stops
        // before it.
        if (got <= 0 || static_cast<std::size_t>(got) > buffer.size()) break;
        const ByteView datagram(buffer.data(), static_cast<std::size_t>(got));
        // The datagram is appended before its end is checked, so the closing NLMSG_DONE or error
        // is part of the dump and also stops parse_main_table_routes.
        dump.insert(dump.end(), buffer.begin(), buffer.begin() + got);
        if (ends_dump(datagram)) break;
    }
    return dump;
}

std::optional<std::string> system_interface_name(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    // Index 0 means no interface, as in KernelRoute, and is never passed to the system.
    if (index == 0 || ::if_indextoname(index, name) == nullptr) return std::nullopt;
    return std::string(name);
}

std::vector<IpAddress> aaaa_answers(std::span<const std::uint8_t> message) {
    std::vector<IpAddress> addresses;
    ns_msg parsed{};
    // The size check keeps the cast to int in range for ns_initparse; a message the resolver
    // library cannot parse gives no addresses.
    if (message.size() > 65535 ||
        ::ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) != 0) {
        return addresses;
    }
    const int count = ns_msg_count(parsed, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record{};
        // A record that fails to parse ends the scan, keeping the addresses found before it.
        if (::ns_parserr(&parsed, ns_s_an, i, &record) != 0) break;
        // Records of other types, such as a CNAME ahead of the AAAA, are stepped over; the address
        // must be exactly 16 bytes.
        if (ns_rr_type(record) != ns_t_aaaa || ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) != 16) continue;
        addresses.push_back(IpAddress::v6(std::span<const std::uint8_t, 16>(ns_rr_rdata(record), 16)));
    }
    return addresses;
}

std::vector<IpAddress> lookup_ipv4only_aaaa(const Nat64LookupSettings& settings) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    // res_ninit loads the system resolver configuration into this local state, which res_nclose
    // releases after the query.
    if (::res_ninit(&state) != 0) return {};
    // The override replaces the configured list with one IPv4 server; an IPv6 override is ignored
    // and the configured servers stay.
    if (settings.nameserver && settings.nameserver->ip().is_v4()) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(settings.nameserver->port());
        std::memcpy(&address.sin_addr, settings.nameserver->ip().bytes().data(), 4);
        state.nscount = 1;
        state.nsaddr_list[0] = address;
    }
    // One attempt; the time-out is spread over the name servers, one second each at least.
    const int servers = std::max(1, state.nscount);
    // Example: a 2-second time-out over 1 server gives 2 seconds; over 3 servers, 2/3 rounds down
    // to 0 and is raised to 1 second each.
    state.retrans = std::max(1, static_cast<int>(settings.timeout.count()) / servers);
    state.retry = 1;
    // The query stays on UDP: over TCP the resolver waits without any time-out, so a name
    // server that accepts the connection and stays silent would hold the discovery for ever.
    quillvane_platform_network::resolver::keep_dns_on_udp(state);
    std::array<std::uint8_t, 4096> answer{};
    const int length = ::res_nquery(&state, NAT64_WELL_KNOWN_NAME, ns_c_in, ns_t_aaaa, answer.data(),
                                    static_cast<int>(answer.size()));
    ::res_nclose(&state);
    if (length <= 0) return {};
    // res_nquery can report a length larger than the buffer when the answer was longer, so the
    // length is clipped to the buffer before parsing.
    return aaaa_answers(std::span(answer.data(), std::min<std::size_t>(static_cast<std::size_t>(length), answer.size())));
}

NativeAccessDemarcationInputs collect_local_access_evidence(const LocalEvidenceSystem& system) {
    NativeAccessDemarcationInputs inputs;

    // Routes: the interface of the IPv6 default route when there is one, else the IPv4 one's.
    // Interface names are asked for once per index.
    std::map<std::uint32_t, std::optional<std::string>> names;
    // Failed lookups are cached too, as an empty entry, so each index is asked of the system at
    // most once per call.
    const InterfaceNamer name_of = [&](std::uint32_t index) -> std::optional<std::string> {
        auto [entry, added] = names.try_emplace(index);
        if (added && system.interface_name) entry->second = system.interface_name(index);
        return entry->second;
    };
    auto dump = [&](int family) {
        return system.route_dump ? system.route_dump(family) : std::vector<std::uint8_t>{};
    };
    const std::vector<KernelRoute> v4_routes = parse_main_table_routes(dump(AF_INET));
    const std::vector<KernelRoute> v6_routes = parse_main_table_routes(dump(AF_INET6));
    const RouteEvidence v4 = default_route(v4_routes, false, name_of);
    const RouteEvidence v6 = default_route(v6_routes, true, name_of);
    // IPv6 is preferred for the interface; the gateways are kept per family, whichever route named
    // the interface.
    inputs.interface_name = v6.interface_name ? v6.interface_name : v4.interface_name;
    inputs.gateway_ipv4 = v4.gateway_ipv4;
    inputs.gateway_ipv6 = v6.gateway_ipv6;

    auto& evidence = inputs.interface_evidence;
    if (inputs.interface_name && system.interface_addresses) {
        if (auto entries = system.interface_addresses()) {
            for (const auto& entry : *entries) {
                // Only IPv6 addresses on the chosen interface count, and the name must match
                // exactly, unlike the case-insensitive match used for routes below.
                if (entry.interface_name != *inputs.interface_name || !entry.address || !entry.address->is_v6()) {
                    continue;
                }
                const IpAddress& address = *entry.address;
                if (is_ipv6_loopback(address) || is_link_local(address)) continue;
                const std::uint8_t length =
                    entry.netmask && entry.netmask->is_v6() ? prefix_length_of(*entry.netmask) : std::uint8_t{64};
                evidence.on_link_prefixes.push_back(
                    {network::ipv6_network(address, length).to_string(), length});
                // A first byte of 0xfc or 0xfd puts the address in fc00::/7, the unique local
                // range; every other address counts as global.
                const std::uint8_t first = address.bytes()[0];
                (first == 0xfc || first == 0xfd ? evidence.local_ula_addresses : evidence.local_global_addresses)
                    .push_back(address.to_string());
            }
        }
        // Sorting and deduplicating makes several addresses in one prefix yield one record, and
        // puts the lists in a stable order.
        sort_unique(evidence.on_link_prefixes);
        sort_unique(evidence.local_global_addresses);
        sort_unique(evidence.local_ula_addresses);
    }

    if (inputs.gateway_ipv6) {
        const auto gateway = IpAddress::parse(*inputs.gateway_ipv6);
        // Only a link-local IPv6 gateway is recorded as the default router; a global one leaves
        // the list empty and skips the routed-prefix step.
        if (gateway && is_link_local(*gateway)) inputs.default_router_link_locals.push_back(*inputs.gateway_ipv6);
    }

    // Prefixes routed on the interface through its link-local default router (route
    // information from router advertisements).
    if (inputs.interface_name && !inputs.default_router_link_locals.empty()) {
        for (const KernelRoute& route : v6_routes) {
            if (!route.destination.is_v6()) continue;
            const auto interface = name_of(route.interface_index);
            if (!interface || !quillvane_support::ascii_iequals(*interface, *inputs.interface_name)) continue;
            // Excludes the default route (/0) and host routes (/128).
            if (route.prefix_len < 1 || route.prefix_len > 127) continue;
            if (is_ipv6_loopback(route.destination) || is_multicast(route.destination) ||
                is_link_local(route.destination)) {
                continue;
            }
            if (!route.gateway || !is_link_local(*route.gateway)) continue;
            const std::string router = route.gateway->to_string();
            const auto& routers = inputs.default_router_link_locals;
            // The route must go through the same link-local router as the default route.
            if (std::find(routers.begin(), routers.end(), router) == routers.end()) continue;
            HelperIpv6PrefixRecord prefix{
                quillvane_support::ascii_lowercase(network::ipv6_network(route.destination, route.prefix_len).to_string()),
                route.prefix_len};
            const bool on_link = std::any_of(
                evidence.on_link_prefixes.begin(), evidence.on_link_prefixes.end(), [&](const HelperIpv6PrefixRecord& own) {
                    return own.prefix_len == prefix.prefix_len &&
                           quillvane_support::ascii_lowercase(own.network) == prefix.network;
                });
            // Prefixes already on the link are left out, so only those reached through the router
            // remain.
            if (!on_link) inputs.route_info_prefixes.push_back(std::move(prefix));
        }
        sort_unique(inputs.route_info_prefixes);
    }

    // NAT64: any IPv6 address in the answer counts; the /96 prefixes of RFC 7050 are listed.
    std::vector<IpAddress> synthesised = system.nat64_addresses ? system.nat64_addresses() : std::vector<IpAddress>{};
    // IPv4 addresses from a substituted source are dropped before anything is counted.
    std::erase_if(synthesised, [](const IpAddress& address) { return !address.is_v6(); });
    sort_unique(synthesised);
    // Presence rests on any IPv6 answer at all, even one from which no prefix can be inferred.
    inputs.nat64_or_dns64_present = !synthesised.empty();
    for (const IpAddress& address : synthesised) {
        // An address from which infer_pref64_prefix yields nothing still counts toward presence
        // but adds no prefix.
        if (auto prefix = network::infer_pref64_prefix(address)) inputs.pref64_prefixes.push_back(std::move(*prefix));
    }
    sort_unique(inputs.pref64_prefixes);
    return inputs;
}

HelperAccessDemarcationEvidenceRecord collect_access_demarcation_evidence(
    const std::optional<std::string>& preferred_stun_server) {
    // A default LocalEvidenceSystem reads this machine through its hooks' default functions.
    NativeAccessDemarcationInputs inputs = collect_local_access_evidence(LocalEvidenceSystem{});
    return network::collect_access_demarcation_evidence(std::move(inputs), preferred_stun_server);
}

}  // namespace quillvane_capture_helper::access_demarcation
