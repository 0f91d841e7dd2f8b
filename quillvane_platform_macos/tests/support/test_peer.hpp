// A peer process for admission tests: a copy of the test program itself, started with
// QUILLVANE_TEST_PEER naming an abstract Unix socket of the test. It connects and then obeys
// one-byte commands on that first connection: 'c' connects once more, 'e' exec's /bin/sleep
// (keeping its connections), 'p' sends "IPC_PING" to the helper socket named by
// QUILLVANE_TEST_PEER_HELPER and writes the helper's reply (empty when the helper closed
// the connection) and a '#' back, 'd' makes it dumpable again, 'q' or the end of the
// connection ends it. It first becomes the user QUILLVANE_TEST_PEER_UID names, when set, and
// like a well-made signed client makes itself non-dumpable, unless QUILLVANE_TEST_PEER_DUMPABLE
// is set.
// A test file that starts peers calls `run_if_requested()` from a static initializer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillvane_support/fd.hpp"

extern char** environ;

namespace quillvane_test_peer {

inline constexpr const char* PEER_ENV = "QUILLVANE_TEST_PEER";
inline constexpr const char* HELPER_ENV = "QUILLVANE_TEST_PEER_HELPER";
inline constexpr const char* DUMPABLE_ENV = "QUILLVANE_TEST_PEER_DUMPABLE";
inline constexpr const char* UID_ENV = "QUILLVANE_TEST_PEER_UID";

inline socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Connects without close-on-exec, so the connection outlives an exec.
inline int connect_to(const std::string& name) {
    sockaddr_un address;
    const socklen_t length = abstract_address(name, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::_exit(90);
    }
    return fd;
}

// One request to the helper at `path`; its reply up to the first newline, or what came
// before the helper closed the connection.
inline std::string ping_helper(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    std::string reply;
    if (::write(fd, "IPC_PING\n", 9) == 9) {
        pollfd entry{fd, POLLIN, 0};
        char byte;
        while (::poll(&entry, 1, 5000) == 1 && ::read(fd, &byte, 1) == 1) {
            reply.push_back(byte);
            if (byte == '\n') break;
        }
    }
    ::close(fd);
    return reply;
}

[[noreturn]] inline void run(const std::string& name) {
    if (const char* uid_text = std::getenv(UID_ENV)) {
        const auto uid = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(93);
        }
    }
    ::prctl(PR_SET_DUMPABLE, std::getenv(DUMPABLE_ENV) == nullptr ? 0 : 1);
    const int control = connect_to(name);
    for (;;) {
        char command = 0;
        const ssize_t n = ::read(control, &command, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || command == 'q') ::_exit(0);
        if (command == 'c') connect_to(name);
        if (command == 'd') ::prctl(PR_SET_DUMPABLE, 1);
        if (command == 'p') {
            const char* helper = std::getenv(HELPER_ENV);
            const std::string reply = ping_helper(helper != nullptr ? helper : "") + "#";
            if (::write(control, reply.data(), reply.size()) < 0) ::_exit(92);
        }
        if (command == 'e') {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(91);
        }
    }
}

inline bool run_if_requested() {
    if (const char* name = std::getenv(PEER_ENV)) {
        run(name);
    }
    return false;
}

// The environment entry that makes a peer preload `library`. A sanitized test program's
// runtime must stay the first library loaded, so it is named before.
inline std::string preload_entry(const std::string& library) {
    std::string preload = "LD_PRELOAD=";
    if (std::FILE* maps = std::fopen("/proc/self/maps", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, maps) != nullptr) {
            const char* path = std::strchr(line, '/');
            if (path != nullptr && std::strstr(path, "/libasan.so") != nullptr) {
                preload.append(path, std::strcspn(path, "\n"));
                preload += ':';
                break;
            }
        }
        std::fclose(maps);
    }
    return preload + library;
}

class Listener {
public:
    Listener() : name_("quillvane-test-peer-" + std::to_string(::getpid()) + "-" + std::to_string(next_id())) {
        sockaddr_un address;
        const socklen_t length = abstract_address(name_, address);
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_.get(), 8) != 0) {
            fd_.reset();
        }
    }
    const std::string& name() const { return name_; }
    bool valid() const { return fd_.valid(); }
    // The next connection within `timeout_ms`, or an invalid descriptor.
    quillvane_support::UniqueFd accept(int timeout_ms = 10000) {
        pollfd entry{fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) return {};
        return quillvane_support::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    static int next_id() {
        static int id = 0;
        return ++id;
    }
    std::string name_;
    quillvane_support::UniqueFd fd_;
};

// A running peer; killed and reaped when dropped.
class Peer {
public:
    Peer(const std::string& program, const Listener& listener, const std::vector<std::string>& extra_environment = {}) {
        std::vector<std::string> environment{std::string(PEER_ENV) + "=" + listener.name()};
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, PEER_ENV, std::strlen(PEER_ENV)) != 0) environment.emplace_back(*entry);
        }
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string argv0 = program;
        char* argv[] = {argv0.data(), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace quillvane_test_peer
