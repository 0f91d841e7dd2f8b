/*
 * Decides whether a peer process runs code signed for this program, and also provides the signing,
 * key and hex helpers behind the signature files. check_code_validity drives the check: it opens
 * the peer's executable through /proc/<pid>/exe and ties it to the audit token. It then confirms
 * the process is sealed, that the file is protected, and that the `.sig` file beside the
 * executable's path parses, names the required identifier and team, verifies under the anchor key
 * and matches the file's SHA-256. Finally it checks every executable mapping, then re-reads the
 * token and sealing so that nothing changed in between.
 */
#include "quillvane_platform_macos/code_signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "quillvane_platform_macos/file_security.hpp"
#include "quillvane_platform_macos/local_mounts.hpp"

#ifndef QUILLVANE_APP_IDENTIFIER
#define QUILLVANE_APP_IDENTIFIER "com.quillvane.app"
#endif
#ifndef QUILLVANE_TEAM_IDENTIFIER
#define QUILLVANE_TEAM_IDENTIFIER "QUILLVANE1"
#endif
#ifndef QUILLVANE_CODE_SIGNING_PUBLIC_KEY
#define QUILLVANE_CODE_SIGNING_PUBLIC_KEY ""
#endif

namespace quillvane_platform_macos::code_signing {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

// The first line of every signature file; format_signature_file writes it and parse_signature_file
// refuses any text that does not start with it.
constexpr std::string_view SIGNATURE_FILE_HEADER = "quillvane-codesign-v1\n";
// Put before each signed record, followed by a NUL, so a signature over a record can never also be
// read as a signature over some other kind of message made with the same key.
constexpr std::string_view RECORD_DOMAIN = "quillvane-codesign-record-v1";
// Bounds both the read and the parse of a signature file; a file of 4097 bytes fails with "file
// too large" in read_bounded.
constexpr std::size_t SIGNATURE_FILE_MAX_BYTES = 4096;
constexpr std::size_t IDENTIFIER_MAX_BYTES = 255;
// Upper bound on the /proc/<pid>/maps text; a process with more mappings than fit is refused
// rather than checked in part.
constexpr std::size_t MAPS_MAX_BYTES = 16 * 1024 * 1024;

void ensure_sodium() {
    // Idempotent and thread-safe; it fails only without a random source, which the
    // key generation below would then report by aborting inside libsodium.
    static const int initialised = sodium_init();
    (void)initialised;
}

std::string errno_text() { return std::strerror(errno); }

// Lower-case hex without leading zeros, as /proc/<pid>/map_files names address ranges.
std::string fmt_hex(std::uint64_t value) {
    // A 64-bit value needs at most 16 hex digits, and to_chars writes no terminator, so the
    // conversion always fits and `ec` has nothing to report; for example 0x7f00 gives "7f00".
    char buffer[17];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    (void)ec;
    return std::string(buffer, end);
}

// Accepts both cases, so from_hex reads "AB" and "ab" alike, while to_hex writes lower case only;
// -1 marks any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four bytes, most significant first: 5 becomes 00 00 00 05, and 300 becomes 00 00 01 2c.
void append_u32be(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Tokens of the requirement language as far as the helper's requirement uses it: words
// (with brackets and dots), "=", and double-quoted strings without escapes.
struct RequirementToken {
    enum class Kind { Word, Equals, String } kind;
    std::string text;
};

// Gives nullopt for an unclosed quote, a quoted value that fails is_valid_identifier, or any
// character that is neither whitespace, '=', a quote nor a word character; compile_requirement
// then reports unreadable text.
std::optional<std::vector<RequirementToken>> tokenize_requirement(std::string_view text) {
    std::vector<RequirementToken> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++at;
        } else if (c == '=') {
            tokens.push_back({RequirementToken::Kind::Equals, "="});
            ++at;
        } else if (c == '"') {
            // Strings end at the next quote, because there are no escapes; is_valid_identifier
            // also refuses quotes and backslashes, so a value can never hold either.
            const auto close = text.find('"', at + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view value = text.substr(at + 1, close - at - 1);
            if (!is_valid_identifier(value)) {
                return std::nullopt;
            }
            tokens.push_back({RequirementToken::Kind::String, std::string(value)});
            at = close + 1;
        } else {
            std::size_t end = at;
            while (end < text.size()) {
                const char w = text[end];
                const bool word_char = (w >= 'a' && w <= 'z') || (w >= 'A' && w <= 'Z') || (w >= '0' && w <= '9') ||
                                       w == '[' || w == ']' || w == '.' || w == '_';
                if (!word_char) {
                    break;
                }
                ++end;
            }
            // Nothing was consumed, so the character at `at` is outside every accepted class (for
            // example '(' or '!'), and the whole text is refused instead of skipping it.
            if (end == at) {
                return std::nullopt;
            }
            tokens.push_back({RequirementToken::Kind::Word, std::string(text.substr(at, end - at))});
            at = end;
        }
    }
    return tokens;
}

// Lines "name value" of the signature file, in their fixed order.
std::optional<std::string_view> take_line(std::string_view& rest, std::string_view name) {
    // Each line must end in '\n' and read as name, one space, value; with name "team", the line
    // "team X" gives "X", while "team" or "teamX Y" gives nullopt. The line is consumed even on a
    // mismatch, but the caller then refuses the whole file.
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(name.size() + 1);
}

// Asks for one byte more than `limit`, so a longer file is noticed without reading all of it;
// short reads and EINTR loop, and end of file stops early. With limit 4096, a 4097-byte file
// fails.
Result<std::string> read_bounded(int fd, std::size_t limit) {
    std::string text(limit + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error("read failed: " + errno_text());
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > limit) {
        return error("file too large");
    }
    text.resize(length);
    return text;
}

// Read-only and close-on-exec. O_NONBLOCK keeps the open from blocking on a FIFO, and O_NOCTTY
// keeps a terminal from becoming the controlling one. On failure the UniqueFd is empty and errno
// is left for the caller's errno_text.
UniqueFd open_default(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// A file the system trusts as signed code or signature: a regular root-owned file, not
// writable by group or others, without an extended ACL, still linked in its directory
// unless `allow_deleted` (a library mapped before a package upgrade removed it).
Result<struct stat> check_protected_file(int fd, std::string_view what, bool allow_deleted) {
    // The checks run in a fixed order, and the first that fails names the file through `what`; the
    // stat result is returned so callers can compare its device and inode.
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return error(std::string(what) + " status unavailable: " + errno_text());
    }
    if (!S_ISREG(status.st_mode)) {
        return error(std::string(what) + " is not a regular file");
    }
    if (status.st_uid != 0) {
        return error(std::string(what) + " is not owned by root");
    }
    if ((status.st_mode & 0022) != 0) {
        return error(std::string(what) + " is writable by group or others");
    }
    // A link count of zero means the file was unlinked after it was opened or mapped.
    if (status.st_nlink == 0 && !allow_deleted) {
        return error(std::string(what) + " has been deleted");
    }
    const auto acl = platform_runtime::file_security::file_has_extended_acl(fd);
    if (!acl) {
        return error(std::string(what) + " ACL unavailable: " + acl.error());
    }
    if (*acl) {
        return error(std::string(what) + " carries an extended ACL");
    }
    return status;
}

}  // namespace

std::string_view configured_app_identifier() { return QUILLVANE_APP_IDENTIFIER; }
std::string_view configured_team_identifier() { return QUILLVANE_TEAM_IDENTIFIER; }
// Weak so that the admission test builds a second helper whose key is made at build time
// (its secret never leaves the build tree); every other program links this definition.
__attribute__((weak)) std::string_view configured_public_key_hex() { return QUILLVANE_CODE_SIGNING_PUBLIC_KEY; }

// One to 255 bytes of printable ASCII without space, quote or backslash, so a value can sit
// between quotes in a requirement or after the space of a signature-file line without breaking
// either format.
bool is_valid_identifier(std::string_view text) {
    if (text.empty() || text.size() > IDENTIFIER_MAX_BYTES) {
        return false;
    }
    for (const char c : text) {
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Two lower-case digits per byte, high nibble first: {0x0a, 0xff} gives "0aff".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

// Needs exactly 2N hex digits, so a 32-byte key or digest takes 64 digits and a signature takes
// 128; any other length or any non-hex digit gives nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex(std::string_view text) {
    if (text.size() != 2 * N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return bytes;
}

// These explicit instantiations emit the 32- and 64-byte forms here, so code that sees only a
// declaration of from_hex can link to them.
template std::optional<std::array<std::uint8_t, 32>> from_hex<32>(std::string_view);
template std::optional<std::array<std::uint8_t, 64>> from_hex<64>(std::string_view);

// Builds the one shape compile_requirement accepts; the identifier and team come back as tokens 5
// and 10 when compiled.
std::string requirement_text(std::string_view identifier, std::string_view team) {
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += "\" and certificate leaf[subject.OU] = \"";
    text += team;
    text += '"';
    return text;
}

// No general evaluator: the tokens must match SHAPE slot by slot, fixed words exactly and strings
// in any valid form. The anchor is then decoded from hex, so a valid text alone never yields a
// Requirement.
Result<Requirement> compile_requirement(std::string_view text, std::string_view anchor_key_hex) {
    const auto tokens = tokenize_requirement(text);
    if (!tokens) {
        return error("code requirement is not valid: unreadable text");
    }
    using Kind = RequirementToken::Kind;
    static constexpr struct {
        Kind kind;
        std::string_view word;
    } SHAPE[] = {
        {Kind::Word, "anchor"},      {Kind::Word, "apple"},       {Kind::Word, "generic"},
        {Kind::Word, "and"},         {Kind::Word, "identifier"},  {Kind::String, ""},
        {Kind::Word, "and"},         {Kind::Word, "certificate"}, {Kind::Word, "leaf[subject.OU]"},
        {Kind::Equals, "="},         {Kind::String, ""},
    };
    // SHAPE has 11 slots, so both extra and missing clauses are refused before any slot is
    // compared.
    if (tokens->size() != std::size(SHAPE)) {
        return error("code requirement is not valid: unexpected clauses");
    }
    for (std::size_t i = 0; i < std::size(SHAPE); ++i) {
        const auto& token = (*tokens)[i];
        if (token.kind != SHAPE[i].kind || (SHAPE[i].kind == Kind::Word && token.text != SHAPE[i].word)) {
            return error("code requirement is not valid: unexpected clauses");
        }
    }
    if (anchor_key_hex.empty()) {
        return error("code requirement anchor unavailable: no signing key configured");
    }
    const auto anchor = from_hex<32>(anchor_key_hex);
    if (!anchor) {
        return error("code requirement anchor unavailable: the signing key is not 64 hex digits");
    }
    // Slots 5 and 10 are the only String slots of SHAPE: the identifier, then the team.
    return Requirement{*anchor, (*tokens)[5].text, (*tokens)[10].text};
}

// Domain, NUL, four-byte length and identifier, four-byte length and team, then the 32 raw digest
// bytes. The length prefixes keep fields apart: identifier "ab" with team "c" gives other bytes
// than identifier "a" with team "bc".
std::string canonical_record(const SignedRecord& record) {
    std::string bytes(RECORD_DOMAIN);
    bytes.push_back('\0');
    append_u32be(bytes, static_cast<std::uint32_t>(record.identifier.size()));
    bytes += record.identifier;
    append_u32be(bytes, static_cast<std::uint32_t>(record.team.size()));
    bytes += record.team;
    bytes.append(reinterpret_cast<const char*>(record.executable_sha256.data()), record.executable_sha256.size());
    return bytes;
}

// Writes the lines in the exact order parse_signature_file takes them, each ending in '\n', so its
// output parses back to the same record and signature.
std::string format_signature_file(const SignatureFile& file) {
    std::string text(SIGNATURE_FILE_HEADER);
    text += "identifier " + file.record.identifier + "\n";
    text += "team " + file.record.team + "\n";
    text += "sha256 " + to_hex(file.record.executable_sha256) + "\n";
    text += "signature " + to_hex(file.signature) + "\n";
    return text;
}

// The file must be the header plus exactly four lines, in order, and nothing after the last
// newline. Identifier and team are checked as identifiers, and the hex fields must decode to 32
// and 64 bytes.
Result<SignatureFile> parse_signature_file(std::string_view text) {
    if (text.size() > SIGNATURE_FILE_MAX_BYTES) {
        return error("signature file is too large");
    }
    if (!text.starts_with(SIGNATURE_FILE_HEADER)) {
        return error("signature file has no known header");
    }
    std::string_view rest = text.substr(SIGNATURE_FILE_HEADER.size());
    const auto identifier = take_line(rest, "identifier");
    const auto team = take_line(rest, "team");
    const auto digest = take_line(rest, "sha256");
    const auto signature = take_line(rest, "signature");
    if (!identifier || !team || !digest || !signature || !rest.empty()) {
        return error("signature file is malformed");
    }
    if (!is_valid_identifier(*identifier) || !is_valid_identifier(*team)) {
        return error("signature file names an invalid identifier or team");
    }
    const auto digest_bytes = from_hex<32>(*digest);
    const auto signature_bytes = from_hex<64>(*signature);
    if (!digest_bytes || !signature_bytes) {
        return error("signature file holds malformed hex");
    }
    return SignatureFile{SignedRecord{std::string(*identifier), std::string(*team), *digest_bytes}, *signature_bytes};
}

// crypto_sign_detached makes a 64-byte Ed25519 signature over the canonical bytes, not over the
// file text, so only the record's fields are covered.
Signature sign_record(const SignedRecord& record, const SecretKey& secret) {
    ensure_sodium();
    const std::string message = canonical_record(record);
    Signature signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret.data());
    return signature;
}

// True only when libsodium reports a valid signature (0) over the same canonical bytes that
// sign_record used.
bool verify_record(const SignedRecord& record, const Signature& signature, const PublicKey& key) {
    ensure_sodium();
    const std::string message = canonical_record(record);
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.data()) == 0;
}

// libsodium draws the pair from its random source; ensure_sodium runs first so that source is set
// up.
KeyPair generate_key_pair() {
    ensure_sodium();
    KeyPair pair;
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    return pair;
}

// pread from offset 0, in 64 KiB steps, leaves the descriptor's own position unused, so the whole
// file is hashed however it was read before; EINTR retries the same offset.
Result<Digest> sha256_of_file(int fd) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error("executable unreadable: " + errno_text());
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
        offset += n;
    }
    Digest digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return digest;
}

// Three facts in order: the status file is root-owned (not dumpable), the status shows no tracer,
// and the pidfd's process still lives. The last step shows that the first two came from the pinned
// process and not from another one that reused its pid.
Result<void> check_process_sealed(const peer_identity::PeerProcess& process) {
    const std::string proc = "/proc/" + std::to_string(process.pid);
    // The kernel gives the files under /proc/<pid> to root while the process is not
    // dumpable, and only then may no other process of its user attach to it or write its
    // memory. Its status file is looked up afresh, so its owner is the current one.
    UniqueFd status_fd(::open((proc + "/status").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat entry {};
    if (!status_fd || ::fstat(status_fd.get(), &entry) != 0) {
        return error("peer status unavailable: " + errno_text());
    }
    if (entry.st_uid != 0) {
        return error("peer is dumpable: it must call prctl(PR_SET_DUMPABLE, 0) before it connects");
    }
    // A traced process may run other code than its files hold.
    const auto status_text = read_bounded(status_fd.get(), 64 * 1024);
    if (!status_text) {
        return error("peer status " + status_text.error());
    }
    const auto ids = peer_identity::parse_proc_status(*status_text);
    // A status text that cannot be parsed counts as traced, so missing data never passes.
    if (!ids || ids->tracer_pid != 0) {
        return error("peer is being traced");
    }
    // Still the pinned process, so the facts above were its own.
    if (!peer_identity::process_is_alive(process.pidfd.get())) {
        return error("peer has ended");
    }
    return {};
}

// Each distinct mapped file is checked twice over. First its device is checked against the mount
// table before anything is opened. Then it is opened through map_files, its mount is checked on a
// fresh table, its device and inode must match the map entry, and the reopened file must be
// protected.
Result<void> check_executable_mappings(const peer_identity::PeerProcess& process) {
    const std::string proc = "/proc/" + std::to_string(process.pid);
    const std::string mountinfo = proc + "/mountinfo";
    const auto maps_text = local_mounts::read_proc_text(proc + "/maps", MAPS_MAX_BYTES);
    if (!maps_text) {
        return error("peer memory map unavailable: " + maps_text.error());
    }
    const auto mappings = peer_identity::parse_proc_maps_executable(*maps_text);
    if (!mappings) {
        return error("peer memory map unreadable");
    }
    // One mapping of each file.
    std::vector<const peer_identity::ExecutableMapping*> files;
    for (const auto& mapping : *mappings) {
        const auto same_file = [&mapping](const peer_identity::ExecutableMapping* other) {
            return other->major == mapping.major && other->minor == mapping.minor && other->inode == mapping.inode;
        };
        if (std::find_if(files.begin(), files.end(), same_file) == files.end()) {
            files.push_back(&mapping);
        }
    }
    const auto what = [](const peer_identity::ExecutableMapping& mapping) { return "mapped file " + mapping.path; };

    // The devices first: a file on a file system that may not answer is never reached.
    const auto device_mounts = local_mounts::read_mount_table(mountinfo);
    if (!device_mounts) {
        return error("peer mount table unavailable: " + device_mounts.error());
    }
    for (const auto* mapping : files) {
        if (auto device = local_mounts::check_device(*device_mounts, mapping->major, mapping->minor); !device) {
            return error(what(*mapping) + " is refused: " + device.error());
        }
    }
    // Then the very files mapped, even those whose names were since removed or reused; their
    // mounts are checked again, in case a mapping was replaced after the map was read.
    std::vector<UniqueFd> opened;
    for (const auto* mapping : files) {
        // map_files names a mapping by its start and end in lower-case hex without leading zeros,
        // for example start 0x7f3a00000000 and end 0x7f3a00021000 give
        // "7f3a00000000-7f3a00021000".
        const std::string range = fmt_hex(mapping->start) + "-" + fmt_hex(mapping->end);
        // O_PATH only takes a reference to the mapped file; no content is read until its mount has
        // been checked below.
        UniqueFd file(::open((proc + "/map_files/" + range).c_str(), O_PATH | O_CLOEXEC));
        if (!file) {
            return error(what(*mapping) + " unavailable: " + errno_text());
        }
        opened.push_back(std::move(file));
    }
    // Read again only after every file is open, so the mounts checked are those in place once the
    // references were taken.
    const auto mounts = local_mounts::read_mount_table(mountinfo);
    if (!mounts) {
        return error("peer mount table unavailable: " + mounts.error());
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& mapping = *files[i];
        const int file = opened[i].get();
        if (auto mount = local_mounts::check_descriptor_mount(file, *mounts); !mount) {
            return error(what(mapping) + " is refused: " + mount.error());
        }
        struct stat status {};
        if (::fstat(file, &status) != 0) {
            return error(what(mapping) + " status unavailable: " + errno_text());
        }
        // makedev rebuilds the map entry's device number for comparison with st_dev; any
        // difference means the range now holds another file.
        if (status.st_dev != makedev(mapping.major, mapping.minor) || status.st_ino != mapping.inode) {
            return error("peer memory map changed during the check");
        }
        if (!S_ISREG(status.st_mode)) {
            return error(what(mapping) + " is not a regular file");
        }
        // The protection check runs on a read-only descriptor reopened from the O_PATH one through
        // reopen_path, so it examines that same file.
        UniqueFd readable(
            ::open(local_mounts::reopen_path(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!readable) {
            return error(what(mapping) + " unavailable: " + errno_text());
        }
        // Deleted files are allowed here, since a library stays mapped after an upgrade removes
        // it.
        if (auto protected_file = check_protected_file(readable.get(), what(mapping), /*allow_deleted=*/true);
            !protected_file) {
            return std::unexpected(protected_file.error());
        }
    }
    return {};
}

Result<void> check_code_validity(const peer_identity::PeerProcess& process, const peer_identity::AuditToken& token,
                                 const Requirement& requirement, const FileOpener& opener) {
    // An empty opener falls back to open_default; binding the temporary to a const reference keeps
    // it alive for the whole call.
    const FileOpener& open_file = opener ? opener : FileOpener(open_default);
    const std::string proc = "/proc/" + std::to_string(process.pid);

    // The running program, reached through the process itself: the very file it executes,
    // even if its path now names another one. Nothing reaches it before its mount (one of
    // the peer's own mount namespace) is known.
    const auto program = local_mounts::open_path_on_local_mount(proc + "/exe", true, proc + "/mountinfo");
    if (!program) {
        return error("peer executable unavailable: " + program.error());
    }
    struct stat program_status {};
    if (::fstat(program->get(), &program_status) != 0) {
        return error("peer executable unavailable: " + errno_text());
    }
    // The file reached through /proc must have the device and inode the audit token names, which
    // ties it to the process identity taken when the token was made.
    if (!peer_identity::token_names_executable(token, program_status.st_dev, program_status.st_ino)) {
        return error("peer executable changed");
    }
    if (auto sealed = check_process_sealed(process); !sealed) {
        return sealed;
    }
    if (!S_ISREG(program_status.st_mode)) {
        return error("peer executable is not a regular file");
    }
    UniqueFd executable = open_file(local_mounts::reopen_path(program->get()));
    if (!executable) {
        return error("peer executable unavailable: " + errno_text());
    }
    // Unlike a mapped library, the running executable must still be linked, since the signature is
    // found beside its path.
    const auto executable_status = check_protected_file(executable.get(), "peer executable", false);
    if (!executable_status) {
        return std::unexpected(executable_status.error());
    }

    // The signature file sits beside the path that still names that same file in the
    // helper's mount namespace. The path is looked up one directory at a time, each on a
    // checked mount.
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t link_length = ::readlink((proc + "/exe").c_str(), link.data(), link.size());
    if (link_length <= 0 || static_cast<std::size_t>(link_length) >= link.size()) {
        return error("peer executable path unavailable");
    }
    const std::string path(link.data(), static_cast<std::size_t>(link_length));
    // The path is opened anew and must still reach the checked file by device and inode; if the
    // executable was renamed or replaced, the `.sig` beside the path would belong to something
    // else.
    const auto by_path = local_mounts::open_beneath_local_mounts(path);
    struct stat by_path_status {};
    if (!by_path || ::fstat(by_path->get(), &by_path_status) != 0 ||
        by_path_status.st_dev != executable_status->st_dev || by_path_status.st_ino != executable_status->st_ino) {
        return error("peer executable path no longer names it");
    }
    const auto signature_path = local_mounts::open_beneath_local_mounts(path + ".sig");
    if (!signature_path) {
        return error("signature file unavailable: " + signature_path.error());
    }
    struct stat signature_path_status {};
    if (::fstat(signature_path->get(), &signature_path_status) != 0) {
        return error("signature file unavailable: " + errno_text());
    }
    if (!S_ISREG(signature_path_status.st_mode)) {
        return error("signature file is not a regular file");
    }
    UniqueFd signature_fd = open_file(local_mounts::reopen_path(signature_path->get()));
    if (!signature_fd) {
        return error("signature file unavailable: " + errno_text());
    }
    const auto signature_status = check_protected_file(signature_fd.get(), "signature file", false);
    if (!signature_status) {
        return std::unexpected(signature_status.error());
    }
    const auto signature_text = read_bounded(signature_fd.get(), SIGNATURE_FILE_MAX_BYTES);
    if (!signature_text) {
        return error("signature file " + signature_text.error());
    }
    // Closed as soon as its text is read; nothing below needs the signature file again.
    signature_fd.reset();
    const auto signature = parse_signature_file(*signature_text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The record must name the required identifier and team, and it must verify with the
    // requirement's anchor; a key carried in the file plays no part.
    if (signature->record.identifier != requirement.identifier) {
        return error("signature names another identifier");
    }
    if (signature->record.team != requirement.team) {
        return error("signature names another team");
    }
    if (!verify_record(signature->record, signature->signature, requirement.anchor)) {
        return error("signature does not verify with the anchor key");
    }
    // Hashed only after the signature verified, through the same executable descriptor;
    // sodium_memcmp compares the digests in constant time.
    const auto digest = sha256_of_file(executable.get());
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (sodium_memcmp(digest->data(), signature->record.executable_sha256.data(), digest->size()) != 0) {
        return error("peer executable does not match its signature");
    }

    // Code loaded beside the program (a preloaded or substituted library) must be as well
    // protected as the program itself.
    if (auto mapped = check_executable_mappings(process); !mapped) {
        return mapped;
    }

    // Still the same process running the same program as when the check began, and still
    // sealed.
    const auto after = peer_identity::process_audit_token(process);
    if (!after || *after != token) {
        return error("peer changed during the check");
    }
    return check_process_sealed(process);
}

}  // namespace quillvane_platform_macos::code_signing
