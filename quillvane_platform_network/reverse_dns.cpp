/*
 * Answers address-to-name queries from a shared cache without ever blocking the caller, and hands
 * misses to two worker threads that start on the first miss. hostname_non_blocking consults the
 * cache under the shared mutex, marks a miss as pending and offers it to a bounded channel. A
 * worker runs the injected lookup outside the lock, then stores the answer or its absence and
 * clears the pending mark under the lock again. The object and each worker hold the Shared block,
 * so the state outlives the object while workers drain; the destructor closes the channel and
 * joins them.
 */
#include "quillvane_platform_network/reverse_dns.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_network {

using quillvane_support::IpAddress;

namespace reverse_dns {

// An entry whose expires_at_ms equals now already counts as expired. For example, an answer stored
// at 1000 ms with the 600000 ms lifetime hits at 600999 and misses at 601000. A hit takes a fresh
// stamp from the ever-growing next_use_stamp, and that stamp is what least-recently-used eviction
// ranks by.
std::optional<CacheHit> State::cache_get(const IpAddress& address, std::uint64_t now_ms) {
    auto found = cache.find(address);
    if (found == cache.end()) return std::nullopt;
    if (found->second.expires_at_ms <= now_ms) {
        cache.erase(found);
        return std::nullopt;
    }
    found->second.last_used = next_use_stamp++;
    return CacheHit{found->second.host_name};
}

void State::cache_put(const IpAddress& address, std::optional<std::string> host_name, std::uint64_t now_ms) {
    // Only a new address in a full cache evicts. Overwriting an existing address keeps the size
    // unchanged. min_element scans the whole map for the smallest last_used stamp, which is the
    // entry stored or hit longest ago.
    if (!cache.contains(address) && cache.size() >= CACHE_CAPACITY) {
        auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        cache.erase(oldest);
    }
    // A stored absence (nullopt) is cached just like a name, so an address without a name is not
    // looked up again until its entry expires. The new stamp ranks the entry as the most recently
    // used.
    cache[address] = ReverseDnsCacheEntry{std::move(host_name),
                                          quillvane_support::saturating_add(now_ms, ENTRY_LIFETIME_MS),
                                          next_use_stamp++};
}

}  // namespace reverse_dns

ReverseDnsLookup::ReverseDnsLookup(ReverseDnsLookupFunction lookup, Options options)
    : shared_(std::make_shared<Shared>()) {
    shared_->lookup = std::move(lookup);
    shared_->options = std::move(options);
}

// The channel pointer is copied under the mutex, but the channel is closed and the workers joined
// outside it. A worker takes the same mutex to store its result, so joining while holding it would
// leave that worker unable to finish.
ReverseDnsLookup::~ReverseDnsLookup() {
    std::shared_ptr<quillvane_support::Channel<reverse_dns::Request>> queue;
    {
        std::lock_guard lock(shared_->mutex);
        queue = queue_;
    }
    if (queue) queue->close();
    for (std::thread& worker : workers_) worker.join();
}

void ReverseDnsLookup::log(const std::string& line) const {
    if (shared_->options.log) {
        shared_->options.log(line);
    } else {
        quillvane_support::write_diagnostic_line(line);
    }
}

// A miss always returns none. A name reaches callers only on a later call, after a worker has
// cached it.
std::optional<std::string> ReverseDnsLookup::hostname_non_blocking(std::string_view text, std::size_t& budget) {
    const std::string_view trimmed = quillvane_support::trim(text);
    const auto address = IpAddress::parse(trimmed);
    if (!address) return std::nullopt;

    std::lock_guard lock(shared_->mutex);
    reverse_dns::State& state = shared_->state;
    // A hit costs no budget, even when the budget is zero.
    if (auto hit = state.cache_get(*address, shared_->options.now_ms())) return std::move(hit->host_name);
    if (budget == 0) return std::nullopt;
    // An address already pending is neither queued again nor charged to the budget, so repeated
    // rounds over one slow hop send a single lookup.
    if (!state.pending.insert(*address).second) return std::nullopt;
    // The threads start lazily, on the first miss that gets this far.
    if (!queue_) start_workers();
    auto offered = queue_->try_send(reverse_dns::Request{std::string(trimmed), *address});
    if (offered) {
        --budget;
        return std::nullopt;
    }
    // The pending mark is undone so that a later call can queue the address again once the channel
    // has room.
    state.pending.erase(*address);
    state.queue_refused_count = quillvane_support::saturating_add(state.queue_refused_count, 1);
    // has_single_bit lets the line through at refusal counts 1, 2, 4, 8 and so on, so 1000
    // refusals log 10 lines instead of 1000.
    if (std::has_single_bit(state.queue_refused_count)) {
        log(fmt::format("quillvane reverse DNS queue full: suppressed={} capacity={}", state.queue_refused_count,
                        reverse_dns::QUEUE_CAPACITY));
    }
    return std::nullopt;
}

std::size_t ReverseDnsLookup::pending_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.pending.size();
}

bool ReverseDnsLookup::workers_started() const {
    std::lock_guard lock(shared_->mutex);
    return queue_ != nullptr;
}

// Runs with the state mutex held, once.
void ReverseDnsLookup::start_workers() {
    queue_ = std::make_shared<quillvane_support::Channel<reverse_dns::Request>>(reverse_dns::QUEUE_CAPACITY);
    for (unsigned index = 0; index < 2; ++index) {
        try {
            // The lambda captures its own shared pointers to the state and the channel rather than
            // this, so it can keep using them while the destructor runs.
            workers_.emplace_back([shared = shared_, queue = queue_, index] {
                // The 11-character prefix plus a one-digit index fits the 15-character limit noted
                // in the header.
                const std::string name = fmt::format("{}{}", reverse_dns::WORKER_NAME_PREFIX, index);
                ::pthread_setname_np(::pthread_self(), name.c_str());
                while (auto request = queue->recv()) {
                    // A default outcome has no host name, so a throwing lookup leaves that absence
                    // to be cached.
                    ReverseDnsLookupOutcome outcome;
                    try {
                        outcome = shared->lookup(request->text, request->address);
                    } catch (const std::exception&) {
                        // A lookup that could not run is recorded like one that found no name.
                    }
                    // The cache store and the pending erase happen under one lock, so a concurrent
                    // caller sees both changes together.
                    std::lock_guard lock(shared->mutex);
                    shared->state.cache_put(request->address, outcome.host_name, shared->options.now_ms());
                    shared->state.pending.erase(request->address);
                }
            });
        } catch (const std::system_error& failure) {
            // std::thread reports a start failure as system_error. Here that failure ends the
            // process instead of reaching the caller.
            quillvane_support::diag("reverse DNS worker thread should start: {}", failure.code().message());
            std::abort();
        }
    }
}

}  // namespace quillvane_platform_network
