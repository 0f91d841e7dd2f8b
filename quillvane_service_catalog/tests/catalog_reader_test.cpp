/*
 * Pins which forms the reader accepts and the error text it gives, for catalog documents, matcher
 * snapshots and signature records. Each record type is read either as an object with named keys or
 * as a positional array; unknown and duplicate keys are refused, trailing fields with defaults may
 * be left out, and numbers must fit their unsigned width. catalog_with builds a full catalog
 * around the record under test, and run_catalog_cases checks that each case either succeeds or
 * fails with an error containing the expected fragment. The last tests check the defaults filled
 * in and identity_generation taken from a schema 2 document.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_service_catalog {
namespace {

// A catalog document around one record placed in one of its lists.
std::string catalog_with(std::string_view services, std::string_view flow_services = "[]",
                         std::string_view hostname_rules = "[]") {
    // Key order is fixed and all six lists are present, so a case varies only the record under
    // test; provider tokens, refinements and exact hostnames always stay empty.
    return std::string(R"({"schema_version":2,"catalog_version":1,"published_at":"now","services":)") +
           std::string(services) + R"(,"flow_services":)" + std::string(flow_services) +
           R"(,"provider_tokens":[],"hostname_rules":)" + std::string(hostname_rules) +
           R"(,"provider_refinements":[],"exact_hostnames":[]})";
}

struct ReadCase {
    const char* name;
    std::string json;
    // Empty: the read succeeds; otherwise a part of the reader's error text.
    std::string error;
};

// Matches error fragments by substring, so a case fails only if its fragment is absent from the
// reader's full message.
void run_catalog_cases(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        auto read = read_service_catalog(c.json);
        if (c.error.empty()) {
            // The ternary reaches read.error() only when the read failed, so a success never
            // touches the error.
            EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error());
        } else {
            // On an unexpected success ASSERT_FALSE returns from this helper, skipping the
            // remaining cases, because read.error() may not be read from a value.
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }
}

TEST(CatalogReader, ServiceCatalogEntryForms) {
    // Positional arrays need the first five fields, with the organization pair null but present,
    // and take up to seven; an eighth element fails as trailing characters, not as a length error.
    // A category is a lower-case snake_case name, given as a string or as a one-key object whose
    // value is null.
    run_catalog_cases({
        {"all seven keys", catalog_with(R"([{"service_id":"a","display_name":"A","category":"app","organization_id":"o","organization":"O","large_provider":true,"generic_provider":false}])"), ""},
        {"defaults omitted", catalog_with(R"([{"service_id":"a","display_name":"A","category":"app"}])"), ""},
        {"organization null", catalog_with(R"([{"service_id":"a","display_name":"A","category":"app","organization_id":null,"organization":null}])"), ""},
        {"array of five", catalog_with(R"([["a","A","app",null,null]])"), ""},
        {"array of six", catalog_with(R"([["a","A","app",null,null,true]])"), ""},
        {"array of seven", catalog_with(R"([["a","A","app",null,null,true,false]])"), ""},
        {"array of four", catalog_with(R"([["a","A","app",null]])"), "invalid length 4, expected struct ServiceCatalogEntry with 7 elements"},
        {"array of eight", catalog_with(R"([["a","A","app",null,null,true,false,1]])"), "trailing characters"},
        {"unknown key", catalog_with(R"([{"service_id":"a","display_name":"A","category":"app","colour":"red"}])"), "unknown field `colour`"},
        {"key case matters", catalog_with(R"([{"Service_id":"a","display_name":"A","category":"app"}])"), "unknown field `Service_id`"},
        {"duplicate key", catalog_with(R"([{"service_id":"a","service_id":"b","display_name":"A","category":"app"}])"), "duplicate field `service_id`"},
        {"missing display name", catalog_with(R"([{"service_id":"a","category":"app"}])"), "missing field `display_name`"},
        {"flag null", catalog_with(R"([{"service_id":"a","display_name":"A","category":"app","large_provider":null}])"), "expected a boolean"},
        {"category capitalised", catalog_with(R"([{"service_id":"a","display_name":"A","category":"App"}])"), "unknown variant `App`"},
        {"category unknown word", catalog_with(R"([{"service_id":"a","display_name":"A","category":"cdn"}])"), "unknown variant `cdn`"},
        {"category cdn_edge_delivery", catalog_with(R"([{"service_id":"a","display_name":"A","category":"cdn_edge_delivery"}])"), ""},
        {"category object form", catalog_with(R"([{"service_id":"a","display_name":"A","category":{"cloud_platform":null}}])"), ""},
        {"category object with value", catalog_with(R"([{"service_id":"a","display_name":"A","category":{"app":1}}])"), "invalid type"},
        {"category number", catalog_with(R"([{"service_id":"a","display_name":"A","category":1}])"), "expected variant identifier"},
        {"service not a record", catalog_with(R"(["a"])"), "expected struct ServiceCatalogEntry"},
    });
}

TEST(CatalogReader, FlowServiceAndRuleForms) {
    // A minimal valid service whose id "a" the flow and rule records refer to.
    const std::string one_service = R"([["a","A","app",null,null]])";
    // An omitted alias list defaults to empty but an explicit null is refused, while for
    // required_provider null and omission both mean none. Flow arrays may drop their third
    // element, hostname rule arrays may not.
    run_catalog_cases({
        {"aliases omitted", catalog_with(one_service, R"([{"flow_service_id":"a","service_id":"a"}])"), ""},
        {"flow array of two", catalog_with(one_service, R"([["a","a"]])"), ""},
        {"flow array of one", catalog_with(one_service, R"([["a"]])"), "invalid length 1, expected struct FlowServiceCatalogEntry with 3 elements"},
        {"aliases null", catalog_with(one_service, R"([{"flow_service_id":"a","service_id":"a","flow_service_aliases":null}])"), "expected a sequence"},
        {"alias not text", catalog_with(one_service, R"([["a","a",[1]]])"), "invalid type"},
        {"hostname rule provider null", catalog_with(one_service, "[]", R"([{"flow_service_id":"a","any_tokens":["a"],"required_provider":null}])"), ""},
        {"hostname rule provider omitted", catalog_with(one_service, "[]", R"([{"flow_service_id":"a","any_tokens":["a"]}])"), ""},
        {"hostname rule array of two", catalog_with(one_service, "[]", R"([["a",["a"]]])"), "invalid length 2, expected struct HostnameRule with 3 elements"},
        {"hostname rule tokens missing", catalog_with(one_service, "[]", R"([{"flow_service_id":"a"}])"), "missing field `any_tokens`"},
    });
}

TEST(CatalogReader, TopLevelFieldsAndBounds) {
    auto with_schema = [](std::string_view schema) {
        return std::string(R"({"schema_version":)") + std::string(schema) +
               R"(,"catalog_version":1,"published_at":"x","services":[],"flow_services":[],"provider_tokens":[],"hostname_rules":[],"provider_refinements":[],"exact_hostnames":[]})";
    };
    // schema_version is an unsigned 32-bit integer: 4294967295, which is 2^32 - 1, passes,
    // 4294967296 overflows, and floats, exponent forms, negatives and strings are refused. A
    // catalog array needs all nine fields; trailing whitespace is allowed, another value after the
    // document is not.
    run_catalog_cases({
        {"schema 2", with_schema("2"), ""},
        {"schema 4294967295", with_schema("4294967295"), ""},
        {"schema 2.0", with_schema("2.0"), "invalid type: floating point `2.0`, expected u32"},
        {"schema -2", with_schema("-2"), "invalid value: integer `-2`, expected u32"},
        {"schema 4294967296", with_schema("4294967296"), "expected u32"},
        {"schema 2e0", with_schema("2e0"), "expected u32"},
        {"schema as text", with_schema("\"2\""), "invalid type: string \"2\", expected u32"},
        {"extra top-level key", R"({"schema_version":2,"catalog_version":1,"published_at":"x","services":[],"flow_services":[],"provider_tokens":[],"hostname_rules":[],"provider_refinements":[],"exact_hostnames":[],"signature":"x"})", "unknown field `signature`"},
        {"list null", R"({"schema_version":2,"catalog_version":1,"published_at":"x","services":null,"flow_services":[],"provider_tokens":[],"hostname_rules":[],"provider_refinements":[],"exact_hostnames":[]})", "expected a sequence"},
        {"catalog array of nine", R"([2,1,"x",[],[],[],[],[],[]])", ""},
        {"catalog array of eight", R"([2,1,"x",[],[],[],[],[]])", "invalid length 8, expected struct ServiceCatalog with 9 elements"},
        {"trailing white space", with_schema("2") + " \n\t", ""},
        {"trailing value", with_schema("2") + " {}", "trailing characters"},
        {"not a record", "\"catalog\"", "expected struct ServiceCatalog"},
    });
    auto read = read_service_catalog(with_schema("2"));
    ASSERT_TRUE(read);
    // identity_generation matches the schema version 2 of the accepted document.
    EXPECT_EQ(read->identity_generation, 2u);
}

TEST(CatalogReader, ServiceEntryDefaultsAndOptionalTexts) {
    // Mixes object and array entries in one list. The object service omits both organization
    // fields and both flags, and the six-element array omits only generic_provider; one hostname
    // rule gives required_provider as null, the other names "a".
    auto read = read_service_catalog(catalog_with(R"([{"category":"app","display_name":"A","service_id":"a"},["b","B",{"infrastructure":null},"o","O",true]])",
                                                  R"([["a","a"]])", R"([["a",["t"],null],{"flow_service_id":"a","any_tokens":["u"],"required_provider":"a"}])"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->services.size(), 2u);
    // Aggregate order is id, display name, category, organization id, organization, large flag,
    // generic flag; omitted flags read as false and omitted organization fields as nullopt.
    EXPECT_EQ(read->services[0], (ServiceCatalogEntry{"a", "A", ServiceCategory::App, std::nullopt, std::nullopt, false, false}));
    EXPECT_EQ(read->services[1], (ServiceCatalogEntry{"b", "B", ServiceCategory::Infrastructure, "o", "O", true, false}));
    ASSERT_EQ(read->flow_services.size(), 1u);
    EXPECT_TRUE(read->flow_services[0].flow_service_aliases.empty());
    ASSERT_EQ(read->hostname_rules.size(), 2u);
    EXPECT_EQ(read->hostname_rules[0].required_provider, std::nullopt);
    EXPECT_EQ(read->hostname_rules[1].required_provider, std::optional<std::string>("a"));
}

TEST(CatalogReader, MatcherSnapshotForms) {
    // Closes a snapshot with its five rule lists; together with schema_version, catalog_version
    // and services that makes eight fields, the length a positional snapshot array must have.
    const std::string rest = R"(,"flow_services":[],"provider_tokens":[],"hostname_rules":[],"provider_refinements":[],"exact_hostnames":[]})";
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"entry with both flags", R"({"schema_version":2,"catalog_version":7,"services":[{"service_id":"a","large_provider":false,"generic_provider":true}])" + rest, ""},
        {"entry without generic flag", R"({"schema_version":2,"catalog_version":7,"services":[{"service_id":"a","large_provider":false}])" + rest, "missing field `generic_provider`"},
        {"entry array of two", R"({"schema_version":2,"catalog_version":7,"services":[["a",false]])" + rest, "invalid length 2, expected struct ServiceMatcherEntry with 3 elements"},
        {"entry with display name", R"({"schema_version":2,"catalog_version":7,"services":[{"service_id":"a","display_name":"A","large_provider":false,"generic_provider":true}])" + rest, "unknown field `display_name`"},
        {"published_at is no snapshot key", R"({"schema_version":2,"catalog_version":7,"published_at":"x","services":[])" + rest, "unknown field `published_at`"},
        {"snapshot array of eight", R"([2,7,[["a",true,false]],[],[],[],[],[]])", ""},
        {"snapshot array of seven", R"([2,7,[],[],[],[],[]])", "invalid length 7, expected struct ServiceMatcherSnapshot with 8 elements"},
        {"catalog_version negative", R"({"schema_version":2,"catalog_version":-1,"services":[])" + rest, "expected u64"},
        {"catalog_version 2^64", R"({"schema_version":2,"catalog_version":18446744073709551616,"services":[])" + rest, "expected u64"},
    };
    // Snapshot service entries hold only the id and both flags, each required, and the snapshot
    // has no published_at; catalog_version is an unsigned 64-bit value, so -1 and 2^64 are
    // refused.
    for (const auto& c : cases) {
        auto read = read_matcher_snapshot(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            // Every accepted snapshot here has schema_version 2, so identity_generation must read
            // 2.
            EXPECT_EQ(read->identity_generation, 2u);
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }
}

TEST(CatalogReader, SignatureRecordForms) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    } cases[] = {
        {"object", R"({"schema_version":2,"key_id":"k","signature":"s","matcher_signature":"m"})", ""},
        {"array of four", R"([2,"k","s","m"])", ""},
        {"array of three", R"([2,"k","s"])", "invalid length 3, expected struct ServiceCatalogSignature with 4 elements"},
        {"unknown key", R"({"schema_version":2,"key_id":"k","signature":"s","matcher_signature":"m","alg":"x"})", "unknown field `alg`"},
        {"missing matcher signature", R"({"schema_version":2,"key_id":"k","signature":"s"})", "missing field `matcher_signature`"},
    };
    // A signature record has exactly four required fields, schema_version, key_id, signature and
    // matcher_signature, in that order when given as an array; any other key is refused.
    for (const auto& c : cases) {
        auto read = read_catalog_signature(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
            // Both accepted forms must map to the same fields, so the object and the array of four
            // read identically.
            EXPECT_EQ(read->key_id, "k");
            EXPECT_EQ(read->signature, "s");
            EXPECT_EQ(read->matcher_signature, "m");
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_NE(read.error().find(c.error), std::string::npos) << c.name << ": " << read.error();
        }
    }
}

}  // namespace
}  // namespace quillvane_service_catalog
