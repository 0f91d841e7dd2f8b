// The machine's interface addresses, as the capture state, the flow-evidence command and the
// speed-test arming see them. On Linux getifaddrs also lists packet-socket entries; only
// AF_INET and AF_INET6 addresses count.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillvane_capture/speed_test.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

// Address texts in canonical form (dotted decimal, RFC 5952 without scope) and "localhost".
using LocalAddressSet = std::unordered_set<std::string>;

// The reader of the local address set, injected where tests must control the addresses.
using LocalAddressReader = std::function<LocalAddressSet()>;

// One enumerated interface entry; an address or netmask of another family is absent. The
// speed-test arming picks its on-link networks from these entries.
using InterfaceAddressEntry = quillvane_capture::speed_test::InterfaceAddressEntry;

// Every entry of the interface enumeration, in its order, interfaces that are down included;
// the error is "getifaddrs failed: {}" with the system's text.
quillvane_support::Result<std::vector<InterfaceAddressEntry>> read_interface_addresses();

// "127.0.0.1", "::1" and "localhost", plus the address of every entry that has one.
LocalAddressSet local_addresses_from_entries(std::span<const InterfaceAddressEntry> entries);

// The local address set of this machine: the three loopback entries alone when the
// enumeration fails (nothing is reported).
LocalAddressSet collect_local_interface_addresses();

}  // namespace quillvane_capture_helper::helper_runtime::collector
