/*
 * Exposes the build-embedded catalog text and signature record as views over static arrays, turns
 * the embedded key into a PublicKey once, and routes catalog signature checks through that key.
 * Canonicalising the built-in text aborts the process instead of returning an error, because
 * built-in data that fails to parse breaks an invariant rather than rejecting input.
 */
#include "quillvane_service_catalog/bundled_catalog.hpp"

#include <algorithm>

#include "quillvane_service_catalog/broken_invariant.hpp"
#include "quillvane_service_catalog/builtin_data.hpp"
#include "quillvane_service_catalog/canonical.hpp"

namespace quillvane_service_catalog {

std::string_view builtin_catalog_text() {
    return {reinterpret_cast<const char*>(builtin_data::CATALOG_TEXT), builtin_data::CATALOG_TEXT_SIZE};
}

std::string_view builtin_catalog_signature_text() {
    return {reinterpret_cast<const char*>(builtin_data::SIGNATURE_RECORD_TEXT),
            builtin_data::SIGNATURE_RECORD_TEXT_SIZE};
}

const PublicKey& builtin_public_key() {
    // A function-local static, so the copy runs once and concurrent first callers wait for it to
    // finish.
    static const PublicKey KEY = [] {
        PublicKey key{};
        std::copy(std::begin(builtin_data::PUBLIC_KEY), std::end(builtin_data::PUBLIC_KEY), key.begin());
        return key;
    }();
    return KEY;
}

std::string bundled_catalog_body() {
    auto body = canonical_json_of_text(builtin_catalog_text());
    if (!body) broken_invariant("bundled service catalog JSON is invalid", body.error());
    return std::move(*body);
}

Result<void> verify_catalog_signature(std::string_view message, std::string_view signature_text) {
    return verify_catalog_signature_with_key(builtin_public_key(), message, signature_text);
}

}  // namespace quillvane_service_catalog
