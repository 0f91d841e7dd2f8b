// Peer queries on Linux. The token stands in for an audit token: 32 bytes that are equal for
// two connections of the same process running the same program, and differ once the process
// ends (its id reused or not) or exec's another program.
#include "quillvane_platform_macos/peer_identity.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "quillvane_platform_macos/local_mounts.hpp"
#include "quillvane_support/text.hpp"

#ifndef SO_PEERPIDFD
// Headers that predate this socket option lack the name. The value only goes to getsockopt in
// peer_process, where a kernel without the option fails with ENOPROTOOPT or EINVAL and the
// pidfd_open path is taken instead.
#define SO_PEERPIDFD 77
#endif

namespace quillvane_platform_macos::peer_identity {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

// Gives the C library's message for an errno value. Each caller passes errno straight after the
// failing call, before another call could change it.
std::string errno_text(int code) { return std::strerror(code); }

// Asks the kernel for the pid, uid and gid it recorded for the socket's peer. A returned length
// other than sizeof(ucred) counts as a failure, so a partly filled struct is never used.
Result<ucred> peer_credentials(int socket_fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return error("peer credentials unavailable: " + errno_text(errno));
    }
    if (length != sizeof credentials) {
        return error("peer credentials unavailable: unexpected size");
    }
    return credentials;
}

// Every /proc text here is read through local_mounts::read_proc_text, and the callers pass its
// error text up unchanged.
Result<std::string> read_small_file(const std::string& path) { return local_mounts::read_proc_text(path); }

// Parses the whole of `text` as a base-10 T. Empty text, trailing characters, a minus sign for an
// unsigned T, or a value out of T's range all give nullopt. For example "42" gives 42, while "42 "
// and "4x" give nullopt.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Follows the rules of parse_decimal in base 16, with no 0x prefix allowed. "7f3a" gives 0x7f3a,
// while "0x10" stops at 'x' and gives nullopt.
template <class T>
std::optional<T> parse_hex(std::string_view text) {
    T value{};
    if (text.empty()) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The process id a pidfd refers to, from its fdinfo; -1 once the process has ended.
std::optional<std::int64_t> pidfd_pid(int pidfd) {
    // The fdinfo of this process's own descriptor carries a "Pid:" line for a pidfd. An unreadable
    // file or a missing line gives nullopt.
    auto text = read_small_file("/proc/self/fdinfo/" + std::to_string(pidfd));
    if (!text) {
        return std::nullopt;
    }
    // Walks the text one line at a time; the last line needs no trailing newline.
    for (std::string_view rest = *text; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("Pid:")) {
            // Drops the four characters of "Pid:" and the blanks around the number, so
            // "Pid:\t1234" gives 1234. An ended process's -1 parses because the type is signed.
            return parse_decimal<std::int64_t>(quillvane_support::trim(line.substr(4)));
        }
    }
    return std::nullopt;
}

// Writes `value` little-endian into token[at..at+3]: 0x01020304 at 12 gives bytes 04 03 02 01 in
// 12 to 15. Callers keep at+4 within the 32 bytes.
void put_u32(AuditToken& token, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        token[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Little-endian like put_u32, over eight bytes.
void put_u64(AuditToken& token, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        token[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The kernel's 32-bit device encoding (12-bit major, 20-bit minor).
std::uint32_t encode_device(dev_t device) {
    const std::uint32_t major_number = ::major(device);
    const std::uint32_t minor_number = ::minor(device);
    // Puts the low eight minor bits first, then the major from bit 8, then the rest of the minor
    // from bit 20. Major 8 with minor 1 gives 0x801; major 8 with minor 0x12c gives 0x2c | 0x800 |
    // 0x100000 = 0x10082c.
    return (minor_number & 0xffU) | (major_number << 8) | ((minor_number & ~0xffU) << 12);
}

}  // namespace

// Overwrites a copy's device bytes (12 to 15) and inode bytes (16 to 23), encoded just as
// process_audit_token writes them. The copy equals the token only when those twelve bytes already
// held this device and inode, whatever the other bytes hold.
bool token_names_executable(const AuditToken& token, std::uint64_t device, std::uint64_t inode) {
    AuditToken expected = token;
    put_u32(expected, 12, encode_device(static_cast<dev_t>(device)));
    put_u64(expected, 16, inode);
    return expected == token;
}

Result<std::int32_t> peer_pid(int socket_fd) {
    auto credentials = peer_credentials(socket_fd);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    // A pid of zero or below is refused rather than handed back as a process id.
    if (credentials->pid <= 0) {
        return error("peer process id unavailable");
    }
    return credentials->pid;
}

// Has no pid check here: the uid is given even when the peer's pid reads as 0.
Result<std::uint32_t> peer_uid(int socket_fd) {
    auto credentials = peer_credentials(socket_fd);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    return credentials->uid;
}

bool process_is_alive(int pidfd) {
    // Signal 0 sends nothing; the call only tests whether the pidfd's process can still be
    // signalled. A return of 0 gives true, and any failure gives false.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Pins the peer in one of two ways. It takes the kernel's pidfd of the connecting process when
// getsockopt knows SO_PEERPIDFD. Otherwise it uses pidfd_open of the credentials' pid, which may
// name a later process holding that pid; the checks in process_audit_token tell those apart.
Result<PeerProcess> peer_process(int socket_fd) {
    auto credentials = peer_credentials(socket_fd);
    if (!credentials) {
        return std::unexpected(credentials.error());
    }
    if (credentials->pid <= 0) {
        return error("peer process id unavailable");
    }
    PeerProcess process;
    process.pid = credentials->pid;

    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
        // Owned before the checks below, so the descriptor is closed on every early return.
        process.pidfd.reset(pidfd);
        if (length != sizeof pidfd || pidfd < 0) {
            return error("peer pidfd unavailable");
        }
        // The pidfd names the connecting process itself; it must still be the one of the
        // credentials and still be running.
        const auto pinned = pidfd_pid(process.pidfd.get());
        // Both nullopt (unreadable fdinfo) and -1 (ended process) fail this comparison, since the
        // credentials' pid is above 0.
        if (!pinned || *pinned != process.pid) {
            return error("peer process has ended");
        }
        return process;
    }
    // Only ENOPROTOOPT or EINVAL mean the option is unknown and fall through to pidfd_open; any
    // other errno ends the call.
    if (errno != ENOPROTOOPT && errno != EINVAL) {
        return error("peer pidfd unavailable: " + errno_text(errno));
    }
    // Older kernels: pin the process id now. The id may already belong to another process;
    // the caller's token (start time, executable) tells such a process apart.
    const long opened = ::syscall(SYS_pidfd_open, process.pid, 0);
    if (opened < 0) {
        return error("pidfd_open: " + errno_text(errno));
    }
    // The new descriptor is owned from here and marked close-on-exec, so programs this process
    // starts do not get it.
    process.pidfd.reset(static_cast<int>(opened));
    ::fcntl(process.pidfd.get(), F_SETFD, FD_CLOEXEC);
    return process;
}

// Gives nullopt when there is no ')', when fewer than 20 fields follow it, or when field 22 is not
// a whole decimal number.
std::optional<std::uint64_t> parse_proc_stat_start_time(std::string_view stat_text) {
    // The command name (field 2) is in parentheses and may itself hold ')' and blanks.
    const auto close = stat_text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // rfind takes the last ')', so a name such as "a) b" cannot shift the fields that follow it.
    std::string_view rest = stat_text.substr(close + 1);
    // Fields 3.. are separated by single blanks; field 22 is the 20th of them.
    std::size_t field = 0;
    while (!rest.empty()) {
        // Runs of blanks are skipped, so a doubled blank does not make an empty field.
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest = rest.substr(start);
        const auto end = rest.find_first_of(" \n");
        const std::string_view word = rest.substr(0, end);
        // After ") S 1 ...", "S" is field 3 at index 0, so index 19 is field 22.
        if (field == 19) {
            return parse_decimal<std::uint64_t>(word);
        }
        ++field;
        // With no blank or newline after this word, it was the last field, and fewer than 20 were
        // found.
        if (end == std::string_view::npos) {
            break;
        }
        rest = rest.substr(end);
    }
    return std::nullopt;
}

// Each of Uid, Gid and TracerPid must appear and parse. A later line of the same name overwrites
// the earlier value, and lines of other names are ignored whatever they hold.
std::optional<ProcStatusIds> parse_proc_status(std::string_view status_text) {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> tracer;
    for (std::string_view rest = status_text; !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, colon);
        // Holds the blank-separated words after the colon, for example "1000 1000 1000 1000" for a
        // Uid line.
        const auto values = quillvane_support::split_whitespace(line.substr(colon + 1));
        if (name == "Uid" || name == "Gid") {
            // real, effective, saved, file system
            if (values.size() != 4) {
                return std::nullopt;
            }
            // Index 1 is the effective id: "Uid: 0 1000 0 0" yields 1000.
            auto effective = parse_decimal<std::uint32_t>(values[1]);
            if (!effective) {
                return std::nullopt;
            }
            (name == "Uid" ? uid : gid) = effective;
        } else if (name == "TracerPid") {
            if (values.size() != 1) {
                return std::nullopt;
            }
            // A TracerPid that does not parse rejects the whole text, not just this field.
            tracer = parse_decimal<std::uint32_t>(values[0]);
            if (!tracer) {
                return std::nullopt;
            }
        }
    }
    // A text missing any of the three lines gives nullopt rather than a zero for that line.
    if (!uid || !gid || !tracer) {
        return std::nullopt;
    }
    return ProcStatusIds{*uid, *gid, *tracer};
}

// Parsing is all-or-nothing: one malformed line makes the whole result nullopt, never a shorter
// list.
std::optional<std::vector<ExecutableMapping>> parse_proc_maps_executable(std::string_view maps_text) {
    std::vector<ExecutableMapping> mappings;
    for (std::string_view rest = maps_text; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "start-end perms offset major:minor inode [path]", the path after blanks.
        std::string_view fields[5];
        // Takes the first five blank-separated fields; a line with fewer gives nullopt. `line`
        // keeps the remainder, which is the path with its leading blanks.
        for (auto& field : fields) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                return std::nullopt;
            }
            line = line.substr(start);
            const auto stop = line.find(' ');
            field = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
        }
        const auto dash = fields[0].find('-');
        const auto colon = fields[3].find(':');
        // fields[1] must be four permission letters such as "r-xp", so index 2 is the execute
        // flag.
        if (dash == std::string_view::npos || colon == std::string_view::npos || fields[1].size() != 4) {
            return std::nullopt;
        }
        ExecutableMapping mapping;
        const auto start = parse_hex<std::uint64_t>(fields[0].substr(0, dash));
        const auto stop = parse_hex<std::uint64_t>(fields[0].substr(dash + 1));
        const auto offset = parse_hex<std::uint64_t>(fields[2]);
        const auto major = parse_hex<std::uint32_t>(fields[3].substr(0, colon));
        const auto minor = parse_hex<std::uint32_t>(fields[3].substr(colon + 1));
        const auto inode = parse_decimal<std::uint64_t>(fields[4]);
        // The inode is decimal and the other numbers are hex; any that is not whole, or a range
        // whose end does not exceed its start, makes the line malformed.
        if (!start || !stop || !offset || !major || !minor || !inode || *stop <= *start) {
            return std::nullopt;
        }
        // Non-executable and anonymous mappings (device 00:00 with inode 0) are dropped, but only
        // after the line has passed every check above.
        if (fields[1][2] != 'x' || (*major == 0 && *minor == 0 && *inode == 0)) {
            continue;
        }
        const auto path_start = line.find_first_not_of(' ');
        mapping.start = *start;
        mapping.end = *stop;
        mapping.major = *major;
        mapping.minor = *minor;
        mapping.inode = *inode;
        // A mapping with nothing after its inode keeps an empty path; blanks inside a path are
        // kept as they are.
        mapping.path = path_start == std::string_view::npos ? std::string() : std::string(line.substr(path_start));
        mappings.push_back(std::move(mapping));
    }
    return mappings;
}

// Reads /proc/<pid> in a set order: start time, ids, executable, then the start time again and the
// pidfd's liveness. Any read or parse failure ends the call with an error and no token.
Result<AuditToken> process_audit_token(const PeerProcess& process) {
    // The pid, not the pidfd, names the /proc directory; this is why the re-read and the liveness
    // check at the end are needed.
    const std::string base = "/proc/" + std::to_string(process.pid);
    auto stat_before = read_small_file(base + "/stat");
    if (!stat_before) {
        return std::unexpected(stat_before.error());
    }
    const auto start_time = parse_proc_stat_start_time(*stat_before);
    if (!start_time) {
        return error("process start time unreadable");
    }
    auto status = read_small_file(base + "/status");
    if (!status) {
        return std::unexpected(status.error());
    }
    const auto ids = parse_proc_status(*status);
    if (!ids) {
        return error("process ids unreadable");
    }
    // The program is looked at only once its mount (one of the process's own mount
    // namespace) is known not to be one that may never answer: the O_PATH descriptor of the
    // link reaches no file system.
    const auto program = local_mounts::open_path_on_local_mount(base + "/exe", true, base + "/mountinfo");
    if (!program) {
        return error("process executable unreadable: " + program.error());
    }
    struct stat executable {};
    if (::fstat(program->get(), &executable) != 0) {
        return error("process executable unreadable: " + errno_text(errno));
    }
    // Read again: the same start time and a process that is still the pidfd's one mean all
    // of the above described that process (a process id is not reused while it lives).
    auto stat_after = read_small_file(base + "/stat");
    if (!stat_after) {
        return std::unexpected(stat_after.error());
    }
    // A second start time that cannot be read is a nullopt that differs from the first, so it also
    // fails here.
    if (parse_proc_stat_start_time(*stat_after) != start_time) {
        return error("process changed while it was read");
    }
    // Checked last, so that it covers the time taken by every read above.
    if (!process_is_alive(process.pidfd.get())) {
        return error("process has ended");
    }

    // Layout, all little-endian: pid at 0, effective uid at 4, effective gid at 8, executable
    // device at 12, inode at 16 to 23, start time at 24 to 31. token_names_executable relies on
    // offsets 12 and 16.
    AuditToken token{};
    put_u32(token, 0, static_cast<std::uint32_t>(process.pid));
    put_u32(token, 4, ids->effective_uid);
    put_u32(token, 8, ids->effective_gid);
    put_u32(token, 12, encode_device(executable.st_dev));
    put_u64(token, 16, static_cast<std::uint64_t>(executable.st_ino));
    put_u64(token, 24, *start_time);
    return token;
}

Result<AuditToken> peer_audit_token(int socket_fd) {
    auto process = peer_process(socket_fd);
    if (!process) {
        return std::unexpected(process.error());
    }
    // The pidfd of `process` stays open only for this call and closes once the token is built.
    return process_audit_token(*process);
}

}  // namespace quillvane_platform_macos::peer_identity
