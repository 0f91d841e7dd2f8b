// The hostname classification cache: absent results, its clock, the cut and the prune.
#include "quillvane_capture_helper/helper_runtime/state/hostname_classifications.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace hostname = quillvane_capture_helper::helper_runtime::hostname;
using hostname::HostnameClassificationKey;
using hostname::HostnameClassifications;
using quillvane_capture_helper::helper_runtime::classification::HostnameClassification;

// A TLS source of 2 means none. The key-order test places it before 0 and 1.
HostnameClassificationKey key(std::string host, std::uint16_t port = 443) {
    return HostnameClassificationKey{std::move(host), port, std::nullopt, std::nullopt, 2, std::nullopt};
}

const HostnameClassification MATCH{"ExampleVideo", 0, 8, "www.example.com", 2};

// lookup returns a nested optional. The outer level tells hit from miss, and the inner one holds
// the cached result, which may itself be absent.
TEST(HostnameClassifications, AbsentResultIsCachedAsAbsent) {
    HostnameClassifications cache;
    const auto k = key("198.51.100.10");
    // Neither a miss nor a failed touch inserts anything.
    EXPECT_EQ(cache.lookup(k.view(), 10), std::nullopt);
    EXPECT_FALSE(cache.touch(k.view(), 10));
    EXPECT_EQ(cache.size(), 0u);  // neither inserts
    cache.remember(k.view(), std::nullopt, 10);
    auto hit = cache.lookup(k.view(), 11);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, std::nullopt);
    // Remembering a key that is already cached overwrites its absent result with a match.
    cache.remember(k.view(), MATCH, 12);
    EXPECT_EQ(cache.lookup(k.view(), 13), std::optional<std::optional<HostnameClassification>>(MATCH));
}

TEST(HostnameClassifications, ClockNeverGoesBackAndClearRestartsIt) {
    HostnameClassifications cache;
    const auto k = key("a");
    cache.remember(k.view(), std::nullopt, 5000);
    // Looking up at 1000 after a stamp of 5000 leaves last_used_ms at 5000, because the clock does
    // not move back.
    ASSERT_TRUE(cache.lookup(k.view(), 1000).has_value());
    EXPECT_EQ(cache.entries().find(k)->second.last_used_ms, 5000u);
    // clear() also resets the clock to 0, so the later stamp of 1000 is kept as given.
    cache.clear();
    EXPECT_EQ(cache.clock_ms(), 0u);
    EXPECT_FALSE(cache.touch(k.view(), 1000));
    cache.remember(k.view(), std::nullopt, 1000);
    EXPECT_EQ(cache.entries().find(k)->second.last_used_ms, 1000u);
}

TEST(HostnameClassifications, PruneKeepsExactlyFifteenMinutesIdle) {
    HostnameClassifications cache;
    const std::uint64_t t = 2'000'000;
    // In time order: the cache's clock never stamps earlier than it has seen.
    cache.remember(key("gone").view(), std::nullopt, t - 900001);
    cache.remember(key("kept").view(), std::nullopt, t - 900000);
    cache.prune(t);
    EXPECT_TRUE(cache.touch(key("kept").view(), t));
    EXPECT_FALSE(cache.touch(key("gone").view(), t));
}

TEST(HostnameClassifications, CutRemovesTheLeastRecentlyUsedWithTiesByKey) {
    HostnameClassifications cache;
    // 4096 keys: hosts k0000..k4095, all used at time 100 except the first 10 at time 200
    // (remembered last, since the cache's clock never goes back).
    for (int i = 0; i < 4096; ++i) {
        // Offsetting by 10 inserts k0010..k4095 first at stamp 100 and k0000..k0009 last at stamp
        // 200, so the clock only moves forward.
        const int n = (i + 10) % 4096;
        // Eight bytes hold "k", four digits and the terminator.
        char host[8];
        std::snprintf(host, sizeof host, "k%04d", n);
        cache.remember(key(host).view(), std::nullopt, n < 10 ? 200 : 100);
    }
    ASSERT_EQ(cache.size(), 4096u);
    // Replacing a cached key never cuts.
    cache.remember(key("k0000").view(), MATCH, 200);
    EXPECT_EQ(cache.size(), 4096u);
    // The 4097th key leaves 3072: the 1025 oldest go, smaller keys first among equal stamps.
    cache.remember(key("new").view(), std::nullopt, 300);
    EXPECT_EQ(cache.size(), 3072u);
    EXPECT_TRUE(cache.touch(key("new").view(), 300));
    for (int i = 0; i < 10; ++i) {
        char host[8];
        std::snprintf(host, sizeof host, "k%04d", i);
        EXPECT_TRUE(cache.touch(key(host).view(), 300)) << host;
    }
    EXPECT_FALSE(cache.touch(key("k0010").view(), 300));
    EXPECT_FALSE(cache.touch(key("k1034").view(), 300));
    EXPECT_TRUE(cache.touch(key("k1035").view(), 300));
}

TEST(HostnameClassifications, KeyOrderFollowsTheFieldsWithAbsentFirst) {
    using K = HostnameClassificationKey;
    const K base{"h", 443, std::nullopt, std::nullopt, 2, std::nullopt};
    const struct {
        const char* name;
        K smaller, larger;
    } cases[] = {
        {"host bytes, prefix first", {"h", 443, {}, {}, 2, {}}, {"h2", 1, {}, {}, 2, {}}},
        {"port", {"h", 80, {"z"}, {}, 2, {}}, {"h", 443, {}, {}, 2, {}}},
        {"absent DNS name first", base, {"h", 443, {""}, {}, 2, {}}},
        {"TLS source: none, then 0, then 1", {"h", 443, {}, {"s"}, 2, {}}, {"h", 443, {}, {"s"}, 0, {}}},
        {"TLS source 0 before 1", {"h", 443, {}, {"s"}, 0, {"z"}}, {"h", 443, {}, {"s"}, 1, {}}},
        {"hint", {"h", 443, {}, {}, 2, {"a"}}, {"h", 443, {}, {}, 2, {"b"}}},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.smaller, c.larger) << c.name;
        EXPECT_GT(c.larger, c.smaller) << c.name;
    }
}

// Results are cached per catalog version and name. Repeating the same pair reuses the result, and
// a new version computes it again.
TEST(IdentityClassCache, ComputesOncePerCatalogVersion) {
    hostname::IdentityClassCache cache;
    int computed = 0;
    auto compute = [&](std::string_view) {
        ++computed;
        return std::uint8_t{2};
    };
    EXPECT_EQ(cache.get(1, "a.example", compute), 2);
    EXPECT_EQ(cache.get(1, "a.example", compute), 2);
    EXPECT_EQ(computed, 1);
    EXPECT_EQ(cache.get(2, "a.example", compute), 2);
    EXPECT_EQ(computed, 2);
}

}  // namespace
