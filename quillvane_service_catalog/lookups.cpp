// Lookups over a validated catalog: linear scans in list order, first match wins.
#include <algorithm>

#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_service_catalog {
namespace {

// Compares each element with text exactly and case-sensitively, so an empty list never contains
// anything.
bool contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// True when at least one token appears among the labels, so an empty token list or empty labels
// give false. Labels are compared exactly as given, without normalizing them.
bool any_label_matches(const std::vector<std::string>& tokens, const std::vector<std::string>& labels) {
    for (const auto& token : tokens) {
        if (contains(labels, token)) return true;
    }
    return false;
}

}  // namespace

// Resolves the id or alias in two passes, so a flow service's own id wins over another flow
// service that lists the same string as an alias. Among aliases, the first flow service in list
// order wins. Returns nothing when normalized_identity yields nothing or no flow service matches.
std::optional<std::string> ServiceCatalog::canonical_flow_service_id(std::string_view id_or_alias) const {
    auto normal = normalized_identity(id_or_alias);
    if (!normal) return std::nullopt;
    for (const auto& flow : flow_services) {
        if (flow.flow_service_id == *normal) return normal;
    }
    for (const auto& flow : flow_services) {
        if (contains(flow.flow_service_aliases, *normal)) return flow.flow_service_id;
    }
    return std::nullopt;
}

// The second scan finds the entry whose id canonical_flow_service_id returned and hands back its
// owning service_id.
std::optional<std::string> ServiceCatalog::service_id_for_flow_service(std::string_view id_or_alias) const {
    auto flow_id = canonical_flow_service_id(id_or_alias);
    if (!flow_id) return std::nullopt;
    for (const auto& flow : flow_services) {
        if (flow.flow_service_id == *flow_id) return flow.service_id;
    }
    return std::nullopt;
}

// Tries the text first as a service's own id and then as a flow-service id or alias. For example,
// an alias that names no service directly still yields the entry of the service that owns its flow
// service.
const ServiceCatalogEntry* ServiceCatalog::service(std::string_view id) const {
    if (auto normal = normalized_identity(id)) {
        for (const auto& entry : services) {
            if (entry.service_id == *normal) return &entry;
        }
    }
    if (auto owner = service_id_for_flow_service(id)) {
        for (const auto& entry : services) {
            if (entry.service_id == *owner) return &entry;
        }
    }
    return nullptr;
}

bool ServiceCatalog::is_large_provider(std::string_view flow_service_id_or_alias) const {
    // False both when the flow service is unknown and when its owner has no service entry.
    auto owner = service_id_for_flow_service(flow_service_id_or_alias);
    if (!owner) return false;
    const ServiceCatalogEntry* entry = service(*owner);
    return entry != nullptr && entry->large_provider;
}

bool ServiceCatalog::is_generic_provider(std::string_view flow_service_id_or_alias) const {
    auto owner = service_id_for_flow_service(flow_service_id_or_alias);
    if (!owner) return false;
    const ServiceCatalogEntry* entry = service(*owner);
    return entry != nullptr && entry->generic_provider;
}

std::optional<ProviderMatch> ServiceCatalog::provider_from_token(std::string_view token) const {
    // The token is normalized once and then checked against the provider rules in list order. An
    // empty normalized token matches nothing.
    const std::string normal = normalized_token(token);
    if (normal.empty()) return std::nullopt;
    for (const auto& rule : provider_tokens) {
        if (contains(rule.tokens, normal)) return ProviderMatch{rule.flow_service_id, rule.display_name};
    }
    return std::nullopt;
}

// First collects the distinct provider flow ids that any label names, then returns the first
// hostname rule whose tokens meet a label and whose required provider, if set, was collected. For
// example, if the label example named provider p, a rule with token mail requiring p would match
// labels {mail, example}.
std::optional<std::string> ServiceCatalog::service_from_hostname_labels(const std::vector<std::string>& labels) const {
    if (labels.empty()) return std::nullopt;
    std::vector<std::string> providers;
    for (const auto& label : labels) {
        if (auto provider = provider_from_token(label); provider && !contains(providers, provider->flow_service_id)) {
            providers.push_back(std::move(provider->flow_service_id));
        }
    }
    for (const auto& rule : hostname_rules) {
        if (!any_label_matches(rule.any_tokens, labels)) continue;
        if (rule.required_provider && !contains(providers, *rule.required_provider)) continue;
        return rule.flow_service_id;
    }
    return std::nullopt;
}

std::optional<std::string> ServiceCatalog::refine_provider(const std::vector<std::string>& labels,
                                                           std::string_view provider_id) const {
    // The provider id is canonicalized first, so an alias of the provider selects the same
    // refinement rules as its id.
    auto provider = canonical_flow_service_id(provider_id);
    if (!provider || labels.empty()) return std::nullopt;
    for (const auto& rule : provider_refinements) {
        if (rule.provider_flow_service_id == *provider && any_label_matches(rule.any_tokens, labels)) {
            return rule.flow_service_id;
        }
    }
    return std::nullopt;
}

std::optional<std::string> ServiceCatalog::exact_hostname_service(std::string_view host) const {
    // Trims, strips leading and trailing dots and lowercases before an exact comparison, so "
    // .Mail.Example.COM. " is looked up as "mail.example.com".
    std::string_view text = quillvane_support::trim(host);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    const std::string lowered = quillvane_support::ascii_lowercase(text);
    for (const auto& rule : exact_hostnames) {
        if (rule.hostname == lowered) return rule.flow_service_id;
    }
    return std::nullopt;
}

}  // namespace quillvane_service_catalog
