/*
 * Tests the identity functions with table-driven cases: each test fills an array of inputs and
 * expected outputs, compares them with EXPECT_EQ and streams the input or case name so a failure
 * shows which row broke. The tests on endpoint text, hostname signals and protocol tokens need no
 * catalog. The Identity fixture passes a fixture catalog to the catalog-taking forms. The last
 * test calls the forms without a catalog, which read the process's active catalog, so its
 * expectations follow the built-in catalog's contents rather than the fixture's.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillvane_domain/identity.hpp"
#include "quillvane_service_catalog/tests/support/catalog_fixture.hpp"

namespace quillvane_domain::identity {
namespace {

using Opt = std::optional<std::string>;

using quillvane_service_catalog::testing::fixture_catalog;

// "icmp" matches in any case and with blanks around it, but the "IPPROTO-" prefix must be all
// upper or all lower case ("Ipproto-47" fails). The number may have leading blanks and a plus sign
// and must fit 0..255. So 256, an empty number, a lone "+", a minus sign or trailing letters give
// none.
TEST(EndpointText, ProtocolSuffixes) {
    using Kind = EndpointProtocol::Kind;
    struct Case {
        std::string suffix;
        std::optional<EndpointProtocol> protocol;
    } cases[] = {
        {"ICMP", EndpointProtocol{Kind::Icmp, 0}},
        {" iCmP ", EndpointProtocol{Kind::Icmp, 0}},
        {"IPPROTO-47", EndpointProtocol{Kind::Other, 47}},
        {"ipproto- +255 ", EndpointProtocol{Kind::Other, 255}},
        {"ipproto-0", EndpointProtocol{Kind::Other, 0}},
        {"IPPROTO-256", std::nullopt},
        {"IPPROTO-300", std::nullopt},
        {"Ipproto-47", std::nullopt},
        {"IPPROTO-", std::nullopt},
        {"IPPROTO-+", std::nullopt},
        {"IPPROTO--1", std::nullopt},
        {"IPPROTO-4x", std::nullopt},
        {"icmpv6", std::nullopt},
        {"443", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EndpointProtocol::from_endpoint_suffix(c.suffix), c.protocol) << c.suffix;
}

// Only a suffix preceded by white space is removed: "host:53(UDP)" comes back unchanged with
// false. After removal the extra blanks are trimmed, so "host:53  (udp)" gives "host:53".
TEST(EndpointText, UdpSuffixAndHostPort) {
    EXPECT_EQ(endpoint_without_udp_suffix("10.0.0.1:53 (UDP)"), (std::pair<std::string, bool>{"10.0.0.1:53", true}));
    EXPECT_EQ(endpoint_without_udp_suffix("host:53  (udp)"), (std::pair<std::string, bool>{"host:53", true}));
    EXPECT_EQ(endpoint_without_udp_suffix("host:53(UDP)"), (std::pair<std::string, bool>{"host:53(UDP)", false}));

    using Split = std::optional<std::pair<std::string, std::uint16_t>>;
    // A port may carry a plus sign or leading zeros and must fit 0..65535, and an empty host is
    // allowed (":80"). The cases expect none for an unbracketed IPv6 text, a bracket not followed
    // by ":port", and an unclosed bracket.
    struct Case {
        std::string text;
        Split split;
    } cases[] = {
        {"example.com:443", Split({"example.com", 443})},
        {" [2001:db8::1]:443 ", Split({"2001:db8::1", 443})},
        {":80", Split({"", 80})},
        {"example.com:+443", Split({"example.com", 443})},
        {"example.com:0443", Split({"example.com", 443})},
        {"example.com:65535", Split({"example.com", 65535})},
        {"example.com:65536", std::nullopt},
        {"example.com:70000", std::nullopt},
        {"example.com:", std::nullopt},
        {"example.com:+", std::nullopt},
        {"example.com:-1", std::nullopt},
        {"example.com:44 3", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"[2001:db8::1]443", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"[2001:db8::1:443", std::nullopt},
        {"example.com", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_host_and_port(c.text), c.split) << c.text;
}

TEST(EndpointText, HostTokenOfEveryEndpointForm) {
    struct Case {
        std::string text;
        std::string host;
    } cases[] = {
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"Example.COM:443", "example.com"},
        {"10.0.0.1:53 (UDP)", "10.0.0.1"},
        {"10.0.0.1:53 (udp)", "10.0.0.1"},
        {"10.0.0.1:ICMP", "10.0.0.1"},
        {"10.0.0.1:icmp", "10.0.0.1"},
        {"10.0.0.1:IPPROTO-47", "10.0.0.1"},
        {"[2001:DB8::1]:ICMP", "2001:db8::1"},
        {"10.0.0.1:IPPROTO-300", "10.0.0.1:ipproto-300"},
        {"10.0.0.1:Ipproto-47", "10.0.0.1:ipproto-47"},
        {"example.com:", "example.com:"},
        {"Example.com:70000", "example.com:70000"},
        {"example.com:+443", "example.com"},
        {" [Example.COM] ", "example.com"},
        {"icmp", "icmp"},
        {"  ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_host_token(c.text), c.host) << c.text;
    // Blanks inside the brackets are trimmed too, but a lone "[" with nothing to close it is kept
    // as it is.
    EXPECT_EQ(normalize_bracketed_host(" [ A.b ] "), "a.b");
    EXPECT_EQ(normalize_bracketed_host("["), "[");
}

// Any number of trailing dots and a port are removed. IPv4, IPv6 and bracketed IPv6 literals give
// none, as do space, tab, NUL, DEL, dots alone and the empty text.
TEST(EndpointText, HostnameSignals) {
    struct Case {
        std::string name;
        Opt host;
    } cases[] = {
        {"example.com.", "example.com"},
        {" Example.COM.. ", "example.com"},
        {"example.com:443", "example.com"},
        {"10.0.0.1", std::nullopt},
        {"::1", std::nullopt},
        {"[::1]:443", std::nullopt},
        {"bad name.com", std::nullopt},
        {"tab\tname.com", std::nullopt},
        {std::string("nul\0name.com", 12), std::nullopt},
        {"del\x7fname.com", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_hostname_signal(c.name), c.host) << c.name;
}

// Protocol names match in any case with blanks trimmed and may carry a version ("tls1.2", "tls13",
// "dtls12", "icmp4"). "dns", "ssh", "http2", "tlsv1" and the bare stems "ipv" and "icmpv" are not
// protocol tokens.
TEST(ProtocolLabels, TokensAndProtocolOnlyLabels) {
    for (const char* token : {"TLS", "tls1.2", "IPv6", "icmpv6", "ip6", "tls13", "quic", " HTTPS ", "icmp4", "dtls12", "ipv4"}) {
        EXPECT_TRUE(is_protocol_token(token)) << token;
    }
    for (const char* token : {"dns", "http2", "ipv", "icmpv", "", "-", "tlsv1", "ssh"}) {
        EXPECT_FALSE(is_protocol_token(token)) << token;
    }
    // At least one character must follow the prefix, and each of them must be a digit.
    EXPECT_TRUE(is_numeric_protocol_suffix("tls13", "tls"));
    EXPECT_FALSE(is_numeric_protocol_suffix("tls", "tls"));
    EXPECT_FALSE(is_numeric_protocol_suffix("tls1a", "tls"));
    // "HTTP/2" counts as protocol-only even though "http2" is not a token. "443" alone fails
    // because a label needs at least one protocol name, "TLS zoom" fails on its non-protocol word,
    // and "---" has no tokens at all.
    for (const char* label : {"TLS 1.3", "HTTP/2", "QUIC", "ipv6 icmp"}) EXPECT_TRUE(is_protocol_only_service_label(label)) << label;
    for (const char* label : {"DNS", "443", "", "TLS zoom", "---"}) EXPECT_FALSE(is_protocol_only_service_label(label)) << label;
}

class Identity : public ::testing::Test {
protected:
    // Each test gets its own catalog built by fixture_catalog. The const member keeps the tests
    // from changing it.
    const ServiceCatalog catalog = fixture_catalog();
};

// Each row checks four stages on one label. Runs of white space collapse and letters are lowered,
// and "Video Calls" already becomes "zoom" as a flow id. "Zoom Phone" keeps its own flow id but is
// owned by "zoom". The protocol-only "TLS 1.3" has a flow id and a service but no non-protocol id.
// A blank label gives none at every stage.
TEST_F(Identity, FlowServiceAndServiceIds) {
    struct Case {
        std::string label;
        Opt flow;
        Opt non_protocol;
        Opt service;
    } cases[] = {
        {"  Video   Calls ", "zoom", "zoom", "zoom"},
        {"Video  Meetings", "video meetings", "video meetings", "video meetings"},
        {"Zoom Phone", "zoom phone", "zoom phone", "zoom"},
        {"AWS", "amazon aws", "amazon aws", "amazon aws"},
        {"TLS 1.3", "tls 1.3", std::nullopt, "tls 1.3"},
        {"  ", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_flow_service_id(catalog, c.label), c.flow) << c.label;
        EXPECT_EQ(normalize_non_protocol_flow_service_id(catalog, c.label), c.non_protocol) << c.label;
        EXPECT_EQ(service_id_for_flow_service(catalog, c.label), c.service) << c.label;
        EXPECT_EQ(normalize_service_id(catalog, c.label), c.service) << c.label;
    }
    // "cloudflare" and "example" both end in "{provider} dns", whether the text comes from a
    // "-dns" catalog entry or from the fallback.
    EXPECT_EQ(provider_dns_service_id(catalog, "cloudflare"), "cloudflare dns");
    EXPECT_EQ(provider_dns_service_id(catalog, "example"), "example dns");
}

// One row for service_candidate_from_signals. The optional texts are owned strings, so the views
// made from them stay valid while the row lives.
struct CandidateCase {
    const char* name;
    std::string endpoint;
    std::optional<std::string> label;
    std::optional<std::uint8_t> confidence;
    std::optional<std::string> tls;
    std::optional<std::string> dns;
    std::optional<ServiceCandidate> expected;
};

TEST_F(Identity, ServiceCandidateFromSignals) {
    const std::string ip = "142.250.1.1:443";
    const std::string udp = "10.0.0.1:53 (UDP)";
    // Weight maps to strength as 80 and above to 5, 60..79 to 4, 40..59 to 3, and below 40 or
    // absent to 2; confidence repeats the weight, or 0 without one. A protocol label such as TLS
    // or HTTP/2 yields to the TLS name (2, 55), then the DNS name (2, 50), then the lower-cased
    // endpoint (0, 0). DNS and IMAP labels combine with the hostname's provider. "Google" is
    // refined by the TLS name, or else reported as the hostname itself. A blank label counts as
    // absent. An unusable TLS name blocks the DNS name. ICMP in both the label and the endpoint
    // gives no candidate.
    const CandidateCase cases[] = {
        {"DNS label, provider with a -dns entry", udp, "DNS", 90, std::nullopt, "one.one.one.one", ServiceCandidate{"cloudflare dns", 5, 90}},
        {"DNS label, provider without one", udp, "DNS", 90, std::nullopt, "dns.example.org", ServiceCandidate{"example dns", 5, 90}},
        {"DNS label, no hostname", udp, "DNS", 90, std::nullopt, std::nullopt, ServiceCandidate{"dns", 5, 90}},
        {"encrypted DNS, no hostname", ip, "DoH/DoT", 90, std::nullopt, std::nullopt, ServiceCandidate{"dns over https/tls", 5, 90}},
        {"encrypted DNS with blank runs", ip, "DNS   over \t HTTPS", 95, std::nullopt, std::nullopt, ServiceCandidate{"dns over https/tls", 5, 95}},
        {"IMAP at gmail", ip, "IMAP", 90, std::nullopt, "imap.gmail.com", ServiceCandidate{"gmail", 5, 90}},
        {"IMAP elsewhere", ip, "IMAP", 90, std::nullopt, "mail.example.com", ServiceCandidate{"example imap", 5, 90}},
        {"IMAP without hostname", ip, "IMAP", 90, std::nullopt, std::nullopt, ServiceCandidate{"imap", 5, 90}},
        {"SSH whose short service is ssh", ip, "SSH", 90, std::nullopt, "ssh", ServiceCandidate{"ssh", 5, 90}},
        {"SSH at gmail is not the mail rule", ip, "SSH", 90, std::nullopt, "gmail.com", ServiceCandidate{"gmail ssh", 5, 90}},
        {"protocol label, TLS name decides", ip, "TLS", 90, "drive.google.com", std::nullopt, ServiceCandidate{"google drive", 2, 55}},
        {"protocol label, DNS name decides", ip, "HTTP/2", 90, std::nullopt, "zoom.us", ServiceCandidate{"zoom", 2, 50}},
        {"protocol label, endpoint decides", "Example.COM:443", "HTTP/2", 90, std::nullopt, std::nullopt, ServiceCandidate{"example.com:443", 0, 0}},
        {"weight 80", ip, "Zoom", 80, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 5, 80}},
        {"weight 79", ip, "Zoom", 79, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 4, 79}},
        {"weight 60", ip, "Zoom", 60, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 4, 60}},
        {"weight 59", ip, "Zoom", 59, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 3, 59}},
        {"weight 40", ip, "Zoom", 40, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 3, 40}},
        {"weight 39", ip, "Zoom", 39, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 2, 39}},
        {"no weight", ip, "Zoom", std::nullopt, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 2, 0}},
        {"repeated words", ip, "Chat chat", 90, std::nullopt, std::nullopt, ServiceCandidate{"chat", 5, 90}},
        {"alias gives its owning service", ip, "Zoom  Phone", 90, std::nullopt, std::nullopt, ServiceCandidate{"zoom", 5, 90}},
        {"large provider refined by TLS name", ip, "Google", 90, "drive.google.com", std::nullopt, ServiceCandidate{"google drive", 5, 90}},
        {"large provider without refinement", ip, "Google", 90, "www.google.com", std::nullopt, ServiceCandidate{"www.google.com", 5, 90}},
        {"large provider without hostname", ip, "Google", 90, std::nullopt, std::nullopt, ServiceCandidate{"google", 5, 90}},
        {"unusable TLS name is not replaced by the DNS name", ip, "Google", 90, "bad name.com", "drive.google.com", ServiceCandidate{"google", 5, 90}},
        {"TLS name an IP literal, DNS name decides", ip, std::nullopt, std::nullopt, "10.0.0.1", "drive.google.com", ServiceCandidate{"google drive", 2, 50}},
        {"no label and no names", "Example.COM:443", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ServiceCandidate{"example.com:443", 0, 0}},
        {"blank label gives nothing", ip, "   ", 90, "zoom.us", std::nullopt, ServiceCandidate{"zoom", 2, 55}},
        {"ICMP everywhere gives no candidate", "1.2.3.4:ICMP", "ICMP", 90, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Turns each owned optional string into an optional view on the row's own text, which
        // outlives the call.
        auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
            if (!text) return std::nullopt;
            return std::string_view(*text);
        };
        EXPECT_EQ(service_candidate_from_signals(catalog, c.endpoint, view(c.label), c.confidence, view(c.tls), view(c.dns)),
                  c.expected)
            << c.name;
    }
}

// The forms without a catalog read the process's built-in catalog.
TEST(IdentityOnActiveCatalog, BuiltInCatalogLabelsCommonFlows) {
    // Aliases resolve to their owning service even with doubled blanks, as "Skype for  Business"
    // giving "microsoft teams" shows.
    EXPECT_EQ(normalize_service_id("Teams"), "microsoft teams");
    EXPECT_EQ(normalize_service_id("AWS"), "amazon aws");
    EXPECT_EQ(normalize_service_id("Skype for  Business"), "microsoft teams");
    EXPECT_EQ(normalize_service_id("Messenger"), "facebook");
    EXPECT_EQ(normalize_service_id("dns"), "dns");
    // The built-in catalog gives "google public dns" for google, which is not of the "{provider}
    // dns" form, so its entry wins over the fallback. "akamai" falls back.
    EXPECT_EQ(provider_dns_service_id("cloudflare"), "cloudflare dns");
    EXPECT_EQ(provider_dns_service_id("google"), "google public dns");
    EXPECT_EQ(provider_dns_service_id("akamai"), "akamai dns");
    // A text that already names a DNS service is not made "... dns dns".
    EXPECT_EQ(provider_dns_service_id("cloudflare dns"), "cloudflare dns");
    // A text already ending in "dns" in any case comes back unchanged, its case included.
    EXPECT_EQ(provider_dns_service_id("example DNS"), "example DNS");

    const std::string ip = "142.250.1.1:443";
    const std::string udp = "10.0.0.1:53 (UDP)";
    // Beyond the fixture rows, these cover resolver host names ("one.one.one.one", "dns.google"),
    // a provider read from a "-dns" host, an unknown label kept in lower case ("ms teams"), and
    // hostname rules that beat the provider ("googlevideo" to "youtube", "s3" to "amazon s3").
    // They also cover a content-network TLS name deciding without a label.
    const CandidateCase cases[] = {
        {"DNS at a provider with a -dns alias", udp, "DNS", 90, std::nullopt, "cloudflare.com", ServiceCandidate{"cloudflare dns", 5, 90}},
        {"DNS at a resolver's own host name", udp, "DNS", 90, std::nullopt, "one.one.one.one", ServiceCandidate{"cloudflare dns", 5, 90}},
        {"DNS at a resolver named by its host", udp, "DNS", 90, std::nullopt, "example-dns.net", ServiceCandidate{"example dns", 5, 90}},
        {"DNS at Google's resolver", udp, "DNS", 90, std::nullopt, "dns.google", ServiceCandidate{"google public dns", 5, 90}},
        {"DNS at a provider without one", udp, "DNS", 90, std::nullopt, "dns.example.org", ServiceCandidate{"example dns", 5, 90}},
        {"DNS without a usable hostname", udp, "DNS", 90, std::nullopt, std::nullopt, ServiceCandidate{"dns", 5, 90}},
        {"encrypted DNS without a hostname", ip, "DoH/DoT", 90, std::nullopt, std::nullopt, ServiceCandidate{"dns over https/tls", 5, 90}},
        {"encrypted DNS with blank runs", ip, "DNS   over  HTTPS", 90, std::nullopt, std::nullopt, ServiceCandidate{"dns over https/tls", 5, 90}},
        {"IMAP at gmail", ip, "IMAP", 90, std::nullopt, "imap.gmail.com", ServiceCandidate{"gmail", 5, 90}},
        {"IMAP elsewhere", ip, "IMAP", 90, std::nullopt, "mail.example.com", ServiceCandidate{"example imap", 5, 90}},
        {"IMAP without a hostname", ip, "IMAP", 90, std::nullopt, std::nullopt, ServiceCandidate{"imap", 5, 90}},
        {"SSH whose short service is ssh", ip, "SSH", 90, std::nullopt, "ssh", ServiceCandidate{"ssh", 5, 90}},
        {"SSH at gmail", ip, "SSH", 90, std::nullopt, "gmail.com", ServiceCandidate{"gmail ssh", 5, 90}},
        {"TLS label, the TLS name decides", ip, "TLS", 90, "drive.google.com", std::nullopt, ServiceCandidate{"google drive", 2, 55}},
        {"HTTP/2 label, the DNS name decides", ip, "HTTP/2", 90, std::nullopt, "zoom.us", ServiceCandidate{"zoom", 2, 50}},
        {"no label and no names", "Example.COM:443", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ServiceCandidate{"example.com:443", 0, 0}},
        {"repeated words", ip, "Chat chat", 90, std::nullopt, std::nullopt, ServiceCandidate{"chat", 5, 90}},
        {"a label the catalog does not know stays itself", ip, "MS Teams", 90, std::nullopt, std::nullopt, ServiceCandidate{"ms teams", 5, 90}},
        {"an alias gives its owning service", ip, "Skype", 90, std::nullopt, std::nullopt, ServiceCandidate{"microsoft teams", 5, 90}},
        {"large provider refined by the TLS name", ip, "Google", 90, "drive.google.com", std::nullopt, ServiceCandidate{"google drive", 5, 90}},
        {"large provider named by a hostname rule", ip, "Google", 90, "rr1---sn-ab.googlevideo.com", std::nullopt, ServiceCandidate{"youtube", 5, 90}},
        {"large provider without refinement", ip, "Google", 90, "www.google.com", std::nullopt, ServiceCandidate{"www.google.com", 5, 90}},
        {"a provider refined by its hostname", ip, "AmazonAWS", 90, "bucket.s3.amazonaws.com", std::nullopt, ServiceCandidate{"amazon s3", 5, 90}},
        {"TLS name an IP literal, the DNS name decides", ip, std::nullopt, std::nullopt, "10.0.0.1", "drive.google.com", ServiceCandidate{"google drive", 2, 50}},
        {"TLS name of a content network", ip, std::nullopt, std::nullopt, "a248.e.akamai.net", std::nullopt, ServiceCandidate{"akamai", 2, 55}},
    };
    for (const auto& c : cases) {
        auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
            if (!text) return std::nullopt;
            return std::string_view(*text);
        };
        EXPECT_EQ(service_candidate_from_signals(c.endpoint, view(c.label), c.confidence, view(c.tls), view(c.dns)), c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace quillvane_domain::identity
