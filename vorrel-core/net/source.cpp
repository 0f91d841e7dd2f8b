/*
 * Checks a source address by opening a UDP datagram socket of the address's family and binding it
 * to that address with port 0.
 */
#include "vorrel-core/net/source.hpp"

#include "vorrel-core/net/platform/unix/socket.hpp"

namespace vorrel_core::net {

Expected<IpAddress> SourceAddr::validate(const IpAddress& addr) {
    using platform::unix::SocketImpl;
    auto socket = addr.is_v4() ? SocketImpl::new_udp_dgram_socket_ipv4() : SocketImpl::new_udp_dgram_socket_ipv6();
    if (!socket) return fail(error::Error::io(socket.error()));
    if (!socket->bind(SocketAddress(addr, 0, 0))) return fail(error::Error::invalid_source_addr(addr));
    return addr;
}

}  // namespace vorrel_core::net
