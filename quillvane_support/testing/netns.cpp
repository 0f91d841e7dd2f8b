/*
 * Creates and configures Linux network namespaces for tests. `Netns::create` briefly unshares the
 * calling thread into a new namespace, keeps a descriptor to it and moves the thread back.
 * `NetnsScope` then enters a namespace with setns for the current thread, while `Netns::run` does
 * so in a forked child that execs a program; `ip` builds on `run` and `write_sysctl` on the scope.
 * `NetnsChain::create` makes routers + 2 namespaces, sets their sysctls, links neighbours with
 * veth pairs through ip batches, and then waits until every link runs.
 */
#include "quillvane_support/testing/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace quillvane_support::testing {

namespace {

// A per-thread path, since unshare and setns change only the calling thread's namespace.
constexpr const char* THREAD_NETNS = "/proc/thread-self/ns/net";

std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// A name containing a slash is used as given. Otherwise PATH entries are tried in order, then the
// sbin and bin directories, so ip is found even when PATH leaves out sbin. Empty PATH entries are
// skipped rather than taken as the current directory.
std::optional<std::string> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream stream(path);
        for (std::string dir; std::getline(stream, dir, ':');) {
            if (!dir.empty()) dirs.push_back(dir);
        }
    }
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Async-signal-safe failure report of a forked child.
[[noreturn]] void child_fail(const char* what) {
    // Writes the failed step and errno text to standard error, which in a child of `run` is the
    // captured error pipe once dup2 has succeeded. It then exits with 127 without running exit
    // handlers or flushing stdio buffers copied from the parent.
    const char* cause = std::strerror(errno);
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, ": ", 2);
    (void)!::write(STDERR_FILENO, cause, std::strlen(cause));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

std::string link_v4(std::size_t link, int side) { return fmt::format("198.18.{}.{}", link, side); }
std::string link_v6(std::size_t link, int side) { return fmt::format("2001:db8:200:{:x}::{}", link, side); }

// Sysctls every node of a chain gets before its links exist.
constexpr std::pair<const char*, const char*> CHAIN_SYSCTLS[] = {
    {"net.ipv6.conf.all.accept_dad", "0"}, {"net.ipv6.conf.default.accept_dad", "0"}, {"net.ipv4.ip_forward", "1"},
    {"net.ipv6.conf.all.forwarding", "1"}, {"net.ipv4.icmp_ratelimit", "0"},          {"net.ipv4.icmp_ratemask", "0"},
    {"net.ipv6.icmp.ratelimit", "0"},
};

// Waits until the named links of a namespace run. A link that was just set up drops what it
// is given until the kernel has attached its queue, which happens a little later.
Result<void> wait_until_running(const Netns& ns, const std::vector<std::string>& links,
                                std::chrono::milliseconds timeout) {
    // Entering the namespace makes the probe socket belong to it, so SIOCGIFFLAGS looks the names
    // up there; the scope returns the thread on every exit.
    auto scope = NetnsScope::enter(ns);
    if (!scope) return error(scope.error());
    UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return error(errno_text("socket"));
    // One deadline covers all links together, not each link.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& link : links) {
        for (;;) {
            ifreq request{};
            // The zeroed request leaves room for the terminating NUL, and longer names are cut.
            std::strncpy(request.ifr_name, link.c_str(), IFNAMSIZ - 1);
            if (::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return error(errno_text("read flags of " + link));
            if (request.ifr_flags & IFF_RUNNING) break;
            if (std::chrono::steady_clock::now() >= deadline) return error(link + " did not come up");
            ::usleep(1000);
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> netns_unavailable() {
    if (::geteuid() != 0) return "needs root to create network namespaces";
    if (!find_program("ip")) return "needs the ip tool (Debian package iproute2)";
    return std::nullopt;
}

Result<Netns> Netns::create() {
    // A descriptor of the current namespace is taken first so the thread can return after unshare.
    UniqueFd previous(::open(THREAD_NETNS, O_RDONLY | O_CLOEXEC));
    if (!previous) return error(errno_text("open the current network namespace"));
    if (::unshare(CLONE_NEWNET) != 0) return error(errno_text("unshare a network namespace"));
    UniqueFd fresh(::open(THREAD_NETNS, O_RDONLY | O_CLOEXEC));
    // setns may overwrite errno, so the errno of a failed open is kept for its message.
    const int saved_errno = errno;
    if (::setns(previous.get(), CLONE_NEWNET) != 0) {
        // The thread would stay in the new namespace: nothing after this could be trusted.
        fmt::print(stderr, "{}\n", errno_text("return to the previous network namespace"));
        std::abort();
    }
    if (!fresh) {
        errno = saved_errno;
        return error(errno_text("open the new network namespace"));
    }
    // The descriptor alone keeps the namespace alive; no process stays inside it.
    return Netns(std::move(fresh));
}

// The path works only while this process holds the descriptor open; ip opens it to name the
// namespace for netns.
std::string Netns::path() const { return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_.get()); }

Result<CommandResult> Netns::run(const std::vector<std::string>& argv, std::string_view input,
                                 std::chrono::milliseconds timeout) const {
    if (argv.empty()) return error("run: no program");
    auto program = find_program(argv[0]);
    if (!program) return error(fmt::format("run: {} not found", argv[0]));
    // execv takes non-const char pointers, so the arguments are copied and pointers into the
    // copies are passed.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return error(errno_text("pipe2"));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return error(errno_text("pipe2"));
    }
    // The parent's pipe ends are owned from here on; the child's ends stay raw and are closed by
    // hand after fork. dup2 copies lose close-on-exec, so the program inherits only its three
    // standard descriptors from these pipes.
    UniqueFd in_write(in_pipe[1]), out_read(out_pipe[0]), err_read(err_pipe[0]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) ::close(fd);
        return error(errno_text("fork"));
    }
    if (pid == 0) {
        // Only the child enters the namespace, so the calling thread never leaves its own.
        if (::setns(fd_.get(), CLONE_NEWNET) != 0) child_fail("setns");
        if (::dup2(in_pipe[0], STDIN_FILENO) < 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 ||
            ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
            child_fail("dup2");
        }
        // SIGPIPE goes back to its default because an ignored disposition would survive exec.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, nullptr);
        ::execv(program->c_str(), raw.data());
        // Reached only when execv failed.
        child_fail(program->c_str());
    }
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) ::close(fd);

    // Input is written in full before any output is read, and a failed write ends the loop early.
    // Closing the write end then gives the program end of file.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in_write.get(), input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    in_write.reset();

    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    char buffer[4096];
    // Reads until both pipes reach end of file or the deadline passes; a pipe at end of file or
    // with a read error is reset, which drops it from the loop condition.
    while (out_read || err_read) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entries[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        UniqueFd* fds[2] = {&out_read, &err_read};
        std::string* texts[2] = {&result.output, &result.error_output};
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid() || entries[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i]->reset();
            }
        }
    }
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    const auto reap = [&](int flags) {
        pid_t done;
        do {
            done = ::waitpid(pid, &status, flags);
        } while (done < 0 && errno == EINTR);
        return done;
    };
    // Polls with WNOHANG every millisecond until the child exits or the deadline that also bounded
    // reading passes.
    while (!timed_out) {
        const pid_t done = reap(WNOHANG);
        if (done == pid) break;
        if (done < 0) return error(errno_text("waitpid"));
        if (std::chrono::steady_clock::now() >= deadline)
            timed_out = true;
        else
            ::usleep(1000);
    }
    // A child past the deadline is killed and reaped, and the call fails instead of returning
    // partial output.
    if (timed_out) {
        ::kill(pid, SIGKILL);
        reap(0);
        return error(fmt::format("{} timed out after {} ms", argv[0], timeout.count()));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result<void> Netns::ip(const std::vector<std::string>& commands) const {
    std::string script;
    // Each command becomes one line of a script that a single ip -batch reads from standard input;
    // a failure reports standard output, then standard error.
    for (const auto& line : commands) script += line + "\n";
    auto ran = run({"ip", "-batch", "-"}, script);
    if (!ran) return error(ran.error());
    if (ran->exit_status != 0) {
        return error(
            fmt::format("ip -batch failed (status {}): {}{}", ran->exit_status, ran->output, ran->error_output));
    }
    return {};
}

Result<void> Netns::write_sysctl(std::string_view key, std::string_view value) const {
    auto scope = NetnsScope::enter(*this);
    if (!scope) return error(scope.error());
    // Dots become slashes only after the prefix, so net.ipv4.ip_forward gives
    // /proc/sys/net/ipv4/ip_forward. The thread is inside the namespace while opening, so the file
    // is that namespace's setting. A short write counts as failure.
    std::string path = "/proc/sys/" + std::string(key);
    for (std::size_t i = std::string("/proc/sys/").size(); i < path.size(); ++i) {
        if (path[i] == '.') path[i] = '/';
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return error(errno_text(fmt::format("open {}", path)));
    if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        return error(errno_text(fmt::format("write {}", path)));
    }
    return {};
}

// The current namespace is opened before setns so the destructor can return to it.
Result<NetnsScope> NetnsScope::enter(const Netns& ns) {
    UniqueFd previous(::open(THREAD_NETNS, O_RDONLY | O_CLOEXEC));
    if (!previous) return error(errno_text("open the current network namespace"));
    if (::setns(ns.fd(), CLONE_NEWNET) != 0) return error(errno_text("enter the network namespace"));
    return NetnsScope(std::move(previous));
}

// A moved-from scope holds no descriptor and does nothing.
NetnsScope::~NetnsScope() {
    if (!previous_) return;
    if (::setns(previous_.get(), CLONE_NEWNET) != 0) {
        fmt::print(stderr, "{}\n", errno_text("return to the previous network namespace"));
        std::abort();
    }
}

Result<NetnsChain> NetnsChain::create(std::size_t routers) {
    // Link numbers run from 0 to the router count and fill the third IPv4 octet, which 250 keeps
    // below 256.
    if (routers > 250) return error("a chain holds at most 250 routers");
    NetnsChain chain;
    const std::size_t count = routers + 2;
    for (std::size_t i = 0; i < count; ++i) {
        auto ns = Netns::create();
        if (!ns) return error(ns.error());
        // Sysctls are written before any link exists, so default.accept_dad already holds when the
        // veth devices are made.
        for (const auto& [key, value] : CHAIN_SYSCTLS) {
            if (auto set = ns->write_sysctl(key, value); !set) return error(set.error());
        }
        // Kernels that limit ICMPv6 errors by type: an empty mask limits none. It is written as
        // a lone newline, since a write of nothing leaves the mask as it was.
        if (::access("/proc/sys/net/ipv6/icmp/ratemask", F_OK) == 0) {
            if (auto set = ns->write_sysctl("net.ipv6.icmp.ratemask", "\n"); !set) return error(set.error());
        }
        chain.nodes_.push_back(std::move(*ns));
    }
    // Node i gets vup on link i - 1 at side 2 and vdown on link i at side 1. The veth pair is
    // created from node i, with its vup end placed into node i + 1 by path, so node i + 1's vup
    // exists before its own turn.
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> commands{"link set dev lo up"};
        if (i > 0) {
            commands.push_back(fmt::format("addr add {}/24 dev vup", link_v4(i - 1, 2)));
            commands.push_back(fmt::format("addr add {}/64 dev vup nodad", link_v6(i - 1, 2)));
            commands.push_back("link set dev vup up");
        }
        if (i + 1 < count) {
            // The two ends get different interface indexes: the kernel then treats their coming up
            // as urgent and attaches their queues at once instead of up to a second later.
            commands.push_back(fmt::format("link add vdown index 10 type veth peer name vup index 20 netns {}",
                                           chain.nodes_[i + 1].path()));
            commands.push_back(fmt::format("addr add {}/24 dev vdown", link_v4(i, 1)));
            commands.push_back(fmt::format("addr add {}/64 dev vdown nodad", link_v6(i, 1)));
            commands.push_back("link set dev vdown up");
        }
        if (i == 0 || (i + 1 < count)) {
            // The prober and the routers send everything onwards to the target by default.
            commands.push_back(fmt::format("route add default via {}", link_v4(i, 2)));
            commands.push_back(fmt::format("route add default via {}", link_v6(i, 2)));
        }
        if (i > 1 && i + 1 < count) {
            commands.push_back(fmt::format("route add 198.18.0.0/24 via {}", link_v4(i - 1, 1)));
            commands.push_back(fmt::format("route add 2001:db8:200::/64 via {}", link_v6(i - 1, 1)));
        }
        // The target returns everything through its upstream neighbour; blackhole routes discard
        // the two prefixes without an ICMP error.
        if (i > 0 && i + 1 == count) {
            commands.push_back(fmt::format("route add default via {}", link_v4(i - 1, 1)));
            commands.push_back(fmt::format("route add default via {}", link_v6(i - 1, 1)));
            commands.push_back("route add blackhole 198.19.203.0/24");
            commands.push_back("route add blackhole 2001:db8:203::/48");
        }
        if (auto done = chain.nodes_[i].ip(commands); !done) {
            return error(fmt::format("configure chain node {}: {}", i, done.error()));
        }
    }
    // Waiting comes after all nodes are configured, since node i + 1's vup appears only when node
    // i is configured.
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::string> links;
        if (i > 0) links.emplace_back("vup");
        if (i + 1 < count) links.emplace_back("vdown");
        if (auto up = wait_until_running(chain.nodes_[i], links, std::chrono::seconds(10)); !up) {
            return error(fmt::format("chain node {}: {}", i, up.error()));
        }
    }
    return chain;
}

IpAddress NetnsChain::prober_address(Family family) {
    return *IpAddress::parse(family == Family::V4 ? link_v4(0, 1) : link_v6(0, 1));
}

// Router k answers from its vup, side 2 of link k - 1; k equal to routers() + 1 gives the target.
IpAddress NetnsChain::router_address(std::size_t k, Family family) const {
    return *IpAddress::parse(family == Family::V4 ? link_v4(k - 1, 2) : link_v6(k - 1, 2));
}

IpAddress NetnsChain::target_address(Family family) const { return router_address(routers() + 1, family); }

std::vector<IpAddress> NetnsChain::hops(Family family) const {
    std::vector<IpAddress> out;
    for (std::size_t k = 1; k <= routers() + 1; ++k) out.push_back(router_address(k, family));
    return out;
}

IpAddress NetnsChain::black_hole_address(Family family) {
    return *IpAddress::parse(family == Family::V4 ? "198.19.203.1" : "2001:db8:203::1");
}

}  // namespace quillvane_support::testing
