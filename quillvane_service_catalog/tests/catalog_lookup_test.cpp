/*
 * Exercises the lookup methods of ServiceCatalog against the shared fixture catalog: resolving
 * free text to flow services and their owning services, service entries and provider flags,
 * provider tokens, hostname label rules, provider refinements and exact hostnames. Each test is a
 * table of inputs and expected results, and every failure message carries the input so the failing
 * row is visible. The rows show the normalisation each lookup applies: case folding and whitespace
 * collapsing for names, stripping of surrounding punctuation and non-ASCII characters for tokens,
 * and exact comparison for hostname labels.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane_service_catalog/catalog.hpp"
#include "support/catalog_fixture.hpp"

namespace quillvane_service_catalog {
namespace {

using Opt = std::optional<std::string>;
using Labels = std::vector<std::string>;

// A fresh fixture object is constructed for each test, and the const member keeps the lookups
// under test from altering it.
class CatalogLookup : public ::testing::Test {
protected:
    const ServiceCatalog catalog = testing::fixture_catalog();
};

TEST_F(CatalogLookup, FlowServiceAndOwner) {
    struct Case {
        std::string input;
        Opt flow;
        Opt owner;
    } cases[] = {
        {"zoom", "zoom", "zoom"},
        {"  Video   CALLS ", "zoom", "zoom"},
        {"zoom phone", "zoom phone", "zoom"},
        {"MS\tTeams", "microsoft teams", "microsoft teams"},
        {"amazon-aws", "amazon aws", "amazon aws"},
        {"bucket only", std::nullopt, std::nullopt},  // a service id that is no flow service
        {"nothing", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
    };
    // For each row, canonical_flow_service_id gives the flow service, and both owner lookups must
    // give the service that owns it; an alias resolves to its flow service's owner.
    for (const auto& c : cases) {
        // Whitespace-only input must give nullopt, not a match on an empty name.
        EXPECT_EQ(catalog.canonical_flow_service_id(c.input), c.flow) << c.input;
        EXPECT_EQ(catalog.service_id_for_flow_service(c.input), c.owner) << c.input;
        EXPECT_EQ(catalog.canonical_service_id(c.input), c.owner) << c.input;
    }
}

TEST_F(CatalogLookup, ServiceEntryAndProviderFlags) {
    struct Case {
        std::string input;
        Opt service;
        bool large;
        bool generic;
    } cases[] = {
        {"youtube", "youtube", false, false},
        {"YT", "youtube", false, false},
        {"google", "google", true, true},
        {"aws", "amazon aws", false, true},
        {"zoom phone", "zoom", false, false},
        // Marked generic, but its id is no flow service id or alias.
        {"bucket only", "bucket only", false, false},
        {"bucket flows", "bucket only", false, true},
        {"unknown", std::nullopt, false, false},
    };
    // service() also finds an entry by its own id, but the flag checks only report true when the
    // input resolves through a flow service id or alias, as the two bucket rows show.
    for (const auto& c : cases) {
        const ServiceCatalogEntry* entry = catalog.service(c.input);
        EXPECT_EQ(entry ? Opt(entry->service_id) : std::nullopt, c.service) << c.input;
        EXPECT_EQ(catalog.is_large_provider(c.input), c.large) << c.input;
        EXPECT_EQ(catalog.is_generic_provider(c.input), c.generic) << c.input;
    }
}

TEST_F(CatalogLookup, ProviderFromToken) {
    struct Case {
        std::string token;
        std::optional<ProviderMatch> match;
    } cases[] = {
        {"google", ProviderMatch{"google", "Google"}},
        {" -GoogleAPIs- ", ProviderMatch{"google", "Google"}},
        {"\u00e91e100\u00e9", ProviderMatch{"google", "Google"}},
        {"AWS", ProviderMatch{"amazon aws", "Amazon Web Services"}},
        {"---", std::nullopt},
        {"", std::nullopt},
        {"goo gle", std::nullopt},
    };
    // Tokens match case-insensitively after surrounding spaces, dashes and non-ASCII characters
    // are stripped; an inner space prevents a match, and empty or all-punctuation tokens give
    // nullopt.
    for (const auto& c : cases) EXPECT_EQ(catalog.provider_from_token(c.token), c.match) << c.token;
}

TEST_F(CatalogLookup, HostnameLabelsRefinementsAndExactHostnames) {
    struct LabelCase {
        Labels labels;
        Opt service;
    } label_cases[] = {
        // "video" names amazon s3 only with an AWS label, else youtube (the later rule).
        {{"video", "amazonaws", "com"}, "amazon s3"},
        {{"video", "example", "com"}, "youtube"},
        {{"mail", "google", "com"}, "gmail"},
        {{"mail", "example", "com"}, std::nullopt},
        {{"teams", "live", "com"}, "microsoft teams"},
        {{"Teams", "live", "com"}, std::nullopt},  // labels are compared as given
        {{}, std::nullopt},
    };
    for (const auto& c : label_cases) {
        // PrintToString formats the label vector, since a vector cannot be streamed directly into
        // the failure message.
        EXPECT_EQ(catalog.service_from_hostname_labels(c.labels), c.service) << ::testing::PrintToString(c.labels);
    }
    struct RefineCase {
        Labels labels;
        std::string provider;
        Opt service;
    } refine_cases[] = {
        {{"drive", "google", "com"}, "google", "google drive"},
        {{"drive", "google", "com"}, " Google ", "google drive"},
        {{"s3", "amazonaws", "com"}, "aws", "amazon s3"},
        {{"drive", "google", "com"}, "microsoft", std::nullopt},
        {{"www", "google", "com"}, "google", std::nullopt},
        {{}, "google", std::nullopt},
        {{"drive"}, "nobody", std::nullopt},
    };
    // A refinement needs a provider that resolves after trimming, case folding and alias lookup,
    // plus a label naming one of that provider's refinements; a label refined under another
    // provider gives nothing.
    for (const auto& c : refine_cases) EXPECT_EQ(catalog.refine_provider(c.labels, c.provider), c.service) << c.provider;
    struct ExactCase {
        std::string host;
        Opt service;
    } exact_cases[] = {
        {"one.one.one.one", "cloudflare"},
        {" ONE.one.one.One. ", "cloudflare"},
        {"..files.example.net..", "google drive"},
        {"one.one.one", std::nullopt},
        {"", std::nullopt},
    };
    // Surrounding spaces and dots are trimmed and case is ignored, but the whole host must match,
    // so a shorter suffix of a listed host gives nothing.
    for (const auto& c : exact_cases) EXPECT_EQ(catalog.exact_hostname_service(c.host), c.service) << c.host;
}

}  // namespace
}  // namespace quillvane_service_catalog
