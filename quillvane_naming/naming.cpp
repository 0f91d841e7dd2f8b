/*
 * Turns a hostname into a service id by trying, in order, the catalog's exact hostnames, its rules
 * over the hostname's labels, and a provider or descriptor made from a chosen main label. The
 * aggregation candidate takes that id, except that a large provider is narrowed by the catalog's
 * refinement or else replaced by the normalized hostname. hostname_identity_class then ranks the
 * hostname by how its candidate relates to it. The text helpers need no catalog, and each
 * catalog-taking function has a twin that dereferences active_matcher_catalog() once per call.
 */
#include "quillvane_naming/naming.hpp"

#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_naming {
namespace {

using quillvane_service_catalog::active_matcher_catalog;
using quillvane_support::ascii_lowercase;
using quillvane_support::trim;

// The test is ASCII-only, so any byte of a non-ASCII character counts as not alphanumeric.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Strips every leading and trailing dot, not just one, and keeps the inner dots: "..a.b.." becomes
// "a.b".
std::string_view trim_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// labels must not be empty; both callers check this. With two labels, the second is chosen only
// when the first is a generic DNS token and the second is not: "dns.example" gives "example". With
// three or more, the scan starts at the second-to-last label and moves left, so the last label is
// never chosen. If every earlier label is generic, labels[n-2] is used: "doh.dns.com" gives "dns".
const std::string& main_label(const std::vector<std::string>& labels) {
    const std::size_t n = labels.size();
    if (n == 1) return labels[0];
    if (n == 2) {
        return is_generic_dns_token(labels[0]) && !is_generic_dns_token(labels[1]) ? labels[1] : labels[0];
    }
    // `i-- > 0` starts the scan at n-2 and stops after index 0 without the unsigned index
    // wrapping.
    for (std::size_t i = n - 1; i-- > 0;) {
        if (!is_generic_dns_token(labels[i])) return labels[i];
    }
    return labels[n - 2];
}

}  // namespace

// White space is trimmed before dots, so " .Example.COM. " gives "example.com". IP literals of
// either family give none.
std::optional<std::string> normalize_hostname_for_service_id(std::string_view hostname) {
    const std::string_view text = trim_dots(trim(hostname));
    if (text.empty()) return std::nullopt;
    std::string lowered = ascii_lowercase(text);
    if (quillvane_support::IpAddress::parse(lowered)) return std::nullopt;
    return lowered;
}

// The whole trimmed word must match, so "dnss" and "d ns" are not generic.
bool is_generic_dns_token(std::string_view label) {
    const std::string word = ascii_lowercase(trim(label));
    return word == "dns" || word == "doh" || word == "dot" || word == "resolver" || word == "resolvers";
}

// Keeps the first spelling of each word: "Video video Calls" gives "Video Calls". The views in
// kept point into text, which lives for the whole call.
std::string collapse_duplicate_tokens(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::string_view word : quillvane_support::split_whitespace(text)) {
        bool repeated = false;
        for (std::string_view earlier : kept) {
            if (quillvane_support::ascii_iequals(earlier, word)) {
                repeated = true;
                break;
            }
        }
        if (!repeated) kept.push_back(word);
    }
    std::string out;
    for (std::string_view word : kept) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    }
    return std::string(trim(out));
}

// Each piece is trimmed of white space and then of non-alphanumeric bytes at its ends, so inner
// '-' and '_' survive. For example, " .-a-.b_c_..éx. " gives a, b_c, x.
std::vector<std::string> hostname_labels(std::string_view hostname) {
    std::vector<std::string> labels;
    std::string_view rest = trim_dots(trim(hostname));
    while (true) {
        const std::size_t dot = rest.find('.');
        std::string_view piece = trim(rest.substr(0, dot));
        while (!piece.empty() && !is_ascii_alnum(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && !is_ascii_alnum(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) labels.push_back(ascii_lowercase(piece));
        // When no dot is left, substr has already taken the rest as the last label.
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return labels;
}

std::optional<std::string> canonical_service_id_alias(const ServiceCatalog& catalog, std::string_view id_or_alias) {
    return catalog.canonical_service_id(id_or_alias);
}

std::optional<std::string> canonical_flow_service_id_alias(const ServiceCatalog& catalog,
                                                           std::string_view id_or_alias) {
    return catalog.canonical_flow_service_id(id_or_alias);
}

bool is_large_provider_service_id(const ServiceCatalog& catalog, std::string_view id_or_alias) {
    return catalog.is_large_provider(id_or_alias);
}

std::optional<std::string> provider_service_id_from_token(const ServiceCatalog& catalog, std::string_view token) {
    // The catalog's flow_service_id is moved out of the returned provider.
    auto provider = catalog.provider_from_token(token);
    if (!provider) return std::nullopt;
    return std::move(provider->flow_service_id);
}

// A provider match wins. Otherwise the token is trimmed to alphanumerics, '-' and '_' at both
// ends, lower-cased, and '-' and '_' become blanks, so "example-shop" gives "example shop". A
// token that trims to nothing, such as "!!", gives none.
std::optional<std::string> provider_or_descriptor_token_id(const ServiceCatalog& catalog, std::string_view token) {
    if (auto provider = provider_service_id_from_token(catalog, token)) return provider;
    std::string_view text = trim(token);
    auto keep = [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; };
    while (!text.empty() && !keep(text.front())) text.remove_prefix(1);
    while (!text.empty() && !keep(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::string word = ascii_lowercase(text);
    if (word == "windowsupdate") return std::string("windows update");
    if (word == "msn" || word == "wpad") return word;
    for (char& c : word) {
        if (c == '-' || c == '_') c = ' ';
    }
    return word;
}

std::optional<std::string> short_service_from_hostname_id(const ServiceCatalog& catalog, std::string_view hostname) {
    if (auto exact = catalog.exact_hostname_service(hostname)) return exact;
    const std::vector<std::string> labels = hostname_labels(hostname);
    if (labels.empty()) return std::nullopt;
    if (auto ruled = catalog.service_from_hostname_labels(labels)) return ruled;
    return provider_or_descriptor_token_id(catalog, main_label(labels));
}

std::optional<std::string> specific_large_provider_service_from_hostname_id(const ServiceCatalog& catalog,
                                                                            std::string_view hostname,
                                                                            std::string_view provider_id) {
    return catalog.refine_provider(hostname_labels(hostname), provider_id);
}

std::optional<std::string> hostname_candidate_for_app_aggregation(const ServiceCatalog& catalog,
                                                                  std::string_view hostname) {
    // hostname_identity_class normalizes again before calling this; normalizing twice gives the
    // same text.
    auto normalized = normalize_hostname_for_service_id(hostname);
    if (!normalized) return std::nullopt;
    auto short_service = short_service_from_hostname_id(catalog, *normalized);
    // A hostname with no short service is its own candidate.
    if (!short_service) return normalized;
    if (catalog.is_large_provider(*short_service)) {
        if (auto refined = specific_large_provider_service_from_hostname_id(catalog, *normalized, *short_service)) {
            return refined;
        }
        return normalized;
    }
    return short_service;
}

bool is_generic_provider_bucket_service_id(const ServiceCatalog& catalog, std::string_view id) {
    // Repeated words are collapsed before lower-casing and an alias is mapped to its owner, so
    // "Google google" is tested as "google".
    std::string text = ascii_lowercase(trim(collapse_duplicate_tokens(id)));
    if (text.empty()) return false;
    if (auto owner = catalog.canonical_service_id(text)) text = std::move(*owner);
    return catalog.is_generic_provider(text);
}

std::uint8_t hostname_identity_class(const ServiceCatalog& catalog, std::string_view hostname) {
    auto normalized = normalize_hostname_for_service_id(hostname);
    if (!normalized) return 3;
    auto candidate = hostname_candidate_for_app_aggregation(catalog, *normalized);
    if (!candidate) return 3;
    if (is_generic_provider_bucket_service_id(catalog, *candidate)) return 0;
    return *candidate == *normalized ? 1 : 2;
}

// ---- on the active catalog ----

std::optional<std::string> canonical_service_id_alias(std::string_view id_or_alias) {
    // Each catalog-free form below takes active_matcher_catalog() once and passes that catalog to
    // its twin.
    return canonical_service_id_alias(*active_matcher_catalog(), id_or_alias);
}
std::optional<std::string> canonical_flow_service_id_alias(std::string_view id_or_alias) {
    return canonical_flow_service_id_alias(*active_matcher_catalog(), id_or_alias);
}
bool is_large_provider_service_id(std::string_view id_or_alias) {
    return is_large_provider_service_id(*active_matcher_catalog(), id_or_alias);
}
std::optional<std::string> provider_service_id_from_token(std::string_view token) {
    return provider_service_id_from_token(*active_matcher_catalog(), token);
}
std::optional<std::string> provider_or_descriptor_token_id(std::string_view token) {
    return provider_or_descriptor_token_id(*active_matcher_catalog(), token);
}
std::optional<std::string> short_service_from_hostname_id(std::string_view hostname) {
    return short_service_from_hostname_id(*active_matcher_catalog(), hostname);
}
std::optional<std::string> specific_large_provider_service_from_hostname_id(std::string_view hostname,
                                                                            std::string_view provider_id) {
    return specific_large_provider_service_from_hostname_id(*active_matcher_catalog(), hostname, provider_id);
}
std::optional<std::string> hostname_candidate_for_app_aggregation(std::string_view hostname) {
    return hostname_candidate_for_app_aggregation(*active_matcher_catalog(), hostname);
}
bool is_generic_provider_bucket_service_id(std::string_view id) {
    return is_generic_provider_bucket_service_id(*active_matcher_catalog(), id);
}
std::uint8_t hostname_identity_class(std::string_view hostname) {
    return hostname_identity_class(*active_matcher_catalog(), hostname);
}

}  // namespace quillvane_naming
