/*
 * Tests two domain helpers with case tables. The first is the capture restart reason token parser:
 * surrounding white space is trimmed, including the Unicode spaces U+00A0 and U+3000, and the rest
 * must match the token exactly in case, separator and length. The parser is also checked to read
 * back each reason's own token. The second is the owned enrichment host matcher, given many
 * spellings of every entry in OWNED_ENRICHMENT_LOOKUP_HOSTS and a few unrelated or empty names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <cctype>
#include <string>
#include <vector>

#include "quillvane_domain/capture_restart_reason.hpp"
#include "quillvane_domain/enrichment_lookup.hpp"

namespace quillvane_domain {
namespace {

using Reason = HelperPacketCaptureRestartReason;

struct ReasonCase {
    std::string token;
    std::optional<Reason> expected;
};

TEST(CaptureRestartReason, FromTokenTrimsAndComparesExactly) {
    const ReasonCase cases[] = {
        {"expected_local_ips_changed", Reason::ExpectedLocalIpsChanged},
        {"topology_changed", Reason::TopologyChanged},
        {"structural_no_egress", Reason::StructuralNoEgress},
        {"capture_mismatch", Reason::CaptureMismatch},
        {"  topology_changed\t", Reason::TopologyChanged},
        {"\u00a0capture_mismatch\u3000", Reason::CaptureMismatch},
        {"Topology_Changed", std::nullopt},
        {"topology-changed", std::nullopt},
        {"topology_changed_x", std::nullopt},
        {"topology changed", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Reason::from_token(c.token), c.expected) << "token: " << c.token;
    }
}

TEST(CaptureRestartReason, TokenRoundTrips) {
    for (auto reason : {Reason::ExpectedLocalIpsChanged, Reason::TopologyChanged,
                        Reason::StructuralNoEgress, Reason::CaptureMismatch}) {
        EXPECT_EQ(Reason::from_token(Reason(reason).token()), Reason(reason));
    }
}

struct HostCase {
    std::string host;
    bool expected;
};

// Every owned host is tried with trailing dots, with brackets (even doubled and padded), with
// surrounding white space, with a leading dot, with subdomains and in upper case, and all of these
// must match. A label that only ends with the owned text ("evil"+host), or a name that merely
// starts with the host, must not.
TEST(OwnedEnrichmentLookupHost, MatchesOwnedHostsAndSubdomainsOnly) {
    std::vector<HostCase> cases;
    for (std::string_view owned_view : OWNED_ENRICHMENT_LOOKUP_HOSTS) {
        const std::string owned(owned_view);
        cases.push_back({owned, true});
        cases.push_back({owned + ".", true});
        cases.push_back({owned + "...", true});
        cases.push_back({"[" + owned + "]", true});
        cases.push_back({"[[ " + owned + " ]]", true});
        cases.push_back({"  " + owned + "\n", true});
        cases.push_back({"a.b." + owned, true});
        cases.push_back({"eu-west." + owned + ".", true});
        cases.push_back({"evil" + owned, false});
        cases.push_back({owned + ".evil.example", false});
        cases.push_back({"." + owned, true});
        std::string upper = owned;
        // Each char is cast to unsigned char first, because std::toupper on a negative char value
        // is undefined.
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        cases.push_back({upper, true});
        cases.push_back({"API." + upper + ".", true});
    }
    cases.push_back({"", false});
    cases.push_back({"   ", false});
    cases.push_back({"[]", false});
    cases.push_back({"...", false});
    cases.push_back({"arin.net", false});
    cases.push_back({"example.com", false});
    for (const auto& c : cases) {
        EXPECT_EQ(matches_owned_enrichment_lookup_host(c.host), c.expected) << "host: " << c.host;
    }
}

}  // namespace
}  // namespace quillvane_domain
