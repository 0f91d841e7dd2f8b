/*
 * Checks the DNS name tables by replaying observations into a fresh table and comparing what it
 * holds or answers. For the string-keyed AddressDnsNames the cases pin down a 900000 ms liveness
 * window measured from the newest time seen under any key, time-ordered names with at most eight
 * per key, ranking by a caller-given identity class, the bound up to which lookups stay unchanged,
 * a change counter, pruning, and eviction once 16000 keys are held. For NativeDnsKey and
 * NativeDnsNames they pin down key order, the fixed-width interface field, when a key has one
 * unique name, and eviction ties.
 */
#include "quillvane_capture/dns_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using quillvane_capture::dns::AddressDnsNames;
using quillvane_capture::dns::interface_field;
using quillvane_capture::dns::NativeDnsKey;
using quillvane_capture::dns::NativeDnsNames;
using quillvane_capture::dns::ObservedName;
using quillvane_capture::dns::Resolution;
using quillvane_support::IpAddress;

// A name "N.rest" has identity class N (0 to 2); any other name is unclassified (3).
std::uint8_t fake_identity_class(std::string_view name) {
    // Needs at least two characters with a dot second: "2.old" gives 2, while "plain" and the
    // one-character "x" both give 3.
    if (name.size() >= 2 && name[1] == '.' && name[0] >= '0' && name[0] <= '3') return name[0] - '0';
    return 3;
}

// One observe call: the key, the name and the time it was seen.
struct Observation {
    std::string key;
    std::string name;
    std::uint64_t at_ms;
};

// Turns an absent key, for which the table gives a null pointer, into an empty list so cases can
// compare directly.
std::vector<Resolution> names_of(const AddressDnsNames& table, std::string_view key) {
    const auto* names = table.names_of(key);
    return names ? *names : std::vector<Resolution>{};
}

// ---- observe: window, repeats, per-key limit -------------------------------------------------

struct ObserveCase {
    const char* title;
    std::vector<Observation> steps;
    // A time-ordered list, so both the order and the times kept after repeats are checked.
    std::vector<Resolution> expected;  // names of key "k", oldest first
    std::uint64_t newest_seen_ms;
};

class DnsNamesObserve : public testing::TestWithParam<ObserveCase> {};

// The steps are replayed in order, since dropping, moving and evicting names depend on what came
// before.
TEST_P(DnsNamesObserve, KeepsTheExpectedNames) {
    AddressDnsNames table;
    for (const auto& step : GetParam().steps) table.observe(step.key, step.name, step.at_ms);
    EXPECT_EQ(names_of(table, "k"), GetParam().expected);
    EXPECT_EQ(table.newest_seen_ms(), GetParam().newest_seen_ms);
}

// One name per time, "n1", "n2" and so on, all for key "k"; the count follows the times given, so
// it also builds eight.
std::vector<Observation> nine_names(std::vector<std::uint64_t> times) {
    std::vector<Observation> steps;
    for (std::size_t i = 0; i < times.size(); ++i) steps.push_back({"k", "n" + std::to_string(i + 1), times[i]});
    return steps;
}

// In window_edge the newest time is 1000000, so names older than 1000000 - 900000 = 100000 are
// refused: 99999 goes and 100000 stays, placed before "a" by its time.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsNamesObserve,
    testing::Values(
        ObserveCase{"window_edge",
                    {{"k", "a", 1000000}, {"k", "too-old", 99999}, {"k", "edge", 100000}},
                    {{"edge", 100000}, {"a", 1000000}},
                    1000000},
        ObserveCase{"newest_time_comes_from_any_key",
                    {{"other", "x", 2000000}, {"k", "late", 1099999}, {"k", "ok", 1100000}},
                    {{"ok", 1100000}},
                    2000000},
        ObserveCase{"repeat_with_older_time_keeps_newer",
                    {{"k", "a", 5000}, {"k", "b", 6000}, {"k", "a", 4000}},
                    {{"a", 5000}, {"b", 6000}},
                    6000},
        ObserveCase{"repeat_with_newer_time_moves_to_the_end",
                    {{"k", "a", 5000}, {"k", "b", 6000}, {"k", "a", 7000}},
                    {{"b", 6000}, {"a", 7000}},
                    7000},
        ObserveCase{"repeat_at_equal_time_goes_after_its_equals",
                    {{"k", "a", 10}, {"k", "b", 10}, {"k", "c", 10}, {"k", "a", 10}},
                    {{"b", 10}, {"c", 10}, {"a", 10}},
                    10},
        ObserveCase{"older_name_is_inserted_in_time_order",
                    {{"k", "a", 300}, {"k", "b", 100}, {"k", "c", 200}},
                    {{"b", 100}, {"c", 200}, {"a", 300}},
                    300},
        ObserveCase{"ninth_name_drops_the_oldest",
                    nine_names({1, 2, 3, 4, 5, 6, 7, 8, 9}),
                    {{"n2", 2}, {"n3", 3}, {"n4", 4}, {"n5", 5}, {"n6", 6}, {"n7", 7}, {"n8", 8}, {"n9", 9}},
                    9},
        ObserveCase{"ninth_name_with_equal_oldest_drops_the_first_recorded",
                    nine_names({1, 1, 2, 3, 4, 5, 6, 7, 8}),
                    {{"n2", 1}, {"n3", 2}, {"n4", 3}, {"n5", 4}, {"n6", 5}, {"n7", 6}, {"n8", 7}, {"n9", 8}},
                    8},
        ObserveCase{"ninth_name_older_than_all_is_the_one_dropped",
                    nine_names({10, 11, 12, 13, 14, 15, 16, 17, 5}),
                    {{"n1", 10}, {"n2", 11}, {"n3", 12}, {"n4", 13}, {"n5", 14}, {"n6", 15}, {"n7", 16}, {"n8", 17}},
                    17},
        ObserveCase{"repeat_of_a_held_name_does_not_count_against_the_limit",
                    [] {
                        // Eight names fill key "k"; seeing "n1" again at 9 only moves it to the
                        // end, so nothing is dropped.
                        auto steps = nine_names({1, 2, 3, 4, 5, 6, 7, 8});
                        steps.push_back({"k", "n1", 9});
                        return steps;
                    }(),
                    {{"n2", 2}, {"n3", 3}, {"n4", 4}, {"n5", 5}, {"n6", 6}, {"n7", 7}, {"n8", 8}, {"n1", 9}},
                    9}),
    [](const auto& info) { return std::string(info.param.title); });

// ---- lookup: ranking and liveness ------------------------------------------------------------

struct LookupCase {
    const char* title;
    std::vector<Observation> steps;
    std::uint64_t at_ms;
    std::optional<std::string> expected;
};

class DnsNamesLookup : public testing::TestWithParam<LookupCase> {};

// Lookup yields a view into the table; it is copied into a string so an absent answer and a name
// compare alike.
TEST_P(DnsNamesLookup, GivesTheBestLiveName) {
    AddressDnsNames table;
    for (const auto& step : GetParam().steps) table.observe(step.key, step.name, step.at_ms);
    auto found = table.lookup(std::string_view("k"), GetParam().at_ms, fake_identity_class);
    std::optional<std::string> got;
    if (found) got = std::string(*found);
    EXPECT_EQ(got, GetParam().expected);
}

// Ranking: a higher class wins over a newer name, and within a class the newest wins. At 901001
// the name seen at 1000 is 900001 old and out of the ranking. At time 0 the age is still taken
// from the newest seen time, 1000000, so 50000 is dead; a name later than the asked time counts as
// age zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsNamesLookup,
    testing::Values(
        LookupCase{"absent_key", {{"other", "x", 1}}, 1, std::nullopt},
        LookupCase{"class_2_beats_newer_class_1", {{"k", "2.old", 100}, {"k", "1.new", 200}}, 200, "2.old"},
        LookupCase{"class_1_beats_newer_class_0", {{"k", "1.old", 100}, {"k", "0.new", 200}}, 200, "1.old"},
        LookupCase{"class_0_beats_newer_unclassified", {{"k", "0.old", 100}, {"k", "plain", 200}}, 200, "0.old"},
        LookupCase{"equal_class_takes_the_newest",
                   {{"k", "1.a", 100}, {"k", "1.b", 200}, {"k", "1.c", 150}},
                   200,
                   "1.b"},
        LookupCase{"only_unclassified_takes_the_newest", {{"k", "x", 100}, {"k", "y", 200}}, 200, "y"},
        LookupCase{"stale_better_name_loses_to_live_one",
                   {{"k", "2.stale", 1000}, {"k", "1.live", 500000}},
                   900001 + 1000,
                   "1.live"},
        LookupCase{"stale_names_take_no_part_in_the_ranking",
                   {{"k", "2.stale", 1000}, {"k", "0.mid", 500000}, {"k", "plain", 600000}},
                   900001 + 1000,
                   "0.mid"},
        LookupCase{"name_exactly_at_window_edge_is_live", {{"k", "x", 1000}}, 901000, "x"},
        LookupCase{"name_past_window_edge_is_not", {{"k", "x", 1000}}, 901001, std::nullopt},
        LookupCase{"past_time_still_measures_from_newest_seen",
                   {{"k", "x", 50000}, {"other", "y", 1000000}},
                   0,
                   std::nullopt},
        LookupCase{"future_name_counts_as_age_zero", {{"k", "x", 5000}}, 1000, "x"}),
    [](const auto& info) { return std::string(info.param.title); });

// Equal data pointers show the answer refers to the string the table stores, not to a copy.
TEST(DnsNames, LookupByViewBorrowsTheStoredName) {
    AddressDnsNames table;
    table.observe(std::string_view("192.0.2.1"), "example.test", 10);
    auto name = table.lookup(std::string_view("192.0.2.1"), 10, fake_identity_class);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->data(), table.names_of(std::string_view("192.0.2.1"))->front().name.data());
}

// Up to the bound live_until gives, every lookup of the key answers as at the reference;
// one past it the answer differs (a name has died), unless none was live.
TEST(DnsNames, LookupsAnswerAlikeUpToTheLiveBound) {
    // until_ms is what live_until should give for key "k" seen from reference_ms; UINT64_MAX
    // stands for no bound.
    struct Case {
        const char* title;
        std::vector<Observation> steps;
        std::uint64_t reference_ms;
        std::uint64_t until_ms;
    } cases[] = {
        {"one_name", {{"k", "x", 1000}}, 1000, 901000},
        {"oldest_live_dies_first", {{"k", "2.old", 1000}, {"k", "0.new", 500000}}, 600000, 901000},
        {"dead_names_do_not_count", {{"k", "a", 1000}, {"k", "b", 950000}}, 950000, 1850000},
        {"future_name_lives_until_its_own_window", {{"k", "x", 5000}}, 1000, 905000},
        {"no_live_name", {{"k", "x", 1000}, {"other", "y", 1000000}}, 1000000, UINT64_MAX},
        {"absent_key", {{"other", "y", 1000}}, 1000, UINT64_MAX},
    };
    // Each case uses its own table so observations from one cannot change the window of another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        AddressDnsNames table;
        for (const auto& step : c.steps) table.observe(step.key, step.name, step.at_ms);
        const std::uint64_t until = table.live_until(std::string_view("k"), c.reference_ms);
        EXPECT_EQ(until, c.until_ms);
        const auto at_reference = table.lookup(std::string_view("k"), c.reference_ms, fake_identity_class);
        // At the bound itself the answer must still match the one at the reference.
        EXPECT_EQ(table.lookup(std::string_view("k"), until, fake_identity_class), at_reference);
        // With no bound there is no later time to try, and adding one to UINT64_MAX would wrap to
        // 0.
        if (until != UINT64_MAX) {
            EXPECT_NE(table.lookup(std::string_view("k"), until + 1, fake_identity_class), at_reference);
        }
    }
}

// Every change of the names counts, for whoever keeps what a lookup gave; lookups do not.
TEST(DnsNames, ChangesCountAddedAndDroppedNames) {
    AddressDnsNames table;
    std::uint64_t seen = table.changes();
    // Reports whether the counter moved since the previous call and takes its current value as the
    // new baseline.
    auto changed = [&] {
        const bool moved = table.changes() != seen;
        seen = table.changes();
        return moved;
    };
    table.observe(std::string_view("k"), "a", 1000000);
    EXPECT_TRUE(changed());
    // Seeing a held name at a newer time moves it, which counts as a change.
    table.observe(std::string_view("k"), "a", 1000001);
    EXPECT_TRUE(changed());
    (void)table.lookup(std::string_view("k"), 1000001, fake_identity_class);
    EXPECT_FALSE(changed());
    table.observe(std::string_view("k"), "too-old", 1);  // outside the window: dropped unseen
    EXPECT_FALSE(changed());
    // Pruning at 2000000 drops "a" seen at 1000001, 998999 old, and that drop counts.
    table.prune(2000000);
    EXPECT_TRUE(changed());
}

// ---- prune -----------------------------------------------------------------------------------

TEST(DnsNames, PruneDropsExpiredNamesAndEmptyKeys) {
    AddressDnsNames table;
    table.observe(std::string_view("gone"), "a", 1000);
    table.observe(std::string_view("mixed"), "old", 1000);
    table.observe(std::string_view("mixed"), "new", 2000);
    // Key "gone" loses its only name and so disappears entirely, while "mixed" keeps the name that
    // is exactly at the edge.
    table.prune(902000);  // newest seen becomes 902000: 1000 is 901000 old, 2000 exactly 900000
    EXPECT_EQ(table.names_of(std::string_view("gone")), nullptr);
    EXPECT_EQ(names_of(table, "mixed"), (std::vector<Resolution>{{"new", 2000}}));
    EXPECT_EQ(table.newest_seen_ms(), 902000u);

    // A prune at an earlier time still measures from the newest time seen.
    table.observe(std::string_view("late"), "z", 3000000);
    // The newest time is now 3000000, so everything before 2100000 goes, including "new" at 2000,
    // leaving only "late".
    table.prune(0);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_NE(table.names_of(std::string_view("late")), nullptr);
}

// ---- key limit and eviction ------------------------------------------------------------------

std::vector<std::string> keys_of(const AddressDnsNames& table) {
    // Sorted so the comparison does not depend on the order in which the table yields its entries.
    std::vector<std::string> keys;
    for (const auto& [key, names] : table.entries()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// At 16000 keys a new key brings the table down to 12000 before adding itself, hence 12001. The
// victims are chosen by each key's newest name, not its oldest, so the 4000 keys whose newest is
// at 10 go.
TEST(DnsNames, NewKeyAtTheLimitEvictsTheKeysWithOldestNewestNames) {
    AddressDnsNames table;
    // Keys 0..15999; the 4000 keys from 12000 on hold their newest name at time 10, all
    // others at 20, but every key's first name is older than any of these.
    for (int i = 0; i < 16000; ++i) {
        // Every key has six digits after "k", so byte order and numeric order agree here.
        const std::string key = "k" + std::to_string(100000 + i);
        table.observe(key, "first", 1);
        table.observe(key, "second", i >= 12000 ? 10 : 20);
    }
    ASSERT_EQ(table.size(), 16000u);

    // A name for a key already held never evicts.
    table.observe(std::string_view("k100000"), "third", 20);
    EXPECT_EQ(table.size(), 16000u);

    table.observe(std::string_view("new"), "n", 30);
    EXPECT_EQ(table.size(), 12001u);
    EXPECT_NE(table.names_of(std::string_view("new")), nullptr);
    // k111999 is the last key whose newest name is at 20, so it must survive.
    EXPECT_NE(table.names_of(std::string_view("k111999")), nullptr);
    for (int i = 12000; i < 16000; ++i) {
        ASSERT_EQ(table.names_of("k" + std::to_string(100000 + i)), nullptr) << i;
    }
}

// Every key's newest name is at 5, so only key order decides which 4000 go.
TEST(DnsNames, EvictionTiesGoByKeyBytesShorterFirst) {
    AddressDnsNames table;
    std::vector<std::string> keys;
    for (int i = 0; i < 16000; ++i) {
        // Decimal text of varying length, so byte order differs from numeric order.
        keys.push_back(std::to_string(i));
        table.observe(keys.back(), "x", 5);
    }
    table.observe(std::string_view("zz"), "x", 5);

    std::sort(keys.begin(), keys.end());  // "0" < "1" < "10" < "100" < ... by bytes
    // The 4000 keys first in byte order are the ones evicted; "zz" is added after the eviction and
    // stays.
    std::vector<std::string> kept(keys.begin() + 4000, keys.end());
    kept.push_back("zz");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(keys_of(table), kept);
    // Spot checks of the byte order: "10000" sorts before "2" and goes, "9999" stays.
    EXPECT_EQ(table.names_of(std::string_view("10000")), nullptr);
    EXPECT_NE(table.names_of(std::string_view("9999")), nullptr);
}

// ---- NativeDnsKey ----------------------------------------------------------------------------

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// Builds a key from text, assuming the addresses parse; the interface name goes through
// interface_field as the table's keys do.
NativeDnsKey native_key(std::string_view interface_name, std::string_view client, std::string_view answer) {
    return NativeDnsKey{interface_field(interface_name), ip(client), ip(answer)};
}

TEST(NativeDnsKey, OrdersByInterfaceThenClientThenAnswerWithIpv4First) {
    const NativeDnsKey ordered[] = {
        native_key("en0", "10.0.0.2", "192.0.2.9"),
        native_key("en0", "10.0.0.2", "::1"),
        native_key("en0", "255.255.255.255", "0.0.0.0"),
        native_key("en0", "::", "0.0.0.0"),
        native_key("en0", "fe80::1", "0.0.0.0"),
        native_key("en1", "0.0.0.0", "0.0.0.0"),
        native_key("en10", "0.0.0.0", "0.0.0.0"),
    };
    // Each adjacent pair must be strictly ordered and unequal, which also shows the order is
    // consistent with equality.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(ordered[i], ordered[i + 1]) << i;
        EXPECT_NE(ordered[i], ordered[i + 1]) << i;
    }
    EXPECT_EQ(native_key("en0", "10.0.0.2", "::1"), native_key("en0", "10.0.0.2", "::1"));
}

TEST(NativeDnsKey, InterfaceFieldIsZeroPaddedAndCutAt23Bytes) {
    auto field = interface_field("utun3");
    // Reading the field as a C string works because the bytes after the name are zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(field.data())), "utun3");
    EXPECT_TRUE(std::all_of(field.begin() + 5, field.end(), [](auto b) { return b == 0; }));
    auto longer = interface_field(std::string(40, 'x'));
    // Of 40 'x' bytes only 23 are kept, and byte 23 stays zero.
    EXPECT_EQ(std::count(longer.begin(), longer.end(), 'x'), 23);
    EXPECT_EQ(longer[23], 0);
}

struct UniqueCase {
    const char* title;
    std::vector<std::pair<std::string, std::uint64_t>> names;  // observed for one key
    std::uint64_t at_ms;
    std::optional<std::pair<std::string, std::uint64_t>> expected;
};

class NativeUniqueName : public testing::TestWithParam<UniqueCase> {};

// The answer exists only when exactly one name is unexpired at at_ms and that name is not later
// than at_ms; a later name still counts against uniqueness.
TEST_P(NativeUniqueName, DecidesByTheOldestCountingName) {
    NativeDnsNames table;
    const auto key = native_key("en0", "192.168.1.20", "2001:db8::7");
    for (const auto& [name, at] : GetParam().names) table.observe(key, name, at);
    auto got = table.unique_name_at(key, GetParam().at_ms);
    if (!GetParam().expected) {
        EXPECT_FALSE(got.has_value());
    } else {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, (ObservedName{GetParam().expected->first, GetParam().expected->second}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeUniqueName,
    testing::Values(UniqueCase{"no_names", {}, 1000, std::nullopt},
                    UniqueCase{"one_name_before", {{"a", 1000}}, 2000, std::pair<std::string, std::uint64_t>{"a", 1000}},
                    UniqueCase{"one_name_at_the_time", {{"a", 2000}}, 2000, std::pair<std::string, std::uint64_t>{"a", 2000}},
                    UniqueCase{"two_names_within_window", {{"a", 1000}, {"b", 1500}}, 2000, std::nullopt},
                    UniqueCase{"only_name_after_the_time", {{"a", 3000}}, 2000, std::nullopt},
                    UniqueCase{"later_name_after_the_time_still_counts", {{"a", 1000}, {"b", 5000}}, 2000, std::nullopt},
                    UniqueCase{"expired_older_name_does_not_count",
                               {{"a", 0}, {"b", 500000}},
                               900001,
                               std::pair<std::string, std::uint64_t>{"b", 500000}},
                    UniqueCase{"name_exactly_window_old_counts",
                               {{"a", 1000}},
                               901000,
                               std::pair<std::string, std::uint64_t>{"a", 1000}},
                    UniqueCase{"all_expired", {{"a", 1000}}, 901001, std::nullopt}),
    [](const auto& info) { return std::string(info.param.title); });

// Keys match exactly: another interface, another client, or the IPv4-mapped IPv6 form of the same
// client each miss.
TEST(NativeDnsNames, OtherInterfaceOrClientIsAnotherKey) {
    NativeDnsNames table;
    table.observe(native_key("en0", "192.168.1.20", "192.0.2.1"), "a.test", 100);
    EXPECT_TRUE(table.unique_name_at(native_key("en0", "192.168.1.20", "192.0.2.1"), 100).has_value());
    EXPECT_FALSE(table.unique_name_at(native_key("en1", "192.168.1.20", "192.0.2.1"), 100).has_value());
    EXPECT_FALSE(table.unique_name_at(native_key("en0", "192.168.1.21", "192.0.2.1"), 100).has_value());
    EXPECT_FALSE(table.unique_name_at(native_key("en0", "::ffff:192.168.1.20", "192.0.2.1"), 100).has_value());
}

// 16001 keys force an eviction down to 12000. With every name at time 7, key order decides, and
// IPv4 clients sort first, so 4000 of the 8000 IPv4 clients go.
TEST(NativeDnsNames, EvictionTiesGoByKeyOrderIpv4First) {
    NativeDnsNames table;
    // 8000 IPv6 clients and 8000 IPv4 clients on one interface, all at one time: the 4000
    // smallest IPv4 clients go.
    for (int i = 0; i < 8000; ++i) {
        // Splitting i into high and low bytes gives each iteration distinct IPv4 and IPv6
        // addresses, 10.0.hi.lo and 2001:db8::hilo.
        const std::uint8_t hi = static_cast<std::uint8_t>(i >> 8), lo = static_cast<std::uint8_t>(i & 0xff);
        std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
        v6[14] = hi;
        v6[15] = lo;
        std::array<std::uint8_t, 4> v4{10, 0, hi, lo};
        table.observe(NativeDnsKey{interface_field("en0"), IpAddress::v6(v6), ip("192.0.2.1")}, "n", 7);
        table.observe(NativeDnsKey{interface_field("en0"), IpAddress::v4(v4), ip("192.0.2.1")}, "n", 7);
    }
    // A new key on another interface is what triggers the eviction.
    table.observe(native_key("en9", "0.0.0.0", "0.0.0.0"), "n", 7);
    EXPECT_EQ(table.size(), 12001u);
    std::size_t v4_left = 0;
    // Starts above every en0 key, since "zz" sorts after "en0", so the minimum found is a
    // remaining key.
    NativeDnsKey smallest_v4_left{interface_field("zz"), {}, {}};
    for (const auto& [key, names] : table.entries()) {
        if (key.client_ip.is_v4() && key.interface_name == interface_field("en0")) {
            ++v4_left;
            smallest_v4_left = std::min(smallest_v4_left, key);
        }
    }
    EXPECT_EQ(v4_left, 4000u);
    EXPECT_EQ(smallest_v4_left.client_ip, ip("10.0.15.160"));  // 4000 = 0x0fa0
}

}  // namespace
