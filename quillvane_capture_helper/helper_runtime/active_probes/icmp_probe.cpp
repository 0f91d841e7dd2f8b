#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>
#include <variant>

#include <asio/experimental/deferred.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillvane_capture_helper/helper_runtime/server/lanes.hpp"
#include "quillvane_capture_helper/icmp_sequence.hpp"
#include "quillvane_platform_network/icmp.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

namespace icmp = quillvane_platform_network::icmp;
namespace resolution = quillvane_platform_network::probe_resolution;
using quillvane_support::SocketAddress;
using quillvane_support::UniqueFd;

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
// Replies read in one go before the event loop's other work gets a turn.
constexpr int RECEIVES_PER_TURN = 256;
// Room for the replies of every probe the lane lets be in flight, should they all come back
// together: the kernel doubles what is asked for and counts each queued reply with its
// buffer's overhead (832 bytes for one read from loopback or a veth link; a network card's
// receive buffer may take up to 2 KiB). No more, so that what fills it (replies that came
// while no probe waited) is little to read away.
constexpr int SHARED_RECEIVE_BUFFER = static_cast<int>(server::ICMP_PROBE_IN_FLIGHT_CAP) * 1024;
// Reads made at most to empty the shared socket while no probe waits: more replies than its
// buffer can hold.
constexpr int STALE_READS_AT_MOST = 2 * SHARED_RECEIVE_BUFFER / 512;

// Sends of a request tried one after the other while errors about other requests come in
// between; then the next try waits for the next such error.
constexpr int SEND_ATTEMPTS_AT_ONCE = 4;

enum class Readiness { Ready, Expired, Failed };

// Waits until the socket is ready in `direction` or the timer's deadline passes.
asio::awaitable<Readiness> wait_ready_until(asio::posix::stream_descriptor& socket,
                                            asio::posix::stream_descriptor::wait_type direction,
                                            asio::steady_timer& deadline) {
    auto [order, ready_error, timer_error] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(direction, asio::experimental::deferred),
                                                         deadline.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 0) co_return ready_error ? Readiness::Failed : Readiness::Ready;
    co_return Readiness::Expired;
}

// Lets through only echo replies, or no ICMP message at all; the kernel applies this before
// it even copies a packet to the socket.
void pass_only_icmp_types(int fd, bool v6, bool echo_replies) {
    if (v6) {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        if (echo_replies) ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
        icmp_filter filter{};
        filter.data = echo_replies ? ~(1U << ICMP_ECHOREPLY) : ~0U;
        (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
}

bool connect_to(int fd, const SocketAddress& target) {
    if (target.ip().is_v6()) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, target.ip().bytes().data(), 16);
        address.sin6_scope_id = target.scope_id();
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, target.ip().bytes().data(), 4);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The address a raw socket connected to `target` talks to, which the replies come from: the
// target, but for 0.0.0.0 and :: the kernel talks to the socket's own address (a loopback
// address), as ping shows. A raw socket has no port, so the kernel gives it no peer name
// (getpeername fails with ENOTCONN); its own name says where it sends.
quillvane_support::IpAddress connected_peer(int fd, const quillvane_support::IpAddress& target) {
    if (!target.is_unspecified()) return target;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return target;
    if (peer.ss_family == AF_INET6) {
        sockaddr_in6 address{};
        std::memcpy(&address, &peer, sizeof address);
        return quillvane_support::IpAddress::v6(
            std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(&address.sin6_addr), 16));
    }
    if (peer.ss_family == AF_INET) {
        sockaddr_in address{};
        std::memcpy(&address, &peer, sizeof address);
        return quillvane_support::IpAddress::v4(
            std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(&address.sin_addr), 4));
    }
    return target;
}

// A send that failed with an errno other than would-block, and whether the read of the error
// queue after it found any entry.
struct SendFailure {
    int error = 0;
    bool queue_read_any = false;
};

// What the error queue of a probe's own socket held.
struct QueuedErrors {
    bool read_any = false;
    // The failure class of the first entry that ends the probe.
    std::optional<std::string_view> ending;
};

// The failure class of one queued error: an ICMP error ends the probe only when it quotes
// the probe's own echo request (the kernel tells every raw socket connected to a target of
// the errors about each echo request sent to it); a failure of the local stack always does.
std::optional<std::string_view> queued_error_class(const sock_extended_err& error, quillvane_support::ByteView quoted,
                                                   bool v6, std::uint16_t sequence) {
    switch (error.ee_origin) {
        case SO_EE_ORIGIN_ICMP:
        case SO_EE_ORIGIN_ICMP6:
            if (!icmp::quotes_probe_echo_request(quoted, v6, sequence)) return std::nullopt;
            return map_icmp_error_to_failure_class(error.ee_origin == SO_EE_ORIGIN_ICMP6, error.ee_type);
        case SO_EE_ORIGIN_LOCAL: return map_async_socket_error_to_failure_class(static_cast<int>(error.ee_errno));
        default: return std::nullopt;
    }
}

// Reads the error queue of a probe's own socket until it is empty or an entry ends the probe.
QueuedErrors read_error_queue(int fd, bool v6, std::uint16_t sequence) {
    QueuedErrors seen;
    for (;;) {
        std::array<std::uint8_t, 512> quoted;
        alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6))> control;
        iovec part{quoted.data(), quoted.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) return seen;
        seen.read_any = true;
        const quillvane_support::ByteView quoted_view(quoted.data(),
                                                      std::min(static_cast<std::size_t>(got), quoted.size()));
        for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
            const bool extended = (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_RECVERR) ||
                                  (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_RECVERR);
            if (!extended || entry->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(entry), sizeof error);
            seen.ending = queued_error_class(error, quoted_view, v6, sequence);
            if (seen.ending) return seen;
        }
    }
}

// The connected socket's own IPv6 address, or :: when it has none.
std::array<std::uint8_t, 16> local_ipv6_address(int fd) {
    std::array<std::uint8_t, 16> source{};
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6) {
        sockaddr_in6 address{};
        std::memcpy(&address, &local, sizeof address);
        std::memcpy(source.data(), &address.sin6_addr, 16);
    }
    return source;
}

// The echo replies of every probe on one event loop, read from one socket per family and
// handed to the probe that waits for them by source address and sequence. The kernel
// offers each reply to every raw socket connected to its source; were each probe to read
// its replies from its own socket, thousands of probes of one target would each be offered
// (and have to read or lose) thousands of others' replies. So each probe's own socket takes
// no ICMP message at all (it still reports errors, such as an unreachable target), and
// every reply is read once, here. A socket filter given to each probe socket instead would
// cost the kernel a compiled program per probe, far more than the probe itself.
class EchoReplyDemux : public asio::execution_context::service {
public:
    using key_type = EchoReplyDemux;
    static inline asio::execution_context::id id;

    explicit EchoReplyDemux(asio::execution_context& context) : service(context) {}

    // What a waiting probe learns: the instant of the receive run its reply came in and the
    // instant it was read.
    struct Arrival {
        ProbeClock::time_point received_at;
        ProbeClock::time_point read_at;
    };
    struct Waiter {
        asio::steady_timer& wake;  // cancelled when the reply arrives
        std::optional<Arrival> arrival;
    };
    using Key = std::pair<quillvane_support::IpAddress, std::uint16_t>;

    // A waiter listed for its source and sequence while it lives.
    class Listing {
    public:
        Listing(EchoReplyDemux& demux, bool v6, Key key) : demux_(demux), v6_(v6), key_(std::move(key)) {}
        Listing(const Listing&) = delete;
        Listing& operator=(const Listing&) = delete;
        ~Listing() { demux_.forget(v6_, key_); }

    private:
        EchoReplyDemux& demux_;
        bool v6_;
        Key key_;
    };

    // Opens the family's socket on first use, on the event loop of `executor`; false when it
    // cannot be opened.
    bool open(bool v6, const asio::any_io_executor& executor) {
        Receiver& receiver = receivers_[v6 ? 1 : 0];
        if (receiver.socket) return true;
        executor_ = executor;
        UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
        if (!fd) return false;
        pass_only_icmp_types(fd.get(), v6, true);
        std::vector<sock_filter> program = icmp::probe_echo_reply_filter(v6);
        const sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
        (void)::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached);
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &SHARED_RECEIVE_BUFFER, sizeof SHARED_RECEIVE_BUFFER) !=
            0) {
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &SHARED_RECEIVE_BUFFER, sizeof SHARED_RECEIVE_BUFFER);
        }
        asio::posix::stream_descriptor socket(executor);
        std::error_code failed;
        socket.assign(fd.get(), failed);
        if (failed) return false;
        (void)fd.release();
        receiver.socket.emplace(std::move(socket));
        return true;
    }

    Listing listen(bool v6, Key key, Waiter& waiter) {
        receivers_[v6 ? 1 : 0].waiters.insert_or_assign(key, &waiter);
        return Listing(*this, v6, std::move(key));
    }

    // Reads every reply already queued for the family's probes.
    void read_now(bool v6) { (void)drain(v6 ? 1 : 0); }

    // While no probe waits the socket is not read (the event loop must be free to end), and
    // what comes meanwhile (late replies of probes that have ended, or forged ones) stays
    // queued: read and dropped here before a probe sends, so that its reply finds room.
    void discard_if_idle(bool v6) {
        Receiver& receiver = receivers_[v6 ? 1 : 0];
        if (!receiver.socket || !receiver.waiters.empty()) return;
        const int fd = receiver.socket->native_handle();
        std::array<std::uint8_t, 64> discard;
        for (int read = 0; read < STALE_READS_AT_MOST; ++read) {
            if (::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT | MSG_TRUNC) < 0 &&
                (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
        }
        receiver.streak.reset();
    }

    // Makes sure the family's socket is watched while probes wait.
    void watch(bool v6) { arm(v6 ? 1 : 0); }

    void shutdown() override {
        for (Receiver& receiver : receivers_) {
            receiver.waiters.clear();
            receiver.socket.reset();
        }
        executor_ = {};
    }

private:
    struct Receiver {
        std::optional<asio::posix::stream_descriptor> socket;
        std::map<Key, Waiter*> waiters;
        std::optional<ProbeClock::time_point> streak;
        bool armed = false;
        bool draining_later = false;
    };

    void forget(bool v6, const Key& key) {
        Receiver& receiver = receivers_[v6 ? 1 : 0];
        receiver.waiters.erase(key);
        // Nothing left to wait for: the event loop must not be kept running for the socket.
        if (receiver.waiters.empty() && receiver.armed && receiver.socket) receiver.socket->cancel();
    }

    void arm(std::size_t family) {
        Receiver& receiver = receivers_[family];
        if (receiver.armed || receiver.draining_later || !receiver.socket || receiver.waiters.empty()) return;
        receiver.armed = true;
        receiver.socket->async_wait(asio::posix::stream_descriptor::wait_read,
                                    [this, family](const std::error_code& failure) {
                                        receivers_[family].armed = false;
                                        if (!failure) (void)drain(family);
                                        arm(family);
                                    });
    }

    // Reads until the socket has nothing more or a turn's worth has been read; in the latter
    // case the rest is read in a later turn (readiness is reported only for new packets).
    bool drain(std::size_t family) {
        Receiver& receiver = receivers_[family];
        if (!receiver.socket) return true;
        const bool v6 = family == 1;
        const int fd = receiver.socket->native_handle();
        std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
        for (int attempt = 0; attempt < RECEIVES_PER_TURN; ++attempt) {
            const ProbeClock::time_point received_at =
                icmp::observe_receive_ready_streak(receiver.streak, ProbeClock::now());
            sockaddr_storage from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_length);
            if (got < 0) {
                receiver.streak.reset();
                return true;  // nothing more (or an error of the shared socket, which waits go on past)
            }
            const ProbeClock::time_point read_at = ProbeClock::now();
            if (receiver.waiters.empty()) continue;
            const quillvane_support::ByteView packet(buffer.data(), static_cast<std::size_t>(got));
            deliver(receiver, v6, packet, from, Arrival{received_at, read_at});
        }
        if (!receiver.draining_later) {
            receiver.draining_later = true;
            asio::post(executor_, [this, family] {
                receivers_[family].draining_later = false;
                if (drain(family)) arm(family);
            });
        }
        return false;
    }

    static void deliver(Receiver& receiver, bool v6, quillvane_support::ByteView packet, const sockaddr_storage& from,
                        const Arrival& arrival) {
        std::optional<quillvane_support::IpAddress> source;
        if (v6 && from.ss_family == AF_INET6) {
            sockaddr_in6 address{};
            std::memcpy(&address, &from, sizeof address);
            source = quillvane_support::IpAddress::v6(std::span<const std::uint8_t, 16>(
                reinterpret_cast<const std::uint8_t*>(&address.sin6_addr), 16));
        } else if (!v6 && from.ss_family == AF_INET) {
            sockaddr_in address{};
            std::memcpy(&address, &from, sizeof address);
            source = quillvane_support::IpAddress::v4(std::span<const std::uint8_t, 4>(
                reinterpret_cast<const std::uint8_t*>(&address.sin_addr), 4));
        }
        if (!source) return;
        // The sequence sits at bytes 6 and 7 of the message, after the IPv4 header if any.
        const auto first = packet.u8(0);
        const std::size_t start = !v6 && first && (*first >> 4) == 4 ? static_cast<std::size_t>(*first & 0x0F) * 4 : 0;
        const auto sequence = packet.u16be(start + 6);
        if (!sequence) return;
        const bool matched =
            v6 ? icmp::is_probe_echo_reply_v6(packet, *sequence) : icmp::is_probe_echo_reply_v4(packet, *sequence);
        if (!matched) return;
        const auto found = receiver.waiters.find({*source, *sequence});
        if (found == receiver.waiters.end() || found->second->arrival) return;
        found->second->arrival = arrival;
        found->second->wake.cancel();
    }

    asio::any_io_executor executor_;
    std::array<Receiver, 2> receivers_;
};

asio::awaitable<IcmpProbeObservationRecord> probe_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    const bool v6 = target.ip().is_v6();
    const std::string_view family = v6 ? "ipv6" : "ipv4";
    auto failure = [family](std::string_view failure_class) { return icmp_failure_observation(failure_class, family); };

    auto executor = co_await asio::this_coro::executor;
    EchoReplyDemux& replies = asio::use_service<EchoReplyDemux>(asio::query(executor, asio::execution::context));
    if (!replies.open(v6, executor)) co_return failure("unknown");
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
    if (!fd) co_return failure("unknown");
    // Its replies come through the shared socket; this one only sends and learns of errors
    // about its request: all of them, with the message that told of them, in its error queue
    // (otherwise the kernel reports only some, and not what they were).
    pass_only_icmp_types(fd.get(), v6, false);
    const int on = 1;
    if (::setsockopt(fd.get(), v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0) {
        co_return failure("unknown");
    }
    if (!connect_to(fd.get(), target)) co_return failure("unreachable");
    const quillvane_support::IpAddress peer = connected_peer(fd.get(), target.ip());
    const auto source = v6 ? local_ipv6_address(fd.get()) : std::array<std::uint8_t, 16>{};

    // The socket is registered with the event loop only when the probe has to wait for it: a
    // loopback or nearby target usually answers before the send returns.
    std::optional<asio::posix::stream_descriptor> socket;
    auto registered = [&socket, &fd, &executor]() -> bool {
        if (socket) return true;
        std::error_code failed;
        socket.emplace(executor);
        socket->assign(fd.get(), failed);
        if (failed) {
            socket.reset();
            return false;
        }
        (void)fd.release();
        return true;
    };
    const int raw = fd.get();

    // The sequence is held for this address until the probe ends, so that no later probe of
    // it draws the same number while this one waits.
    auto lease = take_icmp_sequence(peer);
    if (!lease) co_return failure("unknown");
    const std::uint16_t sequence = lease->value();
    const auto payload = quillvane_support::ByteView::of(icmp::ICMP_PROBE_PAYLOAD).span();
    std::array<std::uint8_t, 16> destination{};
    if (v6) std::memcpy(destination.data(), peer.bytes().data(), 16);
    const std::vector<std::uint8_t> request =
        v6 ? icmp::build_icmpv6_echo_packet(source, destination, icmp::ICMP_PROBE_IDENTIFIER, sequence, payload)
           : icmp::build_icmpv4_echo_packet(icmp::ICMP_PROBE_IDENTIFIER, sequence, payload);
    const ProbeClock::time_point deadline = ProbeClock::now() + timeout;
    // Runs out at the deadline; the reply's arrival cancels it early.
    asio::steady_timer wake(executor, deadline);
    EchoReplyDemux::Waiter waiter{wake, std::nullopt};
    replies.discard_if_idle(v6);
    const EchoReplyDemux::Listing listed = replies.listen(v6, {peer, sequence}, waiter);

    // A failed send is no verdict by itself: with the error queue on, its errno may be a
    // pending error that the kernel set for an ICMP error about another request to the
    // target. Only a queue entry that quotes our request ends the probe then; otherwise the
    // send is tried again. The send's own failure (a firewall's refusal, a full device queue)
    // repeats on the immediate retry with the queue empty before and after, which a pending
    // error cannot do (the failure takes it, and the next one is queued before it is set):
    // that ends the probe, with the failure class of its errno.
    std::optional<SendFailure> previous;
    int failed_at_once = 0;
    for (;;) {
        if (ProbeClock::now() >= deadline) co_return failure("timeout");
        if (::send(raw, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
        const int err = errno;
        auto direction = asio::posix::stream_descriptor::wait_write;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            const QueuedErrors queued = read_error_queue(raw, v6, sequence);
            if (queued.ending) co_return failure(*queued.ending);
            if (previous && previous->error == err && !previous->queue_read_any && !queued.read_any) {
                co_return failure(map_async_socket_error_to_failure_class(err));
            }
            previous = SendFailure{err, queued.read_any};
            if (++failed_at_once < SEND_ATTEMPTS_AT_ONCE) continue;
            // Errors about other requests keep coming between the attempts: the next try
            // waits for the next of them.
            direction = asio::posix::stream_descriptor::wait_read;
        }
        previous.reset();
        failed_at_once = 0;
        if (!registered()) co_return failure("unknown");
        asio::steady_timer send_deadline(executor, deadline);
        switch (co_await wait_ready_until(*socket, direction, send_deadline)) {
            case Readiness::Ready: break;
            case Readiness::Expired: co_return failure("timeout");
            case Readiness::Failed: co_return failure("unknown");
        }
    }
    const ProbeClock::time_point sent_at = ProbeClock::now();

    // A reply to a loopback or nearby target is often queued before the send returns.
    replies.read_now(v6);
    for (;;) {
        if (waiter.arrival) {
            if (waiter.arrival->read_at >= deadline) co_return failure("timeout");
            co_return icmp_success_observation(icmp::icmp_probe_rtt(sent_at, waiter.arrival->received_at), family);
        }
        if (ProbeClock::now() >= deadline) co_return failure("timeout");
        // The probe's own socket becomes readable only with an error (its ICMP messages are
        // filtered out), such as a router's report that the target is out of reach.
        if (const QueuedErrors queued = read_error_queue(raw, v6, sequence); queued.ending) {
            co_return failure(*queued.ending);
        }
        std::array<std::uint8_t, 64> discard;
        const ssize_t got = ::recv(raw, discard.data(), discard.size(), MSG_DONTWAIT);
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Nothing but the socket's pending error fails this recv: set for an ICMP error
            // about any echo request to the target, it says nothing of whose request that was.
            // The queue tells. An empty queue tells nothing either: the kernel queues an error
            // before it sets it pending, so a read of the queue may take the entry just before
            // the error is set, and it drops entries that find the socket's buffer full.
            const QueuedErrors queued = read_error_queue(raw, v6, sequence);
            if (queued.ending) co_return failure(*queued.ending);
        }
        if (!registered()) co_return failure("unknown");
        replies.watch(v6);
        auto [order, ready_error, wake_error] =
            co_await asio::experimental::make_parallel_group(
                socket->async_wait(asio::posix::stream_descriptor::wait_read, asio::experimental::deferred),
                wake.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (ready_error) co_return failure("unknown");
            continue;
        }
        if (!wake_error) co_return failure("timeout");
        // Cancelled: by the reply's arrival, or because the probe itself is being cancelled.
        if (!waiter.arrival) co_return failure("unknown");
    }
}

}  // namespace

IcmpProbeObservationRecord icmp_success_observation(ProbeClock::duration rtt, std::string_view address_family) {
    return {true, icmp::rtt_whole_ms(rtt), std::nullopt, std::string(address_family)};
}

IcmpProbeObservationRecord icmp_failure_observation(std::string_view failure_class, std::string_view address_family) {
    return {false, std::nullopt, std::string(failure_class), std::string(address_family)};
}

std::string_view map_async_socket_error_to_failure_class(int error_number) {
    switch (error_number) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT: return "timeout";
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH: return "unreachable";
        default: return "unknown";
    }
}

std::optional<std::string_view> map_icmp_error_to_failure_class(bool v6, std::uint8_t type) {
    if (v6) {
        switch (type) {
            case ICMP6_DST_UNREACH:
            case ICMP6_PACKET_TOO_BIG:
            case ICMP6_TIME_EXCEEDED:
            case ICMP6_PARAM_PROB: return "unreachable";
            default: return std::nullopt;
        }
    }
    switch (type) {
        case ICMP_DEST_UNREACH:
        case ICMP_TIME_EXCEEDED:
        case ICMP_PARAMETERPROB: return "unreachable";
        default: return std::nullopt;
    }
}

ProbeClock::duration icmp_probe_timeout(std::uint32_t timeout_ms) {
    return std::chrono::milliseconds(timeout_ms <= 100 ? 100 : timeout_ms);
}

asio::awaitable<IcmpProbeObservationRecord> probe_icmpv4_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    co_return co_await probe_raw_async(target, timeout);
}

asio::awaitable<IcmpProbeObservationRecord> probe_icmpv6_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    co_return co_await probe_raw_async(target, timeout);
}

asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(
    IcmpProbeRequestEnvelope request, resolution::ProbeResolver& resolver, resolution::BlockingResolution work,
    ProbeClock::duration resolution_wait) {
    const ProbeClock::duration timeout = icmp_probe_timeout(request.timeout_ms);
    std::optional<SocketAddress> chosen;
    if (auto literal = quillvane_support::IpAddress::parse(request.target)) {
        chosen = SocketAddress(*literal, 0);
    } else {
        // Arguments that own resources are bound before the co_await: g++ 12 can destroy the
        // temporaries of a co_await expression twice.
        auto resolving = resolution::resolve_probe_addresses_async(request.target, 0, resolution_wait, resolver,
                                                                   std::move(work));
        auto resolved = co_await std::move(resolving);
        if (std::holds_alternative<resolution::CapacityRefused>(resolved)) co_return std::nullopt;
        if (auto* failed = std::get_if<resolution::ResolutionFailure>(&resolved)) {
            switch (*failed) {
                case resolution::ResolutionFailure::LocalResource: co_return std::nullopt;
                case resolution::ResolutionFailure::Timeout: co_return icmp_failure_observation("timeout", "unknown");
                case resolution::ResolutionFailure::Other: co_return icmp_failure_observation("unreachable", "unknown");
            }
        }
        const auto& addresses = std::get<std::vector<SocketAddress>>(resolved);
        for (const auto& address : addresses) {
            if (address.ip().is_v4()) {
                chosen = address;
                break;
            }
        }
        if (!chosen && !addresses.empty()) chosen = addresses.front();
        if (!chosen) co_return icmp_failure_observation("unreachable", "unknown");
    }
    co_return co_await probe_raw_async(*chosen, timeout);
}

asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(IcmpProbeRequestEnvelope request) {
    // An address literal needs neither the resolver nor its threads.
    if (auto literal = quillvane_support::IpAddress::parse(request.target)) {
        auto probing = probe_raw_async(SocketAddress(*literal, 0), icmp_probe_timeout(request.timeout_ms));
        co_return co_await std::move(probing);
    }
    const std::string host = request.target;
    resolution::BlockingResolution work = [host] { return resolution::system_blocking_resolution(host); };
    auto probing = run_icmp_probe_async(std::move(request), resolution::probe_resolver(), std::move(work));
    co_return co_await std::move(probing);
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
