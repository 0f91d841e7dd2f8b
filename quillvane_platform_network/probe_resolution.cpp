#include "quillvane_platform_network/probe_resolution.hpp"

#include "quillvane_platform_network/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <array>
#include <cstring>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace quillvane_platform_network {

bool is_local_resource_error(int error_number) {
    switch (error_number) {
        case EPERM:
        case EACCES:
        case EADDRNOTAVAIL:
        case EINTR:
        case ENOMEM:
        case ENFILE:
        case EMFILE:
        case ENOBUFS: return true;
        default: return false;
    }
}

}  // namespace quillvane_platform_network

namespace quillvane_platform_network::probe_resolution {

using quillvane_support::IpAddress;

// ---- watch ----

void ResolutionWatch::publish(ResolutionState value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
    wake_all(std::move(lock));
}

void ResolutionWatch::close_sender() {
    std::unique_lock lock(mutex_);
    sender_gone_ = true;
    wake_all(std::move(lock));
}

void ResolutionWatch::wake_all(std::unique_lock<std::mutex> lock) {
    std::vector<std::function<void()>> waiters = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    for (auto& wake : waiters) wake();
}

ResolutionWatch::Snapshot ResolutionWatch::current() const {
    std::lock_guard lock(mutex_);
    return {value_, sender_gone_};
}

ResolutionWatch::Snapshot ResolutionWatch::current_or_notify(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (!std::holds_alternative<Ready>(value_) && !sender_gone_) {
        waiters_.push_back(std::move(wake));
    }
    return {value_, sender_gone_};
}

// ---- resolver ----

ProbeResolver::ProbeResolver(std::size_t pool_threads, std::size_t max_lookups)
    : table_(std::make_shared<Table>()),
      max_lookups_(max_lookups),
      pool_threads_(pool_threads),
      pool_(std::make_unique<asio::thread_pool>(pool_threads)) {}

ProbeResolver::~ProbeResolver() {
    pool_->stop();
    pool_->join();
}

std::optional<ResolutionReceiver> ProbeResolver::lookup(const std::string& host, BlockingResolution work) {
    auto guard = table_->lock();
    if (!guard) return std::nullopt;
    auto& lookups = **guard;
    if (auto found = lookups.find(host); found != lookups.end()) {
        return found->second;
    }
    if (lookups.size() >= max_lookups_) return std::nullopt;
    // Every running lookup holds its entry, so with fewer entries than threads one thread is
    // free and the lookup is running from now on; the moment that thread takes it up is only
    // how soon it was scheduled (late on a loaded machine), and a probe whose own lookup hangs
    // must not look starved of threads when its wait ends before then.
    const bool thread_free = lookups.size() < pool_threads_;
    auto watch = std::make_shared<ResolutionWatch>();
    if (thread_free) watch->publish(Resolving{Clock::now()});
    lookups.emplace(host, watch);
    // Nobody awaits the task: a probe that stops waiting leaves the lookup to finish.
    asio::post(*pool_, [table = table_, host, watch, work = std::move(work), thread_free] {
        // The pool's threads carry the helper's own name, like its other threads.
        (void)::pthread_setname_np(::pthread_self(), "qv-icmp-lookup");
        if (!thread_free) watch->publish(Resolving{Clock::now()});
        ResolutionOutcome outcome = std::unexpected(ResolutionFailure::LocalResource);
        try {
            outcome = work();
        } catch (...) {
            // A lookup that ends without a result counts as local trouble.
        }
        watch->publish(Ready{std::move(outcome)});
        if (auto removing = table->lock()) {
            (**removing).erase(host);
        }
        watch->close_sender();
    });
    return watch;
}

std::size_t ProbeResolver::in_flight() const {
    auto guard = table_->lock();
    return guard ? (**guard).size() : 0;
}

ProbeResolver& probe_resolver() {
    static ProbeResolver PROBE_RESOLVER;
    return PROBE_RESOLVER;
}

ResolutionFailure classify_getaddrinfo_failure(int gai_error, int system_error) {
    if (gai_error == EAI_MEMORY) return ResolutionFailure::LocalResource;
    if (gai_error == EAI_AGAIN) return ResolutionFailure::Timeout;
    if (gai_error == EAI_SYSTEM) {
        if (is_local_resource_error(system_error)) return ResolutionFailure::LocalResource;
        if (system_error == ETIMEDOUT) return ResolutionFailure::Timeout;
    }
    return ResolutionFailure::Other;
}

ResolutionOutcome system_blocking_resolution(const std::string& host) {
    // The resolver would read the name only up to a NUL and answer for that name instead.
    if (host.find('\0') != std::string::npos) return std::unexpected(ResolutionFailure::Other);
    // A truncated answer is read as it is: the retry over TCP would wait without a time-out.
    resolver::load_resolver_configuration_on_this_thread();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, so that each address comes once rather than once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    errno = 0;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return std::unexpected(classify_getaddrinfo_failure(status, errno));
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            std::array<std::uint8_t, 4> bytes{};
            std::memcpy(bytes.data(), &address.sin_addr, 4);
            addresses.emplace_back(IpAddress::v4(bytes), 0);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), &address.sin6_addr, 16);
            addresses.emplace_back(IpAddress::v6(bytes), 0, address.sin6_scope_id);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

// ---- waiting ----

asio::awaitable<std::optional<ResolutionOutcome>> wait_for_resolution(ResolutionReceiver receiver,
                                                                      Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    for (;;) {
        std::weak_ptr<asio::steady_timer> weak = timer;
        auto snapshot = receiver->current_or_notify([weak, executor] {
            asio::post(executor, [weak] {
                if (auto waiting = weak.lock()) waiting->cancel();
            });
        });
        if (auto* ready = std::get_if<Ready>(&snapshot.value)) co_return ready->outcome;
        if (snapshot.sender_gone) co_return std::unexpected(ResolutionFailure::LocalResource);
        auto [expired] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (!expired) co_return std::nullopt;  // the deadline passed
    }
}

namespace {

std::vector<SocketAddress> with_port(std::vector<SocketAddress> addresses, std::uint16_t port) {
    for (auto& address : addresses) address = SocketAddress(address.ip(), port, address.scope_id());
    return addresses;
}

}  // namespace

asio::awaitable<ProbeAddresses> resolve_probe_addresses_async(std::string host, std::uint16_t port,
                                                              Clock::duration wait, ProbeResolver& resolver,
                                                              BlockingResolution work) {
    if (auto literal = IpAddress::parse(host)) {
        co_return std::vector<SocketAddress>{SocketAddress(*literal, port)};
    }
    if (auto zoned = SocketAddress::parse("[" + host + "]:" + std::to_string(port))) {
        co_return std::vector<SocketAddress>{*zoned};
    }
    auto receiver = resolver.lookup(host, std::move(work));
    if (!receiver) co_return CapacityRefused{};
    const Clock::time_point started = Clock::now();
    // Arguments that own resources are bound before the co_await: g++ 12 can destroy the
    // temporaries of a co_await expression twice.
    auto waiting = wait_for_resolution(*receiver, started + wait);
    auto outcome = co_await std::move(waiting);
    if (!outcome) {
        const auto late = (*receiver)->current();
        if (auto* ready = std::get_if<Ready>(&late.value)) {
            outcome = ready->outcome;  // arrived at the last moment
        } else if (auto* resolving = std::get_if<Resolving>(&late.value);
                   resolving && Clock::now() - resolving->since >= wait) {
            co_return ResolutionFailure::Timeout;
        } else {
            co_return ResolutionFailure::LocalResource;
        }
    }
    if (!*outcome) co_return outcome->error();
    co_return with_port(std::move(**outcome), port);
}

asio::awaitable<ProbeAddresses> resolve_probe_addresses_async(std::string host, std::uint16_t port,
                                                              Clock::duration wait) {
    BlockingResolution work = [host] { return system_blocking_resolution(host); };
    auto resolving = resolve_probe_addresses_async(std::move(host), port, wait, probe_resolver(), std::move(work));
    co_return co_await std::move(resolving);
}

}  // namespace quillvane_platform_network::probe_resolution
