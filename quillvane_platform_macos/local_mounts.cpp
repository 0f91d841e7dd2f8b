/*
 * Reads the kernel's mount table into id, device number and file-system type records, finds an
 * open descriptor's mount through its fdinfo text, and refuses a mount that is missing from the
 * table or of a FUSE or network type. Paths are opened as O_PATH descriptors, and each one's mount
 * is checked against a table read after the open; open_beneath_local_mounts repeats this for every
 * component, walking down from "/" with openat so that no name is looked up in a directory whose
 * mount has not passed.
 */
#include "quillvane_platform_macos/local_mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "quillvane_support/text.hpp"

namespace quillvane_platform_macos::local_mounts {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

// A mountinfo text may run to 4 MiB, while the 64 KiB default of read_proc_text serves fdinfo
// texts.
constexpr std::size_t MOUNT_TABLE_LIMIT = 4 * 1024 * 1024;

// Network and cluster file systems: each call may wait for another machine.
constexpr std::array<std::string_view, 21> NETWORK_FILE_SYSTEMS = {
    "nfs",  "nfs4",   "cifs",   "smb3",      "smbfs",    "ncpfs",  "9p",    "afs",     "ceph",    "coda",   "gfs2",
    "ocfs2", "lustre", "glusterfs", "virtiofs", "orangefs", "pvfs2", "beegfs", "gpfs", "davfs", "sshfs",
};

std::string errno_text() { return std::strerror(errno); }

// Only a whole string of digits in `base` passes: empty text, a trailing character as in "12x", or
// a value too large for T (from_chars reports it out of range) gives nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
    T value{};
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The next field of a line of single-blank separated fields.
std::string_view next_field(std::string_view& rest) {
    // Two blanks in a row give an empty field, and once the last field is taken `rest` is empty,
    // so every further call returns an empty field.
    const auto end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
}

// A line such as "36 35 98:0 /root /point rw,noatime master:1 - ext3 /dev/root rw" gives id 36,
// parent 35 (parsed only to validate the line), device 98:0, and, after the fields skipped up to
// "-", the type ext3.
std::optional<Mount> parse_mountinfo_line(std::string_view line) {
    std::string_view rest = line;
    Mount mount;
    const auto id = parse_number<std::uint64_t>(next_field(rest));
    const auto parent = parse_number<std::uint64_t>(next_field(rest));
    const std::string_view device = next_field(rest);
    const auto colon = device.find(':');
    if (!id || !parent || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parse_number<std::uint32_t>(device.substr(0, colon));
    const auto minor = parse_number<std::uint32_t>(device.substr(colon + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    // Root, mount point, options, then optional fields up to the "-" separator.
    for (int field = 0; field < 3; ++field) {
        if (next_field(rest).empty()) {
            return std::nullopt;
        }
    }
    // There may be any number of optional fields; a line without "-" empties `rest`, so its type
    // comes out empty and the line is dropped below.
    while (!rest.empty() && next_field(rest) != "-") {
    }
    const std::string_view fs_type = next_field(rest);
    if (fs_type.empty()) {
        return std::nullopt;
    }
    mount.id = *id;
    mount.major = *major;
    mount.minor = *minor;
    mount.fs_type = std::string(fs_type);
    return mount;
}

}  // namespace

MountTable parse_mountinfo(std::string_view text) {
    MountTable table;
    // A last line without a trailing newline is still parsed.
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (auto mount = parse_mountinfo_line(line)) {
            table.push_back(std::move(*mount));
        }
    }
    return table;
}

std::optional<std::uint64_t> parse_fdinfo_mount_id(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only the first "mnt_id:" line counts; the text after that seven-character prefix goes
        // through trim and must then be a whole decimal number.
        if (line.starts_with("mnt_id:")) {
            return parse_number<std::uint64_t>(quillvane_support::trim(line.substr(7)));
        }
    }
    return std::nullopt;
}

bool file_system_may_stall(std::string_view fs_type) {
    if (fs_type == "fuse" || fs_type == "fuseblk" || fs_type.starts_with("fuse.")) {
        return true;
    }
    // Subtypes of network file systems ("nfs4", "smb3") are listed whole; a "<type>.<subtype>"
    // is judged by its type.
    const std::string_view type = fs_type.substr(0, fs_type.find('.'));
    // "fuse.sshfs" is caught by the FUSE test above, "ceph.anything" is judged as "ceph", and
    // "ext4" matches nothing and passes.
    return std::find(NETWORK_FILE_SYSTEMS.begin(), NETWORK_FILE_SYSTEMS.end(), type) != NETWORK_FILE_SYSTEMS.end();
}

Result<void> check_mount(const MountTable& table, std::uint64_t mount_id) {
    const auto found = std::find_if(table.begin(), table.end(), [mount_id](const Mount& m) { return m.id == mount_id; });
    if (found == table.end()) {
        return error("its mount is not in the helper's mount table");
    }
    if (file_system_may_stall(found->fs_type)) {
        return error("it lies on a " + found->fs_type + " file system, which may not answer");
    }
    return {};
}

// A device can be mounted more than once (bind mounts share one major:minor), so each of its
// mounts is examined, and a single stall-prone one fails the check even when another is local.
Result<void> check_device(const MountTable& table, std::uint32_t major, std::uint32_t minor) {
    bool known = false;
    for (const Mount& mount : table) {
        if (mount.major != major || mount.minor != minor) {
            continue;
        }
        if (file_system_may_stall(mount.fs_type)) {
            return error("it lies on a " + mount.fs_type + " file system, which may not answer");
        }
        known = true;
    }
    if (!known) {
        return error("its device is not mounted in the helper's mount table");
    }
    return {};
}

Result<std::string> read_proc_text(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return error("open " + path + ": " + errno_text());
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return error("read " + path + ": " + errno_text());
        }
        if (n == 0) {
            return text;
        }
        // `text` never grows past `limit`, so `limit - text.size()` cannot wrap; a read that would
        // pass the limit fails the whole call, while a file of exactly `limit` bytes is accepted.
        if (static_cast<std::size_t>(n) > limit - text.size()) {
            return error("read " + path + ": too large");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<MountTable> read_mount_table(const std::string& mountinfo_path) {
    auto text = read_proc_text(mountinfo_path, MOUNT_TABLE_LIMIT);
    if (!text) {
        return std::unexpected(text.error());
    }
    return parse_mountinfo(*text);
}

Result<std::uint64_t> descriptor_mount_id(int fd) {
    auto text = read_proc_text("/proc/self/fdinfo/" + std::to_string(fd));
    if (!text) {
        return std::unexpected(text.error());
    }
    const auto id = parse_fdinfo_mount_id(*text);
    if (!id) {
        return error("descriptor mount id unreadable");
    }
    return *id;
}

Result<void> check_descriptor_mount(int fd, const MountTable& table) {
    const auto mount_id = descriptor_mount_id(fd);
    if (!mount_id) {
        return std::unexpected(mount_id.error());
    }
    return check_mount(table, *mount_id);
}

namespace {

// The table is read here, after the caller opened `fd`, which is the order check_descriptor_mount
// requires; each call reads it afresh.
Result<UniqueFd> checked(UniqueFd fd, const std::string& mountinfo_path) {
    const auto table = read_mount_table(mountinfo_path);
    if (!table) {
        return std::unexpected(table.error());
    }
    if (auto mount = check_descriptor_mount(fd.get(), *table); !mount) {
        return std::unexpected(mount.error());
    }
    return fd;
}

}  // namespace

Result<UniqueFd> open_path_on_local_mount(const std::string& path, bool follow, const std::string& mountinfo_path) {
    // O_PATH does not open the file's contents, and with O_NOFOLLOW a final symbolic link yields a
    // descriptor of the link itself rather than an error.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd) {
        return error(errno_text());
    }
    return checked(std::move(fd), mountinfo_path);
}

Result<UniqueFd> open_beneath_local_mounts(std::string_view absolute_path) {
    const std::string own(OWN_MOUNTINFO);
    // A NUL inside the view would cut a name short once it is passed to openat as a C string.
    if (!absolute_path.starts_with('/') || absolute_path.find('\0') != std::string_view::npos) {
        return error("not an absolute path");
    }
    // The helper's own table serves every step, and "/" itself is checked before anything is
    // looked up in it; a path of "/" alone returns this descriptor.
    auto current = open_path_on_local_mount("/", false, own);
    if (!current) {
        return current;
    }
    std::string_view rest = absolute_path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Leading, repeated or trailing slashes leave empty names, which are skipped.
        if (name.empty()) {
            continue;
        }
        if (name == "." || name == "..") {
            return error("path holds . or ..");
        }
        // `current` is a directory on a checked mount: the lookup of the name runs there.
        UniqueFd next(::openat(current->get(), std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            return error(errno_text());
        }
        auto next_checked = checked(std::move(next), own);
        if (!next_checked) {
            return next_checked;
        }
        struct stat status {};
        if (::fstat(next_checked->get(), &status) != 0) {
            return error(errno_text());
        }
        // The O_NOFOLLOW open above succeeds on a link and hands back the link itself, so links
        // are caught here by the file type.
        if (S_ISLNK(status.st_mode)) {
            return error("path holds a symbolic link");
        }
        // Only the final component may be other than a directory: for "/etc/x", "etc" must be a
        // directory and "x" may be any file that is not a link; a rest of nothing but slashes
        // counts as final.
        const bool last = rest.find_first_not_of('/') == std::string_view::npos;
        if (!last && !S_ISDIR(status.st_mode)) {
            return error(std::strerror(ENOTDIR));
        }
        current = std::move(next_checked);
    }
    return current;
}

// Opening this path with open(2) reaches the file that the O_PATH descriptor refers to, so its
// contents are read only after its mount has passed.
std::string reopen_path(int path_fd) { return "/proc/self/fd/" + std::to_string(path_fd); }

}  // namespace quillvane_platform_macos::local_mounts
