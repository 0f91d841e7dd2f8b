/*
 * Exercises the /proc text parsers of peer_identity and its socket peer queries.
 * parse_proc_stat_start_time and parse_proc_status take text and return nullopt for anything
 * malformed. peer_pid, peer_uid, peer_audit_token and peer_process take a descriptor and fail when
 * it is not a socket. The exec test shows that the audit token ties to the peer's running program:
 * it changes when the peer execs and can no longer be had once the peer is gone.
 */
#include "quillvane_platform_macos/peer_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

namespace pi = quillvane_platform_macos::peer_identity;
using quillvane_support::UniqueFd;

// One case: its label, the stat text, and the start time expected from it, or nullopt when the
// text must be rejected.
struct StatCase {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> start_time;
};

TEST(ParseProcStat, StartTimeIsField22EvenWithOddCommandNames) {
    // After the name, the state is field 3, the eighteen numbers are fields 4 to 21, and 987654321
    // is field 22.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
    // The name runs up to the last ')', so blanks and parentheses inside it do not shift the
    // fields. A text without parentheses fails even with enough fields, and 18446744073709551616
    // is 2^64, one past the largest uint64.
    const StatCase cases[] = {
        {"plain", "42 (sleep)" + tail, 987654321},
        {"blanks_and_parens", "42 (a) b (c) d)" + tail, 987654321},
        {"empty_name", "42 ()" + tail, 987654321},
        {"truncated", "42 (sleep) S 1 2 3", std::nullopt},
        {"no_parenthesis", "42 sleep S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", std::nullopt},
        {"not_a_number", "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12x 20", std::nullopt},
        {"negative", "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
        {"overflow", "42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pi::parse_proc_stat_start_time(c.text), c.start_time) << c.name;
    }
}

TEST(ParseProcStatus, EffectiveIdsAndTracer) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<pi::ProcStatusIds> ids;
    };
    // The effective id is the second value of the Uid and Gid lines, so 1 2 3 4 gives 2 and 5 6 7
    // 8 gives 6. Line order does not matter, but all three lines are required, with all four ids
    // each fitting 32 bits; 4294967296 is 2^32.
    const Case cases[] = {
        {"usual", "Name:\tx\nTracerPid:\t0\nUid:\t1\t2\t3\t4\nGid:\t5\t6\t7\t8\n", pi::ProcStatusIds{2, 6, 0}},
        {"traced", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nTracerPid:\t77\n", pi::ProcStatusIds{0, 0, 77}},
        {"missing_gid", "Uid:\t0\t0\t0\t0\nTracerPid:\t0\n", std::nullopt},
        {"missing_tracer", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", std::nullopt},
        {"short_uid", "Uid:\t0\t0\nGid:\t0\t0\t0\t0\nTracerPid:\t0\n", std::nullopt},
        {"bad_number", "Uid:\t0\tx\t0\t0\nGid:\t0\t0\t0\t0\nTracerPid:\t0\n", std::nullopt},
        {"uid_too_large", "Uid:\t0\t4294967296\t0\t0\nGid:\t0\t0\t0\t0\nTracerPid:\t0\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto ids = pi::parse_proc_status(c.text);
        // has_value is asserted first, so the field checks never read an empty optional.
        ASSERT_EQ(ids.has_value(), c.ids.has_value()) << c.name;
        if (ids) {
            EXPECT_EQ(ids->effective_uid, c.ids->effective_uid) << c.name;
            EXPECT_EQ(ids->effective_gid, c.ids->effective_gid) << c.name;
            EXPECT_EQ(ids->tracer_pid, c.ids->tracer_pid) << c.name;
        }
    }
}

TEST(PeerIdentity, SocketPairPeerIsThisProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    // Both ends of a socketpair belong to this process, so each peer query must name it.
    EXPECT_EQ(pi::peer_pid(a.get()), ::getpid());
    EXPECT_EQ(pi::peer_uid(a.get()), ::geteuid());
    const auto first = pi::peer_audit_token(a.get());
    const auto second = pi::peer_audit_token(b.get());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    // The tokens seen from the two ends describe the same process and must be equal.
    EXPECT_EQ(*first, *second);
    auto process = pi::peer_process(a.get());
    ASSERT_TRUE(process.has_value()) << process.error();
    // The pidfd that peer_process returns must carry close-on-exec.
    EXPECT_TRUE(::fcntl(process->pidfd.get(), F_GETFD) & FD_CLOEXEC);
}

TEST(PeerIdentity, NotASocketFails) {
    // /dev/null is not a socket, so every query on it fails.
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(pi::peer_pid(file.get()).has_value());
    EXPECT_FALSE(pi::peer_uid(file.get()).has_value());
    EXPECT_FALSE(pi::peer_audit_token(file.get()).has_value());
}

// A child that connects to us, then (on a byte from us) exec's /bin/sleep keeping the socket,
// so one connection sees the same peer before and after it changed its program.
TEST(PeerIdentity, TokenChangesWhenThePeerExecsAndFailsWhenItEnds) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The pid in the name keeps runs that happen at the same time apart.
    const std::string name = "quillvane-peer-test-" + std::to_string(::getpid());
    // sun_path[0] stays zero from the value-initialised address, which makes this an abstract
    // name; the length counts that byte and the name, with no terminator.
    std::copy(name.begin(), name.end(), address.sun_path + 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept across exec
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(2);
        char byte;
        // The child blocks for our byte, so before is read while it still runs the forked test
        // program.
        if (::read(s, &byte, 1) != 1) ::_exit(3);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(4);
    }
    // accept4 blocks until the child has connected.
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid());
    EXPECT_EQ(pi::peer_pid(connection.get()), child);
    const auto before = pi::peer_audit_token(connection.get());
    ASSERT_TRUE(before.has_value()) << before.error();
    ASSERT_EQ(::write(connection.get(), "x", 1), 1);

    std::optional<pi::AuditToken> after;
    // Polls up to 200 times 10 ms, 2 s in all, since the exec happens some time after the byte is
    // written.
    for (int i = 0; i < 200; ++i) {
        const auto token = pi::peer_audit_token(connection.get());
        if (token && *token != *before) {
            after = *token;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(after.has_value()) << "token never changed after exec";
    // A second read must give the same token, so it changes with a new program and not with each
    // call.
    const auto again = pi::peer_audit_token(connection.get());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *after);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once the peer has been killed and reaped, no token can be had for the connection.
    EXPECT_FALSE(pi::peer_audit_token(connection.get()).has_value());
}

}  // namespace
