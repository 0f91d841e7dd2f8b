// Public addresses through STUN Binding requests over IPv4 and IPv6.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/access_sockets.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_network::access_demarcation {

using namespace std::chrono_literals;
using quillvane_support::ByteView;
using quillvane_support::UniqueFd;

namespace {

// Every STUN message carries this value at bytes 4–7. It is also the XOR key for mapped IPv4
// addresses, and its first two bytes (0x2112) are the XOR key for ports.
constexpr std::array<std::uint8_t, 4> MAGIC_COOKIE = {0x21, 0x12, 0xa4, 0x42};
// Size of the fixed header: type (2), length (2), cookie (4) and transaction id (12).
constexpr std::size_t STUN_HEADER = 20;
constexpr std::size_t STUN_ANSWER_BUFFER = 512;
// Upper limit on one step: a name lookup, a socket wait, or the wait for one answer.
constexpr Clock::duration STUN_STEP_CAP = 900ms;

IoError missing_mapped_address() { return {IoErrorKind::InvalidData, "STUN response missing mapped address"}; }

// The attempt deadline of one name lookup: at most 900 ms ahead, never past the budget.
IoResult<Clock::time_point> attempt_deadline(const DiscoveryBudget& budget) {
    // A spent budget stops the lookup before the clock is read. Example: with 2 s left the
    // deadline is now + 900 ms; with 300 ms left it is now + 300 ms; neither ever passes
    // budget.deadline.
    auto left = budget.check();
    if (!left) return std::unexpected(left.error());
    const auto now = Clock::now();
    return std::min(now + std::min<Clock::duration>(*left, STUN_STEP_CAP), budget.deadline);
}

// A missing resolver or a spent budget gives no address, which callers treat like a failed lookup
// and skip the server.
std::optional<SocketAddress> lookup(const DiscoveryBudget& budget, const StunServer& server, bool ipv6) {
    auto until = attempt_deadline(budget);
    if (!until || !budget.resolver) return std::nullopt;
    return budget.resolver(server.host, server.port, ipv6, *until);
}

// One Binding exchange on `fd`, already bound: connect, send, receive one answer within the
// budget and parse it. Gives the mapped address and the socket's local address.
IoResult<std::pair<SocketAddress, SocketAddress>> binding_exchange(int fd, const SocketAddress& server,
                                                                   const DiscoveryBudget& budget, bool ipv6) {
    if (auto set = budget.udp(fd, STUN_STEP_CAP); !set) return std::unexpected(set.error());
    // Connecting the UDP socket fixes the server as its peer, so send_bytes needs no address and
    // the kernel picks the source address that local_address then reports.
    if (auto connected = access_sockets::connect_to(fd, server); !connected) {
        return std::unexpected(connected.error());
    }
    // If no transaction id can be produced, the exchange ends before anything is sent.
    auto id = next_access_transaction_id();
    if (!id) return std::unexpected(id.error());
    const auto request = stun_binding_request(*id);
    if (auto sent = access_sockets::send_bytes(fd, request); !sent) return std::unexpected(sent.error());
    auto local = access_sockets::local_address(fd);
    if (!local) return std::unexpected(local.error());
    // The source address the kernel chose must be of the requested family; an IPv6 exchange whose
    // socket reports an IPv4 local address is refused.
    if (local->ip().is_v6() != ipv6) {
        return io_error(IoErrorKind::InvalidData, ipv6 ? "expected IPv6 local address" : "expected IPv4 local address");
    }
    std::array<std::uint8_t, STUN_ANSWER_BUFFER> buffer{};
    if (auto set = budget.udp(fd, STUN_STEP_CAP); !set) return std::unexpected(set.error());
    // The answer is the message that carries this request's transaction: anything else (a
    // late answer to an earlier request on this socket, a datagram from elsewhere queued
    // before the socket was connected) is dropped.
    auto received = budget.receive_awaited(
        fd, STUN_STEP_CAP, buffer, [&](std::span<const std::uint8_t> bytes, const SocketAddress& sender) {
            const ByteView view(bytes);
            // Only a header-level check: the sender's IP and port equal the server's, there are at
            // least 20 bytes, the cookie sits at bytes 4–7 and the id at 8–19. The full check is
            // left to parse_stun_binding_response.
            return sender.ip() == server.ip() && sender.port() == server.port() && view.size() >= STUN_HEADER &&
                   view.sub(4, 4).equals(ByteView(MAGIC_COOKIE)) && view.sub(8, 12).equals(ByteView(*id));
        });
    if (!received) return std::unexpected(received.error());
    // The received count is clamped to the 512-byte buffer, so a larger reported size never reads
    // past it.
    auto mapped = parse_stun_binding_response(std::span(buffer.data(), std::min(received->first, buffer.size())), *id);
    if (!mapped) return std::unexpected(mapped.error());
    // A mapped address of the other family is refused, for example an IPv4 mapped address on the
    // IPv6 path.
    if (mapped->ip().is_v6() != ipv6) {
        return io_error(IoErrorKind::InvalidData,
                        ipv6 ? "expected IPv6 reflexive address" : "expected IPv4 reflexive address");
    }
    return std::pair{*mapped, *local};
}

// A UDP socket on the fixed port when it is free, else on an ephemeral one.
IoResult<UniqueFd> bind_preferring(const IpAddress& ip, std::uint16_t port) {
    // If the fixed port is taken, port 0 on the fallback lets the kernel choose one.
    auto fixed = access_sockets::udp_bound(SocketAddress(ip, port));
    if (fixed) return fixed;
    return access_sockets::udp_bound(SocketAddress(ip, 0));
}

}  // namespace

std::array<std::uint8_t, 20> stun_binding_request(const std::array<std::uint8_t, 12>& transaction_id) {
    // Type 0x0001 (Binding request), attribute length 0, then the cookie. Bytes 8–19 take the
    // transaction id, so the request is the 20-byte header alone.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    std::copy(transaction_id.begin(), transaction_id.end(), request.begin() + 8);
    return request;
}

IoResult<SocketAddress> parse_stun_binding_response(std::span<const std::uint8_t> bytes,
                                                    const std::array<std::uint8_t, 12>& transaction_id) {
    const ByteView view(bytes);
    const std::size_t n = view.size();
    // Checks run in order: length, type 0x0101 (Binding success response), cookie, then
    // transaction id; each failure names its field.
    if (n < STUN_HEADER) return io_error(IoErrorKind::UnexpectedEof, "short STUN response");
    if (view.u16be(0) != 0x0101) return io_error(IoErrorKind::InvalidData, "unexpected STUN message type");
    if (!view.sub(4, 4).equals(ByteView(MAGIC_COOKIE))) {
        return io_error(IoErrorKind::InvalidData, "unexpected STUN magic cookie");
    }
    if (!view.sub(8, 12).equals(ByteView(transaction_id))) {
        return io_error(IoErrorKind::InvalidData, "unexpected STUN transaction id");
    }
    // The length field counts the attribute bytes after the 20-byte header; fewer than 4 cannot
    // hold even one attribute header.
    const std::size_t declared = *view.u16be(2);
    const std::size_t end = declared + STUN_HEADER;
    if (n < end) return io_error(IoErrorKind::UnexpectedEof, "truncated STUN attributes");
    if (declared < 4) return std::unexpected(missing_mapped_address());

    // The IPv6 XOR key is the cookie followed by the transaction id, 16 bytes in all.
    std::array<std::uint8_t, 16> v6_mask{};
    std::copy(MAGIC_COOKIE.begin(), MAGIC_COOKIE.end(), v6_mask.begin());
    std::copy(transaction_id.begin(), transaction_id.end(), v6_mask.begin() + 4);

    // Walks the attributes from offset 20; each has a 4-byte type/length header and a value padded
    // to a multiple of 4. The first MAPPED-ADDRESS (0x0001) or XOR-MAPPED-ADDRESS (0x0020) with a
    // usable family wins. Running past the declared end or past the buffer gives "missing mapped
    // address".
    std::size_t header = STUN_HEADER;
    for (;;) {
        const std::size_t value = header + 4;
        if (value > end) return std::unexpected(missing_mapped_address());
        const auto type = view.u16be(header);
        const auto length = view.u16be(header + 2);
        if (!type || !length || value + *length > n) return std::unexpected(missing_mapped_address());
        const bool mapped = *type == 0x0001;
        const bool xor_mapped = *type == 0x0020;
        // At least 8 value bytes are needed: a reserved byte, the family, the port and an IPv4
        // address. Family 1 is IPv4; family 2 is IPv6 and needs 20 bytes.
        if ((mapped || xor_mapped) && *length >= 8) {
            const ByteView attribute = view.sub(value, *length);
            const auto family = attribute.u8(1);
            std::uint16_t port = *attribute.u16be(2);
            // Example: a wire port of 0x3082 XORed with 0x2112 gives 0x1190, which is port 4496.
            if (xor_mapped) port ^= 0x2112;
            if (family == 1) {
                std::array<std::uint8_t, 4> address{};
                attribute.copy_to(4, address);
                if (xor_mapped) {
                    for (std::size_t i = 0; i < 4; ++i) address[i] ^= MAGIC_COOKIE[i];
                }
                return SocketAddress(IpAddress::v4(address), port);
            }
            if (family == 2 && *length >= 20) {
                std::array<std::uint8_t, 16> address{};
                attribute.copy_to(4, address);
                if (xor_mapped) {
                    for (std::size_t i = 0; i < 16; ++i) address[i] ^= v6_mask[i];
                }
                return SocketAddress(IpAddress::v6(address), port);
            }
        }
        // The next header starts at the value's end rounded up to 4. An attribute at 20 with
        // length 5 has its value at 24–28, so the next header is at (24+5+3)/4*4 = 32. Unknown or
        // unusable attributes are stepped over the same way.
        header = (value + *length + 3) / 4 * 4;
    }
}

std::vector<StunServer> stun_v4_server_order(const std::optional<std::string>& preferred) {
    // Rotating rather than moving one entry keeps the cyclic order. With servers A, B, C and
    // preferred " b ", the trimmed, case-insensitive match on B gives B, C, A. No match or a blank
    // preference leaves the list unchanged.
    std::vector<StunServer> order(STUN_SERVERS.begin(), STUN_SERVERS.end());
    if (!preferred) return order;
    const std::string_view wanted = quillvane_support::trim(*preferred);
    if (wanted.empty()) return order;
    const auto found = std::find_if(order.begin(), order.end(), [&](const StunServer& server) {
        return quillvane_support::ascii_iequals(server.host, wanted);
    });
    if (found != order.end()) std::rotate(order.begin(), found, order.end());
    return order;
}

std::vector<StunV4Sample> collect_stun_v4_samples(const std::optional<std::string>& preferred,
                                                  const DiscoveryBudget& budget) {
    std::vector<StunV4Sample> samples;
    // One socket, on the fixed local port when it is free, serves every server, so the samples
    // share a local port and their mapped addresses can be compared.
    auto socket = bind_preferring(IpAddress::v4(std::array<std::uint8_t, 4>{}), STUN_V4_LOCAL_PORT);
    if (!socket) return samples;
    for (const StunServer& server : stun_v4_server_order(preferred)) {
        // At most two samples are taken; a spent budget, a failed lookup or a failed exchange
        // skips to the next server.
        if (samples.size() >= 2) break;
        if (!budget.check()) continue;
        const auto address = lookup(budget, server, false);
        if (!address) continue;
        auto exchange = binding_exchange(socket->get(), *address, budget, false);
        if (!exchange) continue;
        samples.push_back({exchange->first, exchange->second});
    }
    return samples;
}

// The first sample alone fills the address fields, and the candidates are the distinct public IPs
// in sorted text order. Consensus is judged only with two or more samples, by comparing the first
// two full public addresses. The same IP and port twice is consensus; a different port is
// inconsistent.
HelperStunV4EvidenceRecord stun_v4_record(std::span<const StunV4Sample> samples) {
    HelperStunV4EvidenceRecord record;
    if (samples.empty()) return record;
    const StunV4Sample& first = samples.front();
    record.public_ip = first.public_address.ip().to_string();
    record.public_port = first.public_address.port();
    record.local_ip = first.local_address.ip().to_string();
    record.local_port = first.local_address.port();
    std::set<std::string> candidates;
    for (const StunV4Sample& sample : samples) candidates.insert(sample.public_address.ip().to_string());
    record.public_ip_candidates.assign(candidates.begin(), candidates.end());
    if (samples.size() >= 2) {
        const bool same = samples[0].public_address == samples[1].public_address;
        record.consensus_ok = same;
        record.inconsistent = !same;
    }
    return record;
}

std::vector<StunV6Sample> collect_stun_v6_samples(const DiscoveryBudget& budget) {
    std::vector<StunV6Sample> samples;
    std::vector<std::pair<StunServer, SocketAddress>> resolved;
    // Servers 0–2 are looked up first, and 3–5 only if none of those resolved, so STUN_SERVERS
    // must hold at least six entries.
    for (std::size_t group = 0; group < 2 && resolved.empty(); ++group) {
        for (std::size_t i = group * 3; i < group * 3 + 3; ++i) {
            if (!budget.check()) continue;
            if (auto address = lookup(budget, STUN_SERVERS[i], true)) resolved.emplace_back(STUN_SERVERS[i], *address);
        }
    }
    if (resolved.empty()) return samples;

    const IpAddress any6 = IpAddress::v6(std::array<std::uint8_t, 16>{});
    std::optional<IpAddress> source;
    // A probe socket bound to :: and connected to a resolved server makes the kernel pick the IPv6
    // source it would route from, which local_address then reads; UDP connect sends no packet. The
    // connect result is ignored.
    for (const auto& [server, address] : resolved) {
        auto probe = bind_preferring(any6, STUN_V6_LOCAL_PORT);
        if (!probe) continue;
        (void)access_sockets::connect_to(probe->get(), address);
        auto local = access_sockets::local_address(probe->get());
        if (!local) continue;
        if (local->ip().is_v6()) {
            source = local->ip();
            break;
        }
    }
    if (!source) return samples;
    // The real socket is bound to that source, so every exchange below leaves from the same
    // address.
    auto socket = bind_preferring(*source, STUN_V6_LOCAL_PORT);
    if (!socket) return samples;

    for (const auto& [server, address] : resolved) {
        // Two exchanges per server give the repeated samples that stun_v6_record needs to confirm
        // a server. The count is checked only after both attempts, so the total can reach five.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!budget.check()) continue;
            auto exchange = binding_exchange(socket->get(), address, budget, true);
            if (!exchange) continue;
            samples.push_back({std::string(server.host), exchange->first.ip(), exchange->second.ip(),
                               exchange->second.port()});
        }
        if (samples.size() >= 4) break;
    }
    return samples;
}

HelperStunV6EvidenceRecord stun_v6_record(std::span<const StunV6Sample> samples,
                                          const NativeAccessDemarcationInputs& inputs) {
    HelperStunV6EvidenceRecord record;
    if (samples.empty()) return record;
    using Triple = std::tuple<IpAddress, IpAddress, std::uint16_t>;
    // Samples are grouped by server host. A server is confirmed when it gave two or more samples
    // with the same (reflexive, local, port) triple.
    auto triple_of = [](const StunV6Sample& sample) { return Triple{sample.reflexive, sample.local, sample.local_port}; };
    std::map<std::string, std::vector<Triple>> by_server;
    for (const StunV6Sample& sample : samples) by_server[sample.server].push_back(triple_of(sample));
    std::vector<Triple> confirmed;
    for (const auto& [server, triples] : by_server) {
        if (triples.size() >= 2 && std::all_of(triples.begin(), triples.end(),
                                               [&](const Triple& triple) { return triple == triples.front(); })) {
            confirmed.push_back(triples.front());
        }
    }
    // The chosen triple is the first confirmed one in the map's host order, or else the first
    // sample's. Example: hosts a and b each confirm (R, L, 5000), which is consensus. If R equals
    // L, the reflexive address matches the local source; otherwise a rewrite is confirmed. If b
    // confirmed a different triple, the result is inconsistent. With only one confirmed server,
    // neither flag is set.
    const Triple chosen = confirmed.empty() ? triple_of(samples.front()) : confirmed.front();
    const std::set<Triple> distinct(confirmed.begin(), confirmed.end());
    const auto& [reflexive, local, port] = chosen;
    record.reflexive_ip = reflexive.to_string();
    record.local_source_ip = local.to_string();
    record.local_source_port = port;
    record.consensus_ok = confirmed.size() >= 2 && distinct.size() == 1;
    record.inconsistent = confirmed.size() >= 2 && distinct.size() > 1;
    record.reflexive_matches_local_source = record.consensus_ok && reflexive == local;
    record.rewrite_confirmed = record.consensus_ok && reflexive != local;

    const auto& evidence = inputs.interface_evidence;
    auto listed = [&](const std::vector<std::string>& addresses) {
        return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& address) {
            return quillvane_support::ascii_iequals(address, *record.local_source_ip);
        });
    };
    // The whole record is discarded, not just flagged, unless the local source IP appears,
    // compared case-insensitively as text, among the interface's global or ULA addresses.
    if (!listed(evidence.local_global_addresses) && !listed(evidence.local_ula_addresses)) return {};
    return record;
}

}  // namespace quillvane_platform_network::access_demarcation
