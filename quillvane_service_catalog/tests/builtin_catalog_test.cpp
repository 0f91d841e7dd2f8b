#include <gtest/gtest.h>

#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/canonical.hpp"

namespace quillvane_service_catalog {
namespace {

TEST(BuiltinCatalog, FirstUseVerifiesBothSignaturesAndServesTheBuiltInCatalog) {
    auto handle = active_matcher_catalog();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->catalog_version, 1u);
    EXPECT_EQ(handle->schema_version, 2u);
    // The same checks the first use made, spelled out.
    auto record = read_catalog_signature(builtin_catalog_signature_text());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->key_id.size(), 33u);
    EXPECT_TRUE(verify_catalog_signature(bundled_catalog_body(), record->signature));
    EXPECT_TRUE(verify_catalog_signature(canonical_json(handle->matcher_snapshot()), record->matcher_signature));
    EXPECT_FALSE(verify_catalog_signature(bundled_catalog_body() + " ", record->signature));
}

TEST(BuiltinCatalog, StaysWithinLimitsAndCoversTheMajorServices) {
    EXPECT_LE(builtin_catalog_text().size(), MAX_CATALOG_JSON_BYTES);
    EXPECT_TRUE(builtin_catalog_text().ends_with("}\n"));
    auto handle = active_matcher_catalog();
    EXPECT_LE(write_matcher_snapshot_compact(handle->matcher_snapshot()).size(), MAX_MATCHER_SNAPSHOT_BYTES);
    for (const char* id : {"youtube", "netflix", "spotify", "zoom", "microsoft teams", "dropbox", "facebook",
                           "google", "microsoft", "amazon aws", "cloudflare", "akamai", "fastly",
                           "windows update", "whatsapp", "duckduckgo"}) {
        EXPECT_NE(handle->service(id), nullptr) << id;
    }
    EXPECT_TRUE(handle->is_generic_provider("aws"));
    EXPECT_TRUE(handle->is_large_provider("google"));
    EXPECT_FALSE(handle->is_generic_provider("youtube"));
}

}  // namespace
}  // namespace quillvane_service_catalog
