// Which file systems the helper may touch on a peer's behalf. A FUSE or network file system
// may take any time to answer (its server may never answer), and the accept loop must not
// wait for one: a peer's files are judged by the kernel's mount table first, and reached
// through O_PATH descriptors, which call into no file system, until their mount is known.
// On Linux the mount table is /proc/self/mountinfo and a descriptor's mount id is in
// /proc/self/fdinfo/<fd>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::local_mounts {

struct Mount {
    std::uint64_t id = 0;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::string fs_type;
};
using MountTable = std::vector<Mount>;

// The mounts of a mountinfo text. A line that does not read as one is left out, so its
// mount is unknown, and an unknown mount is refused.
MountTable parse_mountinfo(std::string_view text);

// The "mnt_id:" value of a /proc/self/fdinfo/<fd> text.
std::optional<std::uint64_t> parse_fdinfo_mount_id(std::string_view text);

// FUSE ("fuse", "fuseblk", "fuse.<subtype>") and network or cluster file systems.
bool file_system_may_stall(std::string_view fs_type);

// The mount with this id must be in the table and not of a file system that may stall.
quillvane_support::Result<void> check_mount(const MountTable& table, std::uint64_t mount_id);
// At least one mount of this device must be in the table, and none of a file system that
// may stall.
quillvane_support::Result<void> check_device(const MountTable& table, std::uint32_t major, std::uint32_t minor);

// A whole /proc text of at most `limit` bytes.
quillvane_support::Result<std::string> read_proc_text(const std::string& path, std::size_t limit = 64 * 1024);

// The mount table of a mountinfo file: "/proc/self/mountinfo" (the helper's own mount
// namespace) or "/proc/<pid>/mountinfo" (a peer's, where the mounts of its program and
// libraries are).
inline constexpr std::string_view OWN_MOUNTINFO = "/proc/self/mountinfo";
quillvane_support::Result<MountTable> read_mount_table(const std::string& mountinfo_path);

// The mount id of an open descriptor (O_PATH ones included).
quillvane_support::Result<std::uint64_t> descriptor_mount_id(int fd);

// The descriptor's mount passes `check_mount` in `table`. The table must have been read
// after the descriptor was opened: the open descriptor keeps its mount, so the mount's id
// cannot meanwhile pass to another mount.
quillvane_support::Result<void> check_descriptor_mount(int fd, const MountTable& table);

// An O_PATH descriptor of `path` (following a final symbolic link, or /proc magic link, only
// with `follow`), given only when its mount, looked up in the table of `mountinfo_path` read
// after the open, passes `check_mount`.
quillvane_support::Result<quillvane_support::UniqueFd> open_path_on_local_mount(const std::string& path, bool follow,
                                                                              const std::string& mountinfo_path);

// An O_PATH descriptor of an absolute path of the helper's own mount namespace, looked up one
// component at a time from "/", each directory's mount checked before a name is looked up in
// it; symbolic links, "." and ".." are refused.
quillvane_support::Result<quillvane_support::UniqueFd> open_beneath_local_mounts(std::string_view absolute_path);

// The path that reopens an O_PATH descriptor ("/proc/self/fd/<fd>").
std::string reopen_path(int path_fd);

}  // namespace quillvane_platform_macos::local_mounts
