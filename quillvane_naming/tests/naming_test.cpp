/*
 * Checks the naming rules at three levels: the catalog-free text helpers, the catalog-taking
 * functions against the fixture catalog, and the catalog-free forms against the built-in active
 * catalog. Most tests loop over a table of cases and stream the input into each EXPECT, so a
 * failure names the host or token. Expected ids in the Naming tests come from fixture_catalog()'s
 * data, while those in the last test come from the catalog the process ships.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillvane_naming/naming.hpp"
#include "quillvane_service_catalog/tests/support/catalog_fixture.hpp"

namespace quillvane_naming {
namespace {

using Opt = std::optional<std::string>;

using quillvane_service_catalog::testing::fixture_catalog;

// gtest builds a new fixture for each TEST_F, so each test reads its own freshly built catalog.
class Naming : public ::testing::Test {
protected:
    const ServiceCatalog catalog = fixture_catalog();
};

// IP literals of both families, all-dot and empty input give none. Inner '-' is kept, as the last
// case shows.
TEST(NamingText, HostnameNormalFormLabelsAndWords) {
    struct Case {
        std::string host;
        Opt normal;
    } normal_cases[] = {
        {" .Example.COM. ", "example.com"},
        {"10.1.2.3", std::nullopt},
        {"::1", std::nullopt},
        {"2001:DB8::1", std::nullopt},
        {"...", std::nullopt},
        {"", std::nullopt},
        {"host-1.example", "host-1.example"},
    };
    for (const auto& c : normal_cases) EXPECT_EQ(normalize_hostname_for_service_id(c.host), c.normal) << c.host;

    EXPECT_EQ(hostname_labels("Mail.Example.COM."), (std::vector<std::string>{"mail", "example", "com"}));
    // The bytes of the accented letter are not ASCII, so "éx" trims to "x". "-a-" trims to "a",
    // "b_c_" keeps its inner underscore, and the empty label between the two dots is dropped.
    EXPECT_EQ(hostname_labels(" .-a-.b_c_..\u00e9x. "), (std::vector<std::string>{"a", "b_c", "x"}));
    // The text is all dots, so trim_dots empties it and no label is produced.
    EXPECT_TRUE(hostname_labels("..").empty());

    for (const char* word : {"dns", "DNS", " doh ", "dot", "Resolver", "resolvers"}) {
        EXPECT_TRUE(is_generic_dns_token(word)) << word;
    }
    // The inner blank in "d ns" is not trimmed, so that word is no match.
    for (const char* word : {"dnss", "resolve", "", "d ns"}) EXPECT_FALSE(is_generic_dns_token(word)) << word;

    EXPECT_EQ(collapse_duplicate_tokens("Video video Calls"), "Video Calls");
    // A tab also separates words, and the output joins the kept words with single blanks.
    EXPECT_EQ(collapse_duplicate_tokens("  chat\tChat  CHAT x "), "chat x");
    EXPECT_EQ(collapse_duplicate_tokens(""), "");
}

// "googleapis" and "AWS" are fixture providers, and the match ignores case. The other tokens fall
// to descriptors: lower-cased, with '-' and '_' turned into blanks.
TEST_F(Naming, ProviderOrDescriptor) {
    struct Case {
        std::string token;
        Opt id;
    } cases[] = {
        {"googleapis", "google"},
        {"AWS", "amazon aws"},
        {"windowsupdate", "windows update"},
        {"WindowsUpdate", "windows update"},
        {"wpad", "wpad"},
        {"msn", "msn"},
        {"example-shop", "example shop"},
        {"my_app", "my app"},
        {"!!", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_or_descriptor_token_id(catalog, c.token), c.id) << c.token;
}

TEST_F(Naming, ShortServiceCandidateAndClass) {
    struct Case {
        std::string host;
        Opt short_service;
        Opt candidate;
        std::uint8_t identity_class;
    } cases[] = {
        {"one.one.one.one", "cloudflare", "cloudflare", 0},
        {"cdn.cloudflare.net", "cloudflare", "cloudflare", 0},
        {"ec2.amazonaws.com", "amazon aws", "amazon aws", 0},
        {"rr1.googlevideo.com", "youtube", "youtube", 2},
        {"drive.google.com", "google", "google drive", 2},
        {"Mail.Google.com.", "gmail", "gmail", 2},
        {"s3.amazonaws.com", "amazon s3", "amazon s3", 2},
        {"files.example.net", "google drive", "google drive", 2},
        {"api-gateway.example-shop.net", "example shop", "example shop", 2},
        {"dns.example", "example", "example", 2},
        {"dns.resolver.com", "resolver", "resolver", 2},
        {"doh.dns.com", "dns", "dns", 2},
        {"www.google.com", "google", "www.google.com", 1},
        {"teams.microsoft.com", "microsoft teams", "microsoft teams", 2},
        {"login.live.com", "microsoft", "login.live.com", 1},
        {"intranet", "intranet", "intranet", 1},
        {"windowsupdate", "windows update", "windows update", 2},
        {"wpad", "wpad", "wpad", 1},
        {"10.0.0.1", "0", std::nullopt, 3},
        {"", std::nullopt, std::nullopt, 3},
        {"...", std::nullopt, std::nullopt, 3},
    };
    // short_service gets the raw host, while the other two functions normalize it first.
    for (const auto& c : cases) {
        EXPECT_EQ(short_service_from_hostname_id(catalog, c.host), c.short_service) << c.host;
        EXPECT_EQ(hostname_candidate_for_app_aggregation(catalog, c.host), c.candidate) << c.host;
        EXPECT_EQ(hostname_identity_class(catalog, c.host), c.identity_class) << c.host;
    }
}

// Covers repeated words, case and surrounding blanks before the catalog lookup; "" is false
// through the early return.
TEST_F(Naming, GenericProviderBuckets) {
    struct Case {
        std::string id;
        bool bucket;
    } cases[] = {
        {"google", true},
        {"Google google", true},
        {"aws", true},
        {" amazon-aws ", true},
        // Replaced by its owner "bucket only", which is no flow service itself.
        {"bucket flows", false},
        {"bucket only", false},  // a service id that is no flow service
        {"youtube", false},
        {"drive.google.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_generic_provider_bucket_service_id(catalog, c.id), c.bucket) << c.id;
}

// These wrappers return what the catalog returns. "ms  teams" with two blanks and "-LIVE-" with
// punctuation still resolve.
TEST_F(Naming, CatalogPassThroughs) {
    EXPECT_EQ(canonical_service_id_alias(catalog, "Video Calls"), Opt("zoom"));
    EXPECT_EQ(canonical_flow_service_id_alias(catalog, "ms  teams"), Opt("microsoft teams"));
    EXPECT_EQ(canonical_flow_service_id_alias(catalog, "bucket only"), std::nullopt);
    EXPECT_TRUE(is_large_provider_service_id(catalog, "google"));
    EXPECT_FALSE(is_large_provider_service_id(catalog, "youtube"));
    EXPECT_EQ(provider_service_id_from_token(catalog, "-LIVE-"), Opt("microsoft"));
    EXPECT_EQ(specific_large_provider_service_from_hostname_id(catalog, "x.appspot.com", "google"), Opt("google cloud"));
    // A refinement found under another provider id gives none.
    EXPECT_EQ(specific_large_provider_service_from_hostname_id(catalog, "x.appspot.com", "microsoft"), std::nullopt);
}

// The forms without a catalog read the process's built-in catalog: the names it ships must
// come out as its rules say, for common hosts and for the rules' own corner cases.
TEST(NamingOnActiveCatalog, BuiltInCatalogNamesCommonHosts) {
    // Every expected value here comes from the shipped catalog's data, so changing that data
    // changes these rows. Class 0 rows are hosts whose candidate that catalog counts as a generic
    // provider bucket.
    struct Case {
        std::string host;
        Opt candidate;
        std::uint8_t identity_class;
    } cases[] = {
        {"rr4---sn-4g5e6nzz.googlevideo.com", "youtube", 2},
        {"mail.google.com", "gmail", 2},
        {"imap.gmail.com", "gmail", 2},
        {"www.netflix.com", "netflix", 2},                      // no rule: the main label's descriptor
        {"audio-ak-spotify-com.akamaized.net", "akamai", 2},    // a content network, not a generic bucket
        {"a248.e.akamai.net", "akamai", 2},
        {"d1234abcd.cloudfront.net", "amazon cloudfront", 2},
        {"teams.microsoft.com", "microsoft teams", 2},
        {"www.google.com", "www.google.com", 1},                // a large provider no refinement narrows
        {"i.ytimg.com", "youtube", 2},
        {"youtubei.googleapis.com", "youtube", 2},
        {"play.googleapis.com", "google apis", 2},
        {"drive.google.com", "google drive", 2},
        {"docs.google.com", "google docs", 2},
        {"meet.google.com", "google meet", 2},
        {"workspace.google.com", "google workspace", 2},
        {"lh3.googleusercontent.com", "google cloud", 2},
        {"fonts.gstatic.com", "google services", 0},
        {"storage.googleapis.com", "google apis", 2},
        {"ipv4-c001-lhr001-ix.1.oca.nflxvideo.net", "nflxvideo", 2},
        {"video-weaver.fra05.hls.ttvnw.net", "ttvnw", 2},
        {"api.spotify.com", "spotify", 2},
        {"us04web.zoom.us", "zoom", 2},
        {"edge.skype.com", "microsoft teams", 2},
        {"outlook.office365.com", "office365", 2},
        {"outlook.live.com", "outlook", 2},
        {"www.office.com", "microsoft 365", 2},
        {"login.microsoftonline.com", "login.microsoftonline.com", 1},
        {"tlu.dl.delivery.mp.microsoft.com", "tlu.dl.delivery.mp.microsoft.com", 1},
        {"mystorage.blob.core.windows.net", "azure", 2},
        {"wss-primary.slack.com", "slack", 2},
        {"gateway.discord.gg", "discord", 2},
        {"web.whatsapp.com", "whatsapp", 2},
        {"scontent-fra5-1.xx.fbcdn.net", "facebook", 2},
        {"edge-chat.messenger.com", "facebook messenger", 2},
        {"scontent.cdninstagram.com", "cdninstagram", 2},
        {"pbs.twimg.com", "x", 2},
        {"www.reddit.com", "reddit", 2},
        {"api.dropboxapi.com", "dropboxapi", 2},
        {"p52-contacts.icloud.com", "apple icloud", 2},
        {"swcdn.apple.com", "apple", 0},
        {"is1-ssl.mzstatic.com", "apple", 0},
        {"s3.eu-west-1.amazonaws.com", "amazon s3", 2},
        {"ec2.us-east-1.amazonaws.com", "amazon ec2", 2},
        {"ec2-54-1-2-3.compute-1.amazonaws.com", "amazon ec2", 2},
        {"a1234.awsglobalaccelerator.com", "amazon global accelerator", 2},
        {"sqs.us-east-1.amazonaws.com", "amazon aws", 0},
        {"github.com", "github", 2},
        {"objects.githubusercontent.com", "github", 2},
        {"chatgpt.com", "chatgpt", 2},
        {"api.openai.com", "openai", 2},
        {"duckduckgo.com", "duckduckgo", 2},
        {"www.bing.com", "bing", 2},
        {"steamcdn-a.akamaihd.net", "akamai", 2},
        {"cdnjs.cloudflare.com", "cloudflare", 2},
        {"global.fastly.net", "fastly", 2},
        {"one.one.one.one", "cloudflare dns", 2},               // an exact host name
        {"cloudflare-dns.com", "cloudflare dns", 2},
        {"dns.google", "dns.google", 1},
        {"dns.quad9.net", "quad9", 2},
        {"api-gateway.example-shop.net", "example shop", 2},
        {"dns.resolver.com", "resolver", 2},
        {"windowsupdate", "windows update", 2},
        {"wpad", "wpad", 1},
        {"10.1.2.3", std::nullopt, 3},
        {"", std::nullopt, 3},
    };
    // Each row checks the candidate and the class together; the IP literal and the empty host give
    // none and class 3.
    for (const auto& c : cases) {
        EXPECT_EQ(hostname_candidate_for_app_aggregation(c.host), c.candidate) << c.host;
        EXPECT_EQ(hostname_identity_class(c.host), c.identity_class) << c.host;
    }
}

}  // namespace
}  // namespace quillvane_naming
