// The signing side of catalog signatures, for whoever maintains catalogs (the catalog tool
// and the build that signs the built-in catalog) and for tests that sign replacement
// snapshots. The helper itself only verifies.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_service_catalog/signature.hpp"

namespace quillvane_service_catalog {

struct SigningKey {
    // libsodium's Ed25519 secret key: the 32-byte seed followed by the public key.
    std::array<std::uint8_t, 64> secret{};
    PublicKey public_key{};
};

Result<SigningKey> generate_signing_key();

// 128 hexadecimal digits (the whole secret key) or 64 (the seed alone), white space around
// them ignored. A whole secret key must carry the public key its seed gives.
Result<SigningKey> signing_key_from_hex(std::string_view text);

// The whole content of a small file (a catalog, snapshot, key or signature record).
Result<std::string> read_catalog_file(const std::filesystem::path& path);

// Reads a key file written by `write_signing_key_file`.
Result<SigningKey> read_signing_key_file(const std::filesystem::path& path);

// Writes the secret key as hexadecimal digits and a newline into a new file of mode 0600;
// an existing file is never overwritten.
Result<void> write_signing_key_file(const std::filesystem::path& path, const SigningKey& key);

// Base64 of the Ed25519 signature over exactly `message`.
std::string sign_catalog_bytes(const SigningKey& key, std::string_view message);

// The 33-character name of a signing key: "quillvane-catalog-" and 15 hexadecimal digits
// of its public key.
std::string signing_key_id(const PublicKey& key);

// The signature record of a catalog text: the signature over its canonical body and the
// one over the canonical JSON of its matcher snapshot, pretty-printed with a final newline.
Result<std::string> signature_record_for_catalog(const SigningKey& key, std::string_view catalog_json);

// The one-line `SET_SERVICE_CATALOG` request for a snapshot text: schema version 1, the
// snapshot text itself, its digest and its signature.
std::string catalog_request_line(const SigningKey& key, std::string_view snapshot_json);

}  // namespace quillvane_service_catalog
