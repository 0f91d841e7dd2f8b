/*
 * Wraps the POSIX socket calls, turning SocketAddress values into sockaddr structures and back and
 * reporting failures as IoResult errors built from errno. to_raw and from_raw do the address
 * conversions for every call that passes or reads an address. retry_interrupted wraps the blocking
 * calls, so a call cut short by a signal (EINTR) is simply repeated. Sockets are created
 * close-on-exec. tcp_connect makes its socket non-blocking only so that poll can bound the connect
 * wait, then switches it back to blocking, so later reads and writes are limited by the time-outs
 * set through set_read_timeout and set_write_timeout.
 */
#include "quillvane_platform_network/access_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quillvane_platform_network::access_sockets {

using quillvane_support::IpAddress;

namespace {

// Holds either a sockaddr_in or a sockaddr_in6 in storage large enough for both; length tells the
// kernel which one is present.
struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The family comes from the IP address: a v4 address gives sockaddr_in with 4 address bytes, and
// anything else gives sockaddr_in6 with 16 bytes and the scope id. Ports go to network byte order,
// so 3478 becomes the bytes 0x0d 0x96.
RawAddress to_raw(const SocketAddress& address) {
    RawAddress raw;
    if (address.ip().is_v4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port());
        std::memcpy(&v4.sin_addr, address.ip().bytes().data(), 4);
        std::memcpy(&raw.storage, &v4, sizeof v4);
        raw.length = sizeof v4;
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port());
        v6.sin6_scope_id = address.scope_id();
        std::memcpy(&v6.sin6_addr, address.ip().bytes().data(), 16);
        std::memcpy(&raw.storage, &v6, sizeof v6);
        raw.length = sizeof v6;
    }
    return raw;
}

// Copies out the struct that matches the stored family and returns ports to host order. Any other
// family, including the 0 of a zero-filled storage that was never written, gives InvalidInput.
IoResult<SocketAddress> from_raw(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &storage, sizeof v4);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        return SocketAddress(IpAddress::v4(bytes), ntohs(v4.sin_port));
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &storage, sizeof v6);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        return SocketAddress(IpAddress::v6(bytes), ntohs(v6.sin6_port), v6.sin6_scope_id);
    }
    return io_error(IoErrorKind::InvalidInput, "unsupported address family");
}

// Converts to a timeval rounded up to whole microseconds and never below 1. Example: 1500 ns
// becomes 2 µs, and 2.5 s becomes 2500000 µs, split into tv_sec 2 and tv_usec 500000.
IoResult<void> set_timeout(int fd, int option, std::chrono::nanoseconds timeout) {
    auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    if (micros < 1) micros = 1;
    timeval value{};
    value.tv_sec = static_cast<time_t>(micros / 1000000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return errno_error(errno);
    return {};
}

// Calls `call` again while it fails with EINTR; a success (result ≥ 0) or any other error returns
// at once, leaving errno for the caller to read.
template <class Call>
auto retry_interrupted(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace

IoResult<UniqueFd> udp_bound(const SocketAddress& local) {
    const int family = local.ip().is_v4() ? AF_INET : AF_INET6;
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_error(errno);
    const RawAddress raw = to_raw(local);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0) return errno_error(errno);
    return fd;
}

IoResult<void> set_read_timeout(int fd, std::chrono::nanoseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }
IoResult<void> set_write_timeout(int fd, std::chrono::nanoseconds timeout) {
    return set_timeout(fd, SO_SNDTIMEO, timeout);
}

// On a UDP socket this only fixes the default peer used by send_bytes and receive.
IoResult<void> connect_to(int fd, const SocketAddress& peer) {
    const RawAddress raw = to_raw(peer);
    if (retry_interrupted([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&raw.storage), raw.length); }) !=
        0) {
        return errno_error(errno);
    }
    return {};
}

IoResult<std::size_t> send_bytes(int fd, std::span<const std::uint8_t> bytes) {
    // MSG_NOSIGNAL makes a write to a closed stream fail with EPIPE instead of raising SIGPIPE.
    // The count may be smaller than the span, so callers loop for the rest.
    const ssize_t sent = retry_interrupted([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (sent < 0) return errno_error(errno);
    return static_cast<std::size_t>(sent);
}

IoResult<std::size_t> send_to(int fd, std::span<const std::uint8_t> bytes, const SocketAddress& peer) {
    const RawAddress raw = to_raw(peer);
    const ssize_t sent = retry_interrupted([&] {
        return ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&raw.storage),
                        raw.length);
    });
    if (sent < 0) return errno_error(errno);
    return static_cast<std::size_t>(sent);
}

// A result of 0 on a stream means the peer closed; with a read time-out set, an expired wait comes
// back as an errno error.
IoResult<std::size_t> receive(int fd, std::span<std::uint8_t> buffer) {
    const ssize_t got = retry_interrupted([&] { return ::recv(fd, buffer.data(), buffer.size(), 0); });
    if (got < 0) return errno_error(errno);
    return static_cast<std::size_t>(got);
}

IoResult<std::pair<std::size_t, SocketAddress>> receive_from(int fd, std::span<std::uint8_t> buffer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const ssize_t got = retry_interrupted([&] {
        // recvfrom overwrites length with the real address size, so it is reset before each retry.
        length = sizeof storage;
        return ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&storage), &length);
    });
    if (got < 0) return errno_error(errno);
    // A sender of any family other than IPv4 or IPv6 turns the whole receive into an InvalidInput
    // error, and the byte count is lost.
    auto sender = from_raw(storage);
    if (!sender) return std::unexpected(sender.error());
    return std::pair{static_cast<std::size_t>(got), *sender};
}

// Both address lookups leave decoding to from_raw; the zero-filled storage makes an unfilled
// result an error rather than stray bytes.
IoResult<SocketAddress> local_address(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return errno_error(errno);
    return from_raw(storage);
}

IoResult<SocketAddress> peer_address(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return errno_error(errno);
    return from_raw(storage);
}

// Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
IoResult<UniqueFd> tcp_connect(const SocketAddress& peer, std::chrono::nanoseconds timeout) {
    const int family = peer.ip().is_v4() ? AF_INET : AF_INET6;
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return errno_error(errno);
    const RawAddress raw = to_raw(peer);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&raw.storage), raw.length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return errno_error(errno);
        // poll takes whole milliseconds, so the time-out is rounded up and never below 1: 300 µs
        // waits 1 ms, and 750 ms waits 750 ms.
        auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        if (millis < 1) millis = 1;
        pollfd entry{fd.get(), POLLOUT, 0};
        const int ready = retry_interrupted([&] { return ::poll(&entry, 1, static_cast<int>(millis)); });
        if (ready < 0) return errno_error(errno);
        if (ready == 0) return io_error(IoErrorKind::TimedOut, "connection timed out");
        int pending = 0;
        socklen_t length = sizeof pending;
        // Becoming writable only says the attempt ended; SO_ERROR holds its outcome, such as a
        // refused connection, which is returned as the error.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return errno_error(errno);
        if (pending != 0) return errno_error(pending);
    }
    // Clearing O_NONBLOCK makes later send and recv calls wait up to the socket time-outs instead
    // of failing at once with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error(errno);
    return fd;
}

}  // namespace quillvane_platform_network::access_sockets
