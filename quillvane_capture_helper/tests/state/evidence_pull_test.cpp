// The evidence pull: housekeeping of the name tables and caches, removal of idle, on-device
// and own-enrichment flows, the local-address filter, merging and the two orderings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using state::CaptureState;

// Monotonic time is kept in nanoseconds, so millisecond values are scaled by this factor.
constexpr std::uint64_t NS_PER_MS = 1'000'000;
// Fixed wall-clock time in milliseconds that every flow time is measured from. For example,
// seen_ago_ms 500 gives last_seen_ms 1700000099500 in the golden rows.
constexpr std::uint64_t NOW = 1'700'000'100'000;

// The fixture owns these clocks, and the state reads them through lambdas. The monotonic clock
// starts at 500000 ms, expressed in nanoseconds.
struct Clocks {
    std::atomic<std::uint64_t> wall_ms{NOW};
    std::atomic<std::uint64_t> monotonic_ns{500'000 * NS_PER_MS};
};

// The lambdas capture the clocks by reference, so the Clocks object must outlive the state built
// from this environment. The local address set holds one IPv4 and one IPv6 address, and these are
// what the pull filter and the on-device check compare against.
state::StateEnvironment environment_for(Clocks& clocks) {
    state::StateEnvironment environment;
    environment.wall_ms = [&clocks] { return clocks.wall_ms.load(); };
    environment.monotonic_ns = [&clocks] { return clocks.monotonic_ns.load(); };
    environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "2001:db8::2"}; };
    environment.reverse_dns = state::resolve_no_name;
    return environment;
}

// The defaults describe a TCP flow (protocol 6) to port 443 from the first local address. It was
// seen one second before NOW and carries no names and no service. Tests override single fields
// with designated initialisers.
struct Flow {
    std::string endpoint;
    std::string local_ip = "192.0.2.2";
    std::optional<std::uint16_t> local_port;
    // Setting this to nullopt gives an empty key field and a JSON null for l4_proto.
    std::optional<std::uint8_t> l4_proto = 6;
    std::uint16_t port = 443;
    std::optional<std::string> dns_name;
    std::optional<std::string> tls_sni;
    std::optional<std::string> service;
    std::uint8_t service_source = classification::SOURCE_NONE;
    std::uint64_t seen_ago_ms = 1000;
    // A confidence sample one second ago of this kind (none with 10), and activity then.
    std::uint8_t kind = 10;
    // Zero packets means no activity sample is recorded, and bytes are then ignored.
    std::uint32_t packets = 0;
    std::uint64_t bytes = 0;
};

class EvidencePullTest : public ::testing::Test {
protected:
    Clocks clocks;
    // Declared after clocks so that, by member order, the clocks exist before the state's
    // environment reads them.
    CaptureState state{environment_for(clocks)};

    // Builds the table key from local address, local port, endpoint and protocol, so flows that
    // differ only in port stay separate entries. A second add with the same key replaces the
    // earlier entry. The returned key lets tests check the table and the remote-IP index after a
    // pull.
    FlowEvidenceKey add(const Flow& flow) {
        FlowEvidenceKey key{flow.local_ip, flow.local_port, flow.endpoint, flow.l4_proto};
        CachedFlowEvidence entry;
        entry.endpoint = flow.endpoint;
        entry.local_ip = flow.local_ip;
        entry.local_port = flow.local_port;
        entry.l4_proto = flow.l4_proto;
        entry.port = flow.port;
        entry.dns_name = flow.dns_name;
        // A present name gets source 0, and an absent one gets SOURCE_NONE, so the two stay
        // consistent.
        entry.dns_name_source = flow.dns_name ? 0 : classification::SOURCE_NONE;
        entry.tls_sni = flow.tls_sni;
        entry.tls_sni_source = flow.tls_sni ? 0 : classification::SOURCE_NONE;
        entry.ndpi_service = flow.service;
        entry.ndpi_source = flow.service_source;
        entry.last_seen_ms = NOW - flow.seen_ago_ms;
        // Kind 10 means no sample, so only kinds below 10 record a confidence sample.
        if (flow.kind < 10) entry.confidence.record(NOW - 1000, flow.kind);
        if (flow.packets > 0) entry.activity.record(NOW - 1000, flow.packets, flow.bytes);
        state.flow_evidence.insert_or_assign(key, std::move(entry));
        // Only endpoints that yield a remote IP are indexed; others live in the table alone.
        if (auto ip = state::flow_key_remote_ip(flow.endpoint)) state.remote_ip_flow_keys[*ip].insert(key);
        return key;
    }

    // Joins rows with a comma and a newline to match the "\n" pieces of the golden text. An output
    // size above 1 means a row has already been written after the opening bracket. An empty pull
    // gives "[]".
    std::string pull_json(std::vector<std::string> expected = {}) {
        std::string out = "[";
        for (const auto& row : state.pull_app_evidences(expected)) {
            if (out.size() > 1) out += ",\n";
            quillvane_capture::protocol::write_json(out, row);
        }
        return out + "]";
    }
};

// The merged HTTPS row shows the sums 2+3 = 5 packets and 200+300 = 500 bytes. Its time is the
// later one, NOW-1000 = 1700000099000. Its confidence enum comes from kind 1 of the port-50000
// flow, MATCH_BY_PORT. The IPv6 flow is left out, so four rows remain.
TEST_F(EvidencePullTest, GoldenPullMergesFiltersAndOrders) {
    // Two flows to one HTTPS endpoint that differ only in local port, counts and times:
    // one row, no local port, summed counts, the later time; equal scores keep the first
    // row's confidence kind (the one with the smaller local port).
    add({.endpoint = "198.51.100.10:443", .local_port = 50001, .dns_name = "www.example.com",
         .service = "Example", .service_source = 0, .seen_ago_ms = 1000, .kind = 3, .packets = 2, .bytes = 200});
    // The smaller local port makes this the first row of the merge, so its kind decides the merged
    // confidence kind.
    add({.endpoint = "198.51.100.10:443", .local_port = 50000, .dns_name = "www.example.com",
         .service = "Example", .service_source = 0, .seen_ago_ms = 2000, .kind = 1, .packets = 3, .bytes = 300});
    // Same endpoint without a protocol: comes after both by local port, before them in the
    // reply.
    add({.endpoint = "198.51.100.10:443", .local_port = 60000, .l4_proto = std::nullopt, .seen_ago_ms = 500});
    // An unlabelled flow sorts before a labelled one of the same endpoint.
    add({.endpoint = "203.0.113.5:53 (UDP)", .local_port = 40000, .l4_proto = 17, .port = 53,
         .service = "DNS", .service_source = 1, .seen_ago_ms = 10, .kind = 8, .packets = 1, .bytes = 80});
    // Although local port 40001 is larger, this flow is reported before the labelled port-40000
    // flow. The two flows stay separate rows, and each keeps its own local port.
    add({.endpoint = "203.0.113.5:53 (UDP)", .local_port = 40001, .l4_proto = 17, .port = 53, .seen_ago_ms = 20});
    // Another local address, left out by the filter.
    add({.endpoint = "[2001:db8::10]:443", .local_ip = "2001:db8::2", .local_port = 1});

    // The golden text shows how source codes are written. Source 0 is written "ndpi" and source 1
    // "reverse_dns", while SOURCE_NONE is written null.
    const std::string expected =
        R"j([{"endpoint":"198.51.100.10:443","dns_name":null,"tls_sni":null,"port":443,"l4_proto":null,)j"
        R"j("local_ip":"192.0.2.2","local_port":60000,"ndpi_service":null,"ndpi_source":null,"ndpi_confidence":null,)j"
        R"j("ndpi_confidence_enum":null,"last_seen_ms":1700000099500,"flow_packet_count_5s":0,"flow_byte_count_5s":0,)j"
        R"j("flow_packet_count_30s":0,"flow_byte_count_30s":0},)j"
        "\n"
        R"j({"endpoint":"198.51.100.10:443","dns_name":"www.example.com","tls_sni":null,"port":443,"l4_proto":6,)j"
        R"j("local_ip":"192.0.2.2","local_port":null,"ndpi_service":"Example","ndpi_source":"ndpi",)j"
        R"j("ndpi_confidence":SCORE50,"ndpi_confidence_enum":"NDPI_CONFIDENCE_MATCH_BY_PORT",)j"
        R"j("last_seen_ms":1700000099000,"flow_packet_count_5s":5,"flow_byte_count_5s":500,)j"
        R"j("flow_packet_count_30s":5,"flow_byte_count_30s":500},)j"
        "\n"
        R"j({"endpoint":"203.0.113.5:53 (UDP)","dns_name":null,"tls_sni":null,"port":53,"l4_proto":17,)j"
        R"j("local_ip":"192.0.2.2","local_port":40001,"ndpi_service":null,"ndpi_source":null,"ndpi_confidence":null,)j"
        R"j("ndpi_confidence_enum":null,"last_seen_ms":1700000099980,"flow_packet_count_5s":0,"flow_byte_count_5s":0,)j"
        R"j("flow_packet_count_30s":0,"flow_byte_count_30s":0},)j"
        "\n"
        R"j({"endpoint":"203.0.113.5:53 (UDP)","dns_name":null,"tls_sni":null,"port":53,"l4_proto":17,)j"
        R"j("local_ip":"192.0.2.2","local_port":40000,"ndpi_service":"DNS","ndpi_source":"reverse_dns",)j"
        R"j("ndpi_confidence":SCORE90,"ndpi_confidence_enum":"NDPI_CONFIDENCE_DPI",)j"
        R"j("last_seen_ms":1700000099990,"flow_packet_count_5s":1,"flow_byte_count_5s":80,)j"
        R"j("flow_packet_count_30s":1,"flow_byte_count_30s":80}])j";

    // The expected scores are computed with FlowConfidence from the same kinds (1 and 8) sampled
    // at NOW-1000 and scored at NOW. This keeps the golden text in step with the scoring. Seven is
    // the length of each SCORE marker being replaced.
    quillvane_capture::confidence::FlowConfidence weight50, weight90;
    weight50.record(NOW - 1000, 1);
    weight90.record(NOW - 1000, 8);
    std::string golden = expected;
    golden.replace(golden.find("SCORE50"), 7, std::to_string(*weight50.score(NOW)));
    golden.replace(golden.find("SCORE90"), 7, std::to_string(*weight90.score(NOW)));

    // Loopback is no usable filter address; the one valid address filters.
    EXPECT_EQ(pull_json({"127.0.0.1", " 192.0.2.2 "}), golden);
    // Six flows give four rows: two flows merge, and one is dropped by the address filter.
    EXPECT_EQ(state.evidence_pull_stats.last_row_count, 4u);
    EXPECT_EQ(pull_json({"192.0.2.2"}), golden) << "a second pull without packets gives the same rows";
    // Five rows are the four above plus the IPv6 flow from the second local address.
    EXPECT_EQ(state.pull_app_evidences({}).size(), 5u) << "no filter reports every local address";
    EXPECT_EQ(state.pull_app_evidences(std::vector<std::string>{"[fe80::1]", "::1"}).size(), 5u)
        << "texts that all fail to normalise are no filter";
}

// Each case adds one flow with its own endpoint. After a single pull, the case checks three things
// together: the rows, the evidence table and the remote-IP index.
TEST_F(EvidencePullTest, RemovesIdleOnDeviceAndOwnEnrichmentFlows) {
    struct Case {
        const char* name;
        Flow flow;
        bool reported;
    };
    // The idle limit is inclusive: a flow seen 120000 ms ago stays, and one seen 120001 ms ago is
    // removed. The on-device cases hit the local IPv6 address and loopback. The last two cases
    // match a name exactly, or as a subdomain, against enrichment hosts.
    const Case cases[] = {
        {"seen exactly 120000 ms ago", {.endpoint = "198.51.100.1:443", .seen_ago_ms = 120000}, true},
        {"seen 120001 ms ago", {.endpoint = "198.51.100.2:443", .seen_ago_ms = 120001}, false},
        {"seen in the future", {.endpoint = "198.51.100.3:443", .seen_ago_ms = 0}, true},
        {"endpoint host is a local address", {.endpoint = "[2001:db8::2]:443", .seen_ago_ms = 5}, false},
        {"endpoint host is loopback", {.endpoint = "127.0.0.1:8080", .seen_ago_ms = 5}, false},
        {"dns name is an enrichment host", {.endpoint = "198.51.100.4:443", .dns_name = "rdap.arin.net"}, false},
        {"tls name below an enrichment host",
         {.endpoint = "198.51.100.5:443", .tls_sni = "eu.enrichment.quillvane.app"},
         false},
    };
    std::vector<FlowEvidenceKey> keys;
    // Keys are collected in case order so that keys[i] belongs to cases[i].
    for (const auto& c : cases) keys.push_back(add(c.flow));
    const auto rows = state.pull_app_evidences({});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Matching is by endpoint, which is unique per case here.
        const bool in_rows = std::any_of(rows.begin(), rows.end(),
                                         [&](const auto& row) { return row.endpoint == cases[i].flow.endpoint; });
        EXPECT_EQ(in_rows, cases[i].reported);
        // A flow that is not reported is also erased from the evidence table, not only skipped.
        EXPECT_EQ(state.flow_evidence.contains(keys[i]), cases[i].reported);
        // Endpoints with no parsable remote IP have no index entry to check.
        if (auto ip = state::flow_key_remote_ip(cases[i].flow.endpoint)) {
            const auto it = state.remote_ip_flow_keys.find(*ip);
            const bool indexed = it != state.remote_ip_flow_keys.end() && it->second.contains(keys[i]);
            EXPECT_EQ(indexed, cases[i].reported) << "the remote-IP index follows the table";
        }
    }
}

// Limits shown by the cases: an answer with no name is kept up to 60000 ms old, a named answer up
// to 3600000 ms, and a TLS server name up to 900000 ms. Each limit is inclusive, and the entry one
// millisecond older is removed.
TEST_F(EvidencePullTest, AgesNameTablesAndCapsReverseDns) {
    struct CacheCase {
        const char* ip;
        std::optional<std::string> hostname;
        std::uint64_t age_ms;
        bool kept;
    };
    const CacheCase cases[] = {
        {"198.51.100.20", std::nullopt, 60000, true},
        {"198.51.100.21", std::nullopt, 60001, false},
        {"198.51.100.22", "a.example", 3600000, true},
        {"198.51.100.23", "b.example", 3600001, false},
    };
    for (const auto& c : cases) {
        state.reverse_dns_cache[c.ip] = state::ReverseDnsCacheEntry{c.hostname, NOW - c.age_ms, 0};
    }
    // The two keys differ only in local port, so each ages on its own.
    const FlowEvidenceKey old_tls{"192.0.2.2", 1, "198.51.100.30:443", 6};
    const FlowEvidenceKey fresh_tls{"192.0.2.2", 2, "198.51.100.30:443", 6};
    state.tls_server_names[old_tls] = {"old.example", NOW - 900001};
    state.tls_server_names[fresh_tls] = {"fresh.example", NOW - 900000};

    (void)state.pull_app_evidences({});
    for (const auto& c : cases) EXPECT_EQ(state.reverse_dns_cache.contains(c.ip), c.kept) << c.ip;
    EXPECT_FALSE(state.tls_server_names.contains(old_tls));
    EXPECT_TRUE(state.tls_server_names.contains(fresh_tls));

    // 2050 answers: the two oldest leave the cache and the pending set.
    state.reverse_dns_cache.clear();
    for (std::uint64_t i = 0; i < 2050; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        state.reverse_dns_cache[ip] = state::ReverseDnsCacheEntry{"n.example", NOW - 10000 + i, 0};
        state.reverse_dns_pending.insert(ip);
    }
    (void)state.pull_app_evidences({});
    EXPECT_EQ(state.reverse_dns_cache.size(), 2048u);
    for (const char* ip : {"10.0.0.0", "10.0.0.1"}) {
        EXPECT_FALSE(state.reverse_dns_cache.contains(ip)) << ip;
        EXPECT_FALSE(state.reverse_dns_pending.contains(ip)) << ip;
    }
    EXPECT_TRUE(state.reverse_dns_cache.contains("10.0.0.2"));
    EXPECT_TRUE(state.reverse_dns_pending.contains("10.0.0.2"));
}

// The merged row keeps no confidence rather than a zero score. A zero-weight sample therefore does
// not turn an absent confidence into a reported one.
TEST_F(EvidencePullTest, MergeKeepsAnAbsentConfidenceAgainstZeroAndSaturatesCounts) {
    // The first row has no samples; the second has kind 0 (weight 0, score 0).
    add({.endpoint = "198.51.100.40:443", .local_port = 1});
    add({.endpoint = "198.51.100.40:443", .local_port = 2, .kind = 0});
    auto rows = state.pull_app_evidences({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ndpi_confidence, std::nullopt);
    EXPECT_EQ(rows[0].ndpi_confidence_enum, std::nullopt);

    state.flow_evidence.clear();
    // Two flows of 0xFFFFFFF0 packets each would overflow 32 bits when summed, and two byte counts
    // of ~0-5 would overflow 64 bits. The merged 30-second counts stop at the largest value
    // instead of wrapping around.
    add({.endpoint = "198.51.100.41:443", .local_port = 7, .packets = 0xFFFFFFF0u, .bytes = ~0ull - 5});
    add({.endpoint = "198.51.100.41:443", .local_port = 8, .packets = 0xFFFFFFF0u, .bytes = ~0ull - 5});
    rows = state.pull_app_evidences({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].flow_packet_count_30s, 0xFFFFFFFFu);
    EXPECT_EQ(rows[0].flow_byte_count_30s, ~0ull);
    // As in the golden rows, a merge of flows with different local ports reports no local port.
    EXPECT_EQ(rows[0].local_port, std::nullopt);
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
