/*
 * Wraps the Linux socket calls the engine uses. It converts between `SocketAddress` and
 * `sockaddr`, creates each role's socket with its options set at creation, and offers thin option
 * setters and `poll`-based readiness tests. Receive sockets are configured once for kernel
 * timestamps, and `recv_with_timestamp` later reads them back. Each system failure is caught right
 * after its call and becomes an `IoError` that carries the `errno` and the operation or address
 * involved.
 */
#include "vorrel-core/net/platform/unix/socket.hpp"

#include <fmt/format.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quillvane_support/diagnostics.hpp"

namespace vorrel_core::net::platform::unix {

using quillvane_support::UniqueFd;

// This process-wide flag is flipped with `exchange`. Only the first receive socket that refuses
// SO_TIMESTAMP prints, even when traces run on several threads.
std::atomic<bool> RECV_TIMESTAMP_ENABLE_WARNING_EMITTED{false};

SystemAddress to_system(const SocketAddress& addr) {
    // `storage` is value-initialised, so any field not set below, such as `sin_zero`, stays zero.
    SystemAddress out;
    const auto bytes = addr.ip().bytes();
    if (addr.ip().is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
        sin->sin_family = AF_INET;
        // Ports are stored in network order: 33434 (0x829A) becomes the bytes 0x82 0x9A.
        sin->sin_port = htons(addr.port());
        std::memcpy(&sin->sin_addr, bytes.data(), 4);
        out.length = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(addr.port());
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id = addr.scope_id();
        std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
        out.length = sizeof(sockaddr_in6);
    }
    return out;
}

// Each family needs at least its full struct length. The struct is copied into a local so that
// nothing is read through a cast pointer of the wrong type.
std::optional<SocketAddress> from_system(const sockaddr* addr, socklen_t length) {
    if (addr == nullptr) return std::nullopt;
    if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, addr, sizeof sin);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &sin.sin_addr, 4);
        return SocketAddress(IpAddress::v4(bytes), ntohs(sin.sin_port));
    }
    if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, addr, sizeof sin6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
        return SocketAddress(IpAddress::v6(bytes), ntohs(sin6.sin6_port), sin6.sin6_scope_id);
    }
    return std::nullopt;
}

void configure_recv_socket_best_effort(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0) {
        const int code = errno;
        // `strerrorname_np` gives null for a code it does not know; the text then shows "errno N"
        // instead.
        const char* name = ::strerrorname_np(code);
        const std::string text = fmt::format(
            "quillvane trace kernel timestamp unavailable: failed to enable SO_TIMESTAMP on recv socket, falling "
            "back to userspace timing (error={}: {})",
            name ? name : fmt::format("errno {}", code), os_error_text(code));
        // `exchange` returns the old value, so only the call that turns the flag from false to
        // true writes the line.
        if (!RECV_TIMESTAMP_ENABLE_WARNING_EMITTED.exchange(true)) quillvane_support::write_diagnostic_line(text);
    }
    // Every receive socket of a trace sees all ICMP of the host, so many concurrent traces need
    // room. Linux caps SO_RCVBUF at net.core.rmem_max (208 KiB on many systems); the forced
    // form, open to a privileged process, grants the full size.
    const int size = 1 << 20;
    // If the forced form fails, the plain option is tried and its result is ignored. The kernel
    // may grant less than 1 MiB there.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

namespace {

IoResult<SocketImpl> open_socket(int domain, int type, int protocol) {
    // `SOCK_CLOEXEC` is set in the same call, so no `exec` can inherit the descriptor between
    // creation and a later `fcntl`. `errno` is read right away, before another call can change it.
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::unexpected(IoError::other(errno, IoOperation::NewSocket));
    return SocketImpl(UniqueFd(fd));
}

// The option is always passed as an `int` by address, which is the size these integer socket
// options expect.
IoResult<void> set_int_option(int fd, int level, int name, int value, IoOperation operation) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
        return std::unexpected(IoError::other(errno, operation));
    }
    return {};
}

// Both IPv4 send roles share this socket. With IP_HDRINCL on, the bytes handed to `send_to` must
// begin with the caller's own IPv4 header.
IoResult<SocketImpl> header_included_raw_ipv4() {
    auto s = open_socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_RAW);
    if (!s) return s;
    if (auto on = s->set_header_included(true); !on) return std::unexpected(on.error());
    return s;
}

IoResult<SocketImpl> stream_socket(int domain) {
    auto s = open_socket(domain, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (!s) return s;
    // SO_REUSEPORT lets several stream sockets bind the same local address and port.
    if (auto on = s->set_reuse_port(true); !on) return std::unexpected(on.error());
    return s;
}

// Whole milliseconds of a time-out; a negative one polls.
int poll_millis(Duration timeout) {
    // `duration_cast` truncates: 1.9 ms waits 1 ms, and 0.4 ms or any negative value gives 0,
    // which polls. This clamp also keeps the value from reaching -1, which `poll` reads as "wait
    // forever". Values above INT_MAX are capped.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms <= 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The kernel time of an SCM_TIMESTAMP value, or none when it is negative or out of range.
std::optional<Instant> timeval_instant(const timeval& tv) {
    if (tv.tv_sec < 0 || tv.tv_usec < 0) return std::nullopt;
    std::int64_t ns = 0;
    // Example: tv_sec 2 and tv_usec 500 give 2,000,500,000 ns. A product or sum past the `int64_t`
    // range gives none instead of a wrapped time.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(tv.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(tv.tv_usec) * 1000, &ns)) {
        return std::nullopt;
    }
    return Instant(Duration(ns));
}

}  // namespace

// ICMP and UDP over IPv4 use the same kind of socket, because the caller builds the whole packet
// either way.
IoResult<SocketImpl> SocketImpl::new_icmp_send_socket_ipv4() { return header_included_raw_ipv4(); }
IoResult<SocketImpl> SocketImpl::new_udp_send_socket_ipv4() { return header_included_raw_ipv4(); }

IoResult<SocketImpl> SocketImpl::new_icmp_send_socket_ipv6() {
    auto s = open_socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6);
    if (!s) return s;
    // Otherwise every ICMPv6 message of the host queues up on a socket nobody reads.
    icmp6_filter filter{};
    // The filter blocks every ICMPv6 type. This socket only sends, so it needs no incoming
    // message.
    ICMP6_FILTER_SETBLOCKALL(&filter);
    if (::setsockopt(s->fd(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::SetIcmpv6Filter));
    }
    return s;
}

IoResult<SocketImpl> SocketImpl::new_udp_send_socket_ipv6() {
    return open_socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_UDP);
}

IoResult<SocketImpl> SocketImpl::new_recv_socket_ipv4() {
    auto s = open_socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (!s) return s;
    if (auto on = s->set_header_included(true); !on) return std::unexpected(on.error());
    // Timestamps and the larger buffer are best effort, so a refusal still returns a usable
    // socket.
    configure_recv_socket_best_effort(s->fd());
    return s;
}

IoResult<SocketImpl> SocketImpl::new_recv_socket_ipv6() {
    auto s = open_socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMPV6);
    if (!s) return s;
    configure_recv_socket_best_effort(s->fd());
    return s;
}

IoResult<SocketImpl> SocketImpl::new_stream_socket_ipv4() { return stream_socket(AF_INET); }
IoResult<SocketImpl> SocketImpl::new_stream_socket_ipv6() { return stream_socket(AF_INET6); }
IoResult<SocketImpl> SocketImpl::new_udp_dgram_socket_ipv4() { return open_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP); }
IoResult<SocketImpl> SocketImpl::new_udp_dgram_socket_ipv6() { return open_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP); }

IoResult<void> SocketImpl::bind(const SocketAddress& addr) {
    const SystemAddress sys = to_system(addr);
    // The `errno` of `bind` is kept with the address that failed, so the error can name it.
    if (::bind(fd_.get(), sys.get(), sys.length) != 0) return std::unexpected(IoError::bind(errno, addr));
    return {};
}

IoResult<void> SocketImpl::connect(const SocketAddress& addr) {
    const SystemAddress sys = to_system(addr);
    if (::connect(fd_.get(), sys.get(), sys.length) != 0) return std::unexpected(IoError::connect(errno, addr));
    return {};
}

IoResult<void> SocketImpl::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& addr) {
    const SystemAddress sys = to_system(addr);
    // MSG_NOSIGNAL turns a send on a broken connection into an error instead of a SIGPIPE. Only a
    // negative return counts as failure.
    if (::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, sys.get(), sys.length) < 0) {
        return std::unexpected(IoError::send_to(errno, addr));
    }
    return {};
}

IoResult<void> SocketImpl::set_tos(std::uint32_t value) {
    // The unsigned value is cast to `int` for `setsockopt`. The IPv4 options here apply at
    // IPPROTO_IP level, and their IPv6 counterparts use IPPROTO_IPV6.
    return set_int_option(fd_.get(), IPPROTO_IP, IP_TOS, static_cast<int>(value), IoOperation::SetTos);
}
IoResult<void> SocketImpl::set_ttl(std::uint32_t value) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_TTL, static_cast<int>(value), IoOperation::SetTtl);
}
IoResult<void> SocketImpl::set_tclass_v6(std::uint32_t value) {
    return set_int_option(fd_.get(), IPPROTO_IPV6, IPV6_TCLASS, static_cast<int>(value), IoOperation::SetTclassV6);
}
IoResult<void> SocketImpl::set_unicast_hops_v6(std::uint32_t value) {
    return set_int_option(fd_.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, static_cast<int>(value),
                          IoOperation::SetUnicastHopsV6);
}
IoResult<void> SocketImpl::set_reuse_port(bool on) {
    return set_int_option(fd_.get(), SOL_SOCKET, SO_REUSEPORT, on ? 1 : 0, IoOperation::SetReusePort);
}
IoResult<void> SocketImpl::set_header_included(bool on) {
    return set_int_option(fd_.get(), IPPROTO_IP, IP_HDRINCL, on ? 1 : 0, IoOperation::SetHeaderIncluded);
}

IoResult<bool> SocketImpl::is_readable(Duration timeout) {
    pollfd entry{fd_.get(), POLLIN, 0};
    // Only one descriptor is polled, so `ready` is 0 or 1.
    const int ready = ::poll(&entry, 1, poll_millis(timeout));
    if (ready < 0) {
        // A signal during the wait is reported as "nothing to read", and the caller simply polls
        // again later.
        if (errno == EINTR) return false;
        return std::unexpected(IoError::other(errno, IoOperation::Select));
    }
    // Any `revents` bit counts, including POLLERR, POLLHUP and POLLNVAL. An errored socket
    // therefore reads as readable, and the following receive surfaces the error.
    return ready > 0 && entry.revents != 0;
}

IoResult<bool> SocketImpl::is_writable() {
    pollfd entry{fd_.get(), POLLOUT, 0};
    // A zero time-out means this test never blocks.
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) {
        if (errno == EINTR) return false;
        return std::unexpected(IoError::other(errno, IoOperation::Select));
    }
    return ready > 0 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

IoResult<std::optional<SocketError>> SocketImpl::take_error() {
    int pending = 0;
    socklen_t length = sizeof pending;
    // Reading SO_ERROR also clears it, so a second call returns none.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::TakeError));
    }
    if (pending == 0) return std::optional<SocketError>{};
    // Only ConnectionRefused and Other come out of this method; every other code keeps its number
    // in `os_error`.
    if (pending == ECONNREFUSED) return SocketError{SocketError::Kind::ConnectionRefused, pending};
    return SocketError{SocketError::Kind::Other, pending};
}

IoResult<std::optional<SocketAddress>> SocketImpl::peer_addr() {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::PeerAddr));
    }
    // None when the peer's family is neither IPv4 nor IPv6.
    return from_system(reinterpret_cast<const sockaddr*>(&storage), length);
}

IoResult<std::optional<SocketAddress>> SocketImpl::local_addr() {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::LocalAddr));
    }
    return from_system(reinterpret_cast<const sockaddr*>(&storage), length);
}

IoResult<void> SocketImpl::shutdown() {
    if (::shutdown(fd_.get(), SHUT_RDWR) != 0) return std::unexpected(IoError::other(errno, IoOperation::Shutdown));
    return {};
}

IoResult<void> SocketImpl::disconnect() {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    // Connecting to AF_UNSPEC dissolves the association the earlier `connect` made.
    if (::connect(fd_.get(), &unspecified, sizeof unspecified) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::Disconnect));
    }
    return {};
}

IoResult<bool> SocketImpl::retransmitted() {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::unexpected(IoError::other(errno, IoOperation::TcpInfo));
    }
    // Either the current retransmit count or the lifetime total being non-zero counts as a resend.
    return info.tcpi_retransmits != 0 || info.tcpi_total_retrans != 0;
}

IoResult<TimestampedRecv> SocketImpl::recv_with_timestamp(std::span<std::uint8_t> buffer, const clock::Clock& clock) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    // Room for the timestamp and a little more: Linux's cmsghdr is 16 bytes and the timeval
    // 16, so a buffer sized for exactly one 12-byte header and value comes back truncated.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timeval)) + CMSG_SPACE(sizeof(int) * 4)];
    msghdr message{};
    message.msg_name = &from;
    // `msg_namelen` goes in as the buffer size and comes back as the length of the sender's
    // address.
    message.msg_namelen = sizeof from;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Flags are 0, so a datagram longer than `buffer` is cut and `got` is the number of bytes
    // copied. On these non-blocking sockets an empty queue fails here at once.
    const ssize_t got = ::recvmsg(fd_.get(), &message, 0);
    if (got < 0) return std::unexpected(IoError::other(errno, IoOperation::RecvFrom));

    TimestampedRecv out;
    out.bytes = static_cast<std::size_t>(got);
    if (auto source = from_system(reinterpret_cast<const sockaddr*>(&from), message.msg_namelen)) {
        // The sender's scope id is dropped and replaced with 0.
        out.source = SocketAddress(source->ip(), source->port(), 0);
    }
    using Reason = clock::TimestampFallbackReason;
    // A cut control area may have lost the timestamp, so it counts as a parse failure rather than
    // an absent timestamp.
    if (message.msg_flags & MSG_CTRUNC) {
        out.reason = Reason::UnsupportedOrParseFailure;
        return out;
    }
    // No control data at all, which is also the case when SO_TIMESTAMP could not be enabled, is
    // reported as NoCmsg.
    if (message.msg_controllen < sizeof(cmsghdr) || CMSG_FIRSTHDR(&message) == nullptr) {
        out.reason = Reason::NoCmsg;
        return out;
    }
    // This reason stays unless a valid timestamp is found. Messages of another level or type, or
    // too short to hold a `timeval`, are skipped.
    out.reason = Reason::UnsupportedOrParseFailure;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMP || c->cmsg_len < CMSG_LEN(sizeof(timeval))) {
            continue;
        }
        timeval tv;
        // The data is copied out because CMSG_DATA need not be aligned for `timeval`.
        std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
        if (auto kernel = timeval_instant(tv)) {
            // The kernel's wall-clock time is moved onto the run clock's time line. The first
            // valid timestamp wins and ends the loop.
            out.kernel_time = clock::from_realtime(*kernel, clock);
            out.reason = Reason::None;
            break;
        }
    }
    return out;
}

}  // namespace vorrel_core::net::platform::unix
