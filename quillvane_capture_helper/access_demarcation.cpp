#include "quillvane_capture_helper/access_demarcation.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quillvane_platform_network/resolver.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::access_demarcation {

namespace network = quillvane_platform_network::access_demarcation;
using quillvane_platform_api::access_demarcation::HelperIpv6PrefixRecord;

namespace {

// Route flags of the kernel's tables.
constexpr std::uint32_t ROUTE_UP = 0x0001;
constexpr std::uint32_t ROUTE_GATEWAY = 0x0002;
constexpr std::uint32_t ROUTE_REJECT = 0x0200;

// More than any routing table this helper meets; a larger file is read up to here.
constexpr std::size_t PROC_FILE_LIMIT = 64 * 1024 * 1024;

constexpr const char* NAT64_WELL_KNOWN_NAME = "ipv4only.arpa";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::string text;
    char buffer[65536];
    while (text.size() < PROC_FILE_LIMIT && file.read(buffer, sizeof buffer).gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
    }
    return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Fields of the kernel's tables are separated by blanks and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<std::uint64_t> parse_number(std::string_view text, int radix, std::size_t max_digits) {
    if (text.empty() || text.size() > max_digits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
    auto value = parse_number(text, 16, 8);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<IpAddress> hex_ipv6(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        auto byte = parse_number(text.substr(2 * i, 2), 16, 2);
        if (!byte) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(*byte);
    }
    return IpAddress::v6(bytes);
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

RouteEvidence ipv4_default_route(std::string_view route_table) {
    RouteEvidence best;
    std::optional<std::uint64_t> best_metric;
    const auto lines = lines_of(route_table);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto fields = fields_of(lines[i]);
        if (fields.size() < 8) continue;
        const auto destination = hex32(fields[1]);
        const auto gateway = hex32(fields[2]);
        const auto flags = hex32(fields[3]);
        const auto metric = parse_number(fields[6], 10, 10);
        const auto mask = hex32(fields[7]);
        if (!destination || !gateway || !flags || !metric || !mask) continue;
        if (*destination != 0 || *mask != 0 || (*flags & ROUTE_UP) == 0 || (*flags & ROUTE_REJECT) != 0) continue;
        if (best_metric && *metric >= *best_metric) continue;
        best_metric = metric;
        best = RouteEvidence{std::string(fields[0]), std::nullopt, std::nullopt};
        if ((*flags & ROUTE_GATEWAY) != 0 && *gateway != 0) {
            // The kernel prints the address's four bytes as one number in host byte order.
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &*gateway, 4);
            best.gateway_ipv4 = IpAddress::v4(bytes).to_string();
        }
    }
    return best;
}

std::vector<Ipv6Route> parse_ipv6_route_table(std::string_view route_table) {
    std::vector<Ipv6Route> routes;
    for (std::string_view line : lines_of(route_table)) {
        const auto fields = fields_of(line);
        if (fields.size() < 10) continue;
        const auto destination = hex_ipv6(fields[0]);
        const auto prefix_len = parse_number(fields[1], 16, 2);
        const auto source_prefix_len = parse_number(fields[3], 16, 2);
        const auto next_hop = hex_ipv6(fields[4]);
        const auto metric = hex32(fields[5]);
        const auto flags = hex32(fields[8]);
        if (!destination || !prefix_len || *prefix_len > 128 || !source_prefix_len || *source_prefix_len > 128 ||
            !next_hop || !metric || !flags) {
            continue;
        }
        routes.push_back({*destination, static_cast<std::uint8_t>(*prefix_len),
                          static_cast<std::uint8_t>(*source_prefix_len), *next_hop, *metric, *flags,
                          std::string(fields[9])});
    }
    return routes;
}

RouteEvidence ipv6_default_route(std::span<const Ipv6Route> routes) {
    RouteEvidence best;
    const Ipv6Route* chosen = nullptr;
    for (const Ipv6Route& route : routes) {
        if (route.prefix_len != 0 || route.source_prefix_len != 0) continue;
        if ((route.flags & ROUTE_UP) == 0 || (route.flags & ROUTE_REJECT) != 0) continue;
        if (chosen != nullptr && route.metric >= chosen->metric) continue;
        chosen = &route;
    }
    if (chosen == nullptr) return best;
    best.interface_name = chosen->interface_name;
    if ((chosen->flags & ROUTE_GATEWAY) != 0 && !chosen->next_hop.is_unspecified()) {
        best.gateway_ipv6 = chosen->next_hop.to_string();
    }
    return best;
}

std::vector<IpAddress> aaaa_answers(std::span<const std::uint8_t> message) {
    std::vector<IpAddress> addresses;
    ns_msg parsed{};
    if (message.size() > 65535 ||
        ::ns_initparse(message.data(), static_cast<int>(message.size()), &parsed) != 0) {
        return addresses;
    }
    const int count = ns_msg_count(parsed, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr record{};
        if (::ns_parserr(&parsed, ns_s_an, i, &record) != 0) break;
        if (ns_rr_type(record) != ns_t_aaaa || ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) != 16) continue;
        addresses.push_back(IpAddress::v6(std::span<const std::uint8_t, 16>(ns_rr_rdata(record), 16)));
    }
    return addresses;
}

std::vector<IpAddress> lookup_ipv4only_aaaa(const Nat64LookupSettings& settings) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    if (::res_ninit(&state) != 0) return {};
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
    return aaaa_answers(std::span(answer.data(), std::min<std::size_t>(static_cast<std::size_t>(length), answer.size())));
}

NativeAccessDemarcationInputs collect_local_access_evidence(const LocalEvidenceSystem& system) {
    NativeAccessDemarcationInputs inputs;

    // Routes: the interface of the IPv6 default route when there is one, else the IPv4 one's.
    const RouteEvidence v4 = ipv4_default_route(read_file(system.proc_root / "net" / "route"));
    const std::vector<Ipv6Route> v6_routes = parse_ipv6_route_table(read_file(system.proc_root / "net" / "ipv6_route"));
    const RouteEvidence v6 = ipv6_default_route(v6_routes);
    inputs.interface_name = v6.interface_name ? v6.interface_name : v4.interface_name;
    inputs.gateway_ipv4 = v4.gateway_ipv4;
    inputs.gateway_ipv6 = v6.gateway_ipv6;

    auto& evidence = inputs.interface_evidence;
    if (inputs.interface_name && system.interface_addresses) {
        if (auto entries = system.interface_addresses()) {
            for (const auto& entry : *entries) {
                if (entry.interface_name != *inputs.interface_name || !entry.address || !entry.address->is_v6()) {
                    continue;
                }
                const IpAddress& address = *entry.address;
                if (is_ipv6_loopback(address) || is_link_local(address)) continue;
                const std::uint8_t length =
                    entry.netmask && entry.netmask->is_v6() ? prefix_length_of(*entry.netmask) : std::uint8_t{64};
                evidence.on_link_prefixes.push_back(
                    {network::ipv6_network(address, length).to_string(), length});
                const std::uint8_t first = address.bytes()[0];
                (first == 0xfc || first == 0xfd ? evidence.local_ula_addresses : evidence.local_global_addresses)
                    .push_back(address.to_string());
            }
        }
        sort_unique(evidence.on_link_prefixes);
        sort_unique(evidence.local_global_addresses);
        sort_unique(evidence.local_ula_addresses);
    }

    if (inputs.gateway_ipv6) {
        const auto gateway = IpAddress::parse(*inputs.gateway_ipv6);
        if (gateway && is_link_local(*gateway)) inputs.default_router_link_locals.push_back(*inputs.gateway_ipv6);
    }

    // Prefixes routed on the interface through its link-local default router (route
    // information from router advertisements).
    if (inputs.interface_name && !inputs.default_router_link_locals.empty()) {
        for (const Ipv6Route& route : v6_routes) {
            if (!quillvane_support::ascii_iequals(route.interface_name, *inputs.interface_name)) continue;
            if (route.prefix_len < 1 || route.prefix_len > 127) continue;
            if (is_ipv6_loopback(route.destination) || is_multicast(route.destination) ||
                is_link_local(route.destination)) {
                continue;
            }
            if (!is_link_local(route.next_hop)) continue;
            const std::string router = route.next_hop.to_string();
            const auto& routers = inputs.default_router_link_locals;
            if (std::find(routers.begin(), routers.end(), router) == routers.end()) continue;
            HelperIpv6PrefixRecord prefix{
                quillvane_support::ascii_lowercase(network::ipv6_network(route.destination, route.prefix_len).to_string()),
                route.prefix_len};
            const bool on_link = std::any_of(
                evidence.on_link_prefixes.begin(), evidence.on_link_prefixes.end(), [&](const HelperIpv6PrefixRecord& own) {
                    return own.prefix_len == prefix.prefix_len &&
                           quillvane_support::ascii_lowercase(own.network) == prefix.network;
                });
            if (!on_link) inputs.route_info_prefixes.push_back(std::move(prefix));
        }
        sort_unique(inputs.route_info_prefixes);
    }

    // NAT64: any IPv6 address in the answer counts; the /96 prefixes of RFC 7050 are listed.
    std::vector<IpAddress> synthesised = system.nat64_addresses ? system.nat64_addresses() : std::vector<IpAddress>{};
    std::erase_if(synthesised, [](const IpAddress& address) { return !address.is_v6(); });
    sort_unique(synthesised);
    inputs.nat64_or_dns64_present = !synthesised.empty();
    for (const IpAddress& address : synthesised) {
        if (auto prefix = network::infer_pref64_prefix(address)) inputs.pref64_prefixes.push_back(std::move(*prefix));
    }
    sort_unique(inputs.pref64_prefixes);
    return inputs;
}

HelperAccessDemarcationEvidenceRecord collect_access_demarcation_evidence(
    const std::optional<std::string>& preferred_stun_server) {
    NativeAccessDemarcationInputs inputs = collect_local_access_evidence(LocalEvidenceSystem{});
    return network::collect_access_demarcation_evidence(std::move(inputs), preferred_stun_server);
}

}  // namespace quillvane_capture_helper::access_demarcation
