// The text rules of the UPnP stage: SSDP answers, the checks on device URLs, the substring
// reading of descriptions and SOAP answers, and the exact bytes the helper sends.
#include <gtest/gtest.h>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_platform_network::access_demarcation {
namespace {

using test_support::ip;
using test_support::ssdp_answer;

// The search request is compared byte for byte: CRLF after every header, the quoted MAN value, an
// MX of 1, the gateway device type as ST, and a closing empty line.
TEST(SsdpSearch, ExactRequest) {
    EXPECT_EQ(ssdp_search_request(),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

// read_ssdp_answer reports whether an answer comes from a gateway. When it does, it adds each
// location the answer carries to the map, paired with the address that sent it. limit turns true
// once a new location could not be stored.
TEST(SsdpAnswers, GatewayAnswersGiveLocationsFirstSenderKept) {
    SsdpLocations locations;
    bool limit = false;
    const IpAddress first = ip("192.0.2.1");
    const IpAddress second = ip("192.0.2.2");
    // An answer whose only search target is upnp:rootdevice is not a gateway answer, so its
    // location is not recorded.
    EXPECT_FALSE(read_ssdp_answer(ssdp_answer("http://192.0.2.1/x.xml", "upnp:rootdevice"), first, locations, limit));
    EXPECT_TRUE(locations.empty());
    // Any of the three markers, in any case, anywhere in the answer.
    EXPECT_TRUE(read_ssdp_answer("HTTP/1.1 200 OK\r\nST: urn:x:service:WANPPPConnection:1\r\n", first, locations, limit));
    // The answer before this one counts as a gateway answer even though it has no Location line.
    // Here header names match in any case, and spaces around the colon and the value are trimmed.
    // LF and CRLF both end a line, every Location line is taken, and LOCATIONS is not a Location
    // header.
    EXPECT_TRUE(read_ssdp_answer(
        "HTTP/1.1 200 OK\nLocation :  http://192.0.2.1:5000/a.xml \r\nlocation:http://192.0.2.1/b.xml\nUSN: "
        "InternetGatewayDevice\nLOCATIONS: http://no/\n",
        first, locations, limit));
    // a.xml is already known from the first sender. This answer from the second address is still a
    // gateway answer, but it does not replace the recorded sender.
    EXPECT_TRUE(read_ssdp_answer(ssdp_answer("http://192.0.2.1:5000/a.xml", "urn:x:service:wanipconnection:2"),
                                 second, locations, limit));
    EXPECT_EQ(locations, (SsdpLocations{{"http://192.0.2.1/b.xml", first}, {"http://192.0.2.1:5000/a.xml", first}}));
    EXPECT_FALSE(limit);
}

// Sixteen distinct locations fill the map. The limit flag is set only when a seventeenth distinct
// one arrives, and that one is not stored.
TEST(SsdpAnswers, SeventeenthLocationIsDropped) {
    SsdpLocations locations;
    bool limit = false;
    for (int i = 0; i < 16; ++i) {
        read_ssdp_answer(ssdp_answer("http://192.0.2.1/" + std::to_string(i)), ip("192.0.2.1"), locations, limit);
    }
    EXPECT_FALSE(limit);
    // A known location still counts as known.
    read_ssdp_answer(ssdp_answer("http://192.0.2.1/3"), ip("192.0.2.1"), locations, limit);
    EXPECT_FALSE(limit);
    // Location 16 is the seventeenth distinct one: it sets limit, and the size stays 16.
    read_ssdp_answer(ssdp_answer("http://192.0.2.1/16"), ip("192.0.2.1"), locations, limit);
    EXPECT_TRUE(limit);
    EXPECT_EQ(locations.size(), 16u);
    EXPECT_FALSE(locations.contains("http://192.0.2.1/16"));
}

// Without a base, validate_upnp_http_url accepts only an absolute http URL whose host is the
// announcing device. It answers with the normalised URL and the address to connect to.
TEST(UpnpUrls, OnlyPlainHttpUrlsOfTheAnnouncingDevice) {
    const IpAddress device = ip("192.0.2.1");
    struct Case {
        const char* text;
        std::optional<std::string> connect;  // none: refused
        const char* href = "";
    };
    const std::vector<Case> cases = {
        {"http://192.0.2.1:5000/rootDesc.xml", "192.0.2.1:5000", "http://192.0.2.1:5000/rootDesc.xml"},
        {"http://192.0.2.1/d.xml", "192.0.2.1:80"},
        {"HTTP://0xc0.0.2.1:80/d.xml?x=1", "192.0.2.1:80", "http://192.0.2.1/d.xml?x=1"},
        {"http://gateway.lan:49000/igd.xml", "192.0.2.1:49000", "http://gateway.lan:49000/igd.xml"},
        {"http://192.0.2.9/d.xml", std::nullopt},
        {"http://[2001:db8::1]/d.xml", std::nullopt},
        {"http://user@192.0.2.1/d.xml", std::nullopt},
        {"http://:pw@192.0.2.1/d.xml", std::nullopt},
        {"http://192.0.2.1/d.xml#top", std::nullopt},
        {"http://192.0.2.1/d.xml#", std::nullopt},
        {"https://192.0.2.1/d.xml", std::nullopt},
        {"ftp://192.0.2.1/d.xml", std::nullopt},
        {"http://192.0.2.1/d\t.xml", std::nullopt},
        {"http://192.0.2.1/d\xc2\x85.xml", std::nullopt},
        {"http://192.0.2.1/d\x7f.xml", std::nullopt},
        {"/relative/without/base", std::nullopt},
        {"", std::nullopt},
        {"http://192.0.2.1:99999/", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto target = validate_upnp_http_url(nullptr, c.text, device);
        if (!c.connect) {
            EXPECT_FALSE(target.has_value()) << c.text;
            continue;
        }
        ASSERT_TRUE(target.has_value()) << c.text;
        EXPECT_EQ(target->connect_address.to_string(), *c.connect) << c.text;
        if (*c.href) EXPECT_EQ(target->url.href(), c.href) << c.text;
    }
    // An IPv6 literal must equal the device address after normalising, here from upper-case hex.
    // The connect address is written in brackets with its port.
    const auto v6 = validate_upnp_http_url(nullptr, "http://[2001:DB8::1]:8080/d.xml", ip("2001:db8::1"));
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->connect_address.to_string(), "[2001:db8::1]:8080");
    // An IPv4-mapped IPv6 device address does not match the plain IPv4 host.
    EXPECT_FALSE(validate_upnp_http_url(nullptr, "http://192.0.2.1/d.xml", ip("::ffff:192.0.2.1")).has_value());
}

// With the validated location as base, a control URL is resolved against it and must still lead to
// the device.
TEST(UpnpUrls, ControlUrlsResolveAgainstTheLocationAndStayOnTheDevice) {
    const IpAddress device = ip("192.0.2.1");
    const auto location = validate_upnp_http_url(nullptr, "http://gateway.lan:5000/dev/rootDesc.xml", device);
    ASSERT_TRUE(location.has_value());
    struct Case {
        const char* control;
        std::optional<std::string> href;
    };
    // Absolute paths, relative paths and dot segments resolve against /dev/rootDesc.xml, and
    // backslashes act as slashes. A scheme-relative URL to another name is accepted, since names
    // are not compared with the device. An IP literal of another device, or a fragment, is
    // refused.
    for (const Case& c : std::vector<Case>{
             {"/ctl/IPConn", "http://gateway.lan:5000/ctl/IPConn"},
             {"ctl/IPConn", "http://gateway.lan:5000/dev/ctl/IPConn"},
             {"../ctl/../IPConn?a=1", "http://gateway.lan:5000/IPConn?a=1"},
             {"\\ctl\\IPConn", "http://gateway.lan:5000/ctl/IPConn"},
             {"//other.lan/ctl", "http://other.lan/ctl"},
             {"http://192.0.2.7:5000/ctl", std::nullopt},
             {"http://192.0.2.1:5000/ctl#x", std::nullopt},
         }) {
        const auto target = validate_upnp_http_url(&location->url, c.control, device);
        ASSERT_EQ(target.has_value(), c.href.has_value()) << c.control;
        if (!target) continue;
        EXPECT_EQ(target->url.href(), *c.href) << c.control;
        // Whatever host name the href carries, the connection goes to the announcing device's
        // address.
        EXPECT_EQ(target->connect_address.ip(), device) << c.control;
    }
}

// find_upnp_control scans the description text. It returns Found with the service type and the
// trimmed control URL, GiveUp, or NoService when no WAN connection service appears.
TEST(UpnpDescriptions, FirstUsableWanServiceOrGiveUp) {
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    auto service = [](const std::string& type, const std::string& control) {
        return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
    };
    using Outcome = UpnpDescriptionOutcome;
    struct Case {
        const char* name;
        std::string description;
        Outcome outcome;
        std::string type = "";
        std::string control = "";
    };
    // WANIPConnection wins over WANPPPConnection wherever it stands. A WANIPConnection candidate
    // falls through to PPP when its version after the final colon is not all digits or its control
    // URL is blank. It ends the search with GiveUp when it has no controlURL or its type text sits
    // outside a serviceType tag. A block without its own </service> runs to the next one's, and
    // tag names are case sensitive.
    const std::vector<Case> cases = {
        {"WANIPConnection", test_support::igd_description(ip1, " /ctl/IPConn\n"), Outcome::Found, ip1, "/ctl/IPConn"},
        {"WANPPPConnection only", "<root>" + service(ppp1, "/ppp") + "</root>", Outcome::Found, ppp1, "/ppp"},
        {"IP before PPP in any order", service(ppp1, "/ppp") + service(ip1 + "2", "/ip"), Outcome::Found, ip1 + "2",
         "/ip"},
        {"no version digits: PPP next", service(ip1.substr(0, ip1.size() - 1), "/ip") + service(ppp1, "/ppp"),
         Outcome::Found, ppp1, "/ppp"},
        {"letters after the colon: PPP next", service(ip1 + "a", "/ip") + service(ppp1, "/ppp"), Outcome::Found, ppp1,
         "/ppp"},
        {"empty control URL: PPP next", service(ip1, " ") + service(ppp1, "/ppp"), Outcome::Found, ppp1, "/ppp"},
        {"no controlURL: give up without trying PPP",
         "<service><serviceType>" + ip1 + "</serviceType></service>" + service(ppp1, "/ppp"), Outcome::GiveUp},
        {"prefix outside a serviceType tag: give up",
         "<service><x>" + ip1 + "</x><controlURL>/c</controlURL></service>" + service(ppp1, "/ppp"), Outcome::GiveUp},
        {"the block reaches the next service's end when its own has none",
         "<x>" + ip1 + "</x>" + service(ppp1, "/ppp"), Outcome::Found, ppp1, "/ppp"},
        {"tag case matters", "<service><servicetype>" + ip1 + "</servicetype><controlURL>/c</controlURL></service>",
         Outcome::GiveUp},
        {"no WAN service", service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f"), Outcome::NoService},
    };
    for (const Case& c : cases) {
        // Only a Found outcome carries a control to check.
        const auto [outcome, control] = find_upnp_control(c.description);
        EXPECT_EQ(outcome, c.outcome) << c.name;
        if (outcome != Outcome::Found) continue;
        EXPECT_EQ(control->service_type, c.type) << c.name;
        EXPECT_EQ(control->control_url, c.control) << c.name;
    }
}

// xml_tag_value returns the trimmed text between the first <name> and the </name> that follows it.
TEST(UpnpAnswers, TagValuesAndTheExternalAddress) {
    EXPECT_EQ(xml_tag_value("<a> x </a><a>y</a>", "a"), "x");
    // A closing tag before the opening one does not count; with no closing tag after <a>, there is
    // no value.
    EXPECT_EQ(xml_tag_value("</a><a>x", "a"), std::nullopt);
    // Only the bare opening tag matches, so an attribute makes <a x="1"> a different tag.
    EXPECT_EQ(xml_tag_value("<a x=\"1\">x</a>", "a"), std::nullopt);
    EXPECT_EQ(xml_tag_value("<a></a>", "a"), "");
    const auto answer = [](const char* value) { return test_support::external_address_answer(value); };
    // query_igd_external_ipv4 reads the address from the answer and trims it. It accepts only
    // dotted decimal IPv4 with four parts; empty text, IPv6, three parts, hex parts and names give
    // no address.
    EXPECT_EQ(query_igd_external_ipv4(answer("203.0.113.9")), ip("203.0.113.9"));
    EXPECT_EQ(query_igd_external_ipv4(answer("\n 203.0.113.9 \n")), ip("203.0.113.9"));
    for (const char* refused : {"", "2001:db8::1", "203.0.113", "0xcb.0.113.9", "host.example"}) {
        EXPECT_EQ(query_igd_external_ipv4(answer(refused)), std::nullopt) << refused;
    }
}

// http_request_bytes writes the request line with path and query, then Host, Connection: close,
// and the given headers in order. Content-Length is added only when there is a body.
TEST(UpnpRequests, ExactGetAndSoapPost) {
    const IpAddress device = ip("192.0.2.1");
    const auto location = validate_upnp_http_url(nullptr, "http://gateway.lan:5000/rootDesc.xml?v=2", device);
    ASSERT_TRUE(location.has_value());
    // A named host keeps its explicit port in the Host header.
    EXPECT_EQ(http_request_bytes(location->url, "GET", {}, std::nullopt),
              "GET /rootDesc.xml?v=2 HTTP/1.1\r\nHost: gateway.lan:5000\r\nConnection: close\r\n\r\n");

    const std::string type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // The SOAP body names the service type as the u namespace of GetExternalIPAddress.
    const std::string body = upnp_external_address_body(type);
    EXPECT_EQ(body,
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body>"
              "</s:Envelope>");
    const auto control = validate_upnp_http_url(nullptr, "http://[2001:db8::1]/ctl", ip("2001:db8::1"));
    ASSERT_TRUE(control.has_value());
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"SOAPAction", "\"" + type + "#GetExternalIPAddress\""},
    };
    // For an IPv6 URL with the default port, Host still carries :80 after the bracketed address.
    // Content-Length is the body size in bytes.
    EXPECT_EQ(http_request_bytes(control->url, "POST", headers, body),
              "POST /ctl HTTP/1.1\r\nHost: [2001:db8::1]:80\r\nConnection: close\r\n"
              "Content-Type: text/xml; charset=\"utf-8\"\r\n"
              "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}

// HttpResponseReader asks for at most 8192 bytes per read and holds at most HTTP_RESPONSE_LIMIT
// bytes, 1048576 by the error text.
TEST(HttpResponses, OneMebibyteAtMost) {
    HttpResponseReader reader;
    const std::vector<std::uint8_t> chunk(8192, 'a');
    std::size_t total = 0;
    while (total < HTTP_RESPONSE_LIMIT) {
        const std::size_t n = std::min(reader.next_read_size(), HTTP_RESPONSE_LIMIT - total);
        ASSERT_LE(n, 8192u);
        ASSERT_TRUE(reader.append(std::span(chunk.data(), n)).has_value());
        total += n;
    }
    // At the limit a read may still ask for one byte, to see whether the answer is longer.
    EXPECT_EQ(reader.next_read_size(), 1u);
    EXPECT_EQ(reader.text().size(), HTTP_RESPONSE_LIMIT);
    // The byte past the limit is refused with InvalidData rather than dropped.
    const auto over = reader.append(std::span(chunk.data(), 1));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (IoError{IoErrorKind::InvalidData, "HTTP response exceeds configured 1048576-byte limit"}));

    HttpResponseReader lossy;
    const std::vector<std::uint8_t> bytes = {'o', 'k', 0xff, '!'};
    ASSERT_TRUE(lossy.append(bytes).has_value());
    // The invalid byte 0xff becomes U+FFFD, three bytes in UTF-8, so here four bytes read give six
    // bytes of text.
    EXPECT_EQ(lossy.text(), "ok\xef\xbf\xbd!");
}

}  // namespace
}  // namespace quillvane_platform_network::access_demarcation
