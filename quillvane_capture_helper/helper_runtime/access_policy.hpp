// Admission of a connected peer: by the code signature of its running program, or by the
// root-owned developer access policy file for its user id. Everything else is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillvane_platform_macos/peer_identity.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::access_policy {

using quillvane_platform_macos::peer_identity::AuditToken;
using quillvane_platform_macos::peer_identity::PeerProcess;

inline constexpr std::string_view HELPER_DEV_ACCESS_POLICY_PATH =
    "/Library/Application Support/Quillvane/helper-access-policy.json";

// Owned by the accept loop; both slots start empty.
struct PeerTokenCache {
    // The last peer that satisfied the code-signing requirement (written by the admission).
    std::optional<AuditToken> code_signature;
    // The last peer admitted by the developer policy (written and emptied by the accept loop).
    std::optional<AuditToken> developer;
};

struct AdmittedByCodeSignature {};
struct AdmittedByDeveloperPolicy {
    std::uint32_t uid = 0;
};
struct Refused {
    std::string reason;
};
using PeerAuthorization = std::variant<AdmittedByCodeSignature, AdmittedByDeveloperPolicy, Refused>;

struct HelperDevAccessPolicy {
    bool enabled = false;
    std::uint32_t allowed_uid = 0;
};

// Decides on the accepted stream `socket_fd` (not read from), consulting `cache`.
// The policy file path is a parameter so tests can use their own file.
PeerAuthorization helper_peer_authorization_with(
    int socket_fd, PeerTokenCache& cache,
    const std::filesystem::path& policy_path = std::filesystem::path(HELPER_DEV_ACCESS_POLICY_PATH));

// What the admission consults besides the socket. The defaults are the production ones:
// the fixed policy path, the build's code requirement checked by the platform layer, and
// open(2) for the policy file.
struct AdmissionEnvironment {
    std::filesystem::path policy_path = std::filesystem::path(HELPER_DEV_ACCESS_POLICY_PATH);
    // True when the running code of the peer (its pinned process and the token read from it)
    // satisfies the code-signing requirement; any failure is false.
    std::function<bool(const PeerProcess&, const AuditToken&)> code_signature_satisfied;
    // Opens the policy file for reading: a descriptor, or -1 with errno set.
    std::function<int(const std::filesystem::path&)> open_policy_file;
};

// The admission with every outside dependency given.
PeerAuthorization helper_peer_authorization(int socket_fd, PeerTokenCache& cache,
                                            const AdmissionEnvironment& environment);

// The production code-signing check: the requirement text built from the build's
// identifiers, compiled against the build's key at every call, then checked on the peer.
bool peer_satisfies_code_requirement(const PeerProcess& process, const AuditToken& token);

// Checks the policy file's facts and reads its text.
quillvane_support::Result<HelperDevAccessPolicy> parse_helper_dev_access_policy(std::string_view text,
                                                                                std::uint32_t owner_uid,
                                                                                std::uint32_t permission_bits,
                                                                                bool has_extended_acl);

}  // namespace quillvane_capture_helper::helper_runtime::access_policy
