// Blocking host-name resolution on a fixed pool of named threads behind a bounded queue, so
// that a caller can give up on a lookup at its deadline without waiting for the system
// resolver. Queued plus running lookups never exceed the worker count; a lookup abandoned
// by its caller keeps its slot until its worker finishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane_platform_network/io_error.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/channel.hpp"

struct __res_state;

namespace quillvane_platform_network::resolver {

using Clock = std::chrono::steady_clock;

struct LookupRequest {
    std::string host;
    std::uint16_t port = 0;
    bool ipv6 = false;  // the family wanted: IPv6 when true, else IPv4
};

// The system resolver's addresses for (host, port), in its own order.
using SystemLookup =
    std::function<IoResult<std::vector<quillvane_support::SocketAddress>>(const std::string& host, std::uint16_t port)>;

// getaddrinfo with no family restriction and no address-configuration filter, its DNS
// answers read over UDP only (see below).
IoResult<std::vector<quillvane_support::SocketAddress>> system_lookup(const std::string& host, std::uint16_t port);

// Keeps the DNS queries of a resolver state on UDP: a truncated UDP answer is read as it is
// instead of being asked again over TCP, and `options use-vc` of resolv.conf (every query
// over TCP) is dropped. Over TCP the system resolver waits without any time-out, so a name
// server that takes the connection and stays silent would hold the lookup for ever.
void keep_dns_on_udp(struct ::__res_state& state);

// Readies the calling thread's system resolver (getaddrinfo) for one lookup, each of its
// lookups alike: it loads the resolver configuration afresh as resolv.conf holds it now (a
// file replaced or rewritten since the thread's last lookup included, with only the options
// the file has now), then keeps its queries on UDP as above.
void load_resolver_configuration_on_this_thread();

using LookupReply = IoResult<quillvane_support::SocketAddress>;

// The reply side of one submitted lookup.
class PendingNativeLookup {
public:
    PendingNativeLookup(std::shared_ptr<quillvane_support::Channel<LookupReply>> reply, Clock::time_point deadline)
        : reply_(std::move(reply)), deadline_(deadline) {}

    // The worker's reply, or "resolver deadline" (TimedOut) when none came before the
    // deadline (a reply that arrives at or after it is discarded), or "resolver worker
    // stopped" (BrokenPipe) when the lookup was dropped without a reply.
    LookupReply wait();

private:
    std::shared_ptr<quillvane_support::Channel<LookupReply>> reply_;
    Clock::time_point deadline_;
};

class BoundedNativeLookup {
public:
    // Starts `workers` threads named "dns-resolver-{index}"; the first that cannot be started
    // fails the construction with the system's error.
    static IoResult<BoundedNativeLookup> create(std::size_t workers, SystemLookup lookup = system_lookup);

    BoundedNativeLookup(BoundedNativeLookup&&) noexcept = default;
    BoundedNativeLookup& operator=(BoundedNativeLookup&&) noexcept = default;
    // Closes the queue: the workers end once it is drained.
    ~BoundedNativeLookup();

    // Queues one lookup without waiting for room and waits for its reply until `deadline`.
    // Errors: "resolver deadline" (TimedOut) when the deadline has passed; "resolver
    // capacity unavailable" (WouldBlock) when as many lookups as workers are queued or
    // running; "resolver workers unavailable" (BrokenPipe) when the queue is closed.
    LookupReply submit(LookupRequest request, Clock::time_point deadline) const;

    std::size_t workers() const { return workers_; }
    std::size_t in_flight() const;

    struct Shared;

private:
    BoundedNativeLookup() = default;
    std::shared_ptr<Shared> shared_;
    std::size_t workers_ = 0;
};

}  // namespace quillvane_platform_network::resolver
