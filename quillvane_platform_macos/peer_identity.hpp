// What the kernel says about the process at the other end of an accepted Unix-domain
// stream. On Linux: SO_PEERCRED for the process and user ids, and a 32-byte token of our
// own that changes when the process or its program changes (see peer_identity.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::peer_identity {

using AuditToken = std::array<std::uint8_t, 32>;

// Process id of the peer; process id 0 counts as a failure.
quillvane_support::Result<std::int32_t> peer_pid(int socket_fd);
// Effective user id of the peer.
quillvane_support::Result<std::uint32_t> peer_uid(int socket_fd);
// The peer's audit token; any failure to read it is an error.
quillvane_support::Result<AuditToken> peer_audit_token(int socket_fd);

// The live process behind a peer: its id and a pidfd that keeps referring to that very
// process (it cannot be taken over by a later process with the same id).
struct PeerProcess {
    std::int32_t pid = 0;
    quillvane_support::UniqueFd pidfd;
};

// The process that connected the socket, pinned by a pidfd (SO_PEERPIDFD where the kernel
// has it, otherwise pidfd_open of the SO_PEERCRED process id, confirmed by its token).
quillvane_support::Result<PeerProcess> peer_process(int socket_fd);

// The token of a pinned process: process id, effective user and group ids, device and inode
// of its executable, and its start time; read twice from /proc and confirmed to belong to
// the still-running process of `pidfd`.
quillvane_support::Result<AuditToken> process_audit_token(const PeerProcess& process);

// Whether the token was read from a process running the executable with this device and
// inode.
bool token_names_executable(const AuditToken& token, std::uint64_t device, std::uint64_t inode);

// True while the process of `pidfd` has not ended.
bool process_is_alive(int pidfd);

// Parsers of the /proc texts the token is made from (kernel output, read defensively).
// The start time (field 22) of /proc/<pid>/stat, in clock ticks since boot.
std::optional<std::uint64_t> parse_proc_stat_start_time(std::string_view stat_text);
struct ProcStatusIds {
    std::uint32_t effective_uid = 0;
    std::uint32_t effective_gid = 0;
    std::uint32_t tracer_pid = 0;
};
// The effective ids (second value of "Uid:" and "Gid:") and "TracerPid:" of /proc/<pid>/status.
std::optional<ProcStatusIds> parse_proc_status(std::string_view status_text);

// A file-backed executable mapping of /proc/<pid>/maps: its address range, the device and
// inode of its file, and the path the kernel shows for it (informational only).
struct ExecutableMapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint64_t inode = 0;
    std::string path;
};
// The mappings with "x" in their permissions that have a file (device or inode not 0); none
// when any line does not read as a mapping, so that no mapping goes unseen.
std::optional<std::vector<ExecutableMapping>> parse_proc_maps_executable(std::string_view maps_text);

}  // namespace quillvane_platform_macos::peer_identity
