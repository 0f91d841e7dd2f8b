// The own-port reservation check against the kernel's real settings, inside a network
// namespace of its own (both settings are per network namespace, so the machine's own
// settings are neither read nor changed).
#include "quillvane_capture/exclusions.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace ex = quillvane_capture::exclusions;

bool write_file(const char* path, std::string_view text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// Runs in a forked child: a fresh network namespace, the check before and after reserving
// the own ports. Writes one report line to `out`.
[[noreturn]] void run_in_fresh_namespace(int out) {
    std::string report;
    if (::unshare(CLONE_NEWNET) != 0) {
        report = std::string("unshare failed: ") + std::strerror(errno);
    } else {
        auto before = ex::read_own_port_reservation_diagnostic();
        report += before ? "before=line:" + *before : "before=none";
        std::string reserve = std::string(ex::OWN_PORT_RESERVATION) + "\n";
        if (!write_file("/proc/sys/net/ipv4/ip_local_reserved_ports", reserve)) {
            report += std::string("|write failed: ") + std::strerror(errno);
        } else {
            auto after = ex::read_own_port_reservation_diagnostic();
            report += after ? "|after=line:" + *after : "|after=none";
        }
    }
    (void)::write(out, report.data(), report.size());
    ::_exit(0);
}

TEST(OwnPortReservationRoot, FreshNamespaceReportsUntilThePortsAreReserved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        run_in_fresh_namespace(fds[1]);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[1024];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    // A fresh namespace reserves nothing and keeps the default ephemeral range, which
    // reaches into both own ranges.
    EXPECT_TRUE(report.starts_with(
        "before=line:quillvane_capture_helper own-traffic ports overlap the ephemeral port range: "))
        << report;
    EXPECT_NE(report.find("unreserved_ports=32768-35599,36000-37254 "), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("|after=none")) << report;
}

}  // namespace
