// The socket calls of access discovery, each giving the system's error as an IoError. Every
// descriptor is close-on-exec; time-outs are rounded up to at least one microsecond, since a
// zero socket time-out means "wait for ever" on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

#include "quillvane_platform_network/io_error.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_platform_network::access_sockets {

using quillvane_support::SocketAddress;
using quillvane_support::UniqueFd;

// A UDP socket of the address's family bound to it.
IoResult<UniqueFd> udp_bound(const SocketAddress& local);

IoResult<void> set_read_timeout(int fd, std::chrono::nanoseconds timeout);
IoResult<void> set_write_timeout(int fd, std::chrono::nanoseconds timeout);

IoResult<void> connect_to(int fd, const SocketAddress& peer);
IoResult<std::size_t> send_bytes(int fd, std::span<const std::uint8_t> bytes);
IoResult<std::size_t> send_to(int fd, std::span<const std::uint8_t> bytes, const SocketAddress& peer);
IoResult<std::size_t> receive(int fd, std::span<std::uint8_t> buffer);
IoResult<std::pair<std::size_t, SocketAddress>> receive_from(int fd, std::span<std::uint8_t> buffer);
IoResult<SocketAddress> local_address(int fd);
IoResult<SocketAddress> peer_address(int fd);

// A TCP connection made within `timeout` (TimedOut "connection timed out" when it is not),
// left blocking.
IoResult<UniqueFd> tcp_connect(const SocketAddress& peer, std::chrono::nanoseconds timeout);

}  // namespace quillvane_platform_network::access_sockets
