/*
 * Decides whether the process at the other end of a local socket may use the helper.
 * helper_peer_authorization reads the peer's process id, user id, process and audit token, and
 * admits a peer whose code signature satisfies the configured requirement. Otherwise it falls back
 * to developer_policy, which reads a small root-owned JSON policy file afresh and admits only the
 * user id that file enables. The caller's PeerTokenCache carries tokens between calls, so a peer
 * already judged by its signature only has its seal checked again. AdmissionEnvironment lets the
 * file opener and the signature check be replaced.
 */
#include "quillvane_capture_helper/helper_runtime/access_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "quillvane_platform_macos/code_signing.hpp"
#include "quillvane_platform_macos/file_security.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/json_reader.hpp"

namespace quillvane_capture_helper::helper_runtime::access_policy {

namespace peer_identity = quillvane_platform_macos::peer_identity;
namespace code_signing = quillvane_platform_macos::code_signing;
namespace file_security = quillvane_platform_macos::platform_runtime::file_security;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

constexpr std::size_t POLICY_MAX_BYTES = 4096;

int open_policy_file_default(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO placed at the path cannot stall the accept loop; such a
    // file is refused below as not regular.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

Refused refused(std::string reason) { return Refused{std::move(reason)}; }

std::string errno_text() { return std::strerror(errno); }

// Step 6 of the admission: the developer access policy, read afresh.
PeerAuthorization developer_policy(std::uint32_t peer_uid, const AdmissionEnvironment& environment) {
    // An empty opener in the environment means the real file system.
    const auto& opener = environment.open_policy_file ? environment.open_policy_file : open_policy_file_default;
    UniqueFd file(opener(environment.policy_path));
    if (!file) {
        return refused("developer access policy unavailable: " + errno_text());
    }
    struct stat status {};
    // The status comes from the open descriptor, so the checks and the read below apply to the
    // same file even if the path is changed after opening.
    if (::fstat(file.get(), &status) != 0) {
        return refused("developer access policy status unavailable: " + errno_text());
    }
    if (!S_ISREG(status.st_mode)) {
        return refused("developer access policy is not a regular file");
    }
    // This check alone would miss a file that grows after fstat, so the read below is bounded as
    // well.
    if (status.st_size > static_cast<off_t>(POLICY_MAX_BYTES)) {
        return refused("developer access policy is larger than 4096 bytes");
    }
    const auto acl = file_security::file_has_extended_acl(file.get());
    if (!acl) {
        return refused("developer access policy ACL unavailable: " + acl.error());
    }
    // Room for one byte past the limit: reading 4097 bytes shows the file exceeds 4096 even when
    // fstat reported less.
    std::array<char, POLICY_MAX_BYTES + 1> buffer{};
    std::size_t length = 0;
    while (length < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + length, buffer.size() - length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return refused("developer access policy unreadable: " + errno_text());
        }
        if (n == 0) {
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    if (length > POLICY_MAX_BYTES) {
        return refused("developer access policy is larger than 4096 bytes");
    }
    // The descriptor is closed before parsing, and the text stays in the buffer.
    file.reset();

    // Ownership, mode and ACL come from the same descriptor; masking with 0777 passes only the
    // permission bits, without the file-type bits.
    const auto policy = parse_helper_dev_access_policy(std::string_view(buffer.data(), length), status.st_uid,
                                                       status.st_mode & 0777, *acl);
    if (!policy) {
        return refused(policy.error());
    }
    // Both an enabled policy and a matching user id are needed; a policy naming another uid
    // refuses this peer.
    if (policy->enabled && policy->allowed_uid == peer_uid) {
        return AdmittedByDeveloperPolicy{peer_uid};
    }
    return refused("developer access is not enabled for this user");
}

}  // namespace

bool peer_satisfies_code_requirement(const PeerProcess& process, const AuditToken& token) {
    // The requirement is built on every call from the configured identifiers and key; a compile
    // failure counts as not satisfied rather than as an error.
    const auto requirement =
        code_signing::compile_requirement(code_signing::requirement_text(code_signing::configured_app_identifier(),
                                                                         code_signing::configured_team_identifier()),
                                          code_signing::configured_public_key_hex());
    if (!requirement) {
        return false;
    }
    return code_signing::check_code_validity(process, token, *requirement).has_value();
}

PeerAuthorization helper_peer_authorization(int socket_fd, PeerTokenCache& cache,
                                            const AdmissionEnvironment& environment) {
    // A peer whose process id cannot be read is refused outright, before any policy is read.
    if (!peer_identity::peer_pid(socket_fd)) {
        return refused("peer process id unavailable");
    }
    const auto uid = peer_identity::peer_uid(socket_fd);
    if (!uid) {
        return refused("peer user id unavailable");
    }

    // An unreadable token skips the code-signing check and goes to the developer policy.
    auto process = peer_identity::peer_process(socket_fd);
    if (!process) {
        return developer_policy(*uid, environment);
    }
    const auto token = peer_identity::process_audit_token(*process);
    if (!token) {
        return developer_policy(*uid, environment);
    }
    // A token that already passed the signature check skips the requirement evaluation; only the
    // seal is checked again.
    if (cache.code_signature == *token) {
        // The program and its files were judged at the first admission; whether another
        // process may have taken the peer over since is asked every time.
        if (code_signing::check_process_sealed(*process)) {
            return AdmittedByCodeSignature{};
        }
        return developer_policy(*uid, environment);
    }
    // A token recorded for developer admission goes straight to the policy, without a signature
    // check.
    if (cache.developer == *token) {
        return developer_policy(*uid, environment);
    }
    // An empty hook in the environment means the real code-signing check.
    const auto& satisfied =
        environment.code_signature_satisfied ? environment.code_signature_satisfied : peer_satisfies_code_requirement;
    if (satisfied(*process, *token)) {
        // Only a successful check records the token, so a peer that failed is evaluated again on
        // its next connection.
        cache.code_signature = *token;
        return AdmittedByCodeSignature{};
    }
    return developer_policy(*uid, environment);
}

PeerAuthorization helper_peer_authorization_with(int socket_fd, PeerTokenCache& cache,
                                                 const std::filesystem::path& policy_path) {
    // Keeps the default opener and signature check; only the policy path is set.
    AdmissionEnvironment environment;
    environment.policy_path = policy_path;
    return helper_peer_authorization(socket_fd, cache, environment);
}

Result<HelperDevAccessPolicy> parse_helper_dev_access_policy(std::string_view text, std::uint32_t owner_uid,
                                                             std::uint32_t permission_bits, bool has_extended_acl) {
    // The three metadata checks come before parsing, so a file writable by others is refused
    // whatever it contains.
    if (owner_uid != 0) {
        return quillvane_support::error("developer access policy must be owned by root");
    }
    // 0022 covers the group-write and other-write bits: mode 0644 passes, 0664 is refused.
    if ((permission_bits & 0022) != 0) {
        return quillvane_support::error("developer access policy must not be writable by group or others");
    }
    if (has_extended_acl) {
        return quillvane_support::error("developer access policy must not carry an extended ACL");
    }
    const auto document = quillvane_support::json::parse(text);
    if (!document) {
        return quillvane_support::error("developer access policy is invalid: " + document.error().text());
    }
    static constexpr std::array<quillvane_support::json::FieldSpec, 2> FIELDS{{{"enabled"}, {"allowed_uid"}}};
    HelperDevAccessPolicy policy;
    // Unknown fields are rejected; the callback's index follows FIELDS, so 0 is enabled and 1 is
    // allowed_uid.
    const auto read = quillvane_support::json::read_record(
        *document, "HelperDevAccessPolicy", FIELDS, quillvane_support::json::UnknownFields::Reject,
        [&policy](std::size_t index,
                  const quillvane_support::json::Value& value) -> std::expected<void, quillvane_support::json::Error> {
            if (index == 0) {
                const auto enabled = quillvane_support::json::read_bool(value);
                if (!enabled) {
                    return std::unexpected(enabled.error());
                }
                policy.enabled = *enabled;
            } else {
                // allowed_uid must read as an unsigned 32-bit value, the width of the peer uid it
                // is compared with.
                const auto allowed = quillvane_support::json::read_u32(value);
                if (!allowed) {
                    return std::unexpected(allowed.error());
                }
                policy.allowed_uid = *allowed;
            }
            return {};
        });
    if (!read) {
        return quillvane_support::error("developer access policy is invalid: " + read.error().text());
    }
    return policy;
}

}  // namespace quillvane_capture_helper::helper_runtime::access_policy
