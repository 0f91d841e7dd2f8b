/*
 * Creates, loads and stores Ed25519 signing keys and produces the signed texts that catalogs and
 * snapshot replacements carry. Keys travel as hexadecimal text through hex_text and decode_hex,
 * and signatures travel as Base64 through encode_base64. signature_record_for_catalog validates a
 * catalog before signing both its canonical body and its matcher snapshot. catalog_request_line
 * signs a snapshot text byte for byte, exactly as given.
 */
#include "quillvane_service_catalog/signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/sodium_init.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/json_writer.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_service_catalog {

using quillvane_support::error;

Result<SigningKey> generate_signing_key() {
    ensure_sodium();
    SigningKey key;
    if (crypto_sign_keypair(key.public_key.data(), key.secret.data()) != 0) {
        return error("failed to generate signing key");
    }
    return key;
}

Result<SigningKey> signing_key_from_hex(std::string_view text) {
    ensure_sodium();
    const std::string_view digits = quillvane_support::trim(text);
    SigningKey key;
    std::array<std::uint8_t, 32> seed{};
    // The 64-byte form is tried first. Its first 32 bytes are the seed, and the whole text is
    // checked against the derived key further down.
    if (auto whole = decode_hex(digits, 64)) {
        std::copy(whole->begin(), whole->begin() + 32, seed.begin());
    } else if (auto only_seed = decode_hex(digits, 32)) {
        std::copy(only_seed->begin(), only_seed->end(), seed.begin());
    } else {
        return error("signing key must be 128 or 64 hexadecimal digits");
    }
    if (crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data()) != 0) {
        return error("failed to derive signing key");
    }
    sodium_memzero(seed.data(), seed.size());
    // Only the full form is compared. Its public half must equal the one derived from the seed,
    // and lowercasing the input lets upper-case digits pass.
    if (digits.size() == 128 && hex_text(key.secret) != quillvane_support::ascii_lowercase(digits)) {
        return error("signing key does not match its seed");
    }
    return key;
}

Result<std::string> read_catalog_file(const std::filesystem::path& path) {
    quillvane_support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return error("failed to read " + path.string() + ": " + std::strerror(errno));
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) continue;
            return error("failed to read " + path.string() + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        // Catalog files are small; a file past any catalog limit is not one.
        if (text.size() + static_cast<std::size_t>(n) > 4 * MAX_CATALOG_JSON_BYTES) {
            return error("failed to read " + path.string() + ": file too large");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

Result<SigningKey> read_signing_key_file(const std::filesystem::path& path) {
    auto text = read_catalog_file(path);
    if (!text) return error("failed to read signing key " + path.string() + ": " + text.error());
    auto key = signing_key_from_hex(*text);
    // The file text holds the secret digits, so it is wiped whether or not parsing succeeded. The
    // trailing newline that write_signing_key_file adds is dropped by the trim in
    // signing_key_from_hex.
    sodium_memzero(text->data(), text->size());
    if (!key) return error("failed to read signing key " + path.string() + ": " + key.error());
    return key;
}

Result<void> write_signing_key_file(const std::filesystem::path& path, const SigningKey& key) {
    // O_EXCL fails on an existing file and O_NOFOLLOW fails on a final symbolic link, so the key
    // only goes into a newly created file with requested mode 0600.
    quillvane_support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return error("failed to write signing key " + path.string() + ": " + std::strerror(errno));
    }
    std::string text = hex_text(key.secret) + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // write may accept fewer bytes than asked, so each pass resumes at the first unwritten
        // byte.
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is copied before the buffer is wiped, so the message reports the write's own
            // cause.
            const int saved = errno;
            sodium_memzero(text.data(), text.size());
            return error("failed to write signing key " + path.string() + ": " + std::strerror(saved));
        }
        written += static_cast<std::size_t>(n);
    }
    sodium_memzero(text.data(), text.size());
    return {};
}

std::string sign_catalog_bytes(const SigningKey& key, std::string_view message) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), key.secret.data());
    return encode_base64(signature);
}

std::string signing_key_id(const PublicKey& key) {
    // The 18-character prefix plus the first 15 hex digits, which cover seven and a half bytes of
    // the public key, make 33 characters.
    return "quillvane-catalog-" + hex_text(key).substr(0, 15);
}

Result<std::string> signature_record_for_catalog(const SigningKey& key, std::string_view catalog_json) {
    // Validation comes first, so no record is produced for a catalog the parser rejects, and its
    // error is passed on unchanged.
    auto catalog = ServiceCatalog::parse_and_validate(catalog_json);
    if (!catalog) return std::unexpected(catalog.error());
    auto body = canonical_json_of_text(catalog_json);
    if (!body) return error("service catalog JSON is invalid: " + body.error());
    const std::string matcher = canonical_json(catalog->matcher_snapshot());
    std::string out = "{\n  \"schema_version\": 2,\n  \"key_id\": ";
    quillvane_support::json::write_string(out, signing_key_id(key.public_key));
    out += ",\n  \"signature\": ";
    // The body signature covers the text canonical_json_of_text returned, not the raw
    // catalog_json.
    quillvane_support::json::write_string(out, sign_catalog_bytes(key, *body));
    out += ",\n  \"matcher_signature\": ";
    quillvane_support::json::write_string(out, sign_catalog_bytes(key, matcher));
    out += "\n}\n";
    return out;
}

std::string catalog_request_line(const SigningKey& key, std::string_view snapshot_json) {
    std::string out;
    quillvane_support::json::Writer w(out);
    w.begin_object();
    w.field("schema_version", std::uint32_t{1});
    w.field("catalog_json", snapshot_json);
    // The digest and the signature are both taken over snapshot_json byte for byte. The tests show
    // that re-indenting the text afterwards makes the signature fail.
    w.field("digest", catalog_digest(snapshot_json));
    w.field("signature", sign_catalog_bytes(key, snapshot_json));
    w.end_object();
    return out;
}

}  // namespace quillvane_service_catalog
