// The engine's view of the local system on Linux: the source address of a run (a configured
// one checked, a named interface's, or the system's own choice towards the target), the byte
// order of header-included IPv4 packets, and the probe channel.
#pragma once

#include <memory>
#include <string>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/net/ipv4.hpp"
#include "vorrel-core/net/network.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net::platform::unix {

namespace address {

// The local address the system would use towards `target` (a connected datagram socket; no
// packet is sent), with its IPv6 scope id.
Expected<LocalAddr> discover_local_addr(const SocketAddress& target);
// The interface's first address of the family in the system's order, or `UnknownInterface`.
Expected<LocalAddr> lookup_interface_addr(AddressFamily family, const std::string& name);

}  // namespace address

class PlatformImpl final : public Platform {
public:
    Expected<IpAddress> validate_source_addr(const IpAddress& addr) override;
    Expected<LocalAddr> lookup_interface_addr(AddressFamily family, const std::string& name) override;
    Expected<LocalAddr> discover_local_addr(const SocketAddress& target) override;
    Expected<std::unique_ptr<Network>> connect(const ChannelConfig& config, const clock::Clock& clock) override;

    // Linux reads the length and fragment fields of a header-included IPv4 header in network
    // order (a host-order header leaves as a fragment without don't-fragment), so nothing is
    // sent to find out.
    static Expected<Ipv4ByteOrder> byte_order_for_address(const IpAddress& addr);
};

}  // namespace vorrel_core::net::platform::unix
