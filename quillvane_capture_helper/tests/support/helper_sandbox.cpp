/*
 * Runs a helper binary as root in a throwaway mount namespace, and a network namespace unless
 * shared, whose root is a temporary directory filled with bind mounts of host directories, the
 * binary's directory, shared directories, a policy file, extra files and overlays. start prepares
 * that directory from outside, forks, and the child mounts, pivots into it, brings loopback up and
 * execs, while the parent keeps pipes to its stdout and stderr. pump gathers that output for the
 * waiting and text methods; connect and helper_exchange reach the helper's Unix sockets through
 * the directory. own_threads and ThreadFreezer find and stop helper threads through /proc and
 * ptrace, and the destructor kills the helper with its descendants and deletes the directory.
 */
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <linux/futex.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

namespace quillvane_capture_helper::test_support {

namespace fs = std::filesystem;
using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

// Relative to the sandbox root; the file is written root-owned with mode 0644 when the options
// carry policy JSON.
constexpr std::string_view POLICY_DIRECTORY = "Library/Application Support/Quillvane";
constexpr std::string_view POLICY_FILE = "helper-access-policy.json";

// Directories of the host bound into the sandbox, read-only where that is safe.
struct Bind {
    const char* path;
    bool read_only;
};
// Absent paths are skipped and symlinked ones are recreated as links instead of bound, so a
// relative link target resolves inside the sandbox after the pivot.
constexpr Bind SYSTEM_BINDS[] = {
    {"/usr", true}, {"/etc", true}, {"/lib", true}, {"/lib64", true}, {"/lib32", true},
    {"/bin", true}, {"/sbin", true}, {"/dev", false}, {"/proc", false},
};

// Reads errno when called, so it must follow the failing call directly.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The parent of every process, read from /proc/<pid>/stat (the field after the command name,
// which may itself hold spaces and parentheses).
std::vector<std::pair<pid_t, pid_t>> process_parents() {
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries under /proc are processes.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The last ')' ends the command name, since the name itself may contain ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // State letter, then parent pid; entries that cannot be read or parsed, such as a process
        // that ended mid-scan, are skipped.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
        parents.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(parent));
    }
    return parents;
}

// Ends the helper with everything it started: a capture command runs in a process group of
// its own and would otherwise outlive the helper (and keep its namespaces) for as long as it
// runs. The helper is stopped first, so it starts nothing while its descendants are found.
void kill_with_descendants(pid_t pid) {
    ::kill(pid, SIGSTOP);
    const auto parents = process_parents();
    // A breadth-first walk over this one snapshot: tree grows while it is scanned, so
    // grandchildren are appended and visited in turn.
    std::vector<pid_t> tree{pid};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : parents) {
            if (parent == tree[i]) tree.push_back(child);
        }
    }
    ::kill(pid, SIGKILL);
    // Index 0 is the helper, already killed; a descendant leading its own process group has the
    // whole group killed, reaching group members the parent walk missed.
    for (std::size_t i = 1; i < tree.size(); ++i) {
        if (::getpgid(tree[i]) == tree[i]) ::kill(-tree[i], SIGKILL);
        ::kill(tree[i], SIGKILL);
    }
}

// Async-signal-safe failure report of the forked child.
[[noreturn]] void child_fail(const char* what) {
    // strerror is taken before the writes, which may themselves change errno.
    const char* cause = std::strerror(errno);
    const char prefix[] = "helper sandbox: ";
    (void)!::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, cause, std::strlen(cause));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

}  // namespace

std::optional<std::string> helper_sandbox_unavailable() {
    // Only the effective user id is checked.
    if (::geteuid() != 0) {
        return "needs root for mount and network namespaces";
    }
    return std::nullopt;
}

// Errors before the fork come back as Result errors; failures inside the child show as exit status
// 127 with a message on its stderr.
Result<HelperSandbox> HelperSandbox::start(HelperSandboxOptions options) {
    if (auto reason = helper_sandbox_unavailable()) {
        return error(*reason);
    }
    HelperSandbox sandbox;
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's path.
    std::string pattern = "/tmp/qv-helper-sandbox-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return error(errno_text("mkdtemp"));
    }
    sandbox.root_ = pattern;
    ::chmod(pattern.c_str(), 0755);

    // Mount points and the sandbox's own directories, made from outside.
    struct Planned {
        std::string source;
        std::string target;
        bool read_only;
    };
    std::vector<Planned> binds;
    // Creation errors land in ec and are not checked; a missing mount point surfaces later as a
    // failed bind in the child.
    std::error_code ec;
    for (const auto& bind : SYSTEM_BINDS) {
        if (!fs::exists(bind.path)) {
            continue;
        }
        // relative_path drops the leading '/', so /usr maps to <root>/usr; joining an absolute
        // path would replace root_ instead.
        const fs::path target = sandbox.root_ / fs::path(bind.path).relative_path();
        if (fs::is_symlink(bind.path)) {
            fs::create_symlink(fs::read_symlink(bind.path), target, ec);
            continue;
        }
        fs::create_directories(target, ec);
        binds.push_back({bind.path, target.string(), bind.read_only});
    }
    // The binary's directory is bound read-only at its own path, so argv[0] still resolves after
    // the pivot.
    const fs::path binary_dir = fs::path(options.binary).parent_path();
    fs::create_directories(sandbox.root_ / binary_dir.relative_path(), ec);
    binds.push_back({binary_dir.string(), (sandbox.root_ / binary_dir.relative_path()).string(), true});
    // tmp and run are plain directories of the sandbox, not host binds; tmp is then given the
    // sticky world-writable mode.
    for (const char* own : {"tmp", "run"}) {
        fs::create_directories(sandbox.root_ / own, ec);
    }
    ::chmod((sandbox.root_ / "tmp").c_str(), 01777);
    for (const auto& shared : options.shared_directories) {
        const fs::path target = sandbox.root_ / fs::path(shared).relative_path();
        fs::create_directories(target, ec);
        binds.push_back({shared, target.string(), true});
    }
    const fs::path policy_dir = sandbox.root_ / POLICY_DIRECTORY;
    fs::create_directories(policy_dir, ec);
    if (options.policy_json) {
        const fs::path policy = policy_dir / POLICY_FILE;
        std::ofstream(policy) << *options.policy_json;
        ::chown(policy.c_str(), 0, 0);
        ::chmod(policy.c_str(), 0644);
    }

    // Files are written straight into the sandbox directory, so they appear after the pivot
    // without any mount.
    for (const auto& [inside, bytes] : options.files) {
        const fs::path target = sandbox.root_ / fs::path(inside).relative_path();
        fs::create_directories(target.parent_path(), ec);
        std::ofstream(target, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // Overlays are written below the sandbox root and bound over their inside path.
    const fs::path overlay_dir = sandbox.root_ / ".overlay";
    // Each overlay gets a source file named by its index (.overlay/0, .overlay/1, ...); overlays
    // come after the system binds, so a target such as a file under /etc already exists in the
    // bound host directory when it is covered.
    for (std::size_t i = 0; i < options.overlay_files.size(); ++i) {
        const auto& [inside, contents] = options.overlay_files[i];
        fs::create_directories(overlay_dir, ec);
        const fs::path source = overlay_dir / std::to_string(i);
        std::ofstream(source) << contents;
        ::chmod(source.c_str(), 0644);
        binds.push_back({source.string(), (sandbox.root_ / fs::path(inside).relative_path()).string(), true});
    }

    int out_pipe[2];
    int err_pipe[2];
    // Both pipes are close-on-exec; the dup2 copies onto descriptors 1 and 2 do not carry that
    // flag, so only those reach the helper.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return error(errno_text("pipe2"));
    }
    // argv points into argv_text, which stays alive and unchanged until execv; both are built
    // before the fork.
    std::vector<std::string> argv_text{options.binary};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string root = sandbox.root_.string();

    pid_t pid = ::fork();
    if (pid < 0) {
        return error(errno_text("fork"));
    }
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, STDIN_FILENO);
        // A fresh network namespace holds only a loopback that is down, which is why lo is brought
        // up below.
        if (::unshare(CLONE_NEWNS | (options.share_network_namespace ? 0 : CLONE_NEWNET)) != 0) child_fail("unshare");
        // Making the whole tree private keeps the binds below from propagating back into the
        // host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make / private");
        for (const auto& bind : binds) {
            // MS_REC carries submounts along, such as those under /dev and /proc.
            if (::mount(bind.source.c_str(), bind.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                child_fail(bind.target.c_str());
            }
            if (bind.read_only) {
                (void)::mount(nullptr, bind.target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
            }
        }
        // The sandbox becomes the root of the namespace's mount tree (not a chroot), so the
        // helper's own mount table holds the mount its "/" lies on.
        if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) child_fail("bind root");
        // pivot_root with both arguments '.' stacks the old root over the new one at the same
        // point; detaching '.' then removes the old root, leaving the sandbox as /.
        if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0) child_fail("pivot_root");
        if (::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) child_fail("detach old root");
        // Loopback flags are read and written back with IFF_UP added; with a shared network
        // namespace this acts on the host's lo.
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (sock < 0 || ::ioctl(sock, SIOCGIFFLAGS, &request) != 0) child_fail("read lo flags");
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) child_fail("bring lo up");
        ::close(sock);
        // Soft and hard limits are both set to the option value.
        if (options.open_file_hard_limit) {
            rlimit limits{static_cast<rlim_t>(*options.open_file_hard_limit),
                          static_cast<rlim_t>(*options.open_file_hard_limit)};
            if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) child_fail("setrlimit");
        }
        // Ignored dispositions persist across execv, so the helper starts with these signals
        // ignored.
        for (const int number : options.ignored_signals) ::signal(number, SIG_IGN);
        ::execv(argv[0], argv.data());
        // Reached only when execv returns, that is when it failed.
        child_fail("execv");
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // With the write ends closed in the parent, reads see end-of-file once every process holding
    // the child's copies has exited.
    sandbox.pid_ = pid;
    sandbox.stdout_.reset(out_pipe[0]);
    sandbox.stderr_.reset(err_pipe[0]);
    return sandbox;
}

// The moved-from object keeps pid -1 and an empty root, so its destructor neither kills nor
// removes anything.
HelperSandbox::HelperSandbox(HelperSandbox&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(other.exited_),
      exit_status_(other.exit_status_),
      wait_status_(other.wait_status_),
      root_(std::exchange(other.root_, {})),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdout_text_(std::move(other.stdout_text_)),
      stderr_text_(std::move(other.stderr_text_)) {}

HelperSandbox::~HelperSandbox() {
    // Skipped once wait_exit has reaped the helper; otherwise the whole tree is killed and the
    // helper reaped before the directory goes.
    if (pid_ > 0 && !exited_) {
        kill_with_descendants(pid_);
        ::waitpid(pid_, nullptr, 0);
    }
    // The bind mounts lived only in the helper's mount namespace, which ended with it: from
    // here the directory holds only what was made for it.
    if (!root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

// For example outside("/run/x.sock") gives <root>/run/x.sock.
fs::path HelperSandbox::outside(std::string_view inside) const {
    return root_ / fs::path(std::string(inside)).relative_path();
}

void HelperSandbox::pump(std::chrono::milliseconds wait) {
    pollfd entries[2] = {{stdout_.get(), POLLIN, 0}, {stderr_.get(), POLLIN, 0}};
    // A timeout or poll error returns without reading.
    if (::poll(entries, 2, static_cast<int>(wait.count())) <= 0) {
        return;
    }
    char buffer[8192];
    std::string* targets[2] = {&stdout_text_, &stderr_text_};
    UniqueFd* fds[2] = {&stdout_, &stderr_};
    for (int i = 0; i < 2; ++i) {
        if (entries[i].revents == 0 || !fds[i]->valid()) {
            continue;
        }
        // One read per ready stream per call; end-of-file (0) closes that descriptor, which is how
        // the waiting methods learn a stream ended.
        ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
        if (got > 0) {
            targets[i]->append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            fds[i]->reset();
        }
    }
}

std::optional<std::string> HelperSandbox::wait_for_stderr_line(std::string_view needle,
                                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // All of stderr_text_ is rescanned from the start each round; only lines ending in '\n'
        // are matched, so a partial last line waits for more output.
        std::size_t start = 0;
        while (start < stderr_text_.size()) {
            std::size_t end = stderr_text_.find('\n', start);
            if (end == std::string::npos) {
                break;
            }
            std::string_view line(stderr_text_.data() + start, end - start);
            if (line.find(needle) != std::string_view::npos) {
                return std::string(line);
            }
            start = end + 1;
        }
        // Gives up once the deadline passes or stderr has reached end-of-file after a final scan.
        if (std::chrono::steady_clock::now() >= deadline || !stderr_.valid()) {
            return std::nullopt;
        }
        pump(std::chrono::milliseconds(20));
    }
}

const std::string& HelperSandbox::stderr_text() {
    pump(std::chrono::milliseconds(0));
    return stderr_text_;
}

// Returns nullopt on timeout or when the helper did not exit normally, where exit_status_ is -1;
// wait_status_ keeps the raw status.
std::optional<int> HelperSandbox::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            wait_status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        pump(std::chrono::milliseconds(20));
    }
    // After the exit, output is drained until both pipes reach end-of-file; a descendant still
    // holding them keeps this loop running.
    while (stdout_.valid() || stderr_.valid()) {
        pump(std::chrono::milliseconds(100));
    }
    if (exit_status_ < 0) {
        return std::nullopt;
    }
    return exit_status_;
}

std::string HelperSandbox::stdout_text() {
    pump(std::chrono::milliseconds(0));
    return stdout_text_;
}

Result<UniqueFd> HelperSandbox::connect(std::string_view inside_path) const {
    const std::string path = outside(inside_path).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero, so a path of exactly sizeof sun_path bytes is
    // refused; the zeroed address supplies the terminator.
    if (path.size() >= sizeof address.sun_path) {
        return error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return error(errno_text("connect"));
    }
    return fd;
}

// Keeps the main thread and threads whose name starts with qv-, returned in creation order.
std::vector<HelperThread> HelperSandbox::own_threads() const {
    std::vector<HelperThread> threads;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid_) / "task", ec)) {
        HelperThread thread;
        thread.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        // comm is read with >>, so only its first word becomes the name.
        std::ifstream(entry.path() / "comm") >> thread.name;
        if (thread.tid == pid_ || thread.name.starts_with("qv-")) threads.push_back(std::move(thread));
    }
    // Thread ids are handed out upwards from the process id, but wrap from pid_max back to the
    // low ids when the machine has used them up (soon on a busy machine with a small pid_max):
    // the creation order is the order of the ids counted on from the process id, around the wrap.
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Fallback when pid_max cannot be read.
    if (pid_max <= 0) pid_max = 4194304;
    // With pid_max 32768 and pid 32760, thread 32765 maps to 5 and wrapped thread 5 maps to 13, so
    // 32765 sorts first.
    const auto after_start = [this, pid_max](pid_t tid) { return ((tid - pid_) % pid_max + pid_max) % pid_max; };
    std::sort(threads.begin(), threads.end(),
              [&](const auto& a, const auto& b) { return after_start(a.tid) < after_start(b.tid); });
    return threads;
}

std::optional<pid_t> HelperSandbox::thread_named(std::string_view name) const {
    for (const auto& thread : own_threads()) {
        if (thread.name == name) return thread.tid;
    }
    return std::nullopt;
}

std::string helper_exchange(const HelperSandbox& sandbox, std::string_view socket_path, std::string_view request,
                            bool close_after, std::chrono::milliseconds timeout) {
    // Returns the reply text, or "connect failed: " with the reason; a send error stops sending
    // without a report.
    auto connection = sandbox.connect(socket_path);
    if (!connection) {
        return "connect failed: " + connection.error();
    }
    const int fd = connection->get();
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // Shutting down the write side marks the end of the request while the reply can still be read.
    if (close_after) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    // Polls in 20 ms steps so the deadline is checked while nothing arrives; the reply ends at the
    // peer's close, a receive error, or the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

namespace {

// Whether the thread is blocked in a futex wait of the kind a condition variable makes
// (FUTEX_WAIT_BITSET); locks wait with FUTEX_WAIT.
bool parked_in_condition_wait(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string address, operation;
    // /proc/<tid>/syscall starts with the syscall number and its arguments in hex, the futex
    // operation being the second; a thread not in a syscall fails these checks.
    if (!(in >> number >> address >> operation) || number != SYS_futex) return false;
    // FUTEX_CMD_MASK strips the private and realtime-clock flags before the comparison.
    const unsigned long op = std::stoul(operation, nullptr, 16);
    return (op & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

}  // namespace

Result<void> ThreadFreezer::freeze(pid_t tid) {
    // One deadline covers every retry; it is not renewed when a woken thread is let go.
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    for (;;) {
        while (!parked_in_condition_wait(tid)) {
            if (std::chrono::steady_clock::now() >= deadline) return error("thread never parked");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
            return error(errno_text("PTRACE_SEIZE"));
        }
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
            const std::string failure = errno_text("PTRACE_INTERRUPT");
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return error(failure);
        }
        int status = 0;
        // __WALL lets waitpid report the stop of a traced thread, not only of a child process.
        if (::waitpid(tid, &status, __WALL) != tid) {
            const std::string failure = errno_text("waitpid");
            ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
            return error(failure);
        }
        // It may have woken between the look and the stop: then let it go and look again.
        if (parked_in_condition_wait(tid)) {
            frozen_.push_back(tid);
            return {};
        }
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
}

// Detaching resumes each thread; errors are ignored and the list is emptied.
void ThreadFreezer::thaw_all() {
    for (pid_t tid : frozen_) {
        ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    }
    frozen_.clear();
}

}  // namespace quillvane_capture_helper::test_support
