// The process-wide active catalog: built on first use from the built-in signed catalog,
// read through shared read-only handles, and replaced only by a newer signed matcher
// snapshot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_service_catalog/signature.hpp"

namespace quillvane_service_catalog {

// A shared, read-only handle; it stays valid and unchanged after a replacement.
using ServiceCatalogHandle = std::shared_ptr<const ServiceCatalog>;

namespace active_catalog_set {

// What a slot trusts: the catalog it starts with, that catalog's signature record and the
// one public key that verifies both built-in signatures and every replacement.
struct TrustedCatalogSource {
    std::string catalog_text;
    std::string signature_record_text;
    PublicKey public_key{};
};

// Reads, validates and verifies the starting catalog of `source`. Errors name the step:
// "bundled service catalog is invalid: {cause}", "bundled service catalog signature is
// invalid: {cause}", "bundled service catalog signature is valid" (catalog signature
// failed), "bundled service matcher signature is valid" (matcher signature failed).
Result<ServiceCatalogHandle> build_initial_catalog(const TrustedCatalogSource& source);

// One active-catalog slot behind a reader-writer lock. The process has one (ACTIVE_CATALOG,
// reached through `active_matcher_catalog` and `replace_authenticated_matcher_snapshot_json`);
// tests make their own with their own key.
class ActiveCatalogSlot {
public:
    explicit ActiveCatalogSlot(TrustedCatalogSource source) : source_(std::move(source)) {}
    ActiveCatalogSlot(const ActiveCatalogSlot&) = delete;
    ActiveCatalogSlot& operator=(const ActiveCatalogSlot&) = delete;

    // The active catalog; the first call of the slot builds it (a starting catalog that
    // fails its checks ends the process: built-in data is an invariant, not input).
    ServiceCatalogHandle current();
    // Raised each time the active catalog is set: a handle taken after reading a value stays
    // the active catalog for as long as the value is unchanged.
    std::uint64_t generation();

    // Verifies `signature` over exactly `snapshot_json` first, then replaces the active
    // catalog with the snapshot's catalog. True: the snapshot equals the active one and
    // nothing changed. False: the catalog was replaced. Error: nothing changed.
    Result<bool> replace_authenticated_matcher_snapshot_json(std::string_view snapshot_json,
                                                             std::string_view digest,
                                                             std::string_view signature);

private:
    // The replacement without the signature test; reachable only after it.
    Result<bool> replace_matcher_snapshot_json(std::string_view snapshot_json, std::string_view digest);
    void ensure_built();

    TrustedCatalogSource source_;
    std::once_flag built_;
    std::shared_mutex lock_;
    ServiceCatalogHandle active_;
    std::atomic<std::uint64_t> generation_{0};
};

// The process-wide slot, created on first use and never destroyed (threads may still read
// it while the process exits).
ActiveCatalogSlot& active_catalog();

}  // namespace active_catalog_set

// The active catalog of the process. Holds the read lock only while copying the handle;
// may be called with the capture state's mutex held.
ServiceCatalogHandle active_matcher_catalog();
// The generation of the active catalog (see `ActiveCatalogSlot::generation`).
std::uint64_t active_matcher_catalog_generation();

// `SET_SERVICE_CATALOG`: signature over the exact snapshot bytes, size (at most 49152
// bytes), digest, JSON, validation, then under the write lock the equality and successor
// tests. Never call with the capture state's mutex held.
Result<bool> replace_authenticated_matcher_snapshot_json(std::string_view snapshot_json, std::string_view digest,
                                                         std::string_view signature);

}  // namespace quillvane_service_catalog
