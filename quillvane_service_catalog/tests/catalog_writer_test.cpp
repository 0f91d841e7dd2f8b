/*
 * Pins the exact bytes produced by write_matcher_snapshot_compact and canonical_json for small
 * hand-built snapshots, and the catalog_digest of those canonical texts. Compact output keeps each
 * record's field order, while canonical output sorts object keys at every level. The compact form
 * is also read back through read_matcher_snapshot to check it round-trips to an equal snapshot.
 * String escaping is pinned separately using control bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_service_catalog {
namespace {

// Only the schema and catalog versions are set; every record list stays empty.
ServiceMatcherSnapshot empty_snapshot(std::uint64_t version) {
    ServiceMatcherSnapshot snapshot;
    snapshot.schema_version = 2;
    snapshot.catalog_version = version;
    return snapshot;
}

// One record of every kind, with a tab, a non-ASCII letter, quotes and a slash in texts.
ServiceMatcherSnapshot full_snapshot() {
    ServiceMatcherSnapshot snapshot = empty_snapshot(9);
    snapshot.services = {{"zoom", false, true}};
    snapshot.flow_services = {{"zoom", "zoom", {"video calls"}}};
    snapshot.provider_tokens = {{"zoom", "Zoom \"Q\" /", {"zoom"}}};
    // The first rule leaves required_provider unset, so its output is null. The second carries a
    // tab, a non-ASCII letter and a provider.
    snapshot.hostname_rules = {{"zoom", {"zoom"}, std::nullopt}, {"zoom", {"z\t\u00e9"}, "zoom"}};
    snapshot.provider_refinements = {{"zoom", "zoom", {"meet"}}};
    snapshot.exact_hostnames = {{"zoom.example", "zoom"}};
    return snapshot;
}

TEST(MatcherSnapshotWriter, CompactGoldenBytes) {
    const std::string empty = write_matcher_snapshot_compact(empty_snapshot(7));
    EXPECT_EQ(empty,
              R"({"schema_version":2,"catalog_version":7,"services":[],"flow_services":[],"provider_tokens":[],"hostname_rules":[],"provider_refinements":[],"exact_hostnames":[]})");
    // 161 bytes is the empty baseline. Adding one service adds exactly its 69-byte object, because
    // the first array element needs no comma.
    EXPECT_EQ(empty.size(), 161u);

    ServiceMatcherSnapshot one_service = empty_snapshot(7);
    one_service.services = {{"zoom", false, false}};
    const std::string service_json = R"({"service_id":"zoom","large_provider":false,"generic_provider":false})";
    EXPECT_EQ(service_json.size(), 69u);
    EXPECT_EQ(write_matcher_snapshot_compact(one_service).size(), 161u + 69u);
    EXPECT_NE(write_matcher_snapshot_compact(one_service).find(service_json), std::string::npos);

    ServiceMatcherSnapshot one_rule = empty_snapshot(7);
    one_rule.hostname_rules = {{"zoom", {"zoom"}, std::nullopt}};
    // An unset required_provider is written as null, not left out.
    const std::string rule_json = R"({"flow_service_id":"zoom","any_tokens":["zoom"],"required_provider":null})";
    EXPECT_EQ(rule_json.size(), 73u);
    EXPECT_NE(write_matcher_snapshot_compact(one_rule).find(rule_json), std::string::npos);

    // The golden text shows the tab written as \t, the non-ASCII letter as raw UTF-8, quotes
    // escaped and the slash unescaped. No identity_generation key is written.
    EXPECT_EQ(write_matcher_snapshot_compact(full_snapshot()),
              R"({"schema_version":2,"catalog_version":9,"services":[{"service_id":"zoom","large_provider":false,"generic_provider":true}],"flow_services":[{"flow_service_id":"zoom","service_id":"zoom","flow_service_aliases":["video calls"]}],"provider_tokens":[{"flow_service_id":"zoom","display_name":"Zoom \"Q\" /","tokens":["zoom"]}],"hostname_rules":[{"flow_service_id":"zoom","any_tokens":["zoom"],"required_provider":null},{"flow_service_id":"zoom","any_tokens":["z\t)"
              "\u00e9"
              R"("],"required_provider":"zoom"}],"provider_refinements":[{"provider_flow_service_id":"zoom","flow_service_id":"zoom","any_tokens":["meet"]}],"exact_hostnames":[{"hostname":"zoom.example","flow_service_id":"zoom"}]})");
}

TEST(MatcherSnapshotWriter, CompactFormReadsBackEqual) {
    const auto snapshot = full_snapshot();
    auto read = read_matcher_snapshot(write_matcher_snapshot_compact(snapshot));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, snapshot);
}

TEST(MatcherSnapshotWriter, ControlCharacterEscapes) {
    ServiceMatcherSnapshot snapshot = empty_snapshot(1);
    // The explicit length of 11 keeps every byte as given.
    snapshot.exact_hostnames = {{std::string("\x08\x09\x0a\x0c\x0d\x01\x1f\x7f\\\"/", 11), "x"}};
    const std::string json = write_matcher_snapshot_compact(snapshot);
    EXPECT_NE(json.find(R"("hostname":"\b\t\n\f\r\u0001\u001f)" "\x7f" R"(\\\"/")"), std::string::npos) << json;
}

struct CanonicalCase {
    const char* name;
    ServiceMatcherSnapshot snapshot;
    std::string canonical;
    std::string digest;
};

// Canonical text sorts keys at every level but keeps array order, and the digest is taken over
// that exact text.
TEST(CanonicalJson, GoldenBytesAndDigests) {
    const CanonicalCase cases[] = {
        {"empty", empty_snapshot(7),
         R"({"catalog_version":7,"exact_hostnames":[],"flow_services":[],"hostname_rules":[],"provider_refinements":[],"provider_tokens":[],"schema_version":2,"services":[]})",
         "8fa36e53f42c32b55170d9edeeba648c762e6502e386befc55e5562959ff41f8"},
        {"every record", full_snapshot(),
         R"({"catalog_version":9,"exact_hostnames":[{"flow_service_id":"zoom","hostname":"zoom.example"}],"flow_services":[{"flow_service_aliases":["video calls"],"flow_service_id":"zoom","service_id":"zoom"}],"hostname_rules":[{"any_tokens":["zoom"],"flow_service_id":"zoom","required_provider":null},{"any_tokens":["z\t)"
         "\u00e9"
         R"("],"flow_service_id":"zoom","required_provider":"zoom"}],"provider_refinements":[{"any_tokens":["meet"],"flow_service_id":"zoom","provider_flow_service_id":"zoom"}],"provider_tokens":[{"display_name":"Zoom \"Q\" /","flow_service_id":"zoom","tokens":["zoom"]}],"schema_version":2,"services":[{"generic_provider":true,"large_provider":false,"service_id":"zoom"}]})",
         "657e9eb54bae40756827b70f8058ce0b36e2eb59eeb8c40fa7306944a5f22021"},
    };
    for (const auto& c : cases) {
        const std::string canonical = canonical_json(c.snapshot);
        EXPECT_EQ(canonical, c.canonical) << c.name;
        EXPECT_EQ(catalog_digest(canonical), c.digest) << c.name;
    }
}

TEST(CanonicalJson, DigestOfKnownTexts) {
    // Fixed inputs pin catalog_digest to one hash over the raw bytes, written as lowercase hex.
    EXPECT_EQ(catalog_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(catalog_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CanonicalJson, GenericTextSortsEveryLevelAndKeepsEveryValue) {
    auto canonical = canonical_json_of_text(R"( { "b" : [ {"z":1,"a":null} ], "a" : "x\u0009", "ab": true, "A": -1 } )");
    ASSERT_TRUE(canonical) << canonical.error();
    EXPECT_EQ(*canonical, R"({"A":-1,"a":"x\t","ab":true,"b":[{"a":null,"z":1}]})");
    // Repeated keys are rejected rather than one value winning. Truncated text is rejected too.
    EXPECT_FALSE(canonical_json_of_text(R"({"a":1,"a":2})"));
    EXPECT_FALSE(canonical_json_of_text(R"({"a":)"));
}

}  // namespace
}  // namespace quillvane_service_catalog
