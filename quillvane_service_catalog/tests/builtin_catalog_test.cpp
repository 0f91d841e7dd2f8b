/*
 * Checks the catalog compiled into the program: the matcher catalog handle built on first use, the
 * two signatures in the bundled signature record, the size limits of the catalog text and its
 * compact matcher snapshot, and the exact order and counts of services, flow services, aliases,
 * provider tokens, hostname rules, refinements and exact hostnames. Tests that need the shipped
 * content reparse builtin_catalog_text() through shipped_catalog() instead of reading the active
 * handle, so another test that replaces the active set cannot change what they see. Every count
 * and list pinned here must change together with the bundled catalog text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/canonical.hpp"

namespace quillvane_service_catalog {
namespace {

using Ids = std::vector<std::string>;

// The shipped catalog as the program carries it (not the active one, which a test in the
// same process may have replaced).
ServiceCatalog shipped_catalog() {
    // A parse or validation failure is reported through EXPECT_TRUE, whose streamed error text is
    // evaluated only when the check fails. value_or then returns an empty default catalog, so the
    // calling test fails on its own assertions instead of reading an empty expected value.
    auto catalog = ServiceCatalog::parse_and_validate(builtin_catalog_text());
    EXPECT_TRUE(catalog.has_value()) << catalog.error();
    return catalog.value_or(ServiceCatalog{});
}

TEST(BuiltinCatalog, FirstUseVerifiesBothSignaturesAndServesTheBuiltInCatalog) {
    // ASSERT_NE ends the test on a null handle before any of the dereferences below.
    auto handle = active_matcher_catalog();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->catalog_version, 1u);
    EXPECT_EQ(handle->schema_version, 2u);
    // The same checks the first use made, spelled out.
    auto record = read_catalog_signature(builtin_catalog_signature_text());
    ASSERT_TRUE(record) << record.error();
    // Pins the key id at 33 characters; a record whose key id has any other length fails here.
    EXPECT_EQ(record->key_id.size(), 33u);
    EXPECT_TRUE(verify_catalog_signature(bundled_catalog_body(), record->signature));
    // matcher_signature covers the canonical JSON of the snapshot derived from the loaded handle,
    // not raw text, so the derived matcher data is tied to the same record as the body.
    EXPECT_TRUE(verify_catalog_signature(canonical_json(handle->matcher_snapshot()), record->matcher_signature));
    // Appending one space must break verification, which shows the signature is over the exact
    // body bytes rather than over a parse that ignores whitespace.
    EXPECT_FALSE(verify_catalog_signature(bundled_catalog_body() + " ", record->signature));
}

TEST(BuiltinCatalog, StaysWithinLimits) {
    EXPECT_LE(builtin_catalog_text().size(), MAX_CATALOG_JSON_BYTES);
    // The text must end with a closing brace followed by a single newline; std::string_view-style
    // ends_with needs C++20.
    EXPECT_TRUE(builtin_catalog_text().ends_with("}\n"));
    // Only the compact writer's output of the snapshot is held to MAX_MATCHER_SNAPSHOT_BYTES, not
    // its canonical form.
    EXPECT_LE(write_matcher_snapshot_compact(shipped_catalog().matcher_snapshot()).size(), MAX_MATCHER_SNAPSHOT_BYTES);
}

TEST(BuiltinCatalog, ServicesInListOrderWithCategoriesOrganizationsAndFlags) {
    const ServiceCatalog catalog = shipped_catalog();
    EXPECT_EQ(catalog.catalog_version, 1u);
    EXPECT_EQ(catalog.published_at, "2026-08-12T18:30:00Z");

    Ids ids;
    for (const auto& service : catalog.services) ids.push_back(service.service_id);
    // Services keep the order of the catalog's list; the comparison fails on any reordering, not
    // only on a missing or extra id.
    EXPECT_EQ(ids, (Ids{"x", "github", "openai", "chatgpt", "youtube", "gmail", "google drive", "google docs",
                        "google workspace", "google meet", "google apis", "google cloud", "google services", "google",
                        "microsoft teams", "microsoft 365", "outlook", "azure", "microsoft", "amazon aws", "amazon s3",
                        "amazon ec2", "amazon cloudfront", "amazon global accelerator", "apple icloud", "apple", "zoom",
                        "slack", "facebook", "cloudflare", "akamai", "fastly", "cloudflare dns", "google public dns",
                        "dns resolvers"}));

    // std::map::operator[] value-initialises a missing count to zero, so the same call both
    // increments during the loop and reads unseen categories as zero later.
    std::map<ServiceCategory, int> per_category;
    Ids large, generic, without_organization;
    for (const auto& service : catalog.services) {
        ++per_category[service.category];
        if (service.large_provider) large.push_back(service.service_id);
        if (service.generic_provider) generic.push_back(service.service_id);
        if (!service.organization_id) without_organization.push_back(service.service_id);
    }
    // The four counts sum to 35 (17 + 9 + 6 + 3), the number of service ids listed above, so every
    // service falls into one of these four categories.
    EXPECT_EQ(per_category[ServiceCategory::App], 17);
    EXPECT_EQ(per_category[ServiceCategory::Infrastructure], 9);
    EXPECT_EQ(per_category[ServiceCategory::CloudPlatform], 6);
    EXPECT_EQ(per_category[ServiceCategory::CdnEdgeDelivery], 3);
    // Both large providers also appear among the five generic ones.
    EXPECT_EQ(large, (Ids{"google", "microsoft"}));
    EXPECT_EQ(generic, (Ids{"google services", "google", "microsoft", "amazon aws", "apple"}));
    // Exactly one service lacks organization_id. The lookups below dereference service() results
    // without a null check, so they depend on those ids being present.
    EXPECT_EQ(without_organization, (Ids{"dns resolvers"}));
    EXPECT_EQ(catalog.service("google")->organization, "Google");
    EXPECT_EQ(catalog.service("slack")->organization_id, "salesforce");
    EXPECT_EQ(catalog.service("slack")->organization, "Salesforce");
}

TEST(BuiltinCatalog, FlowServicesAndAliases) {
    const ServiceCatalog catalog = shipped_catalog();
    // 36 flow services: one with the same id for each of the 35 services, plus one extra flow
    // service owned by another service.
    ASSERT_EQ(catalog.flow_services.size(), 36u);
    // One flow service of the same id per service, and Facebook's messenger besides.
    std::set<std::string> flow_ids;
    for (const auto& flow : catalog.flow_services) {
        flow_ids.insert(flow.flow_service_id);
        if (flow.flow_service_id == "facebook messenger") {
            EXPECT_EQ(flow.service_id, "facebook");
        } else {
            EXPECT_EQ(flow.flow_service_id, flow.service_id);
        }
    }
    // Checks the reverse direction, so no service is left without its same-id flow service.
    for (const auto& service : catalog.services) EXPECT_TRUE(flow_ids.contains(service.service_id)) << service.service_id;

    std::size_t with_aliases = 0, aliases = 0, host_name_aliases = 0;
    for (const auto& flow : catalog.flow_services) {
        // The bool converts to 0 or 1, counting flow services that have at least one alias.
        with_aliases += !flow.flow_service_aliases.empty();
        aliases += flow.flow_service_aliases.size();
        for (const auto& alias : flow.flow_service_aliases) {
            // An alias containing a dot is treated as a host name; only one flow service may carry
            // such an alias.
            if (alias.find('.') != std::string::npos) {
                ++host_name_aliases;
                EXPECT_EQ(flow.flow_service_id, "google docs") << alias;
            }
        }
    }
    // 21 of the 36 flow services have aliases, 43 aliases in all, exactly one of them dotted.
    EXPECT_EQ(with_aliases, 21u);
    EXPECT_EQ(aliases, 43u);
    EXPECT_EQ(host_name_aliases, 1u);

    // Returns a copy of the first matching flow service's alias list, or an empty list for an
    // unknown id; stored alias order is part of each comparison.
    auto aliases_of = [&](std::string_view id) {
        for (const auto& flow : catalog.flow_services) {
            if (flow.flow_service_id == id) return flow.flow_service_aliases;
        }
        return Ids{};
    };
    EXPECT_EQ(aliases_of("microsoft teams"),
              (Ids{"teams", "microsoft-teams", "msteams", "skype", "skype for business", "lync"}));
    EXPECT_EQ(aliases_of("amazon aws"), (Ids{"aws", "amazon-aws", "amazonaws"}));
}

TEST(BuiltinCatalog, ProviderTokensHostnameRulesRefinementsAndExactHosts) {
    const ServiceCatalog catalog = shipped_catalog();

    Ids providers;
    std::size_t tokens = 0;
    for (const auto& rule : catalog.provider_tokens) {
        providers.push_back(rule.flow_service_id);
        tokens += rule.tokens.size();
    }
    // Provider token rules follow their own order, which differs from the services list.
    EXPECT_EQ(providers, (Ids{"google", "microsoft", "amazon aws", "apple", "cloudflare", "akamai", "x", "openai",
                              "chatgpt", "github", "facebook"}));
    // 35 tokens spread over 11 rules; the first rule alone contributes six.
    EXPECT_EQ(tokens, 35u);
    ASSERT_EQ(catalog.provider_tokens.size(), 11u);
    // Each rule is compared whole against an aggregate of flow service id, display name and
    // ordered token list.
    EXPECT_EQ(catalog.provider_tokens[0],
              (ProviderTokenRule{"google", "Google", {"google", "googleapis", "googleusercontent", "gstatic", "googlevideo", "1e100"}}));
    EXPECT_EQ(catalog.provider_tokens[4], (ProviderTokenRule{"cloudflare", "Cloudflare", {"cloudflare", "as13335"}}));

    Ids named;
    std::vector<std::pair<std::string, std::string>> required;
    for (const auto& rule : catalog.hostname_rules) {
        named.push_back(rule.flow_service_id);
        // required_provider is optional; only rules that set it add a pair.
        if (rule.required_provider) required.emplace_back(rule.flow_service_id, *rule.required_provider);
    }
    // A flow service may own several hostname rules. One id appears twice in a row here, and index
    // 2 is the second of those, whose any_tokens is checked below.
    EXPECT_EQ(named, (Ids{"youtube", "gmail", "gmail", "amazon s3", "amazon cloudfront", "amazon ec2",
                          "amazon global accelerator", "apple icloud", "microsoft teams", "zoom", "slack", "github",
                          "facebook", "facebook messenger"}));
    // Four of the 14 hostname rules require a provider, each one naming the provider its
    // refinements below also belong to.
    EXPECT_EQ(required, (std::vector<std::pair<std::string, std::string>>{{"gmail", "google"},
                                                                          {"amazon s3", "amazon aws"},
                                                                          {"amazon cloudfront", "amazon aws"},
                                                                          {"amazon ec2", "amazon aws"}}));
    EXPECT_EQ(catalog.hostname_rules[2].any_tokens, Ids{"mail"});

    // Groups refinement targets by provider id; the map sorts the keys, but each value keeps the
    // refinements' list order.
    std::map<std::string, Ids> refined;
    for (const auto& rule : catalog.provider_refinements) {
        refined[rule.provider_flow_service_id].push_back(rule.flow_service_id);
        if (rule.flow_service_id == "google cloud") {
            EXPECT_EQ(rule.any_tokens, (Ids{"appspot", "gcp", "googlecloud", "googleusercontent"}));
        }
    }
    // 17 refinements = 8 + 4 + 4 + 1 across four providers.
    EXPECT_EQ(catalog.provider_refinements.size(), 17u);
    EXPECT_EQ(refined, (std::map<std::string, Ids>{
                           {"google", {"gmail", "google drive", "google docs", "google workspace", "google meet",
                                       "google apis", "google cloud", "google services"}},
                           {"microsoft", {"microsoft teams", "outlook", "microsoft 365", "azure"}},
                           {"amazon aws", {"amazon s3", "amazon cloudfront", "amazon ec2", "amazon global accelerator"}},
                           {"apple", {"apple icloud"}},
                       }));

    // ASSERT guards the two index reads that follow.
    ASSERT_EQ(catalog.exact_hostnames.size(), 2u);
    EXPECT_EQ(catalog.exact_hostnames[0].flow_service_id, "cloudflare dns");
    EXPECT_EQ(catalog.exact_hostnames[1].flow_service_id, "google docs");
}

}  // namespace
}  // namespace quillvane_service_catalog
