// What the kernel says about the process at the other end of an accepted Unix-domain
// stream. On Linux: SO_PEERCRED for the process and user ids, and a 32-byte token of our
// own that changes when the process or its program changes (see peer_identity.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::peer_identity {

using AuditToken = std::array<std::uint8_t, 32>;

// Process id of the peer; process id 0 counts as a failure.
quillvane_support::Result<std::int32_t> peer_pid(int socket_fd);
// Effective user id of the peer.
quillvane_support::Result<std::uint32_t> peer_uid(int socket_fd);
// The peer's audit token; any failure to read it is an error.
quillvane_support::Result<AuditToken> peer_audit_token(int socket_fd);

}  // namespace quillvane_platform_macos::peer_identity
