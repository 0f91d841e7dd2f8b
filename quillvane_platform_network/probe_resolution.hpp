// Resolution of ICMP probe targets: address literals at once, host names through one
// process-wide resolver that runs at most 64 blocking lookups at a time on its own pool and
// lets every probe of a host being looked up join that lookup. Waiting probes run on an
// asynchronous runtime and never block its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "quillvane_support/address.hpp"
#include "quillvane_support/poison_mutex.hpp"

namespace quillvane_platform_network {

// Whether an error number means the machine lacks a local resource: permission denied
// (EPERM, EACCES), address not available, interrupted, out of memory, or ENFILE, EMFILE,
// ENOBUFS.
bool is_local_resource_error(int error_number);

}  // namespace quillvane_platform_network

namespace quillvane_platform_network::probe_resolution {

using Clock = std::chrono::steady_clock;
using quillvane_support::SocketAddress;

// The lookups that may be queued or running at once.
inline constexpr std::size_t MAX_PROBE_LOOKUPS = 64;

enum class ResolutionFailure {
    LocalResource,  // the machine lacks a resource, or the lookup ended without a result
    Timeout,        // the resolver timed out
    Other,          // any other failure, a name that does not exist included
};

using ResolutionOutcome = std::expected<std::vector<SocketAddress>, ResolutionFailure>;

struct Pending {};
struct Resolving {
    Clock::time_point since;
};
struct Ready {
    ResolutionOutcome outcome;
};
using ResolutionState = std::variant<Pending, Resolving, Ready>;

// A single-value watch channel of one lookup's state: one sender (the blocking lookup) and
// any number of receivers (the probes waiting for it).
class ResolutionWatch {
public:
    struct Snapshot {
        ResolutionState value;
        bool sender_gone = false;
    };

    // Sender side: a new value, or the sender's end; both wake every registered waiter.
    void publish(ResolutionState value);
    void close_sender();

    Snapshot current() const;
    // The current value; when the lookup can still change, `wake` is called once (on the
    // sender's thread) at its next change.
    Snapshot current_or_notify(std::function<void()> wake);

private:
    void wake_all(std::unique_lock<std::mutex> lock);

    mutable std::mutex mutex_;
    ResolutionState value_ = Pending{};
    bool sender_gone_ = false;
    std::vector<std::function<void()>> waiters_;
};

using ResolutionReceiver = std::shared_ptr<ResolutionWatch>;

// The blocking resolution of one host name with port 0, its failure already classified.
using BlockingResolution = std::function<ResolutionOutcome()>;

class ProbeResolver {
public:
    // `pool_threads` threads run the blocking lookups; at most `max_lookups` hosts are
    // looked up at once.
    explicit ProbeResolver(std::size_t pool_threads = MAX_PROBE_LOOKUPS, std::size_t max_lookups = MAX_PROBE_LOOKUPS);
    // Starts no further lookup and waits for the running ones.
    ~ProbeResolver();
    ProbeResolver(const ProbeResolver&) = delete;
    ProbeResolver& operator=(const ProbeResolver&) = delete;

    // The receiver of the host's lookup: the running one when the host is being looked up
    // (`work` is then dropped), else a new one that runs `work` on the pool. None when
    // `max_lookups` hosts are being looked up or the table's lock is poisoned.
    std::optional<ResolutionReceiver> lookup(const std::string& host, BlockingResolution work);

    // Hosts being looked up now.
    std::size_t in_flight() const;

private:
    using Table = quillvane_support::PoisonableMutex<std::map<std::string, ResolutionReceiver, std::less<>>>;

    std::shared_ptr<Table> table_;
    std::size_t max_lookups_;
    std::size_t pool_threads_;
    std::unique_ptr<asio::thread_pool> pool_;
};

// The process-wide resolver of probe targets, made on first use.
ProbeResolver& probe_resolver();

// getaddrinfo of `host` (any family, one entry per address), addresses in the order given.
// Failures: EAI_MEMORY and system errors of local resource trouble are LocalResource;
// EAI_AGAIN and ETIMEDOUT are Timeout; everything else is Other.
ResolutionOutcome system_blocking_resolution(const std::string& host);
ResolutionFailure classify_getaddrinfo_failure(int gai_error, int system_error);

// The lookup has no capacity for this host (the caller answers with a refusal).
struct CapacityRefused {};
using ProbeAddresses = std::variant<std::vector<SocketAddress>, ResolutionFailure, CapacityRefused>;

// An address literal (or "[literal%zone]") at once; else the host's lookup on `resolver`,
// waited for at most `wait`. When the wait runs out: Pending gives LocalResource (the
// lookup never got a thread), Resolving gives Timeout once it has run for `wait`, else
// LocalResource; a Ready value is used. Every address carries `port`.
asio::awaitable<ProbeAddresses> resolve_probe_addresses_async(std::string host, std::uint16_t port,
                                                              Clock::duration wait, ProbeResolver& resolver,
                                                              BlockingResolution work);
asio::awaitable<ProbeAddresses> resolve_probe_addresses_async(std::string host, std::uint16_t port,
                                                              Clock::duration wait);

// The Ready content of a lookup; LocalResource when its sender ends without one; none when
// `deadline` passes first.
asio::awaitable<std::optional<ResolutionOutcome>> wait_for_resolution(ResolutionReceiver receiver,
                                                                      Clock::time_point deadline);

}  // namespace quillvane_platform_network::probe_resolution
