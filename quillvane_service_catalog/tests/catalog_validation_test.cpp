/*
 * Runs ServiceCatalog::validate, parse_and_validate and validate_successor_of against table-driven
 * cases built on the shared fixture catalog. Each case copies the fixture, applies one mutation
 * lambda and compares the single error that comes back. Because validate stops at its first
 * failing check, these tables also fix the order of its checks. An empty expected error means the
 * mutated catalog must pass. The boundary tests grow input to exactly its byte limit and expect
 * success, then add one byte and expect the size error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane_service_catalog/catalog.hpp"
#include "support/catalog_fixture.hpp"

namespace quillvane_service_catalog {
namespace {

using Mutation = std::function<void(ServiceCatalog&)>;

// One table row: a name for failure output, a mutation applied to a fresh fixture copy, and the
// expected first error text.
struct ValidationCase {
    const char* name;
    Mutation mutate;
    // Empty: the mutated catalog is valid.
    std::string error;
};

// Linear search by exact service_id that returns a reference, so a case lambda can edit the entry
// in place. It throws when the id is absent, and GoogleTest then reports the test as failed rather
// than letting the lambda edit the wrong entry.
ServiceCatalogEntry& service_named(ServiceCatalog& c, std::string_view id) {
    for (auto& s : c.services) {
        if (s.service_id == id) return s;
    }
    throw std::runtime_error("no service " + std::string(id));
}

// Same lookup as service_named, over flow_services by exact flow_service_id.
FlowServiceCatalogEntry& flow_named(ServiceCatalog& c, std::string_view id) {
    for (auto& f : c.flow_services) {
        if (f.flow_service_id == id) return f;
    }
    throw std::runtime_error("no flow service " + std::string(id));
}

// Every rule in its order, each failing case followed by what just passes it.
TEST(CatalogValidation, FirstFailingRuleInOrder) {
    // Some rows show ordering on purpose. "version 0 before later faults" also clears services but
    // still expects the version error, because header fields are checked before services. "service
    // id leading blank" expects two spaces after the colon: one comes from the message format and
    // one from the value. "published_at blank" mixes an ASCII space, a tab and U+3000, so it
    // passes only if trim strips all three. "same token in two hostname rules" passes because
    // duplicate tokens are tracked per rule, while provider tokens are tracked across all rules.
    const ValidationCase cases[] = {
        {"fixture", [](ServiceCatalog&) {}, ""},
        {"schema 1", [](auto& c) { c.schema_version = 1; }, "unsupported service catalog schema 1"},
        {"version 0 before later faults", [](auto& c) { c.catalog_version = 0; c.services.clear(); }, "service catalog version must be positive"},
        {"identity generation 0", [](auto& c) { c.identity_generation = 0; }, "service catalog identity_generation must be positive"},
        {"published_at blank", [](auto& c) { c.published_at = " \t\u3000"; }, "service catalog published_at is required"},
        {"no services", [](auto& c) { c.services.clear(); }, "service catalog must contain services"},
        {"service id capital", [](auto& c) { c.services[0].service_id = "YouTube"; }, "service_id must be normalized: YouTube"},
        {"service id doubled blank", [](auto& c) { service_named(c, "google drive").service_id = "google  drive"; }, "service_id must be normalized: google  drive"},
        {"service id leading blank", [](auto& c) { c.services[0].service_id = " youtube"; }, "service_id must be normalized:  youtube"},
        {"display name blank", [](auto& c) { c.services[0].display_name = "  "; }, "service youtube has an empty display_name"},
        {"duplicate service id", [](auto& c) { c.services.push_back(c.services[0]); }, "duplicate canonical service_id youtube"},
        {"organization id alone", [](auto& c) { c.services[0].organization.reset(); }, "service youtube must define both organization_id and organization"},
        {"organization alone", [](auto& c) { c.services[0].organization_id.reset(); }, "service youtube must define both organization_id and organization"},
        {"no organization at all", [](auto& c) { c.services[0].organization_id.reset(); c.services[0].organization.reset(); }, ""},
        {"organization id capital", [](auto& c) { c.services[0].organization_id = "Google"; }, "organization_id must be normalized: Google"},
        {"organization blank", [](auto& c) { c.services[0].organization = " "; }, "service youtube has an empty organization"},
        {"organization names differ in case", [](auto& c) { c.services[1].organization = "google"; }, "organization google has inconsistent display names"},
        {"organization names differ in blanks", [](auto& c) { c.services[1].organization = "Google "; }, "organization google has inconsistent display names"},
        {"no flow services", [](auto& c) { c.flow_services.clear(); }, "service catalog must contain flow services"},
        {"flow service id capital", [](auto& c) { flow_named(c, "zoom phone").flow_service_id = "Zoom Phone"; }, "flow_service_id must be normalized: Zoom Phone"},
        {"flow service of unknown service", [](auto& c) { flow_named(c, "zoom phone").service_id = "nobody"; }, "flow service membership references unknown service nobody"},
        {"duplicate flow service id", [](auto& c) { flow_named(c, "zoom phone").flow_service_id = "zoom"; }, "duplicate flow_service_id zoom"},
        {"alias capital", [](auto& c) { flow_named(c, "zoom").flow_service_aliases = {"Video Calls"}; }, "flow service alias must be normalized: Video Calls"},
        {"alias is its own flow id", [](auto& c) { flow_named(c, "zoom").flow_service_aliases = {"zoom"}; }, "flow service alias zoom collides with a flow_service_id"},
        {"alias is another flow id", [](auto& c) { flow_named(c, "zoom").flow_service_aliases = {"gmail"}; }, "flow service alias gmail collides with a flow_service_id"},
        {"alias on two flow services", [](auto& c) { flow_named(c, "gmail").flow_service_aliases.push_back("yt"); }, "duplicate flow service alias yt"},
        {"services without flow service, first by bytes", [](auto& c) {
             // Neither new service gets a flow service, and "zz" is added first. validate walks
             // service ids through a sorted set, so the first one reported is "aa", the smallest
             // in byte order.
             c.services.push_back({"zz", "ZZ", ServiceCategory::App, {}, {}, false, false});
             c.services.push_back({"aa", "AA", ServiceCategory::App, {}, {}, false, false});
         }, "service aa has no flow service"},
        {"provider token of unknown flow", [](auto& c) { c.provider_tokens[0].flow_service_id = "nobody"; }, "provider token references unknown flow service nobody"},
        {"provider token rule of an alias", [](auto& c) { c.provider_tokens[2].flow_service_id = "aws"; }, "provider token references unknown flow service aws"},
        {"provider display name blank", [](auto& c) { c.provider_tokens[0].display_name = ""; }, "provider token rule google is incomplete"},
        {"provider tokens empty", [](auto& c) { c.provider_tokens[0].tokens.clear(); }, "provider token rule google is incomplete"},
        {"provider token leading hyphen", [](auto& c) { c.provider_tokens[0].tokens.push_back("-goog"); }, "provider token must be normalized: -goog"},
        {"provider token inner hyphen", [](auto& c) { c.provider_tokens[0].tokens.push_back("goo-gle"); }, ""},
        {"provider token capital", [](auto& c) { c.provider_tokens[0].tokens.push_back("Goog"); }, "provider token must be normalized: Goog"},
        {"provider token empty", [](auto& c) { c.provider_tokens[0].tokens.push_back(""); }, "provider token must be normalized: "},
        {"provider token in two rules", [](auto& c) { c.provider_tokens[1].tokens.push_back("google"); }, "duplicate provider token google"},
        {"hostname rule of unknown flow", [](auto& c) { c.hostname_rules[0].flow_service_id = "nobody"; }, "hostname rule references unknown flow service nobody"},
        {"hostname rule without tokens", [](auto& c) { c.hostname_rules[0].any_tokens.clear(); }, "hostname rule requires at least one token"},
        {"hostname rule token twice", [](auto& c) { c.hostname_rules[0].any_tokens.push_back("s3"); }, "hostname rule contains duplicate token s3"},
        {"hostname rule token trailing dot", [](auto& c) { c.hostname_rules[0].any_tokens.push_back("s4."); }, "hostname rule must be normalized: s4."},
        {"hostname rule unknown provider", [](auto& c) { c.hostname_rules[0].required_provider = "nobody"; }, "hostname provider references unknown flow service nobody"},
        {"same token in two hostname rules", [](auto& c) { c.hostname_rules[1].any_tokens.push_back("s3"); }, ""},
        {"refinement of unknown provider", [](auto& c) { c.provider_refinements[0].provider_flow_service_id = "nobody"; }, "provider refinement references unknown flow service nobody"},
        {"refinement to unknown flow", [](auto& c) { c.provider_refinements[0].flow_service_id = "nobody"; }, "provider refinement references unknown flow service nobody"},
        {"refinement without tokens", [](auto& c) { c.provider_refinements[0].any_tokens.clear(); }, "provider refinement requires at least one token"},
        {"refinement token capital", [](auto& c) { c.provider_refinements[0].any_tokens = {"Mail"}; }, "provider refinement must be normalized: Mail"},
        {"exact hostname trailing dot", [](auto& c) { c.exact_hostnames[0].hostname = "one.one.one.one."; }, "invalid exact hostname one.one.one.one."},
        {"exact hostname leading dot", [](auto& c) { c.exact_hostnames[0].hostname = ".one.one"; }, "invalid exact hostname .one.one"},
        {"exact hostname leading blank", [](auto& c) { c.exact_hostnames[0].hostname = " one.one"; }, "invalid exact hostname  one.one"},
        {"exact hostname capital", [](auto& c) { c.exact_hostnames[0].hostname = "One.one"; }, "invalid exact hostname One.one"},
        {"exact hostname Unicode capital", [](auto& c) { c.exact_hostnames[0].hostname = "\u00c4rger.example"; }, "invalid exact hostname \u00c4rger.example"},
        {"exact hostname Unicode small", [](auto& c) { c.exact_hostnames[0].hostname = "\u00e4rger.example"; }, ""},
        {"exact hostname only dots", [](auto& c) { c.exact_hostnames[0].hostname = ".."; }, "invalid exact hostname .."},
        {"exact hostname empty", [](auto& c) { c.exact_hostnames[0].hostname = ""; }, "invalid exact hostname "},
        {"exact hostname of unknown flow", [](auto& c) { c.exact_hostnames[0].flow_service_id = "nobody"; }, "exact hostname references unknown flow service nobody"},
        {"exact hostname twice", [](auto& c) { c.exact_hostnames.push_back(c.exact_hostnames[0]); }, "duplicate exact hostname one.one.one.one"},
    };
    // The fixture is parsed once, and each case works on its own copy, so no mutation leaks into a
    // later case.
    const ServiceCatalog fixture = testing::fixture_catalog();
    for (const auto& c : cases) {
        ServiceCatalog catalog = fixture;
        c.mutate(catalog);
        auto valid = catalog.validate();
        // On an unexpected failure the message shows the error text. The ternary avoids calling
        // error() on a value.
        if (c.error.empty()) {
            EXPECT_TRUE(valid.has_value()) << c.name << ": " << (valid ? "" : valid.error());
        } else {
            // ASSERT ends the test if the catalog unexpectedly passes, so error() is never called
            // on an expected that holds a value.
            ASSERT_FALSE(valid.has_value()) << c.name;
            EXPECT_EQ(valid.error(), c.error) << c.name;
        }
    }
}

// Checks that the matcher snapshot limit is inclusive: a compact snapshot of exactly
// MAX_MATCHER_SNAPSHOT_BYTES passes and one byte more fails.
TEST(CatalogValidation, MatcherSnapshotSizeBoundary) {
    ServiceCatalog catalog = testing::fixture_catalog();
    const std::size_t base = write_matcher_snapshot_compact(catalog.matcher_snapshot()).size();
    ASSERT_LT(base, MAX_MATCHER_SNAPSHOT_BYTES);
    // Display names of provider token rules are part of the snapshot.
    catalog.provider_tokens[0].display_name += std::string(MAX_MATCHER_SNAPSHOT_BYTES - base, 'x');
    // An 'x' needs no JSON escaping, so each appended character adds one byte. Appending MAX minus
    // base of them brings the snapshot to exactly the limit.
    ASSERT_EQ(write_matcher_snapshot_compact(catalog.matcher_snapshot()).size(), MAX_MATCHER_SNAPSHOT_BYTES);
    EXPECT_TRUE(catalog.validate());
    // One more byte makes the size exceed the limit, and the message shows the limit as 49152.
    catalog.provider_tokens[0].display_name += "x";
    auto valid = catalog.validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), "service matcher snapshot exceeds 49152 bytes");
}

// Checks the raw-text size limit, which is inclusive like the snapshot limit, and the two separate
// error paths of parse_and_validate.
TEST(CatalogValidation, ParseSizeBoundaryAndReaderErrors) {
    std::string text = testing::fixture_catalog_text();
    ASSERT_LT(text.size(), MAX_CATALOG_JSON_BYTES);
    // Trailing spaces are JSON whitespace, so padding to exactly MAX_CATALOG_JSON_BYTES keeps the
    // text readable and valid.
    text.append(MAX_CATALOG_JSON_BYTES - text.size(), ' ');
    EXPECT_TRUE(ServiceCatalog::parse_and_validate(text));
    text.push_back(' ');
    auto too_long = ServiceCatalog::parse_and_validate(text);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "service catalog exceeds 65536 bytes");
    // Too long is judged before reading: even a text that is not JSON.
    auto not_json = ServiceCatalog::parse_and_validate(std::string(MAX_CATALOG_JSON_BYTES + 1, '!'));
    EXPECT_EQ(not_json.error(), "service catalog exceeds 65536 bytes");

    // A truncated object fails in the reader. Only the prefix is compared, because the wording
    // after it comes from the reader.
    auto unreadable = ServiceCatalog::parse_and_validate("{\"schema_version\":2");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("service catalog JSON is invalid: ")) << unreadable.error();
    // The reader accepts this array text, so the failure comes from validate's first check. Its
    // message arrives without the JSON prefix.
    auto invalid = ServiceCatalog::parse_and_validate(R"([1,1,"x",[],[],[],[],[],[]])");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "unsupported service catalog schema 1");
}

// One successor row: a mutation of the next catalog and the expected error, empty for acceptance.
struct SuccessorCase {
    const char* name;
    Mutation mutate_next;
    std::string error;
};

// The expected messages show the fixture has catalog_version 3. Each next catalog starts as a copy
// with version 4, so only the mutation can make it fail.
TEST(CatalogSuccessor, RulesInOrder) {
    const SuccessorCase cases[] = {
        {"same version", [](auto& c) { c.catalog_version = 3; }, "service catalog version 3 must be newer than 3"},
        {"older version", [](auto& c) { c.catalog_version = 2; }, "service catalog version 2 must be newer than 3"},
        {"invalid successor first", [](auto& c) { c.catalog_version = 2; c.schema_version = 1; }, "unsupported service catalog schema 1"},
        {"removed service", [](auto& c) {
             // The service and its flow service are removed together so that next still passes
             // validate. The service-removal check runs before the flow-service check, so the
             // service is reported.
             std::erase_if(c.services, [](const auto& s) { return s.service_id == "bucket only"; });
             std::erase_if(c.flow_services, [](const auto& f) { return f.flow_service_id == "bucket flows"; });
         }, "service catalog successor removed service bucket only"},
        {"removed flow service", [](auto& c) {
             // Next stays valid, so the failure comes from the check that every old
             // flow_service_id is still present.
             std::erase_if(c.flow_services, [](const auto& f) { return f.flow_service_id == "zoom phone"; });
         }, "service catalog successor removed flow service zoom phone"},
        {"removed alias", [](auto& c) { flow_named(c, "microsoft teams").flow_service_aliases = {"teams"}; }, "service catalog successor moved or removed flow service alias ms teams"},
        {"moved alias", [](auto& c) {
             // Aliases are compared per flow_service_id. Moving "yt" from youtube to gmail counts
             // as a removal from youtube, even though the alias still exists.
             flow_named(c, "youtube").flow_service_aliases.clear();
             flow_named(c, "gmail").flow_service_aliases.push_back("yt");
         }, "service catalog successor moved or removed flow service alias yt"},
        {"new owner of a flow service", [](auto& c) { flow_named(c, "zoom phone").service_id = "youtube"; }, ""},
        {"additions and free changes", [](auto& c) {
             // The new service gets its own flow service "new" so that next passes validate.
             // Display names, categories, flags and the four rule lists are not compared with the
             // previous catalog, so changing or clearing them is allowed.
             c.services.push_back({"new", "New", ServiceCategory::App, {}, {}, true, true});
             c.flow_services.push_back({"new", "new", {"newer"}});
             flow_named(c, "zoom").flow_service_aliases.push_back("zoom meetings");
             service_named(c, "zoom").display_name = "Zoom Video";
             service_named(c, "zoom").category = ServiceCategory::Infrastructure;
             service_named(c, "google").large_provider = false;
             c.hostname_rules.clear();
             c.provider_refinements.clear();
             c.exact_hostnames.clear();
             c.provider_tokens.clear();
         }, ""},
    };
    const ServiceCatalog previous = testing::fixture_catalog();
    for (const auto& c : cases) {
        ServiceCatalog next = previous;
        next.catalog_version = previous.catalog_version + 1;
        c.mutate_next(next);
        auto valid = next.validate_successor_of(previous);
        if (c.error.empty()) {
            EXPECT_TRUE(valid.has_value()) << c.name << ": " << (valid ? "" : valid.error());
        } else {
            ASSERT_FALSE(valid.has_value()) << c.name;
            EXPECT_EQ(valid.error(), c.error) << c.name;
        }
    }
    // Next itself is valid with version 4, but the previous catalog fails validate and its error
    // is returned unchanged. So both catalogs must be valid before versions are compared.
    ServiceCatalog broken_previous = previous;
    broken_previous.published_at = "";
    ServiceCatalog next = previous;
    next.catalog_version = 4;
    EXPECT_EQ(next.validate_successor_of(broken_previous).error(), "service catalog published_at is required");
}

}  // namespace
}  // namespace quillvane_service_catalog
