/*
 * Exercises ActiveCatalogSlot, whose current() hands out catalog handles and whose
 * replace_authenticated_matcher_snapshot_json swaps in a signed matcher snapshot. It also uses the
 * signing helpers that produce the digests and signatures the slot checks. The ReplacementSlot
 * fixture starts from the fixture catalog at version 3, signed by a fresh key. A table-driven test
 * walks rejected and unchanged outcomes, and other tests check the replaced catalog, concurrent
 * readers and writers, and the tool's request line. Separate tests cover how a broken bundled
 * source is reported, how its first use ends the process, and the process-wide catalog with the
 * build's development key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/signing.hpp"
#include "quillvane_support/json_reader.hpp"
#include "support/catalog_fixture.hpp"

namespace quillvane_service_catalog {
namespace {

using active_catalog_set::ActiveCatalogSlot;
using active_catalog_set::TrustedCatalogSource;

SigningKey new_key() {
    auto key = generate_signing_key();
    EXPECT_TRUE(key);
    return *key;
}

// value_or leaves the record text empty when signing fails, so the failure shows up in later
// checks instead of throwing here.
TrustedCatalogSource source_signed_by(const SigningKey& key, const std::string& catalog_text) {
    auto record = signature_record_for_catalog(key, catalog_text);
    EXPECT_TRUE(record) << record.error();
    return {catalog_text, record.value_or(""), key.public_key};
}

// The fixture catalog (version 3) in a slot of its own, trusting a key of its own.
class ReplacementSlot : public ::testing::Test {
protected:
    SigningKey key = new_key();
    ServiceCatalog fixture = testing::fixture_catalog();
    // Declared after key because members initialize in declaration order and the slot's source is
    // signed with that key.
    ActiveCatalogSlot slot{source_signed_by(key, testing::fixture_catalog_text())};

    // Changes only the version, so a newer version carries exactly the fixture's matcher content.
    ServiceMatcherSnapshot snapshot_version(std::uint64_t version) const {
        ServiceMatcherSnapshot snapshot = fixture.matcher_snapshot();
        snapshot.catalog_version = version;
        return snapshot;
    }

    // Signs and digests exactly the bytes submitted, so only the content of json decides the
    // outcome.
    Result<bool> replace(const std::string& json) {
        return slot.replace_authenticated_matcher_snapshot_json(json, catalog_digest(json), sign_catalog_bytes(key, json));
    }
};

// A result of true means the snapshot equals the active one and nothing changed, while false means
// a replacement happened. Errors must leave the slot as it was.
TEST_F(ReplacementSlot, OutcomesOfOneReplacementEach) {
    const std::string unchanged = canonical_json(fixture.matcher_snapshot());
    const std::string newer = canonical_json(snapshot_version(4));
    const std::string other_key_signature = sign_catalog_bytes(new_key(), newer);
    const std::string signature = sign_catalog_bytes(key, newer);
    const std::string digest = catalog_digest(newer);
    std::string upper_digest = digest;
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string reindented = newer;
    // Inserts a line break after the opening brace: the same JSON with different bytes, so the
    // signature over newer no longer holds.
    reindented.insert(1, "\n  ");
    const std::string sixty_three_bytes = encode_base64(std::vector<std::uint8_t>(63, 7));
    // 300 bytes encode to 400 characters that decode_base64 decodes whole, so this fails as a
    // signature of the wrong size rather than as bad Base64.
    const std::string long_base64 = encode_base64(std::vector<std::uint8_t>(300, 7));
    // A 64-byte signature ends in two padding characters. Cutting at the first '=' leaves 86
    // characters, which the original variant rejects.
    const std::string unpadded = signature.substr(0, signature.find('='));
    ServiceMatcherSnapshot dropped = snapshot_version(4);
    std::erase_if(dropped.services, [](const auto& s) { return s.service_id == "bucket only"; });
    std::erase_if(dropped.flow_services, [](const auto& f) { return f.service_id == "bucket only"; });
    ServiceMatcherSnapshot bad_schema = snapshot_version(4);
    bad_schema.schema_version = 3;
    // Spaces pad the unchanged snapshot to exactly MAX_MATCHER_SNAPSHOT_BYTES without changing its
    // content, so at the limit it still counts as unchanged.
    std::string at_limit = unchanged + std::string(MAX_MATCHER_SNAPSHOT_BYTES - unchanged.size(), ' ');
    std::string over_limit = at_limit + " ";

    struct Case {
        const char* name;
        std::string json;
        std::string digest;
        std::string signature;
        Result<bool> expected;
    };
    auto signed_case = [&](const char* name, const std::string& json, Result<bool> expected) {
        return Case{name, json, catalog_digest(json), sign_catalog_bytes(key, json), std::move(expected)};
    };
    // The unsigned oversized case fails on its signature, not its size, which shows the signature
    // is checked before the size limit. The digest cases carry valid signatures, so only their
    // digest can fail.
    const Case cases[] = {
        signed_case("the active catalog's own snapshot", unchanged, true),
        signed_case("same content in the compact form", write_matcher_snapshot_compact(fixture.matcher_snapshot()), true),
        signed_case("same content at exactly the size limit", at_limit, true),
        signed_case("one byte over the size limit", over_limit, quillvane_support::error("service matcher snapshot exceeds 49152 bytes")),
        {"over the size limit, unsigned", over_limit, catalog_digest(over_limit), signature, quillvane_support::error("service catalog signature is invalid")},
        {"signature without its padding", newer, digest, unpadded, quillvane_support::error("service catalog signature is not valid base64")},
        {"signature with bytes above 0x7F", newer, digest, "b\x8e\x9d\xb8\xca\xbc\x9e\xab\x87\x8e\x9d\xb8", quillvane_support::error("service catalog signature is not valid base64")},
        {"signature outside the alphabet", newer, digest, "*" + signature.substr(1), quillvane_support::error("service catalog signature is not valid base64")},
        {"signature of 63 bytes", newer, digest, sixty_three_bytes, quillvane_support::error("service catalog signature is invalid")},
        {"long valid Base64", newer, digest, long_base64, quillvane_support::error("service catalog signature is invalid")},
        {"empty signature", newer, digest, "", quillvane_support::error("service catalog signature is invalid")},
        {"signed by another key", newer, digest, other_key_signature, quillvane_support::error("service catalog signature is invalid")},
        {"re-indented after signing", reindented, catalog_digest(reindented), signature, quillvane_support::error("service catalog signature is invalid")},
        {"digest of 63 digits", newer, digest.substr(1), signature, quillvane_support::error("service matcher snapshot digest does not match")},
        {"digest of other bytes", newer, catalog_digest(unchanged), signature, quillvane_support::error("service matcher snapshot digest does not match")},
        signed_case("not a snapshot", "{\"schema_version\":2}", quillvane_support::error("service matcher snapshot JSON is invalid: missing field `catalog_version` at line 1 column 20")),
        signed_case("fails validation", canonical_json(bad_schema), quillvane_support::error("unsupported service catalog schema 3")),
        signed_case("newer but drops a service", canonical_json(dropped), quillvane_support::error("service catalog successor removed service bucket only")),
        signed_case("older version", canonical_json(snapshot_version(2)), quillvane_support::error("service matcher version 2 must be newer than active version 3")),
    };
    // After each case, whether it failed or matched the active catalog, the version, generation
    // and publication must still be those of the fixture.
    const std::uint64_t generation = slot.generation();
    for (const auto& c : cases) {
        auto result = slot.replace_authenticated_matcher_snapshot_json(c.json, c.digest, c.signature);
        EXPECT_EQ(result, c.expected) << c.name << ": " << (result ? "" : result.error());
        EXPECT_EQ(slot.current()->catalog_version, 3u) << c.name;
        EXPECT_EQ(slot.generation(), generation) << c.name;
        EXPECT_EQ(slot.current()->published_at, fixture.published_at) << c.name;
    }
}

TEST_F(ReplacementSlot, ReplacedCatalogCarriesOnlyTheMatcherFields) {
    const ServiceCatalogHandle before = slot.current();
    const std::uint64_t generation = slot.generation();
    const std::string newer = canonical_json(snapshot_version(4));
    // Upper-case digest with a line break, signature with white space around it.
    std::string digest = catalog_digest(newer);
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Upper-case digits and surrounding white space must be accepted in both the digest and the
    // signature.
    auto result = slot.replace_authenticated_matcher_snapshot_json(newer, " " + digest + "\n",
                                                                   "\n" + sign_catalog_bytes(key, newer) + " ");
    // false marks an actual replacement, which must advance the generation.
    ASSERT_EQ(result, Result<bool>(false));
    EXPECT_GT(slot.generation(), generation);
    const ServiceCatalogHandle after = slot.current();
    EXPECT_EQ(after->catalog_version, 4u);
    EXPECT_EQ(after->published_at, "matcher-snapshot");
    EXPECT_EQ(after->identity_generation, 2u);
    // Services rebuilt from a snapshot carry only matcher data: the display name equals the id,
    // the category is Infrastructure, and there is no organization.
    for (const auto& service : after->services) {
        EXPECT_EQ(service.display_name, service.service_id);
        EXPECT_EQ(service.category, ServiceCategory::Infrastructure);
        EXPECT_FALSE(service.organization_id);
        EXPECT_FALSE(service.organization);
    }
    EXPECT_TRUE(after->is_large_provider("google"));
    EXPECT_EQ(after->matcher_snapshot(), snapshot_version(4));
    // A handle taken before still shows the catalog it was taken from.
    EXPECT_EQ(before->catalog_version, 3u);
    EXPECT_EQ(before->service("youtube")->display_name, "YouTube");

    // The same snapshot again changes nothing; the same version with one token more fails.
    EXPECT_EQ(replace(newer), Result<bool>(true));
    // The same version as the active one but with different content is refused, and current()
    // still returns the very same handle.
    ServiceMatcherSnapshot more = snapshot_version(4);
    more.provider_tokens[0].tokens.push_back("gmail-extra");
    EXPECT_EQ(replace(canonical_json(more)),
              Result<bool>(quillvane_support::error("service matcher version 4 must be newer than active version 4")));
    EXPECT_EQ(slot.current(), after);
}

// Three readers poll while two writers each submit versions 4 to 24 in order, so the writers race
// on each version.
TEST_F(ReplacementSlot, ConcurrentReadersAndReplacementsStayOrdered) {
    constexpr std::uint64_t LAST = 24;
    std::vector<std::string> snapshots;
    for (std::uint64_t v = 4; v <= LAST; ++v) snapshots.push_back(canonical_json(snapshot_version(v)));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            std::uint64_t seen = 0;
            // A handle kept while the generation read before taking it holds.
            ServiceCatalogHandle kept;
            std::uint64_t kept_generation = 0;
            // Takes a new handle only when the generation has moved since the kept one was taken.
            auto refresh = [&] {
                const std::uint64_t generation = slot.generation();
                if (!kept || generation != kept_generation) {
                    kept = slot.current();
                    kept_generation = generation;
                }
            };
            while (!done.load()) {
                auto handle = slot.current();
                // Versions seen by one reader must never go back, and every version must keep
                // resolving the alias yt to youtube.
                if (handle->catalog_version < seen || handle->canonical_flow_service_id("yt") != "youtube") {
                    failures.fetch_add(1);
                }
                seen = handle->catalog_version;
                refresh();
                // The kept handle must never be older than the handle this reader has just seen.
                if (kept->catalog_version < seen) failures.fetch_add(1);
            }
            // Every replacement is over: the kept handle is the last catalog.
            refresh();
            if (kept->catalog_version != LAST) failures.fetch_add(1);
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&] {
            for (const auto& json : snapshots) {
                auto result = replace(json);
                // Either this writer replaced it, or it met its own snapshot or a newer one.
                if (!result && result.error().find("must be newer than active version") == std::string::npos) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    // done is set only after both writers have finished, so each reader's final refresh must see
    // version 24.
    done.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(slot.current()->catalog_version, LAST);
}

// Each case breaks one part of a correctly signed source and expects build_initial_catalog to fail
// with an error that starts with the given text. The unbroken source must build.
TEST(InitialCatalog, BuiltInDataThatFailsItsChecksIsNamed) {
    const SigningKey key = new_key();
    const std::string text = testing::fixture_catalog_text();
    const TrustedCatalogSource good = source_signed_by(key, text);
    ASSERT_TRUE(active_catalog_set::build_initial_catalog(good));

    struct Case {
        const char* name;
        std::function<void(TrustedCatalogSource&)> mutate;
        std::string error_start;
    } cases[] = {
        {"catalog invalid", [](auto& s) { s.catalog_text = "[]"; }, "bundled service catalog is invalid: service catalog JSON is invalid: "},
        {"record unreadable", [](auto& s) { s.signature_record_text = "{}"; }, "bundled service catalog signature is invalid: missing field `schema_version`"},
        {"other key", [](auto& s) { s.public_key = new_key().public_key; }, "bundled service catalog signature is valid"},
        {"catalog text changed after signing", [](auto& s) { s.catalog_text.replace(s.catalog_text.find("\"Zoom\""), 6, "\"Zoom!\""); }, "bundled service catalog signature is valid"},
        {"matcher signature of another catalog", [&](auto& s) {
             auto record = read_catalog_signature(s.signature_record_text);
             // Rewrites the record as an array whose two signature slots both hold the body
             // signature, so the body still verifies and only the matcher signature fails.
             s.signature_record_text = "[2,\"k\",\"" + record->signature + "\",\"" + record->signature + "\"]";
         }, "bundled service matcher signature is valid"},
    };
    for (const auto& c : cases) {
        TrustedCatalogSource source = good;
        c.mutate(source);
        auto built = active_catalog_set::build_initial_catalog(source);
        ASSERT_FALSE(built) << c.name;
        EXPECT_TRUE(built.error().starts_with(c.error_start)) << c.name << ": " << built.error();
    }
}

TEST(InitialCatalogDeathTest, FirstUseOfABrokenSlotEndsTheProcess) {
    // The threadsafe style runs the death statement in a freshly started process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const SigningKey key = new_key();
    TrustedCatalogSource source = source_signed_by(key, testing::fixture_catalog_text());
    source.public_key = new_key().public_key;
    // Building a slot from a source that trusts another key and taking its catalog must end the
    // process, with the message prefixed by quillvane_service_catalog.
    EXPECT_DEATH(
        {
            ActiveCatalogSlot slot(source);
            (void)slot.current();
        },
        "quillvane_service_catalog: bundled service catalog signature is valid");
}

// The process-wide catalog and the development key the build left for tests.
TEST(ProcessCatalog, AcceptsItsOwnSnapshotAndANewerOneSignedWithTheBuildKey) {
    const std::filesystem::path secret = std::filesystem::path(QUILLVANE_BINARY_DIR) / "catalog-signing/secret.key";
    // The test is skipped when the build left no development key on disk.
    if (!std::filesystem::exists(secret)) GTEST_SKIP() << "no development signing key (release key build)";
    auto key = read_signing_key_file(secret);
    ASSERT_TRUE(key) << key.error();
    // The key must be the one the built-in catalog trusts, or nothing signed below could verify.
    ASSERT_EQ(key->public_key, builtin_public_key());

    // The built-in catalog's own matcher snapshot with its matcher signature: unchanged.
    auto record = read_catalog_signature(builtin_catalog_signature_text());
    ASSERT_TRUE(record);
    const std::string own = canonical_json(active_matcher_catalog()->matcher_snapshot());
    // The record's matcher signature covers the canonical JSON of the active snapshot, so
    // resubmitting that snapshot counts as unchanged.
    EXPECT_EQ(replace_authenticated_matcher_snapshot_json(own, catalog_digest(own), record->matcher_signature),
              Result<bool>(true));

    // A newer one replaces it; run in a child so the rest of this process keeps the built-in.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The replacement runs in a child that reports through its exit code, so the parent keeps the
    // built-in version 1, as checked afterwards.
    EXPECT_EXIT(
        {
            ServiceMatcherSnapshot newer = active_matcher_catalog()->matcher_snapshot();
            newer.catalog_version += 1;
            const std::string json = canonical_json(newer);
            auto replaced = replace_authenticated_matcher_snapshot_json(json, catalog_digest(json),
                                                                        sign_catalog_bytes(*key, json));
            const bool ok = replaced == Result<bool>(false) && active_matcher_catalog()->catalog_version == 2;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(active_matcher_catalog()->catalog_version, 1u);
}

}  // namespace
}  // namespace quillvane_service_catalog

namespace quillvane_service_catalog {
namespace {

// The request line the catalog tool prints is accepted as it stands.
TEST_F(ReplacementSlot, RequestLineCarriesSnapshotDigestAndSignature) {
    // Version 5 directly follows active version 3, so skipping a version is accepted.
    const std::string snapshot = canonical_json(snapshot_version(5));
    const std::string line = catalog_request_line(key, snapshot);
    // The request must fit on a single line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto parsed = quillvane_support::json::parse(line);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->members().size(), 4u);
    EXPECT_EQ(parsed->members()[0].first, "schema_version");
    EXPECT_EQ(parsed->find("schema_version")->unsigned_value(), 1u);
    EXPECT_EQ(parsed->find("catalog_json")->text(), snapshot);
    // The parsed fields, passed on without change, must replace the catalog.
    EXPECT_EQ(slot.replace_authenticated_matcher_snapshot_json(parsed->find("catalog_json")->text(),
                                                               parsed->find("digest")->text(),
                                                               parsed->find("signature")->text()),
              Result<bool>(false));
    EXPECT_EQ(slot.current()->catalog_version, 5u);
}

}  // namespace
}  // namespace quillvane_service_catalog
