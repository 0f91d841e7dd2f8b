// The UPnP stage: one SSDP search for an Internet Gateway Device, the description of each
// announced location, and GetExternalIPAddress on the first usable WAN connection service.
// The description is read with plain substring rules, not as XML.
#include <algorithm>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/access_sockets.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_network::access_demarcation {

using namespace std::chrono_literals;

namespace {

// The search is sent to the multicast group. MX: 1 asks devices to answer within one second, which
// the 1.5 s listening window covers.
constexpr std::string_view SSDP_SEARCH =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "\r\n";
// Any edit to the text changes this count and fails to compile until it is updated.
static_assert(SSDP_SEARCH.size() == 137);

constexpr std::array<std::uint8_t, 4> SSDP_GROUP = {239, 255, 255, 250};
constexpr std::uint16_t SSDP_PORT = 1900;
constexpr std::size_t SSDP_ANSWER_BUFFER = 2048;
// UPnP work is capped at 5 s. SSDP answers are read for at most 1.5 s of that, with each wait up
// to 500 ms, and each HTTP connect, write or read step gets up to 750 ms.
constexpr Clock::duration UPNP_PHASE = 5s;
constexpr Clock::duration SSDP_WINDOW = 1500ms;
constexpr Clock::duration SSDP_WAIT_CAP = 500ms;
constexpr Clock::duration HTTP_STEP_CAP = 750ms;
constexpr std::size_t HTTP_CHUNK = 8192;

// Only these two service types are searched, WANIPConnection first.
constexpr std::array<std::string_view, 2> WAN_SERVICE_PREFIXES = {
    "urn:schemas-upnp-org:service:WANIPConnection:",
    "urn:schemas-upnp-org:service:WANPPPConnection:",
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// No code point below U+0020 and none from U+007F to U+009F (in UTF-8, C2 80 to C2 9F).
bool free_of_controls(std::string_view text) {
    // Rejects C0 controls and DEL as single bytes, and C1 controls in their two-byte UTF-8 form:
    // "a\tb" fails on the tab, while "é" (C3 A9) passes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return false;
        }
    }
    return true;
}

std::optional<std::string> upnp_external_ipv4(const UpnpTarget& location, const IpAddress& device,
                                              const DiscoveryBudget& phase) {
    // The chain for one location: fetch the device description, find the WAN service, resolve its
    // control URL against the location and pin it to the device IP, POST the SOAP query, then read
    // NewExternalIPAddress. Any failing step gives no address.
    const auto description = http_request_text(location, "GET", {}, std::nullopt, phase);
    if (!description) return std::nullopt;
    const auto [outcome, control] = find_upnp_control(*description);
    if (outcome != UpnpDescriptionOutcome::Found) return std::nullopt;
    const auto target = validate_upnp_http_url(&location.url, control->control_url, device);
    if (!target) return std::nullopt;
    // SOAPAction is the service type and the action name joined by '#', wrapped in double quotes.
    const std::array<std::pair<std::string, std::string>, 2> headers = {{
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"SOAPAction", "\"" + control->service_type + "#GetExternalIPAddress\""},
    }};
    const auto answer =
        http_request_text(*target, "POST", headers, upnp_external_address_body(control->service_type), phase);
    if (!answer) return std::nullopt;
    const auto external = query_igd_external_ipv4(*answer);
    if (!external) return std::nullopt;
    return external->to_string();
}

}  // namespace

std::string_view ssdp_search_request() { return SSDP_SEARCH; }

bool read_ssdp_answer(std::string_view answer, const IpAddress& sender, SsdpLocations& locations,
                      bool& limit_reached) {
    // Matching runs on a lowercased copy, so case does not matter. An answer naming none of the
    // three terms is ignored and returns false.
    const std::string text = quillvane_support::lossy_utf8(answer);
    const std::string lower = quillvane_support::ascii_lowercase(text);
    if (lower.find("internetgatewaydevice") == std::string::npos && lower.find("wanipconnection") == std::string::npos &&
        lower.find("wanpppconnection") == std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    // Splits on LF and strips one trailing CR, so both CRLF and bare LF lines work; a last line
    // without a newline is still read.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Only LOCATION headers count, with the name matched case-insensitively and the value
        // trimmed. Each new location maps to the answer's sender IP, and a duplicate keeps its
        // first sender. Past SSDP_LOCATION_LIMIT, new locations are dropped and limit_reached is
        // set, never cleared here.
        if (!quillvane_support::ascii_iequals(quillvane_support::trim(line.substr(0, colon)), "location")) continue;
        std::string location(quillvane_support::trim(line.substr(colon + 1)));
        if (locations.contains(location)) continue;
        if (locations.size() < SSDP_LOCATION_LIMIT) {
            locations.emplace(std::move(location), sender);
        } else {
            limit_reached = true;
        }
    }
    return true;
}

std::optional<UpnpTarget> validate_upnp_http_url(const url::Url* base, std::string_view text,
                                                 const IpAddress& device) {
    // Relative text is resolved against base when one is given. Only plain http with no user name,
    // password or fragment is kept.
    if (text.empty() || !free_of_controls(text)) return std::nullopt;
    auto parsed = url::parse(text, base);
    if (!parsed || parsed->scheme != "http" || !parsed->username.empty() || !parsed->password.empty() ||
        parsed->fragment) {
        return std::nullopt;
    }
    const url::Host& host = parsed->host;
    if (host.kind == url::HostKind::Ipv4 && (!device.is_v4() || IpAddress::v4(host.ipv4) != device)) {
        return std::nullopt;
    }
    if (host.kind == url::HostKind::Ipv6 && (!device.is_v6() || IpAddress::v6(host.ipv6) != device)) {
        return std::nullopt;
    }
    const std::uint16_t port = parsed->port.value_or(80);
    return UpnpTarget{std::move(*parsed), SocketAddress(device, port)};
}

// Takes the first exact <tag> and the first </tag> after it, trimmed. A tag with attributes or a
// namespace prefix is not found. Example: "<a> x </a>" with tag "a" gives "x".
std::optional<std::string> xml_tag_value(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const std::size_t begin = text.find(open);
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t value = begin + open.size();
    const std::size_t end = text.find(close, value);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(quillvane_support::trim(text.substr(value, end - value)));
}

std::pair<UpnpDescriptionOutcome, std::optional<UpnpControl>> find_upnp_control(std::string_view description) {
    static constexpr std::string_view SERVICE_OPEN = "<service>";
    static constexpr std::string_view SERVICE_CLOSE = "</service>";
    // For each prefix, its first occurrence is widened to the enclosing block: back to the nearest
    // <service> before it, and forward to the next </service> or the text's end.
    for (std::string_view prefix : WAN_SERVICE_PREFIXES) {
        const std::size_t at = description.find(prefix);
        if (at == std::string_view::npos) continue;
        std::size_t begin = at;
        if (at > 0) {
            const std::size_t open = description.rfind(SERVICE_OPEN, at - 1);
            if (open != std::string_view::npos) begin = open;
        }
        std::size_t end = description.find(SERVICE_CLOSE, at);
        if (end == std::string_view::npos) end = description.size();
        const std::string_view block = description.substr(begin, end - begin);
        auto service_type = xml_tag_value(block, "serviceType");
        // A block without serviceType or controlURL stops the search with GiveUp instead of trying
        // the other prefix.
        if (!service_type) return {UpnpDescriptionOutcome::GiveUp, std::nullopt};
        auto control_url = xml_tag_value(block, "controlURL");
        if (!control_url) return {UpnpDescriptionOutcome::GiveUp, std::nullopt};
        // The service type must be the prefix followed only by decimal digits:
        // "...WANIPConnection:2" passes, while "...WANIPConnection:2a" or a bare prefix fails.
        // Such a type, or an empty control URL, moves on to the next prefix.
        const std::string_view version = std::string_view(*service_type).substr(
            service_type->starts_with(prefix) ? prefix.size() : service_type->size());
        const bool versioned = service_type->starts_with(prefix) && !version.empty() &&
                               std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!versioned || control_url->empty()) continue;
        return {UpnpDescriptionOutcome::Found, UpnpControl{std::move(*service_type), std::move(*control_url)}};
    }
    return {UpnpDescriptionOutcome::NoService, std::nullopt};
}

// The service type becomes the u: namespace of the action element, the same value the SOAPAction
// header carries.
std::string upnp_external_address_body(std::string_view service_type) {
    std::string body =
        "<?xml version=\"1.0\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><u:GetExternalIPAddress xmlns:u=\"";
    body += service_type;
    body += "\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
    return body;
}

// Anything that does not parse as an IPv4 address, including an IPv6 one, yields nothing.
std::optional<IpAddress> query_igd_external_ipv4(std::string_view answer) {
    const auto value = xml_tag_value(answer, "NewExternalIPAddress");
    if (!value) return std::nullopt;
    auto address = IpAddress::parse(*value);
    if (!address || !address->is_v4()) return std::nullopt;
    return address;
}

// Asks for at most one byte beyond the limit, so append can see an overflow: with 10 bytes left
// below the limit, the next read size is 11. bytes_ must be at or under the limit, which holds
// while append has not failed.
std::size_t HttpResponseReader::next_read_size() const {
    return std::min(HTTP_CHUNK, HTTP_RESPONSE_LIMIT + 1 - bytes_.size());
}

// The bytes are kept even when over the limit; the caller stops reading on the error.
IoResult<void> HttpResponseReader::append(std::span<const std::uint8_t> bytes) {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (bytes_.size() > HTTP_RESPONSE_LIMIT) {
        return io_error(IoErrorKind::InvalidData, "HTTP response exceeds configured 1048576-byte limit");
    }
    return {};
}

std::string HttpResponseReader::text() const { return quillvane_support::lossy_utf8(bytes_); }

// Host always carries an explicit port, 80 by default. Connection: close makes the device end the
// stream, which is how http_request_text finds the end of the answer. Content-Length appears only
// with a body.
std::string http_request_bytes(const url::Url& target, std::string_view method,
                               std::span<const std::pair<std::string, std::string>> headers,
                               const std::optional<std::string>& body) {
    std::string request(method);
    request += ' ';
    request += target.path_text();
    if (target.query) request += "?" + *target.query;
    request += " HTTP/1.1\r\nHost: ";
    request += target.host.text();
    request += ':';
    request += std::to_string(target.port.value_or(80));
    request += "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;
    return request;
}

std::optional<std::string> http_request_text(const UpnpTarget& target, std::string_view method,
                                             std::span<const std::pair<std::string, std::string>> headers,
                                             const std::optional<std::string>& body, const DiscoveryBudget& budget) {
    // Each step (the connect, each send, each receive) gets its own time-out from the budget,
    // capped at 750 ms; a spent budget ends the request.
    auto step = budget.remaining(HTTP_STEP_CAP);
    if (!step) return std::nullopt;
    auto connection = access_sockets::tcp_connect(target.connect_address, *step);
    if (!connection) return std::nullopt;
    const int fd = connection->get();
    // The peer must be the device the location came from.
    auto peer = access_sockets::peer_address(fd);
    if (!peer || peer->ip() != target.connect_address.ip() || peer->port() != target.connect_address.port()) {
        return std::nullopt;
    }
    const std::string request = http_request_bytes(target.url, method, headers, body);
    std::size_t written = 0;
    // send may write only part of the request, so the loop resumes from `written`. A send of 0
    // bytes is treated as failure, since it would make no progress.
    while (written < request.size()) {
        step = budget.remaining(HTTP_STEP_CAP);
        if (!step || !access_sockets::set_write_timeout(fd, *step)) return std::nullopt;
        auto sent = access_sockets::send_bytes(fd, as_bytes(std::string_view(request).substr(written)));
        if (!sent || *sent == 0) return std::nullopt;
        written += *sent;
    }
    HttpResponseReader reader;
    std::array<std::uint8_t, HTTP_CHUNK> chunk{};
    for (;;) {
        step = budget.remaining(HTTP_STEP_CAP);
        if (!step || !access_sockets::set_read_timeout(fd, *step)) return std::nullopt;
        // Reads end at EOF (0 bytes), and the answer is not parsed for Content-Length. The budget
        // is checked again after each read, so a slow trickle still ends at the deadline.
        auto got = access_sockets::receive(fd, std::span(chunk.data(), reader.next_read_size()));
        if (!got) return std::nullopt;
        if (!budget.check()) return std::nullopt;
        if (*got == 0) break;
        if (auto added = reader.append(std::span(chunk.data(), *got)); !added) {
            quillvane_support::diag("quillvane access HTTP response rejected: {}", added.error().message);
            return std::nullopt;
        }
    }
    return reader.text();
}

UpnpEvidence collect_upnp(const DiscoveryBudget& budget) {
    UpnpEvidence evidence;
    // phase is the caller's budget cut to at most 5 s from now; the search socket is IPv4 on an
    // ephemeral port.
    const DiscoveryBudget phase = budget.capped(Clock::now() + UPNP_PHASE);
    auto socket = access_sockets::udp_bound(SocketAddress(IpAddress::v4(std::array<std::uint8_t, 4>{}), 0));
    if (!socket) return evidence;
    if (!phase.udp(socket->get(), SSDP_WAIT_CAP)) return evidence;
    if (!access_sockets::send_to(socket->get(), as_bytes(SSDP_SEARCH),
                                 SocketAddress(IpAddress::v4(SSDP_GROUP), SSDP_PORT))) {
        return evidence;
    }
    SsdpLocations locations;
    bool limit_logged = false;
    // The listening window ends 1.5 s after the search or at the phase deadline, whichever comes
    // first; each wait is trimmed to the time left, at most 500 ms.
    const Clock::time_point window = std::min(Clock::now() + SSDP_WINDOW, phase.deadline);
    std::array<std::uint8_t, SSDP_ANSWER_BUFFER> buffer{};
    for (;;) {
        const auto now = Clock::now();
        if (window <= now) break;
        if (!phase.udp(socket->get(), std::min<Clock::duration>(window - now, SSDP_WAIT_CAP))) break;
        auto received = access_sockets::receive_from(socket->get(), buffer);
        // A receive error, including a wait that timed out, ends listening early.
        if (!received) break;
        bool limit_reached = false;
        const std::string_view answer(reinterpret_cast<const char*>(buffer.data()), received->first);
        // igd_present is set by any relevant answer, even one whose locations were all duplicates
        // or over the limit.
        if (read_ssdp_answer(answer, received->second.ip(), locations, limit_reached)) evidence.igd_present = true;
        if (limit_reached && !limit_logged) {
            limit_logged = true;
            quillvane_support::diag("quillvane helper SSDP location limit reached: limit={}", SSDP_LOCATION_LIMIT);
        }
    }
    // Locations are tried in SsdpLocations' order until one gives an external IPv4 address. The
    // outer budget is checked here, while the requests run under the phase budget.
    for (const auto& [location, device] : locations) {
        if (!budget.check()) continue;
        const auto target = validate_upnp_http_url(nullptr, location, device);
        if (!target) continue;
        if (auto external = upnp_external_ipv4(*target, device, phase)) {
            evidence.igd_wan_ip_v4 = std::move(external);
            break;
        }
    }
    return evidence;
}

}  // namespace quillvane_platform_network::access_demarcation
