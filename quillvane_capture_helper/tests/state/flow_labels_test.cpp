// Flow labelling rules: inspection budget, label replacement and upgrade, name merges,
// candidate order and the freeze rule.
#include "quillvane_capture_helper/helper_runtime/state/flow_labels.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillvane_service_catalog/active_catalog_set.hpp"

namespace {

namespace classification = quillvane_capture_helper::helper_runtime::classification;
namespace names = quillvane_capture_helper::helper_runtime::names;
using classification::InspectionBudget;
using classification::PacketFlowClassification;
using classification::PacketFlowState;

// Identity classes by name; unknown names are unclassified (3).
struct Classes {
    // The transparent std::less<> comparator lets find() take the std::string_view argument
    // directly, without building a std::string key.
    std::map<std::string, std::uint8_t, std::less<>> of;
    std::uint8_t operator()(std::string_view name) const {
        auto it = of.find(name);
        // Any name not in the map gets class 3. The tests below treat that class as unclassified:
        // it never wins a hint, server-name or DNS merge.
        return it == of.end() ? 3 : it->second;
    }
};

// own.example and other-own.example share class 1, which the equal-class cases rely on. In the
// merges below, specific.example (2) beats generic.example (0).
const Classes CLASSES{{{"generic.example", 0}, {"own.example", 1}, {"specific.example", 2}, {"other-own.example", 1}}};

// Runs of equal answers of a budget fed one packet every `step_ms` from time 0.
std::vector<std::pair<int, int>> budget_runs(std::uint64_t step_ms, std::size_t packets) {
    InspectionBudget budget = InspectionBudget::started_at(0);
    std::vector<std::pair<int, int>> runs;
    for (std::size_t i = 0; i < packets; ++i) {
        // Packet i is offered at time i * step_ms. With step 10, the 50 free packets fall at
        // 0..490 ms.
        const int answer = budget.attempt(i * step_ms);
        // Extends the current run when the answer repeats and starts a new pair otherwise, so the
        // expected vectors stay short.
        if (!runs.empty() && runs.back().first == answer) {
            ++runs.back().second;
        } else {
            runs.emplace_back(answer, 1);
        }
    }
    return runs;
}

// With step 10 ms, the last free packet is at 490 ms, so the first grant comes at 740 ms. Packets
// 500..730 (24 of them) wait, and the burst covers 740..830. The next grant is 500 ms later at
// 1240 ms, leaving 840..1230 (40 packets) waiting, and so on with 1000 and 2000 ms.
TEST(InspectionBudget, FreePeriodThenGrowingBursts) {
    // Every 10 ms: 50 free packets, a 250 ms wait after the 50th, then bursts of ten whose
    // grants are 500, 1000, 2000 ms apart.
    EXPECT_EQ(budget_runs(10, 50 + 24 + 10 + 40 + 10 + 90 + 10 + 190 + 1),
              (std::vector<std::pair<int, int>>{{0, 50}, {3, 24}, {2, 1}, {1, 9}, {3, 40}, {2, 1}, {1, 9}, {3, 90},
                                                {2, 1}, {1, 9}, {3, 190}, {2, 1}}));
    // Every 2 s: free for 20 s (10 packets), then the next packet is granted at once.
    EXPECT_EQ(budget_runs(2000, 21), (std::vector<std::pair<int, int>>{{0, 10}, {2, 1}, {1, 9}, {2, 1}}));
}

// Two properties are checked here: a waiting answer leaves every field untouched, and the backoff
// stops growing at its cap.
TEST(InspectionBudget, WaitingAnswerMovesNothing) {
    InspectionBudget budget = InspectionBudget::started_at(0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(budget.attempt(i), 0);
    // The wait starts at the last counted attempt: 49 + 250 = 299.
    ASSERT_EQ(budget.attempt(100), 3);
    const InspectionBudget waiting = budget;
    EXPECT_EQ(budget.attempt(200), 3);
    EXPECT_EQ(budget, waiting);
    EXPECT_EQ(budget.attempts, 50u);
    EXPECT_EQ(budget.last_attempt_at_ms, 49u);
    EXPECT_EQ(budget.next_allowed_at_ms, 299u);
    // The waits stop growing at 20 s.
    budget.backoff_index = 6;
    budget.next_allowed_at_ms = 1000;
    EXPECT_EQ(budget.attempt(1000), 2);
    EXPECT_EQ(budget.next_allowed_at_ms, 21000u);
    EXPECT_EQ(budget.backoff_index, 6u);
}

// Sources here are 0 for nDPI, 1 for reverse DNS and 2 for none. A source difference decides
// first, and the kind weights only compare labels of the same source.
TEST(LabelRules, ExistingLabelAgainstANewOne) {
    const struct {
        std::uint8_t existing_source, existing_kind, new_source, new_kind;
        bool replaces;
    } cases[] = {
        {1, 2, 0, 0, true},    // nDPI over reverse DNS whatever the kinds
        {0, 0, 1, 9, false},   // reverse DNS never over nDPI
        {2, 10, 1, 2, true},   // anything over none
        {0, 10, 0, 0, true},   // no confidence sample yet
        {0, 6, 0, 3, true},    // equal weight 50 replaces
        {0, 6, 0, 5, false},   // 40 does not replace 50
        {0, 8, 0, 9, true},
    };
    for (const auto& c : cases) {
        // The uint8_t values are cast to int so a failure prints numbers rather than characters.
        EXPECT_EQ(classification::should_replace_existing_classification(c.existing_source, c.existing_kind,
                                                                         c.new_source, c.new_kind),
                  c.replaces)
            << int(c.existing_source) << "/" << int(c.existing_kind) << " by " << int(c.new_source) << "/"
            << int(c.new_kind);
    }
}

// The hint argument comes before sni, while the struct stores sni before hint. The source is
// always 0 (nDPI).
PacketFlowClassification label(std::string text, std::uint8_t kind, std::optional<std::string> hint = std::nullopt,
                               std::optional<std::string> sni = std::nullopt) {
    return PacketFlowClassification{std::move(text), 0, kind, std::move(sni), std::move(hint)};
}

// CLASSES ranks hints and server names. The cases show that a better or newly present name can
// upgrade even a label of weaker kind, while a name of equal or unclassified class cannot.
TEST(LabelRules, PacketLabelUpgrade) {
    const struct {
        const char* name;
        PacketFlowClassification current, candidate;
        bool upgrades;
    } cases[] = {
        {"stronger kind", label("TLS", 5), label("Netflix", 8), true},
        {"weaker kind", label("Netflix", 8), label("TLS", 5), false},
        {"equal weight, smaller label", label("b", 6), label("a", 3), true},
        {"equal weight, larger label", label("a", 3), label("b", 6), false},
        {"weaker kind bringing a hint", label("b", 8), label("c", 5, "own.example"), true},
        {"better hint", label("b", 8, "generic.example"), label("c", 5, "specific.example"), true},
        {"hint of equal class", label("b", 8, "own.example"), label("c", 5, "other-own.example"), false},
        {"server name where none was", label("b", 8), label("c", 5, std::nullopt, "generic.example"), true},
        {"unclassified server name", label("b", 8, std::nullopt, "own.example"),
         label("c", 5, std::nullopt, "nothing.example"), false},
    };
    // Where weights are equal, as with kinds 6 and 3, the smaller label text wins: "a" replaces
    // "b" but not the reverse.
    for (const auto& c : cases) {
        EXPECT_EQ(classification::should_upgrade_packet_flow_observation(c.current, c.candidate, CLASSES), c.upgrades)
            << c.name;
    }
}

// The separate hint slot is threaded through every call, and each call both reads and rewrites it.
TEST(LabelRules, PacketLabelMergeMovesTheHintToItsSlot) {
    std::optional<PacketFlowClassification> cls;
    std::optional<std::string> hint;
    // An absent result changes nothing and reports false.
    EXPECT_FALSE(classification::update_packet_flow_classification(cls, hint, std::nullopt, CLASSES));
    EXPECT_TRUE(classification::update_packet_flow_classification(cls, hint, label("TLS", 5, "own.example"), CLASSES));
    EXPECT_EQ(hint, "own.example");
    EXPECT_EQ(cls, label("TLS", 5));  // the hint went to the slot
    // The same hint again stays on the result: a hint now beats the label without one.
    EXPECT_TRUE(classification::update_packet_flow_classification(cls, hint, label("TLS", 5, "own.example"), CLASSES));
    EXPECT_EQ(cls, label("TLS", 5, "own.example"));
    // A result without a hint clears the slot and, as strong, replaces a label with one.
    EXPECT_TRUE(classification::update_packet_flow_classification(cls, hint, label("Zoom", 5), CLASSES));
    EXPECT_EQ(hint, std::nullopt);
    EXPECT_EQ(cls, label("Zoom", 5));
    // Kind 4 is weaker than the stored kind 5 of the same source, so nothing changes.
    EXPECT_FALSE(classification::update_packet_flow_classification(cls, hint, label("Zoom", 4), CLASSES));
}

// The fields give the slot before the call, the incoming name and its source, the expected return
// value, and the slot afterwards. Source 2 marks an empty slot.
struct MergeCase {
    const char* name;
    std::optional<std::string> slot;
    std::uint8_t slot_source;
    std::optional<std::string> name_in;
    std::uint8_t source;
    bool changed;
    std::optional<std::string> slot_after;
    std::uint8_t source_after;
};

// Source 0 is the table name and 1 the name taken from a label. A table name is never replaced,
// and a label name yields to the table or to a strictly better class.
TEST(NameSignals, TlsServerNameMerge) {
    const MergeCase cases[] = {
        {"empty slot", std::nullopt, 2, "own.example", 1, true, "own.example", 1},
        {"no name", std::nullopt, 2, std::nullopt, 0, false, std::nullopt, 2},
        {"table name never replaced", "generic.example", 0, "specific.example", 0, false, "generic.example", 0},
        {"label name gives way to the table", "specific.example", 1, "generic.example", 0, true, "generic.example", 0},
        {"label name gives way to a better one", "generic.example", 1, "specific.example", 1, true,
         "specific.example", 1},
        {"label name keeps against an equal one", "own.example", 1, "other-own.example", 1, false, "own.example", 1},
    };
    for (const auto& c : cases) {
        // The case is const, so the slot and source are copied to give the merge something to
        // modify.
        auto slot = c.slot;
        auto source = c.slot_source;
        // The string_view points into the case's own string, which outlives the call.
        std::optional<std::string_view> in = c.name_in ? std::optional<std::string_view>(*c.name_in) : std::nullopt;
        EXPECT_EQ(names::merge_tls_sni_signal(slot, source, in, c.source, CLASSES), c.changed) << c.name;
        EXPECT_EQ(slot, c.slot_after) << c.name;
        EXPECT_EQ(source, c.source_after) << c.name;
    }
}

// Source 0 is a DNS answer and 1 a reverse name. An answer always beats a reverse name, and a
// reverse name never replaces anything already held.
TEST(NameSignals, DnsNameMerge) {
    const MergeCase cases[] = {
        {"empty slot takes reverse DNS", std::nullopt, 2, "host.example", 1, true, "host.example", 1},
        {"answer replaces reverse name", "host.example", 1, "generic.example", 0, true, "generic.example", 0},
        {"reverse name does not replace reverse name", "host.example", 1, "specific.example", 1, false,
         "host.example", 1},
        {"reverse name never replaces an answer", "generic.example", 0, "specific.example", 1, false,
         "generic.example", 0},
        {"better answer replaces", "generic.example", 0, "specific.example", 0, true, "specific.example", 0},
        {"equal class keeps", "own.example", 0, "other-own.example", 0, false, "own.example", 0},
        {"unclassified never replaces", "generic.example", 0, "nothing.example", 0, false, "generic.example", 0},
    };
    for (const auto& c : cases) {
        auto slot = c.slot;
        auto source = c.slot_source;
        std::optional<std::string_view> in = c.name_in ? std::optional<std::string_view>(*c.name_in) : std::nullopt;
        EXPECT_EQ(names::merge_dns_name_signal(slot, source, in, c.source, CLASSES), c.changed) << c.name;
        EXPECT_EQ(slot, c.slot_after) << c.name;
        EXPECT_EQ(source, c.source_after) << c.name;
    }
}

// The hint slot keeps its name unless a strictly higher class arrives. The tests below give the
// order: none, own (1), other-own (1, equal, kept), specific (2, replaces).
TEST(NameSignals, HintMerge) {
    std::optional<std::string> slot;
    EXPECT_FALSE(names::merge_packet_hostname_hint_signal(slot, std::nullopt, CLASSES));
    EXPECT_TRUE(names::merge_packet_hostname_hint_signal(slot, "own.example", CLASSES));
    EXPECT_FALSE(names::merge_packet_hostname_hint_signal(slot, "other-own.example", CLASSES));
    EXPECT_TRUE(names::merge_packet_hostname_hint_signal(slot, "specific.example", CLASSES));
    EXPECT_EQ(slot, "specific.example");
}

// The second field of each candidate is its origin: the TLS source (0 or 1), 2 for the DNS name,
// or 3 for the hint. A name already listed is not repeated, as the first case shows with
// own.example.
TEST(NameSignals, CandidateOrder) {
    using C = names::HostnameCandidate;
    using O = std::optional<std::string_view>;
    const struct {
        const char* name;
        O dns, tls;
        std::uint8_t tls_source;
        O hint;
        std::vector<C> expected;
    } cases[] = {
        {"table name, equal DNS name, another hint", "own.example", "own.example", 0, "generic.example",
         {{"own.example", 0}, {"generic.example", 3}}},
        {"table name first whatever its class", "specific.example", "generic.example", 0, std::nullopt,
         {{"generic.example", 0}, {"specific.example", 2}}},
        {"label name alone", std::nullopt, "own.example", 1, std::nullopt, {{"own.example", 1}}},
        {"better label name before the DNS name", "generic.example", "specific.example", 1, "own.example",
         {{"specific.example", 1}, {"generic.example", 2}, {"own.example", 3}}},
        {"DNS name before an equal label name", "own.example", "other-own.example", 1, std::nullopt,
         {{"own.example", 2}, {"other-own.example", 1}}},
        {"better hint before the DNS name", "own.example", std::nullopt, 2, "specific.example",
         {{"specific.example", 3}, {"own.example", 2}}},
        {"equal classes keep the DNS name first", "own.example", std::nullopt, 2, "other-own.example",
         {{"own.example", 2}, {"other-own.example", 3}}},
        {"hint alone", std::nullopt, std::nullopt, 2, "own.example", {{"own.example", 3}}},
        {"nothing", std::nullopt, std::nullopt, 2, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // The expected orders: a table TLS name leads regardless of class. A label name leads the
        // DNS name only when its class is strictly higher, and the same rule places the hint
        // against the DNS name.
        EXPECT_EQ(names::classify_flow_hostname_candidates(c.dns, c.tls, c.tls_source, c.hint, CLASSES), c.expected)
            << c.name;
    }
}

TEST(FreezeRule, OnlyStrongLabelsFreezeAndTheDecisionIsKept) {
    auto catalog = quillvane_service_catalog::active_matcher_catalog();
    const std::string_view endpoint = "198.51.100.10:443";
    // Kind 7 does not freeze even with a server name, while kind 8 does.
    EXPECT_FALSE(classification::packet_flow_should_freeze(*catalog, endpoint, label("TLS", 7, std::nullopt, "a.example")));
    EXPECT_TRUE(classification::packet_flow_should_freeze(*catalog, endpoint, label("TLS", 8, std::nullopt, "a.example")));
    // A protocol name names no service.
    EXPECT_FALSE(classification::packet_flow_should_freeze(*catalog, endpoint, label("TLS", 9)));
    // The endpoint label cache shares only plain DPI labels of a named service.
    auto from_reverse_dns = label("DNS", 8);
    // The helper always sets source 0, so the reverse-DNS case is made by overwriting the field
    // afterwards.
    from_reverse_dns.source = 1;
    const struct {
        const char* name;
        PacketFlowClassification label;
        bool safe;
    } shared[] = {
        {"DPI label of a service", label("DNS", 8), true},
        {"aggressive match", label("DNS", 7), false},
        {"with a hint", label("DNS", 8, "a.example"), false},
        {"with a server name", label("DNS", 8, std::nullopt, "a.example"), false},
        {"not from nDPI", from_reverse_dns, false},
        {"protocol only", label("TLS", 9), false},
    };
    for (const auto& c : shared) {
        // All cases use one endpoint, so only the label decides whether it may be shared.
        EXPECT_EQ(classification::packet_flow_is_safe_for_endpoint_cache(*catalog, "198.51.100.53:53 (UDP)", c.label),
                  c.safe)
            << c.name;
    }

    PacketFlowState flow;
    // Without a label, nothing is decided or stored.
    EXPECT_FALSE(flow.should_freeze(*catalog, endpoint));
    EXPECT_EQ(flow.freeze_endpoint, std::nullopt);  // nothing decided without a label
    EXPECT_TRUE(flow.update_classification(label("TLS", 8, std::nullopt, "a.example"), CLASSES));
    // The decision is cached together with the endpoint and the catalog version it was made under.
    EXPECT_TRUE(flow.should_freeze(*catalog, endpoint));
    EXPECT_EQ(flow.freeze_endpoint, endpoint);
    EXPECT_EQ(flow.freeze_catalog_version, catalog->catalog_version);
    // A changed label drops the decision.
    EXPECT_TRUE(flow.update_classification(label("QUIC", 9), CLASSES));
    EXPECT_EQ(flow.freeze_endpoint, std::nullopt);
    EXPECT_FALSE(flow.should_freeze(*catalog, endpoint));
}

}  // namespace
