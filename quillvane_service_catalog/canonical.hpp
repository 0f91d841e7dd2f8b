// The canonical bytes of catalog JSON (no white space, object members in ascending byte
// order of their keys) and the SHA-256 digest text over catalog bytes.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_service_catalog {

// Canonical JSON of a matcher snapshot: the bytes that are digested and signed.
std::string canonical_json(const ServiceMatcherSnapshot& snapshot);

// Canonical JSON of a generic value tree.
std::string canonical_json_of_value(const nlohmann::json& value);

// Canonical JSON of any JSON document, read as a generic value (every key and value kept,
// numbers as written). Fails on unreadable JSON and on an object with a repeated key.
Result<std::string> canonical_json_of_text(std::string_view json);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string catalog_digest(std::string_view bytes);

}  // namespace quillvane_service_catalog
