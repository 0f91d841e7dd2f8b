/*
 * Loads the fixture catalog JSON from the source tree and parses it. Failures are reported as
 * non-fatal test errors, so callers receive empty text or a default ServiceCatalog instead of the
 * test stopping here.
 */
#include "catalog_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillvane_service_catalog::testing {

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT lets the test go on: an unopened file gives empty text, which then
    // fails parsing with its own message.
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string fixture_catalog_text() {
    return read_text_file(std::filesystem::path(QUILLVANE_SOURCE_DIR) /
                          "quillvane_service_catalog/tests/data/fixture_catalog.json");
}

ServiceCatalog fixture_catalog() {
    auto catalog = ServiceCatalog::parse_and_validate(fixture_catalog_text());
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    // A default catalog keeps callers running after a reported parse failure. Its zero versions
    // fail validate.
    return catalog.value_or(ServiceCatalog{});
}

}  // namespace quillvane_service_catalog::testing
