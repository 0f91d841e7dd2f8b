// Ed25519 signatures over catalog bytes, carried as standard Base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/result.hpp"

namespace quillvane_service_catalog {

using quillvane_support::Result;

using PublicKey = std::array<std::uint8_t, 32>;

// Standard-alphabet Base64 with exactly the padding its length calls for and zero unused
// bits; none for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Verifies `signature_text` (trimmed, then Base64) as an Ed25519 signature over exactly
// `message` under `key`. Errors: "service catalog signature is not valid base64",
// "service catalog signature is invalid".
Result<void> verify_catalog_signature_with_key(const PublicKey& key, std::string_view message,
                                               std::string_view signature_text);

std::string hex_text(std::span<const std::uint8_t> bytes);
// Exactly `size` bytes written as hexadecimal digits (either case); none otherwise.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text, std::size_t size);

}  // namespace quillvane_service_catalog
