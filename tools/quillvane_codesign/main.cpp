// quillvane_codesign: makes the maker's signing key and signs the companion application.
//   quillvane_codesign keygen SECRET_FILE
//       writes a new secret key (hex) to SECRET_FILE, mode 0600, and prints the public key
//   quillvane_codesign sign SECRET_FILE IDENTIFIER TEAM EXECUTABLE
//       writes EXECUTABLE.sig
// The signature file must end up owned by root and not writable by group or others, like
// the executable itself, before the helper accepts it; after signing the tool says what else
// the helper requires of the running program.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "quillvane_platform_macos/code_signing.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/text.hpp"

namespace {

namespace cs = quillvane_platform_macos::code_signing;
using quillvane_support::UniqueFd;

constexpr std::string_view USAGE =
    "usage: quillvane_codesign keygen SECRET_FILE\n"
    "       quillvane_codesign sign SECRET_FILE IDENTIFIER TEAM EXECUTABLE\n";

// What a signed program must do besides carrying its signature, or the helper refuses it.
constexpr std::string_view SIGNED_PROGRAM_HINT =
    "quillvane_codesign: signed. The helper admits the program only when it calls\n"
    "  prctl(PR_SET_DUMPABLE, 0) first thing in main (before it connects), is not traced, and\n"
    "  it, its signature file and every library it loads are owned by root, not writable by\n"
    "  group or others, and on a local file system (not FUSE or a network file system).\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "quillvane_codesign: %s\n", message.c_str());
    return 1;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `bytes` to `path`: as a new file that must not exist yet (`exclusive`), or
// through a fresh file beside it that is renamed over it.
bool write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode, bool exclusive) {
    if (exclusive) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd) {
            return false;
        }
        if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            const int saved = errno;
            ::unlink(path.c_str());
            errno = saved;
            return false;
        }
        return true;
    }
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd || ::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

int keygen(const std::string& secret_path) {
    auto pair = cs::generate_key_pair();
    std::string secret_hex = cs::to_hex(pair.secret_key) + "\n";
    // Never overwrite a key: a lost key cannot sign updates for helpers built with it.
    const bool written = write_file_atomically(secret_path, secret_hex, 0600, true);
    const int saved = errno;
    sodium_memzero(secret_hex.data(), secret_hex.size());
    sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
    if (!written) {
        return fail("cannot write " + secret_path + ": " + std::strerror(saved));
    }
    std::printf("%s\n", cs::to_hex(pair.public_key).c_str());
    return 0;
}

int sign(const std::string& secret_path, const std::string& identifier, const std::string& team,
         const std::string& executable_path) {
    if (!cs::is_valid_identifier(identifier)) {
        return fail("invalid identifier: " + identifier);
    }
    if (!cs::is_valid_identifier(team)) {
        return fail("invalid team: " + team);
    }
    UniqueFd secret_fd(::open(secret_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!secret_fd) {
        return fail("cannot open " + secret_path + ": " + std::strerror(errno));
    }
    std::string secret_text(260, '\0');
    ssize_t length = 0;
    for (ssize_t n; (n = ::read(secret_fd.get(), secret_text.data() + length, secret_text.size() - length)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot read " + secret_path + ": " + std::strerror(errno));
        }
        length += n;
        if (static_cast<std::size_t>(length) == secret_text.size()) break;
    }
    secret_text.resize(static_cast<std::size_t>(length));
    auto secret = cs::from_hex<64>(quillvane_support::trim(secret_text));
    sodium_memzero(secret_text.data(), secret_text.size());
    if (!secret) {
        return fail(secret_path + " holds no secret key (128 hex digits)");
    }
    UniqueFd executable(::open(executable_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!executable) {
        return fail("cannot open " + executable_path + ": " + std::strerror(errno));
    }
    const auto digest = cs::sha256_of_file(executable.get());
    if (!digest) {
        return fail(digest.error());
    }
    cs::SignatureFile file;
    file.record = cs::SignedRecord{identifier, team, *digest};
    file.signature = cs::sign_record(file.record, *secret);
    sodium_memzero(secret->data(), secret->size());
    const std::string signature_path = executable_path + ".sig";
    if (!write_file_atomically(signature_path, cs::format_signature_file(file), 0644, false)) {
        return fail("cannot write " + signature_path + ": " + std::strerror(errno));
    }
    std::fputs(SIGNED_PROGRAM_HINT.data(), stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 3) {
        return keygen(argv[2]);
    }
    if (command == "sign" && argc == 6) {
        return sign(argv[2], argv[3], argv[4], argv[5]);
    }
    std::fputs(USAGE.data(), stderr);
    return 2;
}
