// Runs test code on a thread of its own inside a fresh network namespace with only the
// loopback interface up, so raw-socket traffic and route or sysctl changes stay there.
// Threads that this thread starts share the namespace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_capture_helper::test_support {

// Why private networks cannot be made here (not root, no namespaces), or none.
std::optional<std::string> private_network_unavailable();

// Makes the namespace, brings lo up, runs each shell command of `setup` (for example
// "ip route add unreachable 192.0.2.0/24") and then `body`, and waits for the thread. Gives
// the first failure of the set-up, or none.
std::optional<std::string> run_in_private_network(const std::vector<std::string>& setup,
                                                  const std::function<void()>& body);

}  // namespace quillvane_capture_helper::test_support
