// Code identity of a running peer, standing in on Linux for the platform's code-signing
// service. A program satisfies the helper's code requirement when it is a root-owned,
// write-protected executable with a root-owned signature file "<executable>.sig" beside it,
// holding an Ed25519 signature by the maker's key over its identifier, its signing team and
// the SHA-256 of its bytes; every library it maps is as well protected; and the process is
// neither dumpable nor traced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_platform_macos/peer_identity.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::code_signing {

using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

// The build-time settings: the companion application's identifier, the maker's signing-team
// identifier, and the maker's Ed25519 public key as 64 hex digits (empty: nobody satisfies
// the requirement).
std::string_view configured_app_identifier();
std::string_view configured_team_identifier();
std::string_view configured_public_key_hex();

// "anchor apple generic and identifier \"<identifier>\" and certificate leaf[subject.OU] = \"<team>\""
std::string requirement_text(std::string_view identifier, std::string_view team);

// A compiled requirement: the anchor key the signature must verify with, and the identifier
// and team the signature must name.
struct Requirement {
    PublicKey anchor{};
    std::string identifier;
    std::string team;
};

// Compiles the requirement text against the anchor key (64 hex digits). Any text other than
// the three clauses with quoted strings, or a missing or malformed key, fails.
quillvane_support::Result<Requirement> compile_requirement(std::string_view text, std::string_view anchor_key_hex);

// The signed statement about one executable.
struct SignedRecord {
    std::string identifier;
    std::string team;
    Digest executable_sha256{};
};

// The exact bytes that are signed: a fixed text header and three length-prefixed fields.
std::string canonical_record(const SignedRecord& record);

// The signature file: "quillvane-codesign-v1\n" then lines "identifier <text>",
// "team <text>", "sha256 <64 hex>", "signature <128 hex>", each ending with "\n".
struct SignatureFile {
    SignedRecord record;
    Signature signature{};
};
std::string format_signature_file(const SignatureFile& file);
quillvane_support::Result<SignatureFile> parse_signature_file(std::string_view text);

// Ed25519 over the canonical record.
Signature sign_record(const SignedRecord& record, const SecretKey& secret);
bool verify_record(const SignedRecord& record, const Signature& signature, const PublicKey& key);

// A new Ed25519 key pair from the system's random source.
struct KeyPair {
    PublicKey public_key{};
    SecretKey secret_key{};
};
KeyPair generate_key_pair();

// SHA-256 of every byte of the open file, read from its start (the file offset is unused).
quillvane_support::Result<Digest> sha256_of_file(int fd);

// Identifiers and teams are non-empty printable ASCII without quotes or backslashes, at most
// 255 bytes, so that they fit both the requirement text and the signature file.
bool is_valid_identifier(std::string_view text);

// Hex of lower-case digits; parsing accepts either case and exactly 2*N digits.
std::string to_hex(std::span<const std::uint8_t> bytes);
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text);

// How the check opens, for reading, the two files it reads (the peer's executable and its
// signature file), so tests can count or redirect them. Each is found first on a checked
// mount; the path given is the /proc/self/fd path of its O_PATH descriptor. Defaults to
// open(2) with O_RDONLY | O_CLOEXEC | O_NONBLOCK.
using FileOpener = std::function<quillvane_support::UniqueFd(const std::string& path)>;

// What must hold of a signed peer at every admission, whether its token was seen before or
// not: it is not dumpable (so no other process of its user may attach to it or write its
// memory) and not traced.
quillvane_support::Result<void> check_process_sealed(const peer_identity::PeerProcess& process);

// Every file-backed executable mapping of the process (its program and every library)
// lies on a file system that will answer and in a regular file that is owned by root, not
// writable by group or others and without an extended ACL, judged through
// /proc/<pid>/map_files (a file deleted since it was mapped included).
quillvane_support::Result<void> check_executable_mappings(const peer_identity::PeerProcess& process);

// Whether the running code of `process`, whose token was `token`, satisfies `requirement`:
// its program and signature file (neither touched before its file system is known not to be
// FUSE or a network file system), its executable mappings, and the process sealed as above.
// The token is read again after the check and must be unchanged. Every failure is an error
// (that is, "not satisfied").
quillvane_support::Result<void> check_code_validity(const peer_identity::PeerProcess& process,
                                                    const peer_identity::AuditToken& token,
                                                    const Requirement& requirement,
                                                    const FileOpener& opener = {});

}  // namespace quillvane_platform_macos::code_signing
