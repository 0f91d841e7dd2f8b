/*
 * Turns a flow's raw signals (endpoint text, a classifier label with its confidence, a TLS server
 * name, a DNS name) into normalised host and service ids. The endpoint helpers strip a " (UDP)"
 * suffix, split off a port and recognise protocol suffixes, and normalize_host_token and
 * normalize_hostname_signal build on them. The service helpers collapse white space, lowercase,
 * map aliases through the catalog and reject labels made only of protocol words.
 * service_candidate_from_signals tries the label first, then the TLS name, then the DNS name, then
 * the endpoint. Each catalog function has a twin that uses the active matcher catalog.
 */
#include "quillvane_domain/identity.hpp"

#include <array>

#include "quillvane_naming/naming.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_domain::identity {
namespace {

using quillvane_service_catalog::active_matcher_catalog;
using quillvane_support::ascii_lowercase;
using quillvane_support::trim;

// Checked by character range rather than with <cctype>, so the locale has no effect and bytes at
// or above 0x80 never count as letters.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The empty text is not digits, so an empty port or an empty numeric suffix is refused.
bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// An optional "+", then decimal digits only, at most `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view text, std::uint32_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!is_ascii_digits(text)) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        // The check after each digit keeps value at most max*10+9, so the callers' bounds of 255
        // and 65535 cannot overflow it; "70000" is refused at its fifth digit, while "+0080" gives
        // 80.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

// Pieces between characters that are not ASCII letters or digits.
std::vector<std::string_view> label_tokens(std::string_view label) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // Running i up to size lets the end act as one more separator that closes the last piece:
    // "imap.gmail-2" gives "imap", "gmail", "2", and runs of separators give no empty tokens.
    for (std::size_t i = 0; i <= label.size(); ++i) {
        if (i == label.size() || !is_ascii_alnum(label[i])) {
            if (i > start) tokens.push_back(label.substr(start, i - start));
            start = i + 1;
        }
    }
    return tokens;
}

// Rejoins the white-space pieces with single blanks and drops blanks at both ends: " Cloud  DNS "
// gives "Cloud DNS", and all-blank text gives "".
std::string join_whitespace_pieces(std::string_view text) {
    std::string out;
    for (std::string_view piece : quillvane_support::split_whitespace(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view candidate : words) {
        if (candidate == word) return true;
    }
    return false;
}

// Maps a label confidence to a strength: none or below 40 gives 2, 40 to 59 gives 3, 60 to 79
// gives 4, 80 and above gives 5. A label without confidence thus ranks like the TLS and DNS
// fallbacks.
std::uint8_t label_strength(std::optional<std::uint8_t> weight) {
    if (!weight) return 2;
    if (*weight >= 80) return 5;
    if (*weight >= 60) return 4;
    if (*weight >= 40) return 3;
    return 2;
}

// The label's service id before normalisation (step "label reading"), or none when the
// label gives nothing.
std::optional<std::string> label_service_id(const ServiceCatalog& catalog, std::string_view label,
                                            const std::optional<std::string>& hostname) {
    const std::string joined = join_whitespace_pieces(label);
    if (joined.empty()) return std::nullopt;
    // `clean` keeps its case for the alias lookups; `lowered` serves only the DNS word checks.
    const std::string clean = quillvane_naming::collapse_duplicate_tokens(joined);
    const std::string lowered = ascii_lowercase(clean);

    // Worked out only when a DNS or mail label needs the provider, and none when there is no
    // hostname.
    auto short_service = [&]() -> std::optional<std::string> {
        if (!hostname) return std::nullopt;
        return quillvane_naming::short_service_from_hostname_id(catalog, *hostname);
    };

    const bool plain_dns = one_of(lowered, {"dns", "dns service", "domain name system"});
    const bool encrypted_dns = one_of(lowered, {"doh dot", "doh/dot", "dns over https", "dns over https/tls"});
    // With a provider from the hostname, a DNS label becomes that provider's DNS service;
    // otherwise the generic "dns" or "dns over https/tls" id is used.
    if (plain_dns || encrypted_dns) {
        if (auto provider = short_service()) return provider_dns_service_id(catalog, *provider);
        return std::string(plain_dns ? "dns" : "dns over https/tls");
    }
    // Aliases are tried before any protocol handling, so a known alias wins even when its words
    // look like protocols.
    if (auto service = quillvane_naming::canonical_service_id_alias(catalog, clean)) return service;

    std::string text = clean;
    const auto tokens = label_tokens(clean);
    // A bare mail or ssh label is qualified by the provider: provider "example" with label "IMAP"
    // gives "example IMAP", and when the provider equals the label ignoring case, the provider
    // alone is used.
    if (tokens.size() == 1 &&
        one_of(ascii_lowercase(tokens[0]), {"imap", "imaps", "smtp", "smtps", "pop3", "pop3s", "ssh"})) {
        if (auto provider = short_service()) {
            text = quillvane_support::ascii_iequals(*provider, clean) ? *provider : *provider + " " + clean;
        }
    }
    quillvane_support::ascii_lowercase_in_place(text);
    const auto text_tokens = label_tokens(text);
    // After lowering, a two-token mail label of the gmail family, such as "google smtp" or
    // "gmail.imaps", folds to "gmail".
    if (text_tokens.size() == 2 && one_of(text_tokens[0], {"gmail", "google", "googlemail"}) &&
        one_of(text_tokens[1], {"imap", "imaps", "smtp", "smtps", "pop3", "pop3s"})) {
        text = "gmail";
    }
    // A label left with only protocol words and numbers, such as "TLS 1.3", gives none, and the
    // caller then falls back to the host-name signals.
    if (is_protocol_only_service_label(text)) return std::nullopt;
    return text;
}

// A hostname's app-aggregation service as a flow service id that is not only protocols.
std::optional<std::string> hostname_service(const ServiceCatalog& catalog, std::string_view name) {
    auto hostname = normalize_hostname_signal(name);
    if (!hostname) return std::nullopt;
    auto candidate = quillvane_naming::hostname_candidate_for_app_aggregation(catalog, *hostname);
    if (!candidate) return std::nullopt;
    auto id = normalize_flow_service_id(catalog, *candidate);
    // Protocol-only ids are refused here as well, so an aggregation candidate that normalises to
    // something like "https" gives no service.
    if (!id || is_protocol_only_service_label(*id)) return std::nullopt;
    return id;
}

}  // namespace

std::optional<EndpointProtocol> EndpointProtocol::from_endpoint_suffix(std::string_view suffix) {
    const std::string_view text = trim(suffix);
    // Only two suffix forms are accepted: "icmp" in any case gives Icmp with number 0, and
    // "IPPROTO-n" or "ipproto-n" with n from 0 to 255 gives Other n. A mixed-case prefix or any
    // other text gives none.
    if (text.size() == 4 && quillvane_support::ascii_iequals(text, "icmp")) {
        return EndpointProtocol{Kind::Icmp, 0};
    }
    if (text.size() >= 8 && (text.starts_with("IPPROTO-") || text.starts_with("ipproto-"))) {
        // The number is trimmed and may carry a plus, so "ipproto- +47" gives 47; "IPPROTO-256" is
        // refused.
        if (auto number = parse_unsigned(trim(text.substr(8)), 255)) {
            return EndpointProtocol{Kind::Other, static_cast<std::uint8_t>(*number)};
        }
    }
    return std::nullopt;
}

std::pair<std::string, bool> endpoint_without_udp_suffix(std::string_view endpoint) {
    constexpr std::string_view SUFFIX = " (UDP)";
    if (endpoint.size() >= SUFFIX.size() &&
        quillvane_support::ascii_iequals(endpoint.substr(endpoint.size() - SUFFIX.size()), SUFFIX)) {
        return {std::string(quillvane_support::trim_end(endpoint.substr(0, endpoint.size() - SUFFIX.size()))), true};
    }
    return {std::string(endpoint), false};
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_and_port(std::string_view endpoint) {
    const std::string_view text = trim(endpoint);
    // The bracketed form needs "]:" right after the host: "[::1]:443" gives ("::1", 443), while
    // "[::1]" or "[::1]443" give none.
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']', 1);
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        auto port = parse_unsigned(text.substr(close + 2), 65535);
        if (!port) return std::nullopt;
        return std::pair{std::string(text.substr(1, close - 1)), static_cast<std::uint16_t>(*port)};
    }
    const std::size_t colon = text.find(':');
    // Unbracketed text must hold exactly one colon, so a bare IPv6 address is never split. The
    // host part may be empty: ":80" gives ("", 80).
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    auto port = parse_unsigned(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    return std::pair{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

std::string normalize_bracketed_host(std::string_view host) {
    std::string_view text = trim(host);
    // Removes one pair of surrounding brackets and lowercases, so "[FE80::1]" gives "fe80::1".
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = trim(text.substr(1, text.size() - 2));
    }
    return ascii_lowercase(text);
}

std::string normalize_host_token(std::string_view input) {
    const std::string_view trimmed = trim(input);
    if (trimmed.empty()) return {};
    // The UDP suffix goes first, so that the last colon found below sits before the port or
    // protocol rather than inside the suffix.
    const std::string text = endpoint_without_udp_suffix(trimmed).first;
    const std::size_t colon = text.rfind(':');
    // A trailing protocol suffix is cut at the last colon: "[2001:db8::1]:icmp" gives
    // "2001:db8::1".
    if (colon != std::string::npos && EndpointProtocol::from_endpoint_suffix(std::string_view(text).substr(colon + 1))) {
        return normalize_bracketed_host(std::string_view(text).substr(0, colon));
    }
    // Otherwise a host:port pair keeps only its host, lowercased; any other text, a bare IPv6
    // address included, is unbracketed and lowercased as a whole.
    if (auto split = split_host_and_port(text)) {
        return ascii_lowercase(trim(split->first));
    }
    return normalize_bracketed_host(text);
}

std::optional<std::string> normalize_hostname_signal(std::string_view name) {
    std::string_view text = trim(name);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    // A blank, control byte or DEL anywhere rejects the name, so only single-word names reach
    // normalisation.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
    }
    std::string host = normalize_host_token(text);
    // A host that IpAddress::parse accepts is refused as an address rather than a name, while
    // "Example.COM:443." gives "example.com".
    if (host.empty() || quillvane_support::IpAddress::parse(host)) return std::nullopt;
    return host;
}

bool is_numeric_protocol_suffix(std::string_view token, std::string_view prefix) {
    // True for the prefix followed by one or more digits and nothing else: "tls13" with prefix
    // "tls", but neither "tls" nor "tls1a".
    return token.size() > prefix.size() && token.starts_with(prefix) && is_ascii_digits(token.substr(prefix.size()));
}

bool is_protocol_token(std::string_view token) {
    std::string reduced;
    for (char c : trim(token)) {
        // Non-alphanumerics are dropped before matching, so "TLS/1.3" given as one token reduces
        // to "tls13" and matches through the "tls" prefix.
        if (is_ascii_alnum(c)) reduced.push_back(c);
    }
    quillvane_support::ascii_lowercase_in_place(reduced);
    if (reduced.empty()) return false;
    static constexpr std::array<std::string_view, 23> WORDS = {
        "ip",   "arp",  "tcp",  "udp",  "tls",  "ssl",  "rtp",   "ip4",   "ip6",   "icmp",   "igmp",  "dtls",
        "quic", "http", "mdns", "rtcp", "ipv4", "ipv6", "icmp4", "icmp6", "https", "icmpv4", "icmpv6",
    };
    for (std::string_view word : WORDS) {
        if (reduced == word) return true;
    }
    // Version-numbered forms outside the fixed words, such as "icmpv5", "dtls12", "quic1" or
    // "ipv10", also count as protocols.
    for (std::string_view prefix : {"icmpv", "icmp", "tls", "dtls", "quic", "ipv", "ip"}) {
        if (is_numeric_protocol_suffix(reduced, prefix)) return true;
    }
    return false;
}

bool is_protocol_only_service_label(std::string_view label) {
    const auto tokens = label_tokens(label);
    bool any_protocol = false;
    for (std::string_view token : tokens) {
        if (is_protocol_token(token)) {
            any_protocol = true;
        } else if (!is_ascii_digits(token)) {
            return false;
        }
    }
    return any_protocol;
}

std::optional<std::string> normalize_flow_service_id(const ServiceCatalog& catalog, std::string_view label) {
    // The id is the collapsed, lowercased label, replaced by the catalog's canonical flow alias
    // when there is one; only empty or all-blank text gives none.
    std::string text = join_whitespace_pieces(label);
    if (text.empty()) return std::nullopt;
    quillvane_support::ascii_lowercase_in_place(text);
    if (auto canonical = quillvane_naming::canonical_flow_service_id_alias(catalog, text)) return canonical;
    return text;
}

std::optional<std::string> normalize_non_protocol_flow_service_id(const ServiceCatalog& catalog,
                                                                  std::string_view label) {
    auto id = normalize_flow_service_id(catalog, label);
    if (!id || is_protocol_only_service_label(*id)) return std::nullopt;
    return id;
}

std::optional<std::string> service_id_for_flow_service(const ServiceCatalog& catalog, std::string_view label) {
    auto id = normalize_flow_service_id(catalog, label);
    if (!id) return std::nullopt;
    // One step past normalize_flow_service_id: a flow id that the catalog gives an owning service
    // becomes that owner; otherwise the flow id itself is returned.
    if (auto owner = catalog.service_id_for_flow_service(*id)) return owner;
    return id;
}

std::optional<std::string> normalize_service_id(const ServiceCatalog& catalog, std::string_view label) {
    // Same result as service_id_for_flow_service for the same catalog and label.
    return service_id_for_flow_service(catalog, label);
}

std::string provider_dns_service_id(const ServiceCatalog& catalog, std::string_view provider) {
    // A provider text that already names a DNS service (the short service of a resolver's
    // own host name, such as "cloudflare dns") is that service; appending " dns" again would
    // report a service that does not exist.
    const std::string_view trimmed = quillvane_support::trim(provider);
    // Only the last blank-separated word is checked, so "example dns" already counts as a DNS
    // service but "dns example" does not.
    const std::size_t last_blank = trimmed.find_last_of(' ');
    if (last_blank != std::string_view::npos &&
        quillvane_support::ascii_iequals(trimmed.substr(last_blank + 1), "dns")) {
        if (auto service = quillvane_naming::canonical_service_id_alias(catalog, provider)) return std::move(*service);
        return std::string(provider);
    }
    // Otherwise "<provider>-dns" is tried as an alias; with no alias the text "<provider> dns"
    // comes back, so "example" gives "example dns". The provider text is neither trimmed nor
    // lowercased here.
    std::string dns_id(provider);
    dns_id += "-dns";
    if (auto service = quillvane_naming::canonical_service_id_alias(catalog, dns_id)) return std::move(*service);
    std::string fallback(provider);
    fallback += " dns";
    return fallback;
}

std::optional<ServiceCandidate> service_candidate_from_signals(const ServiceCatalog& catalog,
                                                               std::string_view endpoint,
                                                               std::optional<std::string_view> label,
                                                               std::optional<std::uint8_t> confidence,
                                                               std::optional<std::string_view> tls_server_name,
                                                               std::optional<std::string_view> dns_name) {
    std::optional<std::string> hostname;
    // The TLS name takes precedence over the DNS name; when the TLS name is given but does not
    // normalise, the DNS name is skipped and only the endpoint is tried.
    if (tls_server_name) {
        hostname = normalize_hostname_signal(*tls_server_name);
    } else if (dns_name) {
        hostname = normalize_hostname_signal(*dns_name);
    }
    if (!hostname) hostname = normalize_hostname_signal(endpoint);

    if (label) {
        // A label id is first refined through the hostname to a specific large-provider service,
        // and a large-provider id is then replaced by the hostname's app-aggregation candidate.
        // Each replacement must itself normalise to a non-protocol id, or the earlier id stays.
        if (auto label_id = label_service_id(catalog, *label, hostname)) {
            auto id = normalize_flow_service_id(catalog, *label_id);
            if (id && !is_protocol_only_service_label(*id)) {
                if (hostname) {
                    if (auto refined = quillvane_naming::specific_large_provider_service_from_hostname_id(
                            catalog, *hostname, *id)) {
                        if (auto normal = normalize_non_protocol_flow_service_id(catalog, *refined)) id = std::move(normal);
                    }
                }
                if (hostname && quillvane_naming::is_large_provider_service_id(catalog, *id)) {
                    if (auto candidate = quillvane_naming::hostname_candidate_for_app_aggregation(catalog, *hostname)) {
                        if (auto normal = normalize_non_protocol_flow_service_id(catalog, *candidate)) {
                            id = std::move(normal);
                        }
                    }
                }
                // The strength comes from label_strength, and the confidence itself is kept, 0
                // when absent.
                return ServiceCandidate{std::move(*id), label_strength(confidence), confidence.value_or(0)};
            }
        }
    }
    // Fallbacks for a missing or unusable label: the TLS name (strength 2, confidence 55), then
    // the DNS name (2, 50). Each is read from its own raw text, whichever source supplied the
    // hostname above.
    if (tls_server_name) {
        if (auto id = hostname_service(catalog, *tls_server_name)) return ServiceCandidate{std::move(*id), 2, 55};
    }
    if (dns_name) {
        if (auto id = hostname_service(catalog, *dns_name)) return ServiceCandidate{std::move(*id), 2, 50};
    }
    // Last resort: the endpoint text itself as an id, with strength and confidence 0.
    if (auto id = normalize_non_protocol_flow_service_id(catalog, endpoint)) {
        return ServiceCandidate{std::move(*id), 0, 0};
    }
    return std::nullopt;
}

// ---- on the active catalog ----

std::optional<std::string> normalize_flow_service_id(std::string_view label) {
    // Each overload below looks up the active matcher catalog at call time and forwards to the
    // catalog version above.
    return normalize_flow_service_id(*active_matcher_catalog(), label);
}
std::optional<std::string> normalize_non_protocol_flow_service_id(std::string_view label) {
    return normalize_non_protocol_flow_service_id(*active_matcher_catalog(), label);
}
std::optional<std::string> service_id_for_flow_service(std::string_view label) {
    return service_id_for_flow_service(*active_matcher_catalog(), label);
}
std::optional<std::string> normalize_service_id(std::string_view label) {
    return normalize_service_id(*active_matcher_catalog(), label);
}
std::string provider_dns_service_id(std::string_view provider) {
    return provider_dns_service_id(*active_matcher_catalog(), provider);
}
std::optional<ServiceCandidate> service_candidate_from_signals(std::string_view endpoint,
                                                               std::optional<std::string_view> label,
                                                               std::optional<std::uint8_t> confidence,
                                                               std::optional<std::string_view> tls_server_name,
                                                               std::optional<std::string_view> dns_name) {
    return service_candidate_from_signals(*active_matcher_catalog(), endpoint, label, confidence, tls_server_name,
                                          dns_name);
}

}  // namespace quillvane_domain::identity
