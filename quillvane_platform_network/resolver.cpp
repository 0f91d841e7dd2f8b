#include "quillvane_platform_network/resolver.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quillvane_platform_network::resolver {

using quillvane_support::Channel;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

namespace {
constexpr std::string_view RESOLVER_DEADLINE = "resolver deadline";
}  // namespace

// Named rather than anonymous: the pool's shared state, declared in the header, holds them.
namespace lookup_parts {

// Lowers the in-flight count exactly once, whatever becomes of the lookup.
class InFlightGuard {
public:
    explicit InFlightGuard(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    InFlightGuard(InFlightGuard&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    InFlightGuard& operator=(InFlightGuard&&) = delete;
    ~InFlightGuard() {
        if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// The one-shot reply: closing the reply queue when dropped tells a waiting caller that no
// reply will come (a reply sent before stays receivable).
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<Channel<LookupReply>> reply) : reply_(std::move(reply)) {}
    ReplySender(ReplySender&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) {}
    ReplySender& operator=(ReplySender&&) = delete;
    ~ReplySender() {
        if (reply_) reply_->close();
    }
    void send(LookupReply reply) {
        if (!reply_) return;
        // Capacity 1 and a single send: never blocks; a caller that gave up is ignored.
        (void)reply_->try_send(std::move(reply));
        std::exchange(reply_, nullptr)->close();
    }

private:
    std::shared_ptr<Channel<LookupReply>> reply_;
};

struct Lookup {
    LookupRequest request;
    Clock::time_point deadline;
    ReplySender reply;
    // Declared last, so it is released after the reply has been delivered.
    InFlightGuard in_flight;
};

}  // namespace lookup_parts

using lookup_parts::InFlightGuard;
using lookup_parts::Lookup;
using lookup_parts::ReplySender;

struct BoundedNativeLookup::Shared {
    explicit Shared(std::size_t capacity, SystemLookup system) : queue(capacity), lookup(std::move(system)) {}
    Channel<Lookup> queue;
    std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    SystemLookup lookup;
};

namespace {

LookupReply resolve_one(const SystemLookup& lookup, const LookupRequest& request) {
    auto addresses = lookup(request.host, request.port);
    if (!addresses) return std::unexpected(addresses.error());
    for (const SocketAddress& address : *addresses) {
        if (address.ip().is_v6() == request.ipv6) return address;
    }
    return io_error(IoErrorKind::NotFound, "STUN address family unavailable");
}

void run_worker(const std::shared_ptr<BoundedNativeLookup::Shared>& shared) {
    while (auto lookup = shared->queue.recv()) {
        if (Clock::now() >= lookup->deadline) {
            lookup->reply.send(io_error(IoErrorKind::TimedOut, std::string(RESOLVER_DEADLINE)));
        } else {
            lookup->reply.send(resolve_one(shared->lookup, lookup->request));
        }
    }
}

}  // namespace

void keep_dns_on_udp(struct ::__res_state& state) {
    state.options |= RES_IGNTC;
    state.options &= ~static_cast<decltype(state.options)>(RES_USEVC);
}

void load_resolver_configuration_on_this_thread() {
    // `_res` is the calling thread's resolver state. The system resolver reloads a changed
    // resolv.conf by itself only into a state whose options are still those it loaded, and
    // ours are not once the UDP options are set: so the file is read again here before every
    // lookup (a small file, against a lookup's network round trip), and the options set
    // again after it, so that the file's use-vc never comes back.
    //
    // res_init on a state that is already set up keeps its options, time-out and tries as
    // given by the caller and loads the file into a configuration of that state's own; the
    // lookup then sees that the process-wide configuration differs, takes it in with the
    // file's options, and asks over TCP after a truncated answer. Options that left the file
    // would also stay in force. So the state is closed and its options, time-out and tries
    // cleared first: res_init then loads it as on the thread's first lookup, from the file
    // as it is now.
    //
    // A state never set up (a new thread's) is all zeros, and closing it would close
    // descriptor 0 (its TCP socket field): only a state that was set up is closed.
    if ((_res.options & RES_INIT) != 0) ::res_nclose(&_res);
    _res.options = 0;
    _res.retrans = 0;
    _res.retry = 0;
    (void)::res_init();
    keep_dns_on_udp(_res);
}

IoResult<std::vector<SocketAddress>> system_lookup(const std::string& host, std::uint16_t port) {
    // The resolver would read the name only up to a NUL and answer for that name instead.
    if (host.find('\0') != std::string::npos) return io_error(IoErrorKind::NotFound, ::gai_strerror(EAI_NONAME));
    load_resolver_configuration_on_this_thread();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (status != 0) {
        if (status == EAI_SYSTEM) return errno_error(errno);
        const IoErrorKind kind =
            status == EAI_NONAME || status == EAI_NODATA ? IoErrorKind::NotFound : IoErrorKind::Other;
        return io_error(kind, ::gai_strerror(status));
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4;
            std::memcpy(&v4, entry->ai_addr, sizeof v4);
            std::array<std::uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &v4.sin_addr, 4);
            addresses.emplace_back(IpAddress::v4(bytes), ntohs(v4.sin_port));
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6;
            std::memcpy(&v6, entry->ai_addr, sizeof v6);
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), &v6.sin6_addr, 16);
            addresses.emplace_back(IpAddress::v6(bytes), ntohs(v6.sin6_port), v6.sin6_scope_id);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

LookupReply PendingNativeLookup::wait() {
    const auto now = Clock::now();
    const auto left = deadline_ > now ? deadline_ - now : Clock::duration::zero();
    auto received = reply_->recv_timeout(left);
    if (!received) {
        if (received.error() == quillvane_support::RecvFailure::Timeout) {
            return io_error(IoErrorKind::TimedOut, std::string(RESOLVER_DEADLINE));
        }
        return io_error(IoErrorKind::BrokenPipe, "resolver worker stopped");
    }
    if (Clock::now() >= deadline_) {
        return io_error(IoErrorKind::TimedOut, std::string(RESOLVER_DEADLINE));
    }
    return std::move(*received);
}

IoResult<BoundedNativeLookup> BoundedNativeLookup::create(std::size_t workers, SystemLookup lookup) {
    BoundedNativeLookup pool;
    pool.workers_ = workers;
    pool.shared_ = std::make_shared<Shared>(workers, std::move(lookup));
    for (std::size_t index = 0; index < workers; ++index) {
        try {
            std::thread thread([shared = pool.shared_] { run_worker(shared); });
            const std::string name = fmt::format("dns-resolver-{}", index);
            (void)::pthread_setname_np(thread.native_handle(), name.c_str());
            thread.detach();
        } catch (const std::system_error& failure) {
            return std::unexpected(IoError::from_errno(failure.code().value()));
        }
    }
    return pool;
}

BoundedNativeLookup::~BoundedNativeLookup() {
    if (shared_) shared_->queue.close();
}

std::size_t BoundedNativeLookup::in_flight() const { return shared_->in_flight->load(std::memory_order_acquire); }

LookupReply BoundedNativeLookup::submit(LookupRequest request, Clock::time_point deadline) const {
    auto reply = std::make_shared<Channel<LookupReply>>(1);
    if (Clock::now() >= deadline) {
        return io_error(IoErrorKind::TimedOut, std::string(RESOLVER_DEADLINE));
    }
    auto& count = *shared_->in_flight;
    std::size_t current = count.load(std::memory_order_acquire);
    do {
        if (current >= workers_) {
            return io_error(IoErrorKind::WouldBlock, "resolver capacity unavailable");
        }
    } while (!count.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    Lookup lookup{std::move(request), deadline, ReplySender(reply), InFlightGuard(shared_->in_flight)};
    if (auto queued = shared_->queue.try_send(std::move(lookup)); !queued) {
        // The refused lookup comes back inside the error and releases its count when dropped.
        if (queued.error().kind == quillvane_support::SendFailure::Full) {
            return io_error(IoErrorKind::WouldBlock, "resolver capacity unavailable");
        }
        return io_error(IoErrorKind::BrokenPipe, "resolver workers unavailable");
    }
    return PendingNativeLookup(std::move(reply), deadline).wait();
}

}  // namespace quillvane_platform_network::resolver
