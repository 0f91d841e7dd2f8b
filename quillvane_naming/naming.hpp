// Hostname naming rules: a hostname becomes the id of the service behind it through the
// catalog's exact hostnames, hostname rules, provider tokens and refinements, with a short
// descriptor from its main label as the fallback; hostnames are ranked by what they say
// about their service.
//
// Every function comes in two forms: one that reads the process's active catalog for the
// duration of the call, and one that takes the catalog to use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_naming {

using quillvane_service_catalog::ServiceCatalog;

// Trimmed of white space and of dots at both ends, ASCII lower case; none when empty or an
// IP address literal.
std::optional<std::string> normalize_hostname_for_service_id(std::string_view hostname);

// "dns", "doh", "dot", "resolver" or "resolvers", after trimming and ASCII lower-casing.
bool is_generic_dns_token(std::string_view label);

// The words of `text` without later repeats (ASCII case-insensitive), joined by one blank.
std::string collapse_duplicate_tokens(std::string_view text);

// The dot-separated labels of a hostname, each trimmed of everything but ASCII letters and
// digits at both ends and lower-cased; empty labels dropped.
std::vector<std::string> hostname_labels(std::string_view hostname);

std::optional<std::string> canonical_service_id_alias(std::string_view id_or_alias);
std::optional<std::string> canonical_service_id_alias(const ServiceCatalog& catalog, std::string_view id_or_alias);

std::optional<std::string> canonical_flow_service_id_alias(std::string_view id_or_alias);
std::optional<std::string> canonical_flow_service_id_alias(const ServiceCatalog& catalog,
                                                           std::string_view id_or_alias);

bool is_large_provider_service_id(std::string_view id_or_alias);
bool is_large_provider_service_id(const ServiceCatalog& catalog, std::string_view id_or_alias);

std::optional<std::string> provider_service_id_from_token(std::string_view token);
std::optional<std::string> provider_service_id_from_token(const ServiceCatalog& catalog, std::string_view token);

// A provider's flow service id, else a descriptor made from the token.
std::optional<std::string> provider_or_descriptor_token_id(std::string_view token);
std::optional<std::string> provider_or_descriptor_token_id(const ServiceCatalog& catalog, std::string_view token);

std::optional<std::string> short_service_from_hostname_id(std::string_view hostname);
std::optional<std::string> short_service_from_hostname_id(const ServiceCatalog& catalog, std::string_view hostname);

std::optional<std::string> specific_large_provider_service_from_hostname_id(std::string_view hostname,
                                                                            std::string_view provider_id);
std::optional<std::string> specific_large_provider_service_from_hostname_id(const ServiceCatalog& catalog,
                                                                            std::string_view hostname,
                                                                            std::string_view provider_id);

std::optional<std::string> hostname_candidate_for_app_aggregation(std::string_view hostname);
std::optional<std::string> hostname_candidate_for_app_aggregation(const ServiceCatalog& catalog,
                                                                  std::string_view hostname);

bool is_generic_provider_bucket_service_id(std::string_view id);
bool is_generic_provider_bucket_service_id(const ServiceCatalog& catalog, std::string_view id);

// 0: a generic provider bucket; 1: the hostname is its own candidate; 2: a candidate other
// than the hostname; 3: unclassified (empty, or an IP literal). Among 0..2 higher is more
// specific; 3 ranks below all.
std::uint8_t hostname_identity_class(std::string_view hostname);
std::uint8_t hostname_identity_class(const ServiceCatalog& catalog, std::string_view hostname);

}  // namespace quillvane_naming
