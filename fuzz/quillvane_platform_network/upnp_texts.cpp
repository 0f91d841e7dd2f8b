// Text from UPnP devices: SSDP answers, HTTP responses read in arbitrary chunks, device
// descriptions and SOAP answers read with substring rules, and the device URLs they carry.
// The first byte splits the input into a base URL and the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/url.hpp"
#include "quillvane_support/text.hpp"

namespace access = quillvane_platform_network::access_demarcation;
namespace url = quillvane_platform_network::url;
using quillvane_support::IpAddress;

namespace {

// A parsed URL serialises to text that parses to the same URL.
void check_round_trip(const std::optional<url::Url>& parsed) {
    if (!parsed) return;
    const std::string href = parsed->href();
    const auto again = url::parse(href);
    if (!again || again->href() != href || parsed->scheme != "http") std::abort();
    for (char c : href) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = std::min<std::size_t>(data[0], input.size());
    const std::string_view base_text = input.substr(0, split);
    const std::string_view text = input.substr(split);

    // URLs, alone and relative to a base.
    const auto base = url::parse(base_text);
    check_round_trip(base);
    const auto relative = url::parse(text, base ? &*base : nullptr);
    check_round_trip(relative);
    const IpAddress device = *IpAddress::parse("192.0.2.1");
    if (auto target = access::validate_upnp_http_url(base ? &*base : nullptr, text, device)) {
        if (target->connect_address.ip() != device || !target->url.username.empty() || target->url.fragment) {
            std::abort();
        }
        const std::string request = access::http_request_bytes(target->url, "GET", {}, std::nullopt);
        if (request.find("\r\n\r\n") != request.size() - 4) std::abort();
    }

    // An SSDP answer.
    access::SsdpLocations locations;
    bool limit = false;
    access::read_ssdp_answer(input, device, locations, limit);
    if (locations.size() > access::SSDP_LOCATION_LIMIT) std::abort();

    // An HTTP response in chunks whose sizes come from the input itself.
    access::HttpResponseReader reader;
    std::size_t offset = 0;
    while (offset < input.size()) {
        const std::size_t want = std::min<std::size_t>(reader.next_read_size(), 1 + static_cast<unsigned char>(input[offset]) % 64);
        const std::size_t take = std::min(want, input.size() - offset);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(input.data()) + offset, take);
        if (!reader.append(bytes)) break;
        offset += take;
    }
    const std::string response = reader.text();
    if (!quillvane_support::is_valid_utf8(response)) std::abort();

    // The description and SOAP answer rules.
    const auto [outcome, control] = access::find_upnp_control(response);
    if (outcome == access::UpnpDescriptionOutcome::Found) {
        if (!control || control->control_url.empty() ||
            !control->service_type.starts_with("urn:schemas-upnp-org:service:WAN")) {
            std::abort();
        }
    }
    if (auto external = access::query_igd_external_ipv4(response); external && !external->is_v4()) std::abort();
    (void)access::xml_tag_value(text, base_text);
    return 0;
}
