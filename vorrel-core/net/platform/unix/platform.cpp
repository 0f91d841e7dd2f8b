/*
 * Finds the local source address of a run and opens its probe channel on Linux. The `address`
 * functions either ask the kernel which address a connected UDP socket would use towards the
 * target, or walk the system's interface list for a named interface. `PlatformImpl` forwards its
 * overrides to those functions, to `SourceAddr::validate` and to `Channel::connect`, and returns
 * the channel as an owned `Network`. The IPv4 byte order is a fixed answer that needs no probe.
 */
#include "vorrel-core/net/platform/unix/platform.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "vorrel-core/net/channel.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"
#include "vorrel-core/net/source.hpp"

namespace vorrel_core::net::platform::unix {

namespace address {

// Connecting a datagram socket only picks a route and peer. `getsockname` then reports the source
// the kernel chose for that route.
Expected<LocalAddr> discover_local_addr(const SocketAddress& target) {
    auto socket =
        target.ip().is_v4() ? SocketImpl::new_udp_dgram_socket_ipv4() : SocketImpl::new_udp_dgram_socket_ipv6();
    if (!socket) return fail(error::Error::io(socket.error()));
    if (auto connected = socket->connect(target); !connected) return fail(error::Error::io(connected.error()));
    auto local = socket->local_addr();
    if (!local) return fail(error::Error::io(local.error()));
    // `from_system` gives none for a family other than IPv4 or IPv6, or for a short length, so
    // that case becomes `missing_addr`.
    if (!*local) return fail(error::Error::missing_addr());
    return LocalAddr{(*local)->ip(), (*local)->ip().is_v6() ? (*local)->scope_id() : 0};
}

Expected<LocalAddr> lookup_interface_addr(AddressFamily family, const std::string& name) {
    ifaddrs* list = nullptr;
    // A failing `getifaddrs` is reported the same way as a name that matches nothing.
    if (::getifaddrs(&list) != 0) return fail(error::Error::unknown_interface(name));
    std::optional<LocalAddr> found;
    // `!found` in the condition stops the walk at the first match, so the system's list order
    // decides which address is returned.
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || name != entry->ifa_name) continue;
        const int wanted = family == AddressFamily::Ipv4 ? AF_INET : AF_INET6;
        if (entry->ifa_addr->sa_family != wanted) continue;
        // `ifaddrs` carries no address length, so the full size of the family's struct is passed;
        // that lets `from_system` accept the entry.
        const socklen_t length = wanted == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (auto addr = from_system(entry->ifa_addr, length)) {
            found = LocalAddr{addr->ip(), addr->ip().is_v6() ? addr->scope_id() : 0};
        }
    }
    ::freeifaddrs(list);
    // The list is freed before this return, so `found` holds a copy of the address and no pointer
    // into the list.
    if (!found) return fail(error::Error::unknown_interface(name));
    return *found;
}

}  // namespace address

Expected<IpAddress> PlatformImpl::validate_source_addr(const IpAddress& addr) { return SourceAddr::validate(addr); }

Expected<LocalAddr> PlatformImpl::lookup_interface_addr(AddressFamily family, const std::string& name) {
    return address::lookup_interface_addr(family, name);
}

Expected<LocalAddr> PlatformImpl::discover_local_addr(const SocketAddress& target) {
    return address::discover_local_addr(target);
}

Expected<std::unique_ptr<Network>> PlatformImpl::connect(const ChannelConfig& config, const clock::Clock& clock) {
    auto channel = Channel::connect(config, clock);
    // The channel's error is passed on unchanged.
    if (!channel) return std::unexpected(channel.error());
    return std::unique_ptr<Network>(std::move(*channel));
}

Expected<Ipv4ByteOrder> PlatformImpl::byte_order_for_address(const IpAddress&) { return Ipv4ByteOrder::Network; }

}  // namespace vorrel_core::net::platform::unix
