// Network namespaces for tests and benchmarks that put real traffic on the wire: private
// namespaces held by a descriptor (each ends when its last holder is gone, so nothing leaks
// when a test dies), entered per thread, configured with `ip` run inside them, and a chain
// prober - r1 - ... - rN - target of veth pairs with forwarding on, ICMP rate limits off and
// IPv6 addresses without duplicate address detection. Needs root.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_support::testing {

// Why namespaces cannot be made here (not root, no `ip` tool), or none.
std::optional<std::string> netns_unavailable();

struct CommandResult {
    int exit_status = -1;  // -1 when killed by a signal
    std::string output;    // standard output, then standard error
    std::string error_output;
};

class Netns {
public:
    // A fresh namespace with only `lo` (down until configured).
    static Result<Netns> create();

    int fd() const { return fd_.get(); }
    // A path that names this namespace to other processes while this process lives.
    std::string path() const;

    // Runs `argv` inside the namespace (argv[0] found on the search path or in the sbin
    // directories), feeding `input` on standard input; a program still running after
    // `timeout` is killed and reported as an error.
    Result<CommandResult> run(const std::vector<std::string>& argv, std::string_view input = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Runs the `ip` commands (one per line, without the leading "ip") inside the namespace;
    // an error carries the tool's message.
    Result<void> ip(const std::vector<std::string>& commands) const;
    // Writes a sysctl of this namespace, "net.ipv4.ip_forward" style.
    Result<void> write_sysctl(std::string_view key, std::string_view value) const;

private:
    explicit Netns(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The calling thread inside a namespace until the scope ends; sockets it opens meanwhile
// belong to that namespace and keep it after the scope ends.
class NetnsScope {
public:
    static Result<NetnsScope> enter(const Netns& ns);
    NetnsScope(NetnsScope&& other) noexcept : previous_(std::move(other.previous_)) {}
    NetnsScope& operator=(NetnsScope&&) = delete;
    ~NetnsScope();

private:
    explicit NetnsScope(UniqueFd previous) : previous_(std::move(previous)) {}
    UniqueFd previous_;
};

enum class Family { V4, V6 };

// prober - r1 - ... - rN - target. Link i joins node i and node i + 1 (the prober is node 0,
// router k node k, the target node N + 1) with 198.18.i.1/24 and 2001:db8:200:i::1/64 on the
// upstream side and .2 / ::2 downstream. Every node forwards; routers route towards the
// target by default and back to the prober's link; ICMP errors are not rate-limited. A router
// answers from its upstream address, so a trace from the prober sees r1 .. rN and the target
// at their `.2` addresses. The target node drops 198.19.203.0/24 and 2001:db8:203::/48 silently:
// probes to those addresses pass every router and then vanish.
class NetnsChain {
public:
    static Result<NetnsChain> create(std::size_t routers);

    std::size_t routers() const { return nodes_.size() - 2; }
    const Netns& prober() const { return nodes_.front(); }
    // Router k, 1-based.
    const Netns& router(std::size_t k) const { return nodes_.at(k); }
    const Netns& target() const { return nodes_.back(); }
    const Netns& node(std::size_t i) const { return nodes_.at(i); }

    static IpAddress prober_address(Family family);
    IpAddress router_address(std::size_t k, Family family) const;
    IpAddress target_address(Family family) const;
    // The responders a trace from the prober to the target sees, in TTL order.
    std::vector<IpAddress> hops(Family family) const;
    // An address routed through every router and dropped silently at the target node.
    static IpAddress black_hole_address(Family family);

private:
    std::vector<Netns> nodes_;
};

}  // namespace quillvane_support::testing
