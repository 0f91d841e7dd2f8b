/*
 * Turns an arm request into a CaptureWindow, then sorts each packet the capture shows it into test
 * bytes or background bytes. read_window_request decodes the JSON request, and
 * select_on_link_networks picks the test interface's networks from an interface listing.
 * CaptureWindow::create checks the request against both and sets the window's offsets from the
 * arming time. observe is then called once per packet, and snapshot or finish reports the counts,
 * which write_window_bytes encodes as the reply. Background is counted only when create received
 * at least one on-link network.
 */
#include "quillvane_capture/speed_test.hpp"

#include <algorithm>
#include <array>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/json_writer.hpp"

namespace quillvane_capture::speed_test {

using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;
namespace json = quillvane_support::json;

// The test port range here and the one the exclusions module holds must be the same numbers.
// Changing either side alone fails the build, so the probe-flow exclusions and the window cannot
// disagree on which ports belong to a test.
static_assert(TEST_LOCAL_PORT_FIRST == exclusions::SPEED_TEST_LOCAL_PORT_FIRST &&
                  TEST_LOCAL_PORT_LAST == exclusions::SPEED_TEST_LOCAL_PORT_LAST,
              "the window and the exclusions must agree on the test ports");

namespace {

// This order fixes the index that read_record passes to the callback in read_window_request: 0 id,
// 1 starts_ms, 2 upload, 3 local, 4 remote.
constexpr std::array<json::FieldSpec, 5> WINDOW_REQUEST_FIELDS{{
    {"id"}, {"starts_ms"}, {"upload"}, {"local"}, {"remote"},
}};

// Accepts only a JSON string that SocketAddress::parse understands; a parse failure is reported at
// the position of this value.
std::expected<SocketAddress, json::Error> read_socket_address(const json::Value& value) {
    if (!value.is_string()) {
        return std::unexpected(json::invalid_type(value, "socket address"));
    }
    auto parsed = SocketAddress::parse(value.text());
    if (!parsed) {
        return std::unexpected(json::error_at(value, parsed.error()));
    }
    return *parsed;
}

// Stops at the first bad element and returns its error, so a list is read whole or not at all. An
// empty array yields an empty vector, which create later refuses.
std::expected<std::vector<SocketAddress>, json::Error> read_socket_address_list(const json::Value& value) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    std::vector<SocketAddress> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) {
        auto address = read_socket_address(item);
        if (!address) return std::unexpected(address.error());
        out.push_back(*address);
    }
    return out;
}

// Remote addresses that are never background: private, loopback, link-local, multicast,
// unspecified and broadcast.
bool is_non_background_address(const IpAddress& address) {
    auto b = address.bytes();
    if (address.is_v4()) {
        if (b[0] == 10 || b[0] == 127) return true;
        // The upper nibble of the second byte must be 1, which covers 172.16 through 172.31. For
        // example, 172.31 gives 0x1F & 0xF0 = 16 and is excluded, while 172.32 gives 0x20 and is
        // not.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
        if (b[0] == 192 && b[1] == 168) return true;
        if (b[0] == 169 && b[1] == 254) return true;
        if ((b[0] & 0xF0) == 224) return true;
        if (address.is_unspecified()) return true;
        return std::ranges::all_of(b, [](std::uint8_t x) { return x == 0xFF; });
    }
    if ((b[0] & 0xFE) == 0xFC) return true;                 // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (b[0] == 0xFF) return true;                          // ff00::/8
    return address.is_unspecified() || address.is_loopback();
}

}  // namespace

quillvane_support::Result<WindowRequest> read_window_request(std::string_view text) {
    auto document = json::parse(text);
    if (!document) {
        // Syntax errors and record errors both reach the caller only as text.
        return quillvane_support::error(document.error().text());
    }
    WindowRequest request;
    auto read = json::read_record(
        *document, "WindowRequest", WINDOW_REQUEST_FIELDS, json::UnknownFields::Reject,
        [&request](std::size_t index, const json::Value& value) -> std::expected<void, json::Error> {
            // The default branch is index 4, "remote". Each branch returns the reader's error
            // unchanged, so reading stops at the first bad field.
            switch (index) {
                case 0: {
                    auto id = json::read_u64(value);
                    if (!id) return std::unexpected(id.error());
                    request.id = *id;
                    return {};
                }
                case 1: {
                    auto starts = json::read_u64(value);
                    if (!starts) return std::unexpected(starts.error());
                    request.starts_ms = *starts;
                    return {};
                }
                case 2: {
                    auto upload = json::read_bool(value);
                    if (!upload) return std::unexpected(upload.error());
                    request.upload = *upload;
                    return {};
                }
                case 3: {
                    auto local = read_socket_address_list(value);
                    if (!local) return std::unexpected(local.error());
                    request.local = std::move(*local);
                    return {};
                }
                default: {
                    auto remote = read_socket_address(value);
                    if (!remote) return std::unexpected(remote.error());
                    request.remote = *remote;
                    return {};
                }
            }
        });
    if (!read) {
        return quillvane_support::error(read.error().text());
    }
    return request;
}

void write_window_bytes(std::string& out, const WindowBytes& bytes) {
    json::Writer writer(out);
    writer.begin_object();
    writer.field("test_bytes", bytes.test_bytes);
    writer.field("background_bytes", bytes.background_bytes);
    writer.field("observed_through_ms", bytes.observed_through_ms);
    writer.field("background_available", bytes.background_available);
    writer.end_object();
}

bool OnLinkNetwork::contains(const IpAddress& peer) const {
    if (peer.is_v4() != address.is_v4() || peer.is_v4() != netmask.is_v4()) return false;
    auto p = peer.bytes();
    auto a = address.bytes();
    auto m = netmask.bytes();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if ((p[i] & m[i]) != (a[i] & m[i])) return false;
    }
    return true;
}

std::vector<OnLinkNetwork> select_on_link_networks(std::span<const InterfaceAddressEntry> entries,
                                                   const IpAddress& local) {
    constexpr std::size_t MAX_NETWORKS = 16;
    auto kept = [](const InterfaceAddressEntry& e) { return e.address.has_value() && e.netmask.has_value(); };
    // The chosen interface is the one whose first kept entry carries `local`. Entries missing an
    // address or netmask are ignored throughout.
    auto found = std::ranges::find_if(entries, [&](const InterfaceAddressEntry& e) {
        return kept(e) && *e.address == local;
    });
    if (found == entries.end()) return {};
    const std::string& name = found->interface_name;
    // If another interface also carries `local`, none can be chosen and the result is empty, which
    // leaves the window without background counting.
    bool ambiguous = std::ranges::any_of(entries, [&](const InterfaceAddressEntry& e) {
        return kept(e) && *e.address == local && e.interface_name != name;
    });
    if (ambiguous) return {};
    std::vector<OnLinkNetwork> out;
    for (const auto& entry : entries) {
        // The cap of 16 counts only kept entries of the chosen interface, including the entry for
        // `local` itself.
        if (out.size() == MAX_NETWORKS) break;
        if (kept(entry) && entry.interface_name == name) out.push_back({*entry.address, *entry.netmask});
    }
    return out;
}

std::optional<CaptureWindow> CaptureWindow::create(const WindowRequest& request, std::uint64_t now_ms,
                                                   std::vector<OnLinkNetwork> on_link) {
    if (request.local.size() != 1 && request.local.size() != 4) return std::nullopt;
    if (request.remote.port() != TEST_REMOTE_PORT) return std::nullopt;
    // saturating_add keeps a now_ms near UINT64_MAX from wrapping the upper bound. For example,
    // with now_ms 1000, starts_ms 7000 is accepted and 7001 is refused.
    if (request.starts_ms < now_ms ||
        request.starts_ms > quillvane_support::saturating_add(now_ms, MAX_START_DELAY_MS)) {
        return std::nullopt;
    }
    const IpAddress& local_ip = request.local.front().ip();
    std::vector<std::uint16_t> ports;
    for (const auto& socket : request.local) {
        // Every local socket must share the first socket's address.
        if (socket.ip() != local_ip) return std::nullopt;
        if (socket.port() < TEST_LOCAL_PORT_FIRST || socket.port() > TEST_LOCAL_PORT_LAST) return std::nullopt;
        ports.push_back(socket.port());
    }
    // Sorting lets adjacent_find reject a repeated port, and lets observe look ports up with
    // binary_search.
    std::ranges::sort(ports);
    if (std::ranges::adjacent_find(ports) != ports.end()) return std::nullopt;

    CaptureWindow window;
    window.local_ip_text_ = local_ip.to_string();
    // The local address comes first, then each on-link network's address. observe ignores packets
    // whose local side is none of these.
    window.window_addresses_.push_back(window.local_ip_text_);
    for (const auto& network : on_link) window.window_addresses_.push_back(network.address.to_string());
    window.background_available_ = !on_link.empty();
    window.on_link_ = std::move(on_link);
    window.test_ports_ = std::move(ports);
    window.remote_ip_text_ = request.remote.ip().to_string();
    window.remote_port_ = request.remote.port();
    window.id_ = request.id;
    window.upload_ = request.upload;
    window.armed_ms_ = now_ms;
    // For example, now_ms 1000 and starts_ms 4000 give a start offset of 3000 and an end offset of
    // 8000.
    window.start_offset_ms_ = request.starts_ms - now_ms;
    window.end_offset_ms_ = window.start_offset_ms_ + WINDOW_SPAN_MS;
    return window;
}

void CaptureWindow::observe(const packet::PacketFlowObservation& packet, bool outbound, std::uint64_t byte_count) {
    // Packets stamped before arming are dropped, so elapsed cannot wrap.
    if (packet.timestamp_ms < armed_ms_) return;
    const std::uint64_t elapsed = packet.timestamp_ms - armed_ms_;
    const std::string_view local_text = outbound ? packet.src_ip : packet.dst_ip;
    if (std::ranges::find(window_addresses_, local_text) == window_addresses_.end()) return;

    // Coverage is clamped to the span. With start 3000 and end 8000, elapsed 2000 gives 0, 6500
    // gives 3500 and 9000 gives 5000. It advances for packets in either direction, before the
    // direction and span checks.
    const std::uint64_t seen = quillvane_support::saturating_sub(std::min(elapsed, end_offset_ms_), start_offset_ms_);
    observed_through_ms_ = std::max(observed_through_ms_, seen);

    // Only the test's direction counts: outbound for upload windows, inbound otherwise.
    if (outbound != upload_) return;
    // The span is half-open: the start is included and the end is excluded.
    if (elapsed < start_offset_ms_ || elapsed >= end_offset_ms_) return;

    const std::string_view remote_text = outbound ? packet.dst_ip : packet.src_ip;
    const std::uint16_t local_port = outbound ? packet.src_port : packet.dst_port;
    const std::uint16_t remote_port = outbound ? packet.dst_port : packet.src_port;
    // A test packet needs the exact armed local address rather than another on-link one, protocol
    // 6 (TCP), the armed server address, port 443 and one of the test ports. A match returns
    // before the background check, so no packet counts twice.
    if (local_text == local_ip_text_ && packet.protocol == 6 && remote_text == remote_ip_text_ &&
        remote_port == TEST_REMOTE_PORT && std::ranges::binary_search(test_ports_, local_port)) {
        test_bytes_ = quillvane_support::saturating_add(test_bytes_, byte_count);
        return;
    }
    if (is_background_peer(remote_text, packet, outbound)) {
        background_bytes_ = quillvane_support::saturating_add(background_bytes_, byte_count);
    }
}

bool CaptureWindow::is_background_peer(std::string_view remote_text, const packet::PacketFlowObservation& packet,
                                       bool outbound) const {
    // With no on-link networks nothing is background, consistent with background_available_ being
    // false.
    if (on_link_.empty()) return false;
    auto remote = IpAddress::parse(remote_text);
    // Remote text that does not parse and special-purpose addresses are never background. After
    // them, peers on the test's own link and self-generated probe flows are also excluded.
    if (!remote || is_non_background_address(*remote)) return false;
    if (std::ranges::any_of(on_link_, [&](const OnLinkNetwork& n) { return n.contains(*remote); })) {
        return false;
    }
    if (exclusions::is_self_generated_icmp_probe_flow(packet.ip_packet, packet.protocol, outbound, !outbound)) {
        return false;
    }
    return !exclusions::is_self_generated_probe_flow(outbound, !outbound, packet.src_port, packet.dst_port,
                                                     packet.protocol);
}

WindowBytes CaptureWindow::snapshot() const {
    return {test_bytes_, background_bytes_, observed_through_ms_, background_available_};
}

// Callable only on an rvalue, as in std::move(window).finish(); it returns the same counts
// snapshot would.
WindowBytes CaptureWindow::finish() && { return snapshot(); }

}  // namespace quillvane_capture::speed_test
