/*
 * Keeps one process-wide service catalog that readers share and that a newer matcher snapshot can
 * replace. The first read builds it from the bundled text, signature record and public key,
 * checking both the catalog signature and the matcher-snapshot signature, and passes any failure
 * to broken_invariant. Readers copy the current handle under a shared lock, so a replacement swaps
 * the slot without touching handles already returned. A replacement is verified, size-limited,
 * digest-checked, parsed and validated before the unique lock is taken, and is swapped in only
 * when its version is newer, which bumps a generation counter callers can watch.
 */
#include "quillvane_service_catalog/active_catalog_set.hpp"

#include <fmt/format.h>

#include "quillvane_service_catalog/broken_invariant.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_service_catalog {
namespace active_catalog_set {
namespace {

using quillvane_support::error;

// A snapshot carries only matching data, so the fields it lacks get fixed values: the id doubles
// as display name, every service is Infrastructure, and published_at holds a marker string.
ServiceCatalog catalog_from_snapshot(ServiceMatcherSnapshot snapshot) {
    ServiceCatalog catalog;
    catalog.schema_version = snapshot.schema_version;
    catalog.catalog_version = snapshot.catalog_version;
    catalog.identity_generation = snapshot.identity_generation;
    catalog.published_at = "matcher-snapshot";
    catalog.services.reserve(snapshot.services.size());
    for (auto& entry : snapshot.services) {
        ServiceCatalogEntry service;
        // Copied before the id is moved out on the next line; in the other order the display name
        // would read a moved-from string.
        service.display_name = entry.service_id;
        service.service_id = std::move(entry.service_id);
        service.category = ServiceCategory::Infrastructure;
        service.large_provider = entry.large_provider;
        service.generic_provider = entry.generic_provider;
        catalog.services.push_back(std::move(service));
    }
    catalog.flow_services = std::move(snapshot.flow_services);
    catalog.provider_tokens = std::move(snapshot.provider_tokens);
    catalog.hostname_rules = std::move(snapshot.hostname_rules);
    catalog.provider_refinements = std::move(snapshot.provider_refinements);
    catalog.exact_hostnames = std::move(snapshot.exact_hostnames);
    return catalog;
}

}  // namespace

Result<ServiceCatalogHandle> build_initial_catalog(const TrustedCatalogSource& source) {
    // The catalog signature covers the canonical JSON of the text, so the layout of the bundled
    // file does not affect it.
    auto catalog = ServiceCatalog::parse_and_validate(source.catalog_text);
    if (!catalog) return error("bundled service catalog is invalid: " + catalog.error());
    auto record = read_catalog_signature(source.signature_record_text);
    if (!record) return error("bundled service catalog signature is invalid: " + record.error());
    auto body = canonical_json_of_text(source.catalog_text);
    if (!body) return error("bundled service catalog JSON is invalid: " + body.error());
    if (!verify_catalog_signature_with_key(source.public_key, *body, record->signature)) {
        return error("bundled service catalog signature is valid");
    }
    // A second signature covers the matcher snapshot derived from the parsed catalog, tying the
    // matching data to the same key.
    if (!verify_catalog_signature_with_key(source.public_key, canonical_json(catalog->matcher_snapshot()),
                                           record->matcher_signature)) {
        return error("bundled service matcher signature is valid");
    }
    return std::make_shared<const ServiceCatalog>(std::move(*catalog));
}

void ActiveCatalogSlot::ensure_built() {
    // call_once lets the first caller build while any others wait. lock_ is taken only after the
    // build, so ensure_built must not be called while lock_ is held.
    std::call_once(built_, [this] {
        auto initial = build_initial_catalog(source_);
        if (!initial) broken_invariant(initial.error());
        std::unique_lock guard(lock_);
        active_ = std::move(*initial);
        // This release pairs with the acquire load in generation.
        generation_.fetch_add(1, std::memory_order_release);
    });
}

ServiceCatalogHandle ActiveCatalogSlot::current() {
    ensure_built();
    std::shared_lock guard(lock_);
    // The copy is taken under the shared lock so it cannot interleave with a swap.
    return active_;
}

std::uint64_t ActiveCatalogSlot::generation() {
    ensure_built();
    return generation_.load(std::memory_order_acquire);
}

Result<bool> ActiveCatalogSlot::replace_authenticated_matcher_snapshot_json(std::string_view snapshot_json,
                                                                            std::string_view digest,
                                                                            std::string_view signature) {
    // The signature is checked over the exact bytes received, before any size, digest or parse
    // step.
    if (auto verified = verify_catalog_signature_with_key(source_.public_key, snapshot_json, signature);
        !verified) {
        return std::unexpected(verified.error());
    }
    return replace_matcher_snapshot_json(snapshot_json, digest);
}

Result<bool> ActiveCatalogSlot::replace_matcher_snapshot_json(std::string_view snapshot_json,
                                                              std::string_view digest) {
    // Size comes first, so an oversized body is never hashed or parsed.
    if (snapshot_json.size() > MAX_MATCHER_SNAPSHOT_BYTES) {
        return error(fmt::format("service matcher snapshot exceeds {} bytes", MAX_MATCHER_SNAPSHOT_BYTES));
    }
    // The supplied digest is trimmed and lower-cased before it is compared with catalog_digest of
    // the body.
    if (catalog_digest(snapshot_json) != quillvane_support::ascii_lowercase(quillvane_support::trim(digest))) {
        return error("service matcher snapshot digest does not match");
    }
    auto snapshot = read_matcher_snapshot(snapshot_json);
    if (!snapshot) return error("service matcher snapshot JSON is invalid: " + snapshot.error());
    auto candidate = std::make_shared<ServiceCatalog>(catalog_from_snapshot(*snapshot));
    if (auto valid = candidate->validate(); !valid) return std::unexpected(valid.error());

    // Parsing and validation run without the lock. ensure_built runs before lock_ is taken because
    // its first run takes the same lock.
    ensure_built();
    std::unique_lock guard(lock_);
    // An identical active snapshot returns true and changes nothing; a swap returns false.
    if (active_->matcher_snapshot() == *snapshot) {
        return true;
    }
    // Only a strictly newer version replaces the active catalog, and only if validate_successor_of
    // accepts it. With active version 7, a different candidate also at 7 is an error.
    if (candidate->catalog_version > active_->catalog_version) {
        if (auto successor = candidate->validate_successor_of(*active_); !successor) {
            return std::unexpected(successor.error());
        }
        active_ = std::move(candidate);
        generation_.fetch_add(1, std::memory_order_release);
        return false;
    }
    return error(fmt::format("service matcher version {} must be newer than active version {}",
                             candidate->catalog_version, active_->catalog_version));
}

ActiveCatalogSlot& active_catalog() {
    // Never destroyed: lane, capture and reactor threads may still read the catalog while
    // the process exits.
    static ActiveCatalogSlot* const ACTIVE_CATALOG = new ActiveCatalogSlot(TrustedCatalogSource{
        std::string(builtin_catalog_text()), std::string(builtin_catalog_signature_text()), builtin_public_key()});
    return *ACTIVE_CATALOG;
}

}  // namespace active_catalog_set

// These free functions forward to the single slot returned by active_catalog.
ServiceCatalogHandle active_matcher_catalog() { return active_catalog_set::active_catalog().current(); }

std::uint64_t active_matcher_catalog_generation() { return active_catalog_set::active_catalog().generation(); }

Result<bool> replace_authenticated_matcher_snapshot_json(std::string_view snapshot_json, std::string_view digest,
                                                         std::string_view signature) {
    return active_catalog_set::active_catalog().replace_authenticated_matcher_snapshot_json(snapshot_json, digest,
                                                                                            signature);
}

}  // namespace quillvane_service_catalog
