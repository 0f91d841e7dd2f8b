// Sequence numbers of echo probes: the counter wraps, and a number that a probe in flight to
// an address holds is never handed out again to that address.
#include "quillvane_capture_helper/icmp_sequence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillvane_capture_helper {
namespace {

using quillvane_support::IpAddress;

class IcmpSequenceTest : public testing::Test {
protected:
    void SetUp() override { saved_ = ICMP_HELPER_SEQUENCE.load(); }
    void TearDown() override { ICMP_HELPER_SEQUENCE.store(saved_); }

private:
    std::uint16_t saved_ = 0;
};

TEST_F(IcmpSequenceTest, HeldNumberIsSkippedForItsAddressAcrossTheWrap) {
    const IpAddress target = *IpAddress::parse("192.0.2.7");
    const IpAddress other = *IpAddress::parse("2001:db8::7");
    ICMP_HELPER_SEQUENCE.store(65534);
    auto held = take_icmp_sequence(target);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->value(), 65534);
    {
        auto next = take_icmp_sequence(target);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->value(), 65535);
    }
    // Once round the whole space, each lease dropped at once: every number but the held one.
    std::vector<bool> seen(65536, false);
    for (int i = 0; i < 65536; ++i) {
        auto lease = take_icmp_sequence(target);
        ASSERT_TRUE(lease.has_value());
        ASSERT_NE(lease->value(), held->value()) << "after " << i << " draws";
        seen[lease->value()] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 65535);
    // Another address may take the same number meanwhile.
    ICMP_HELPER_SEQUENCE.store(65534);
    auto elsewhere = take_icmp_sequence(other);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->value(), 65534);
    // Dropped, the number is free for the address again.
    held.reset();
    ICMP_HELPER_SEQUENCE.store(65534);
    auto again = take_icmp_sequence(target);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->value(), 65534);
}

TEST_F(IcmpSequenceTest, NoneWhenEveryNumberIsHeld) {
    const IpAddress target = *IpAddress::parse("198.51.100.9");
    std::vector<IcmpSequenceLease> leases;
    leases.reserve(65536);
    for (int i = 0; i < 65536; ++i) {
        auto lease = take_icmp_sequence(target);
        ASSERT_TRUE(lease.has_value());
        leases.push_back(std::move(*lease));
    }
    EXPECT_FALSE(take_icmp_sequence(target).has_value());
    leases.pop_back();
    EXPECT_TRUE(take_icmp_sequence(target).has_value());
}

}  // namespace
}  // namespace quillvane_capture_helper
