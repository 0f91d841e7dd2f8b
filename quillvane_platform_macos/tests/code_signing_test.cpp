/*
 * Tests the signing primitives that need no root: the requirement compiler and the exact text it
 * accepts, the canonical bytes a record is signed over, the signature file's round trip and strict
 * parser, signing and verification, and hex conversion. Records are built, signed with freshly
 * generated keys, formatted, parsed back and compared field by field. Each refusal table changes
 * one thing in a good input, so each entry shows a single rule.
 */
#include "quillvane_platform_macos/code_signing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace cs = quillvane_platform_macos::code_signing;

// A well-formed 32-byte key written as 64 hex digits, used wherever the key is not what a case
// tests.
const std::string KEY_HEX(64, 'a');

TEST(CompileRequirement, OnlyTheThreeClausesWithQuotedStrings) {
    // compiles says whether compile_requirement must accept; identifier and team are the values it
    // must extract, and they are checked only when it compiles.
    struct Case {
        const char* name;
        std::string text;
        std::string key;
        bool compiles;
        const char* identifier = "";
        const char* team = "";
    };
    const Case cases[] = {
        {"built_text", cs::requirement_text("com.example.app", "TEAM123"), KEY_HEX, true, "com.example.app", "TEAM123"},
        {"extra_blanks", "  anchor apple generic\tand identifier \"a.b\"\nand certificate leaf[subject.OU]=\"T\" ",
         KEY_HEX, true, "a.b", "T"},
        {"upper_case_key", cs::requirement_text("a", "b"), std::string(64, 'F'), true, "a", "b"},
        {"no_key", cs::requirement_text("a", "b"), "", false},
        {"short_key", cs::requirement_text("a", "b"), std::string(62, 'a'), false},
        {"key_not_hex", cs::requirement_text("a", "b"), std::string(63, 'a') + "g", false},
        {"other_anchor", "anchor apple and identifier \"a\" and certificate leaf[subject.OU] = \"b\"", KEY_HEX, false},
        {"or_instead_of_and", "anchor apple generic or identifier \"a\" and certificate leaf[subject.OU] = \"b\"",
         KEY_HEX, false},
        {"missing_team_clause", "anchor apple generic and identifier \"a\"", KEY_HEX, false},
        {"extra_clause", cs::requirement_text("a", "b") + " and identifier \"c\"", KEY_HEX, false},
        {"unquoted_identifier", "anchor apple generic and identifier a and certificate leaf[subject.OU] = \"b\"",
         KEY_HEX, false},
        {"unterminated_string", "anchor apple generic and identifier \"a and certificate leaf[subject.OU] = \"b\"",
         KEY_HEX, false},
        {"empty_identifier", cs::requirement_text("", "b"), KEY_HEX, false},
        {"other_certificate_field", "anchor apple generic and identifier \"a\" and certificate leaf[subject.CN] = \"b\"",
         KEY_HEX, false},
        {"stray_character", cs::requirement_text("a", "b") + ";", KEY_HEX, false},
        {"empty", "", KEY_HEX, false},
    };
    for (const auto& c : cases) {
        const auto requirement = cs::compile_requirement(c.text, c.key);
        ASSERT_EQ(requirement.has_value(), c.compiles) << c.name;
        if (requirement) {
            EXPECT_EQ(requirement->identifier, c.identifier) << c.name;
            EXPECT_EQ(requirement->team, c.team) << c.name;
            // The anchor must be the key's bytes whatever the case of its hex. For upper_case_key,
            // 64 F's give 32 bytes of 0xff, printed back as lower-case f's on both sides.
            EXPECT_EQ(cs::to_hex(requirement->anchor), cs::to_hex(*cs::from_hex<32>(c.key))) << c.name;
        }
    }
}

TEST(RequirementText, HasThePlatformForm) {
    EXPECT_EQ(cs::requirement_text("com.example.app", "ABCDE12345"),
              "anchor apple generic and identifier \"com.example.app\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
}

cs::SignedRecord sample_record() {
    // The digest bytes are 0, 1, ..., 31, so its hex starts with 000102, as the signature file
    // test expects.
    cs::SignedRecord record{"com.example.app", "TEAM", {}};
    for (std::size_t i = 0; i < record.executable_sha256.size(); ++i) {
        record.executable_sha256[i] = static_cast<std::uint8_t>(i);
    }
    return record;
}

TEST(CanonicalRecord, GoldenBytes) {
    const auto bytes = cs::canonical_record(cs::SignedRecord{"id", "T", {}});
    // The expected layout is the 29-byte header with its terminating zero, then each string as a
    // 4-byte big-endian length and its bytes ('id' is 0,0,0,2 then 'id'; 'T' is 0,0,0,1 then 'T'),
    // then the 32 digest bytes, all zero here.
    const std::string expected = std::string("quillvane-codesign-record-v1\0", 29) + std::string("\0\0\0\2id", 6) +
                                 std::string("\0\0\0\1T", 5) + std::string(32, '\0');
    EXPECT_EQ(bytes, expected);
    // Field boundaries are part of the signed bytes.
    EXPECT_NE(cs::canonical_record({"ab", "c", {}}), cs::canonical_record({"a", "bc", {}}));
}

TEST(SignatureFile, RoundTripAndStrictReading) {
    const auto keys = cs::generate_key_pair();
    cs::SignatureFile file{sample_record(), {}};
    file.signature = cs::sign_record(file.record, keys.secret_key);
    const std::string text = cs::format_signature_file(file);
    EXPECT_TRUE(text.starts_with("quillvane-codesign-v1\nidentifier com.example.app\nteam TEAM\nsha256 000102"));
    const auto parsed = cs::parse_signature_file(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->record.identifier, file.record.identifier);
    EXPECT_EQ(parsed->record.team, file.record.team);
    EXPECT_EQ(parsed->record.executable_sha256, file.record.executable_sha256);
    EXPECT_EQ(parsed->signature, file.signature);

    // Builds a variant of the good text with the first occurrence of from replaced. from must
    // occur: otherwise find returns npos and replace throws out_of_range.
    const auto replace = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"other_header", replace("-v1\n", "-v2\n")},
        {"no_final_newline", text.substr(0, text.size() - 1)},
        {"trailing_line", text + "extra 1\n"},
        {"swapped_lines", replace("identifier com.example.app\nteam TEAM\n", "team TEAM\nidentifier com.example.app\n")},
        {"blank_in_identifier", replace("identifier com.example.app", "identifier com example")},
        {"empty_team", replace("team TEAM", "team ")},
        {"short_digest", replace("sha256 00", "sha256 ")},
        {"digest_not_hex", replace("sha256 00", "sha256 zz")},
        {"carriage_return", replace("team TEAM\n", "team TEAM\r\n")},
        {"too_large", text + std::string(5000, '#')},
        {"empty", ""},
    };
    // Each variant differs from the good text in exactly one way, and every one must be refused.
    for (const auto& c : refused) {
        EXPECT_FALSE(cs::parse_signature_file(c.text).has_value()) << c.name;
    }
}

TEST(SignRecord, VerifiesOnlyTheSameRecordWithTheSameKey) {
    const auto keys = cs::generate_key_pair();
    const auto other = cs::generate_key_pair();
    const auto record = sample_record();
    const auto signature = cs::sign_record(record, keys.secret_key);
    EXPECT_TRUE(cs::verify_record(record, signature, keys.public_key));
    EXPECT_FALSE(cs::verify_record(record, signature, other.public_key));
    auto changed = record;
    // Flipping the lowest bit of the digest's last byte, changing the team by one letter, and
    // flipping the top bit of the signature's first byte must each make verification fail.
    changed.executable_sha256[31] ^= 1;
    EXPECT_FALSE(cs::verify_record(changed, signature, keys.public_key));
    changed = record;
    changed.team = "TEAN";
    EXPECT_FALSE(cs::verify_record(changed, signature, keys.public_key));
    auto flipped = signature;
    flipped[0] ^= 0x80;
    EXPECT_FALSE(cs::verify_record(record, flipped, keys.public_key));
}

// from_hex<N> accepts exactly 2N hex digits in either case: 64 upper-case A's pass for N = 32,
// while 65 characters or a blank in the last place are refused.
TEST(Hex, ExactLengthEitherCase) {
    EXPECT_EQ(cs::to_hex(std::array<std::uint8_t, 3>{0x00, 0xab, 0xff}), "00abff");
    EXPECT_TRUE(cs::from_hex<32>(std::string(64, 'A')).has_value());
    EXPECT_FALSE(cs::from_hex<32>(std::string(65, 'a')).has_value());
    EXPECT_FALSE(cs::from_hex<32>(std::string(63, 'a') + " ").has_value());
}

}  // namespace
