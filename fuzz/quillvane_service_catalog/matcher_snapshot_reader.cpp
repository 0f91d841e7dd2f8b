// Matcher snapshots as SET_SERVICE_CATALOG delivers them: reading, the compact and
// canonical writers, and validation of the catalog made from a snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/catalog.hpp"

// Any snapshot that reads must read back equal through both the compact and the canonical writer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillvane_service_catalog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto snapshot = read_matcher_snapshot(text);
    if (!snapshot) return 0;
    auto compact = read_matcher_snapshot(write_matcher_snapshot_compact(*snapshot));
    auto canonical = read_matcher_snapshot(canonical_json(*snapshot));
    if (!compact || !(*compact == *snapshot) || !canonical || !(*canonical == *snapshot)) std::abort();
    // Builds a catalog from the snapshot by hand. Each service uses its id for the first two
    // fields, the Infrastructure category and two empty fields, and keeps its two provider flags.
    ServiceCatalog catalog;
    catalog.schema_version = snapshot->schema_version;
    catalog.catalog_version = snapshot->catalog_version;
    // published_at is fixed text, since a snapshot carries no publication time.
    catalog.published_at = "matcher-snapshot";
    for (const auto& s : snapshot->services) {
        catalog.services.push_back({s.service_id, s.service_id, ServiceCategory::Infrastructure, {}, {},
                                    s.large_provider, s.generic_provider});
    }
    catalog.flow_services = snapshot->flow_services;
    catalog.provider_tokens = snapshot->provider_tokens;
    catalog.hostname_rules = snapshot->hostname_rules;
    catalog.provider_refinements = snapshot->provider_refinements;
    catalog.exact_hostnames = snapshot->exact_hostnames;
    // Successor validation against itself and the exact-hostname lookup run only on a catalog that
    // validates; their results are ignored.
    if (catalog.validate()) {
        (void)catalog.validate_successor_of(catalog);
        (void)catalog.exact_hostname_service("a.b");
    }
    return 0;
}
