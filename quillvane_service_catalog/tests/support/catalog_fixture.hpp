// Test helpers: the small fixture catalog and file reading.
#pragma once

#include <filesystem>
#include <string>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_service_catalog::testing {

std::string read_text_file(const std::filesystem::path& path);

// The text of tests/data/fixture_catalog.json.
std::string fixture_catalog_text();

// The fixture catalog, read and validated.
ServiceCatalog fixture_catalog();

}  // namespace quillvane_service_catalog::testing
