// Sequence numbers of echo probes: the counter wraps below the numbers of ICMP trace rounds,
// and a number that a probe in flight to an address holds is never handed out again to that
// address.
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
    constexpr std::uint16_t END = ICMP_PROBE_SEQUENCE_END;
    const IpAddress target = *IpAddress::parse("192.0.2.7");
    const IpAddress other = *IpAddress::parse("2001:db8::7");
    ICMP_HELPER_SEQUENCE.store(END - 2);
    auto held = take_icmp_sequence(target);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->value(), END - 2);
    {
        auto next = take_icmp_sequence(target);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->value(), END - 1);
        auto wrapped = take_icmp_sequence(target);
        ASSERT_TRUE(wrapped.has_value());
        EXPECT_EQ(wrapped->value(), 0);
    }
    // Once round the whole range, each lease dropped at once: every number but the held one.
    std::vector<bool> seen(END, false);
    for (int i = 0; i < END; ++i) {
        auto lease = take_icmp_sequence(target);
        ASSERT_TRUE(lease.has_value());
        ASSERT_LT(lease->value(), END) << "after " << i << " draws";
        ASSERT_NE(lease->value(), held->value()) << "after " << i << " draws";
        seen[lease->value()] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), END - 1);
    // Another address may take the same number meanwhile.
    ICMP_HELPER_SEQUENCE.store(END - 2);
    auto elsewhere = take_icmp_sequence(other);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->value(), END - 2);
    // Dropped, the number is free for the address again.
    held.reset();
    ICMP_HELPER_SEQUENCE.store(END - 2);
    auto again = take_icmp_sequence(target);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->value(), END - 2);
}

// ICMP trace rounds send echo requests with the probes' identifier; a router that quotes 28
// bytes of one tells only its identifier and sequence. Wherever the counter stands, even on
// a round's number, a probe draws below every number a round can use.
TEST_F(IcmpSequenceTest, NumbersStayBelowEveryTraceRoundsNumbers) {
    namespace trace = quillvane_platform_network::trace;
    const IpAddress target = *IpAddress::parse("192.0.2.9");
    struct Start {
        std::uint16_t counter;
        std::uint16_t first;
    };
    const Start starts[] = {
        {0, 0},
        {ICMP_PROBE_SEQUENCE_END - 1, ICMP_PROBE_SEQUENCE_END - 1},
        {trace::TRACE_ICMP_SEQUENCE_FIRST, 0},
        {trace::TRACE_ICMP_SEQUENCE_FIRST + trace::TRACE_ICMP_SEQUENCE_SPAN - 1, 0},
        {65535, 0},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(testing::Message() << "counter at " << start.counter);
        ICMP_HELPER_SEQUENCE.store(start.counter);
        std::vector<IcmpSequenceLease> leases;
        for (int i = 0; i < 3; ++i) {
            auto lease = take_icmp_sequence(target);
            ASSERT_TRUE(lease.has_value());
            EXPECT_EQ(lease->value(), (start.first + i) % ICMP_PROBE_SEQUENCE_END);
            EXPECT_LT(lease->value(), trace::TRACE_ICMP_SEQUENCE_FIRST);
            leases.push_back(std::move(*lease));
        }
    }
}

TEST_F(IcmpSequenceTest, NoneWhenEveryNumberIsHeld) {
    const IpAddress target = *IpAddress::parse("198.51.100.9");
    std::vector<IcmpSequenceLease> leases;
    leases.reserve(ICMP_PROBE_SEQUENCE_END);
    for (int i = 0; i < ICMP_PROBE_SEQUENCE_END; ++i) {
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
