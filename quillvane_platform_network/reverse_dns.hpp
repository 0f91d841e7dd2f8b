// Host names of trace hops without waiting: a cache of recent answers (a name or its absence,
// 10 minutes each, at most 512 addresses) answers at once, and an address not seen yet is
// queued (64 at most) for two worker threads whose answer serves later rounds. The lookup
// itself is a function given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/channel.hpp"
#include "quillvane_support/clock.hpp"

namespace quillvane_platform_network {

struct ReverseDnsLookupOutcome {
    std::optional<std::string> host_name;  // none: the address has no name (or the lookup failed)
};

namespace reverse_dns {

inline constexpr std::size_t CACHE_CAPACITY = 512;
inline constexpr std::size_t QUEUE_CAPACITY = 64;
inline constexpr std::uint64_t ENTRY_LIFETIME_MS = 600'000;
// Linux keeps at most 15 characters of a thread name.
inline constexpr std::string_view WORKER_NAME_PREFIX = "qv-hop-dns-";

struct ReverseDnsCacheEntry {
    std::optional<std::string> host_name;  // none records that the address has no name
    std::uint64_t expires_at_ms = 0;
    std::uint64_t last_used = 0;
};

struct CacheHit {
    std::optional<std::string> host_name;
};

struct State {
    std::map<quillvane_support::IpAddress, ReverseDnsCacheEntry> cache;
    std::set<quillvane_support::IpAddress> pending;
    std::uint64_t next_use_stamp = 0;
    std::uint64_t queue_refused_count = 0;

    // A live entry (stamped as used); an expired one is removed and missed.
    std::optional<CacheHit> cache_get(const quillvane_support::IpAddress& address, std::uint64_t now_ms);
    // Stores an answer for 10 minutes; a new address in a full cache first evicts the entry
    // used least recently.
    void cache_put(const quillvane_support::IpAddress& address, std::optional<std::string> host_name,
                   std::uint64_t now_ms);
};

struct Request {
    std::string text;  // trimmed
    quillvane_support::IpAddress address;
};

}  // namespace reverse_dns

// The blocking lookup of one address (its trimmed text and its parsed value); must be safe
// to call from two threads at once.
using ReverseDnsLookupFunction =
    std::function<ReverseDnsLookupOutcome(std::string_view text, const quillvane_support::IpAddress& address)>;

class ReverseDnsLookup {
public:
    struct Options {
        quillvane_support::MillisClock now_ms = quillvane_support::now_ms;
        // One diagnostic line (without its newline); none: standard error.
        std::function<void(std::string_view)> log;
    };

    explicit ReverseDnsLookup(ReverseDnsLookupFunction lookup) : ReverseDnsLookup(std::move(lookup), Options{}) {}
    ReverseDnsLookup(ReverseDnsLookupFunction lookup, Options options);
    ReverseDnsLookup(const ReverseDnsLookup&) = delete;
    ReverseDnsLookup& operator=(const ReverseDnsLookup&) = delete;
    // Closes the queue and waits for the workers (each finishes its lookup first).
    ~ReverseDnsLookup();

    // The cached name of the address in `text` (trimmed), or none: for a text that is not an
    // address, a recorded absence, or a miss. A miss queues one lookup when `budget` allows
    // and the address is not pending already, lowering the budget by one. Never waits for a
    // lookup.
    std::optional<std::string> hostname_non_blocking(std::string_view text, std::size_t& budget);

    // Addresses queued or being looked up.
    std::size_t pending_count() const;
    // Whether the worker threads have been started.
    bool workers_started() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        reverse_dns::State state;
        ReverseDnsLookupFunction lookup;
        Options options;
    };

    void start_workers();
    void log(const std::string& line) const;

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<quillvane_support::Channel<reverse_dns::Request>> queue_;  // set once the workers run
    std::vector<std::thread> workers_;
};

}  // namespace quillvane_platform_network
