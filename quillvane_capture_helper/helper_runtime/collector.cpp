/*
 * Enumerates the machine's network interfaces with getifaddrs and turns each entry's address and
 * netmask into an IpAddress when the family is IPv4 or IPv6. From those entries it builds the set
 * of local address texts. collect_local_interface_addresses chains the two steps and falls back to
 * the loopback entries alone when enumeration fails.
 */
#include "quillvane_capture_helper/helper_runtime/collector.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace quillvane_capture_helper::helper_runtime::collector {

using quillvane_support::IpAddress;

namespace {

// The IP address of an AF_INET or AF_INET6 socket address; none for any other family.
std::optional<IpAddress> ip_of(const sockaddr* address) {
    // getifaddrs can leave ifa_addr or ifa_netmask null, for example on an interface without an
    // address; those become absent.
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        // The address is copied into a typed struct with memcpy instead of being cast, so reading
        // it makes no alignment or aliasing assumption about the sockaddr pointer.
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
        return IpAddress::v4(bytes);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return IpAddress::v6(bytes);
    }
    return std::nullopt;
}

// This deleter frees the list on every return path once getifaddrs has succeeded.
struct FreeInterfaceAddresses {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

}  // namespace

quillvane_support::Result<std::vector<InterfaceAddressEntry>> read_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return quillvane_support::error(std::string("getifaddrs failed: ") + std::strerror(errno));
    }
    std::unique_ptr<ifaddrs, FreeInterfaceAddresses> list(raw);
    std::vector<InterfaceAddressEntry> entries;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // A null interface name becomes an empty string; an entry is kept even when both its
        // address and its netmask are absent.
        entries.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", ip_of(entry->ifa_addr),
                           ip_of(entry->ifa_netmask)});
    }
    return entries;
}

LocalAddressSet local_addresses_from_entries(std::span<const InterfaceAddressEntry> entries) {
    // The loopback texts are seeded first, so they are present even with no entries; an address
    // reported by several interfaces is stored once.
    LocalAddressSet set{"127.0.0.1", "::1", "localhost"};
    for (const auto& entry : entries) {
        if (entry.address) set.insert(entry.address->to_string());
    }
    return set;
}

LocalAddressSet collect_local_interface_addresses() {
    auto entries = read_interface_addresses();
    // The enumeration error text is dropped here, not logged.
    if (!entries) return local_addresses_from_entries({});
    return local_addresses_from_entries(*entries);
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
