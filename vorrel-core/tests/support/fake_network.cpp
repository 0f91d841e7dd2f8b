/*
 * Provides a scripted probe channel, a fake platform, and builders for the packet bytes that tests
 * feed the engine. A send records the probe, lets `send_result` veto it, and queues whatever
 * `respond` returns. Receives hand out queued deliveries in time order against the shared
 * `FakeClock`, and advance that clock by the read time-out when nothing is due, so a run makes
 * progress without real waiting. `FakePlatform` answers address queries from its one local
 * address, and on connect wraps the test-owned `FakeNetwork` in a forwarding channel so the run's
 * owned Network reaches the same queue and records. The free builders lay out IPv6, IPv4, ICMP
 * error, echo reply and extension bytes field by field in network byte order.
 */
#include "fake_network.hpp"

#include <algorithm>

#include "vorrel-core/net/checksum.hpp"

namespace vorrel_core::testing {

using quillvane_support::ByteView;

// Every probe lands in `attempted`, even one that `send_result` fails. Only probes that pass reach
// `sent` and may draw responses, so a failed send never queues a reply.
Expected<void> FakeNetwork::send_probe(const probe::Probe& probe) {
    attempted.push_back(probe);
    if (send_result) {
        auto result = send_result(probe);
        // A failing result returns before `respond` runs, leaving `sent` and the queue unchanged.
        if (!result) return result;
    }
    sent.push_back(probe);
    if (respond) {
        // Responses are appended in the order `respond` gives them. `recv_probe` picks by delivery
        // time, not by position.
        for (auto& d : respond(probe)) queue_.push_back(std::move(d));
    }
    return {};
}

Expected<std::optional<probe::Response>> FakeNetwork::recv_probe() {
    // The scripted error is consumed by the first receive, before any queued delivery is looked
    // at; the next receive proceeds normally.
    if (recv_error) {
        auto e = *recv_error;
        recv_error.reset();
        return std::unexpected(e);
    }
    // Finds the delivery with the smallest `at`; on ties `min_element` keeps the first, so equal
    // times come out in insertion order. Example: with deliveries at now+5ms and now+2ms and the
    // clock at now+3ms, the second is returned.
    auto due = std::min_element(queue_.begin(), queue_.end(),
                                [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
    if (due != queue_.end() && due->at <= clock_.now()) {
        std::optional<probe::Response> out = due->response;
        queue_.erase(due);
        return out;
    }
    // Nothing is due, or the queue is empty: the clock moves by the read time-out as a blocking
    // read would, so repeated receives eventually make a later delivery due. The result is an
    // empty optional, not an error.
    clock_.advance(read_timeout_);
    return std::optional<probe::Response>{};
}

Expected<IpAddress> FakePlatform::validate_source_addr(const IpAddress& addr) {
    // Only the platform's own address or the unspecified address is accepted.
    if (addr == local_ || addr.is_unspecified()) return addr;
    return fail(error::Error::invalid_source_addr(addr));
}

Expected<net::LocalAddr> FakePlatform::lookup_interface_addr(net::AddressFamily, const std::string& name) {
    // Only the name eth0 resolves; the second field is 3 for an IPv6 local address and 0
    // otherwise, whatever family is passed.
    if (name == "eth0") return net::LocalAddr{local_, local_.is_v6() ? 3u : 0u};
    return fail(error::Error::unknown_interface(name));
}

Expected<net::LocalAddr> FakePlatform::discover_local_addr(const SocketAddress& target) {
    // Records each target asked about and always answers with the local address and 0.
    discovered_for.push_back(target);
    return net::LocalAddr{local_, 0};
}

namespace {
// Holds a reference, not ownership, so the `FakeNetwork` must outlive the channel returned by
// connect; send and receive pass straight through.
class ForwardingNetwork final : public net::Network {
public:
    explicit ForwardingNetwork(FakeNetwork& n) : n_(n) {}
    Expected<void> send_probe(const probe::Probe& p) override { return n_.send_probe(p); }
    Expected<std::optional<probe::Response>> recv_probe() override { return n_.recv_probe(); }

private:
    FakeNetwork& n_;
};
}  // namespace

Expected<std::unique_ptr<net::Network>> FakePlatform::connect(const ChannelConfig& config, const clock::Clock& clock) {
    connected.push_back(config);
    connected_clock = &clock;
    // Config and clock are recorded before the error check, so tests see the attempt even when
    // connect fails.
    if (connect_error) return std::unexpected(*connect_error);
    return std::unique_ptr<net::Network>(std::make_unique<ForwardingNetwork>(network_));
}

// Dereferences the parse result directly; callers pass address literals.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

std::vector<std::uint8_t> ipv6_packet(const IpAddress& src, const IpAddress& dst, std::uint8_t next_header,
                                      std::uint8_t hop_limit, std::uint8_t traffic_class, ByteView payload) {
    // Fixed 40-byte header with the flow label left zero. The traffic class straddles bytes 0 and
    // 1: for example, 0xB8 gives 0x6B (version 6 plus its high nibble) and 0x80.
    std::vector<std::uint8_t> out(40);
    out[0] = static_cast<std::uint8_t>(0x60 | (traffic_class >> 4));
    out[1] = static_cast<std::uint8_t>(traffic_class << 4);
    // Payload length is stored big-endian, modulo 65536.
    out[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    out[5] = static_cast<std::uint8_t>(payload.size());
    out[6] = next_header;
    out[7] = hop_limit;
    // Source goes at offset 8 and destination at offset 24, 16 bytes each.
    std::copy(src.bytes().begin(), src.bytes().end(), out.begin() + 8);
    std::copy(dst.bytes().begin(), dst.bytes().end(), out.begin() + 24);
    out.insert(out.end(), payload.span().begin(), payload.span().end());
    return out;
}

std::vector<std::uint8_t> icmp_error(std::uint8_t type, std::uint8_t code, std::size_t length_offset,
                                     std::uint8_t length_attr, ByteView quoted, ByteView extension) {
    // 8-byte ICMP header; `length_offset` indexes it directly, so it must fall inside these 8
    // bytes.
    std::vector<std::uint8_t> out(8);
    out[0] = type;
    out[1] = code;
    out[length_offset] = length_attr;
    out.insert(out.end(), quoted.span().begin(), quoted.span().end());
    out.insert(out.end(), extension.span().begin(), extension.span().end());
    // The checksum is computed while bytes 2 and 3 are still zero and covers the quoted bytes and
    // extension too; it is then stored big-endian.
    const std::uint16_t c = net::internet_checksum(out);
    out[2] = static_cast<std::uint8_t>(c >> 8);
    out[3] = static_cast<std::uint8_t>(c);
    return out;
}

std::vector<std::uint8_t> ipv4_icmp_packet(const IpAddress& src, const IpAddress& dst, ByteView icmp) {
    // Minimal 20-byte header: version 4 with a 5-word header length, TTL 64 at byte 8, protocol 1
    // (ICMP) at byte 9. The total length covers header plus message; identification, flags and
    // header checksum stay zero.
    std::vector<std::uint8_t> out(20);
    out[0] = 0x45;
    const std::size_t total = 20 + icmp.size();
    out[2] = static_cast<std::uint8_t>(total >> 8);
    out[3] = static_cast<std::uint8_t>(total);
    out[8] = 64;
    out[9] = 1;
    std::copy(src.bytes().begin(), src.bytes().end(), out.begin() + 12);
    std::copy(dst.bytes().begin(), dst.bytes().end(), out.begin() + 16);
    out.insert(out.end(), icmp.span().begin(), icmp.span().end());
    return out;
}

std::vector<std::uint8_t> echo_reply(bool v6, std::uint16_t identifier, std::uint16_t sequence, ByteView payload) {
    std::vector<std::uint8_t> out(8);
    // Code and checksum bytes stay zero; identifier and sequence are written big-endian at bytes 4
    // and 6.
    out[0] = v6 ? 129 : 0;
    out[4] = static_cast<std::uint8_t>(identifier >> 8);
    out[5] = static_cast<std::uint8_t>(identifier);
    out[6] = static_cast<std::uint8_t>(sequence >> 8);
    out[7] = static_cast<std::uint8_t>(sequence);
    out.insert(out.end(), payload.span().begin(), payload.span().end());
    return out;
}

std::vector<std::uint8_t> extension_structure(std::uint8_t version,
                                              const std::vector<std::vector<std::uint8_t>>& objects) {
    // Version goes in the high nibble of the first byte; the other header bytes, the checksum
    // included, stay zero.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(version << 4), 0, 0, 0};
    for (const auto& o : objects) out.insert(out.end(), o.begin(), o.end());
    return out;
}

std::vector<std::uint8_t> extension_object(std::uint8_t class_num, std::uint8_t c_type,
                                           const std::vector<std::uint8_t>& payload) {
    // The object length counts its own 4-byte header, so a 4-byte payload gives length 8, stored
    // big-endian.
    const std::size_t length = 4 + payload.size();
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                     class_num, c_type};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace vorrel_core::testing
