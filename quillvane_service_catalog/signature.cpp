/*
 * Provides the byte-level pieces of catalog signatures: one-time libsodium initialization, strict
 * standard Base64 decoding and encoding, Ed25519 detached-signature verification, and hexadecimal
 * conversion. Each function that reaches libsodium first runs ensure_sodium, either directly or
 * through decode_base64, so callers need no setup step. Verification decodes the trimmed signature
 * text, then checks its length and only then the signature itself.
 */
#include "quillvane_service_catalog/signature.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quillvane_service_catalog/sodium_init.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_service_catalog {

void ensure_sodium() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait for a single initialization. sodium_init
    // returns a negative value only on failure, so a library that is already initialized is not
    // treated as an error.
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::fputs("quillvane_service_catalog: libsodium could not be initialised\n", stderr);
            std::abort();
        }
    });
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    ensure_sodium();
    // libsodium's decoder takes some bytes above 0x7F for alphabet characters; only the
    // standard alphabet and padding may reach it.
    for (char c : text) {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/' || c == '=';
        if (!alphabet) return std::nullopt;
    }
    // Room for every byte the text could hold, so that a long valid text is decoded whole
    // and judged by its length afterwards instead of being mistaken for invalid Base64.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    // With no ignore set and no end pointer, any character left undecoded makes the call fail.
    // Example: an 88-character signature gets 69 bytes of room and decodes to 64 bytes. The empty
    // text decodes to zero bytes and is accepted here.
    const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                                     nullptr, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0) return std::nullopt;
    out.resize(length);
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    // The encoded length counts a terminating NUL, so 64 bytes give 88 characters plus one.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

Result<void> verify_catalog_signature_with_key(const PublicKey& key, std::string_view message,
                                               std::string_view signature_text) {
    auto signature = decode_base64(quillvane_support::trim(signature_text));
    if (!signature) return quillvane_support::error("service catalog signature is not valid base64");
    // The length test runs first, so a decode of the wrong size is reported as invalid rather than
    // passed to verification. The empty text is one such case.
    if (signature->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) != 0) {
        return quillvane_support::error("service catalog signature is invalid");
    }
    return {};
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // Writes the high nibble first with lowercase digits, so 0xA5 becomes "a5".
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0xF]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text, std::size_t size) {
    // Requires exactly two digits per byte. For example, text "0aFF" with size 2 gives {0x0a,
    // 0xff}, while with size 3 it gives nothing.
    if (text.size() != size * 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace quillvane_service_catalog
