// The engine's sockets: one owner per descriptor, the socket of each engine role, the options
// the engine sets, readiness tests that work for every descriptor value, and receives that
// carry the kernel's receive time. Every system failure becomes an `IoError`.
//
// On Linux: sockets are made with SOCK_NONBLOCK and SOCK_CLOEXEC in one call; sends pass
// MSG_NOSIGNAL (there is no per-socket SIGPIPE switch); readiness is `poll`. Only raw
// (privileged) sockets exist here: datagram ICMP sockets are not offered.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillvane_support/fd.hpp"
#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net::platform::unix {

template <class T>
using IoResult = std::expected<T, IoError>;

// A connection attempt's pending error, as read by `take_error`.
struct SocketError {
    enum class Kind { ConnectionRefused, HostUnreachable, Other };
    Kind kind = Kind::Other;
    int os_error = 0;
    friend bool operator==(const SocketError&, const SocketError&) = default;
};

// A socket address in the system's form.
struct SystemAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SystemAddress to_system(const SocketAddress& addr);
// IPv4 and IPv6 addresses (with their scope id); none for any other family or a short length.
std::optional<SocketAddress> from_system(const sockaddr* addr, socklen_t length);

// One timestamped receive.
struct TimestampedRecv {
    std::optional<Instant> kernel_time;  // on the time line of the clock passed to the receive
    std::optional<SocketAddress> source;
    std::size_t bytes = 0;
    clock::TimestampFallbackReason reason = clock::TimestampFallbackReason::NoCmsg;
};

// Printed at most once per process when a receive socket refuses SO_TIMESTAMP.
extern std::atomic<bool> RECV_TIMESTAMP_ENABLE_WARNING_EMITTED;

// Turns on kernel receive timestamps (a refusal is reported once per process and the socket
// stays usable, its receives then report "no-cmsg") and asks for a 1 MiB receive buffer.
void configure_recv_socket_best_effort(int fd);

// Nothing to prepare on this platform.
inline Expected<void> startup() { return {}; }

class SocketImpl {
public:
    SocketImpl() = default;
    explicit SocketImpl(quillvane_support::UniqueFd fd) : fd_(std::move(fd)) {}

    // Header-included raw IPv4 (IPPROTO_RAW): ICMP and UDP probes go out as whole packets.
    static IoResult<SocketImpl> new_icmp_send_socket_ipv4();
    static IoResult<SocketImpl> new_udp_send_socket_ipv4();
    // Raw ICMPv6 and raw IPv6 UDP: the kernel adds the IPv6 header. The ICMPv6 send socket
    // is never read, so it lets no ICMPv6 message of the host in.
    static IoResult<SocketImpl> new_icmp_send_socket_ipv6();
    static IoResult<SocketImpl> new_udp_send_socket_ipv6();
    // Raw ICMP / ICMPv6 receive sockets with kernel receive timestamps. IPv4 reads carry the
    // IP header; IPv6 reads give the ICMPv6 message and its source address.
    static IoResult<SocketImpl> new_recv_socket_ipv4();
    static IoResult<SocketImpl> new_recv_socket_ipv6();
    // Non-blocking TCP with port reuse, for one connection attempt per probe.
    static IoResult<SocketImpl> new_stream_socket_ipv4();
    static IoResult<SocketImpl> new_stream_socket_ipv6();
    // Plain blocking UDP, for address checks.
    static IoResult<SocketImpl> new_udp_dgram_socket_ipv4();
    static IoResult<SocketImpl> new_udp_dgram_socket_ipv6();

    int fd() const { return fd_.get(); }

    IoResult<void> bind(const SocketAddress& addr);
    // A started non-blocking connection reports EINPROGRESS here; the caller classifies it.
    IoResult<void> connect(const SocketAddress& addr);
    // The number of bytes the kernel took is not checked.
    IoResult<void> send_to(std::span<const std::uint8_t> bytes, const SocketAddress& addr);
    IoResult<void> set_tos(std::uint32_t value);
    IoResult<void> set_ttl(std::uint32_t value);
    IoResult<void> set_tclass_v6(std::uint32_t value);
    IoResult<void> set_unicast_hops_v6(std::uint32_t value);
    IoResult<void> set_reuse_port(bool on);
    IoResult<void> set_header_included(bool on);

    // Waits up to `timeout` (whole milliseconds; less than one polls) for something to read.
    // A wait interrupted by a signal reports false.
    IoResult<bool> is_readable(Duration timeout);
    // Polls for writability. An error or hang-up counts as writable: a connection attempt
    // that ended in failure (a TTL-limited SYN answered by time-exceeded) reports only those.
    IoResult<bool> is_writable();
    // Reads and clears the pending error.
    IoResult<std::optional<SocketError>> take_error();
    IoResult<std::optional<SocketAddress>> peer_addr();
    IoResult<std::optional<SocketAddress>> local_addr();
    IoResult<void> shutdown();
    // Ends a connection attempt (a connect to AF_UNSPEC) without sending anything: a SYN is
    // not sent again. The socket keeps the address and port it was bound to.
    IoResult<void> disconnect();
    // Whether the kernel has sent a segment of this TCP socket again (its SYN, for an attempt).
    IoResult<bool> retransmitted();

    // One packet into `buffer` (cut to its size) with the kernel receive time moved onto
    // `clock`'s time line. Nothing queued fails with EAGAIN (kind would-block).
    IoResult<TimestampedRecv> recv_with_timestamp(std::span<std::uint8_t> buffer, const clock::Clock& clock);

private:
    quillvane_support::UniqueFd fd_;
};

}  // namespace vorrel_core::net::platform::unix
