// The service catalog: which services exist, which flow services (the labels flows are
// reported under) belong to them, and which hostname tokens, labels and exact host names
// point to which flow service. Records, their JSON readers and writers, validation, the
// successor rules and the lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_support/result.hpp"

namespace quillvane_service_catalog {

using quillvane_support::Result;

// Kind of service; written as "app", "cloud_platform", "cdn_edge_delivery" or
// "infrastructure".
enum class ServiceCategory : std::uint8_t { App, CloudPlatform, CdnEdgeDelivery, Infrastructure };

std::string_view service_category_word(ServiceCategory category);

struct ServiceCatalogEntry {
    std::string service_id;
    std::string display_name;
    ServiceCategory category = ServiceCategory::Infrastructure;
    std::optional<std::string> organization_id;
    std::optional<std::string> organization;
    bool large_provider = false;
    bool generic_provider = false;

    friend bool operator==(const ServiceCatalogEntry&, const ServiceCatalogEntry&) = default;
};

struct FlowServiceCatalogEntry {
    std::string flow_service_id;
    std::string service_id;
    std::vector<std::string> flow_service_aliases;

    friend bool operator==(const FlowServiceCatalogEntry&, const FlowServiceCatalogEntry&) = default;
};

struct ProviderTokenRule {
    std::string flow_service_id;
    std::string display_name;
    std::vector<std::string> tokens;

    friend bool operator==(const ProviderTokenRule&, const ProviderTokenRule&) = default;
};

struct HostnameRule {
    std::string flow_service_id;
    std::vector<std::string> any_tokens;
    std::optional<std::string> required_provider;

    friend bool operator==(const HostnameRule&, const HostnameRule&) = default;
};

struct ProviderRefinementRule {
    std::string provider_flow_service_id;
    std::string flow_service_id;
    std::vector<std::string> any_tokens;

    friend bool operator==(const ProviderRefinementRule&, const ProviderRefinementRule&) = default;
};

struct ExactHostnameRule {
    std::string hostname;
    std::string flow_service_id;

    friend bool operator==(const ExactHostnameRule&, const ExactHostnameRule&) = default;
};

struct ServiceMatcherEntry {
    std::string service_id;
    bool large_provider = false;
    bool generic_provider = false;

    friend bool operator==(const ServiceMatcherEntry&, const ServiceMatcherEntry&) = default;
};

// The matcher projection of a catalog: what a replacement carries and what is digested
// and signed. `identity_generation` is not part of the JSON; every snapshot read gets 2.
struct ServiceMatcherSnapshot {
    std::uint32_t schema_version = 2;
    std::uint64_t catalog_version = 0;
    std::vector<ServiceMatcherEntry> services;
    std::vector<FlowServiceCatalogEntry> flow_services;
    std::vector<ProviderTokenRule> provider_tokens;
    std::vector<HostnameRule> hostname_rules;
    std::vector<ProviderRefinementRule> provider_refinements;
    std::vector<ExactHostnameRule> exact_hostnames;
    std::uint64_t identity_generation = 2;

    friend bool operator==(const ServiceMatcherSnapshot&, const ServiceMatcherSnapshot&) = default;
};

// The signature record of the built-in catalog.
struct ServiceCatalogSignature {
    std::uint32_t schema_version = 0;
    std::string key_id;
    std::string signature;
    std::string matcher_signature;
};

// A provider found for a hostname token.
struct ProviderMatch {
    std::string flow_service_id;
    std::string display_name;

    friend bool operator==(const ProviderMatch&, const ProviderMatch&) = default;
};

// The full catalog. Immutable once validated; shared read-only.
struct ServiceCatalog {
    std::uint32_t schema_version = 2;
    std::uint64_t catalog_version = 0;
    std::string published_at;
    std::vector<ServiceCatalogEntry> services;
    std::vector<FlowServiceCatalogEntry> flow_services;
    std::vector<ProviderTokenRule> provider_tokens;
    std::vector<HostnameRule> hostname_rules;
    std::vector<ProviderRefinementRule> provider_refinements;
    std::vector<ExactHostnameRule> exact_hostnames;
    std::uint64_t identity_generation = 2;

    // Reads at most 65536 bytes of catalog JSON and validates the result.
    static Result<ServiceCatalog> parse_and_validate(std::string_view json);

    // Success, or the text of the first rule that fails.
    Result<void> validate() const;

    // Both catalogs valid, this one strictly newer than `previous` and removing none of its
    // services, flow services or aliases.
    Result<void> validate_successor_of(const ServiceCatalog& previous) const;

    ServiceMatcherSnapshot matcher_snapshot() const;

    // ---- lookups: first match in list order ----

    // The flow service id that an id or alias (in any spacing or ASCII case) names.
    std::optional<std::string> canonical_flow_service_id(std::string_view id_or_alias) const;
    // The service that owns the flow service an id or alias names.
    std::optional<std::string> service_id_for_flow_service(std::string_view id_or_alias) const;
    std::optional<std::string> canonical_service_id(std::string_view id_or_alias) const {
        return service_id_for_flow_service(id_or_alias);
    }
    // The entry of a service id, or of the service owning a flow service id or alias;
    // valid as long as this catalog.
    const ServiceCatalogEntry* service(std::string_view id) const;
    bool is_large_provider(std::string_view flow_service_id_or_alias) const;
    bool is_generic_provider(std::string_view flow_service_id_or_alias) const;
    std::optional<ProviderMatch> provider_from_token(std::string_view token) const;
    // `labels` are already normalised hostname labels; compared byte for byte.
    std::optional<std::string> service_from_hostname_labels(const std::vector<std::string>& labels) const;
    std::optional<std::string> refine_provider(const std::vector<std::string>& labels,
                                               std::string_view provider_id) const;
    std::optional<std::string> exact_hostname_service(std::string_view host) const;
};

// ---- normal forms and rule checks ----

// Pieces between white space joined by one blank, ASCII lower case; none when empty.
std::optional<std::string> normalized_identity(std::string_view text);

// Trimmed, stripped of non-alphanumeric ASCII at both ends, ASCII lower case.
std::string normalized_token(std::string_view text);

Result<void> validate_normalized_identity(std::string_view value, std::string_view kind);
Result<void> validate_token(std::string_view token, std::string_view kind);
Result<void> validate_tokens(const std::vector<std::string>& tokens, std::string_view kind);

// ---- JSON ----

// Readers: the record, or the reader's error text (with its position).
Result<ServiceCatalog> read_service_catalog(std::string_view json);
Result<ServiceMatcherSnapshot> read_matcher_snapshot(std::string_view json);
Result<ServiceCatalogSignature> read_catalog_signature(std::string_view json);

// Compact JSON, keys in definition order, no white space.
std::string write_matcher_snapshot_compact(const ServiceMatcherSnapshot& snapshot);

// The snapshot as a generic JSON value whose objects are key-sorted maps.
nlohmann::json matcher_snapshot_value_tree(const ServiceMatcherSnapshot& snapshot);

inline constexpr std::size_t MAX_CATALOG_JSON_BYTES = 65536;
inline constexpr std::size_t MAX_MATCHER_SNAPSHOT_BYTES = 49152;

}  // namespace quillvane_service_catalog
