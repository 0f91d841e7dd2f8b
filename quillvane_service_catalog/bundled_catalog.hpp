// The built-in signed catalog: its text, its signature record, the built-in public key and
// the signature test of catalog bytes under that key.
#pragma once

#include <string>
#include <string_view>

#include "quillvane_service_catalog/signature.hpp"

namespace quillvane_service_catalog {

std::string_view builtin_catalog_text();
std::string_view builtin_catalog_signature_text();
const PublicKey& builtin_public_key();

// Canonical JSON of the whole built-in catalog text read as a generic value: the bytes its
// `signature` covers.
std::string bundled_catalog_body();

// Verifies `signature_text` (Base64 Ed25519) over exactly `message` with the built-in
// public key. Errors: "service catalog signature is not valid base64", "service catalog
// signature is invalid".
Result<void> verify_catalog_signature(std::string_view message, std::string_view signature_text);

}  // namespace quillvane_service_catalog
