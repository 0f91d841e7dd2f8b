/*
 * Checks whether private networks can be made here and runs test code inside one. A new thread
 * unshares its network namespace, sets the up flag on loopback with ioctl, runs the set-up shell
 * commands in order and then the body, while the caller waits in join. The first failure is
 * written to a string the thread captures by reference and is returned after the join; any failure
 * skips the remaining steps, and the body then never runs.
 */
#include "quillvane_capture_helper/tests/support/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::test_support {

// Only the effective user id is checked; a kernel without network namespaces shows up later as an
// unshare failure.
std::optional<std::string> private_network_unavailable() {
    if (::geteuid() != 0) return "needs root for network namespaces and raw sockets";
    return std::nullopt;
}

std::optional<std::string> run_in_private_network(const std::vector<std::string>& setup,
                                                  const std::function<void()>& body) {
    std::optional<std::string> failure;
    // A separate thread keeps the caller's own thread in its namespace; the join below is what
    // keeps the by-reference captures valid.
    std::thread runner([&] {
        // A network namespace belongs to the thread that unshares it, and to its children.
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        quillvane_support::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (!control || ::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
            failure = std::string("read lo flags: ") + std::strerror(errno);
            return;
        }
        // Read, modify, write: only IFF_UP is added, so every other flag lo already had stays as
        // it was.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("bring lo up: ") + std::strerror(errno);
            return;
        }
        for (const std::string& command : setup) {
            // Any nonzero status from std::system, whether the command failed or the shell could
            // not start, stops the set-up; the command text is reported, not the status.
            if (std::system(command.c_str()) != 0) {
                failure = "set-up command failed: " + command;
                return;
            }
        }
        body();
    });
    runner.join();
    return failure;
}

}  // namespace quillvane_capture_helper::test_support
