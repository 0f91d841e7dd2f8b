#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
using quillvane_support::IpAddress;

IpAddress v6(std::array<std::uint8_t, 16> bytes) { return IpAddress::v6(bytes); }

TEST(LocalInterfaceAddresses, FromEntries) {
    const std::vector<collector::InterfaceAddressEntry> entries = {
        {"lo", IpAddress::parse("127.0.0.1"), IpAddress::parse("255.0.0.0")},
        {"eth0", std::nullopt, std::nullopt},  // a packet-socket entry
        {"eth0", IpAddress::parse("192.0.2.10"), IpAddress::parse("255.255.255.0")},
        {"eth0", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}), std::nullopt},
        {"eth0", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}), std::nullopt},
        {"tun0", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 7}), std::nullopt},
        {"eth1", IpAddress::parse("192.0.2.10"), std::nullopt},
    };
    auto set = collector::local_addresses_from_entries(entries);
    EXPECT_EQ(set, (collector::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.10", "2001:db8::1",
                                               "fe80::211:22ff:fe33:4455", "::ffff:198.51.100.7"}));
}

TEST(LocalInterfaceAddresses, FailedEnumerationGivesTheLoopbackEntriesOnly) {
    EXPECT_EQ(collector::local_addresses_from_entries({}),
              (collector::LocalAddressSet{"127.0.0.1", "::1", "localhost"}));
}

// Reads this machine's real interfaces, so it depends on the host having a loopback interface with
// an IPv4 address and netmask.
TEST(LocalInterfaceAddresses, ThisMachineListsItsLoopbackInterface) {
    auto entries = collector::read_interface_addresses();
    ASSERT_TRUE(entries.has_value()) << entries.error();
    bool loopback_v4 = std::ranges::any_of(*entries, [](const collector::InterfaceAddressEntry& e) {
        return e.address && e.address->is_v4() && e.address->is_loopback() && e.netmask && e.netmask->is_v4();
    });
    EXPECT_TRUE(loopback_v4);
    auto set = collector::collect_local_interface_addresses();
    // Each address read here must also be in the set, which collect_local_interface_addresses
    // gathers on its own.
    for (const auto& entry : *entries) {
        if (entry.address) {
            EXPECT_TRUE(set.contains(entry.address->to_string())) << entry.address->to_string();
        }
    }
    EXPECT_TRUE(set.contains("localhost"));
}

}  // namespace
