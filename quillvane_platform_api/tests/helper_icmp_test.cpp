// The ICMP probe request reader and the reply records' JSON.
#include "quillvane_platform_api/helper_icmp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillvane_platform_api::helper_icmp {
namespace {

// One row of the reader table, named so a failing row shows its name in the test's own name.
struct RequestCase {
    const char* name;
    std::string text;
    // The request read, or the start of the error text.
    std::optional<IcmpProbeRequestEnvelope> request;
    // The text the error must begin with; used only when no request is expected.
    std::string error_prefix;
    // Left empty, this part matches any error, since finding an empty string always succeeds at
    // position 0.
    std::string error_part = "";  // also inside the error text
};

class IcmpProbeRequestReaderTest : public testing::TestWithParam<RequestCase> {};

// An expected request must equal the whole read envelope; otherwise the read must fail, its text
// must begin with the prefix, and it must contain the part.
TEST_P(IcmpProbeRequestReaderTest, ReadsOrRefuses) {
    const RequestCase& c = GetParam();
    auto read = parse_icmp_probe_request(c.text);
    if (c.request) {
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, *c.request);
        return;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().starts_with(c.error_prefix)) << read.error();
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
}

// Every error from the JSON layer starts with this prefix; the text after it comes from the JSON
// reader.
const std::string JSON_ERROR = "invalid icmp probe request json: ";

// The rows cover both forms (an object with keys in any order and unknown keys skipped, and an
// array of exactly three values) and the 32-bit edge of timeout_ms: 4294967295 is read, 4294967296
// is refused. The last three rows give several faults at once: schema 2 with a blank target and
// zero timeout reports the schema, and a blank target with zero timeout reports the target. This
// shows the checks run in the order schema, target, timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, IcmpProbeRequestReaderTest,
    testing::Values(
        RequestCase{"object", R"({"schema_version":1,"target":"example.net","timeout_ms":250})",
                    IcmpProbeRequestEnvelope{1, "example.net", 250}, ""},
        RequestCase{"extra_key_ignored", R"({"timeout_ms":9,"extra":{"x":[1]},"target":"a","schema_version":1})",
                    IcmpProbeRequestEnvelope{1, "a", 9}, ""},
        RequestCase{"array", R"([1,"2001:db8::1",4294967295])", IcmpProbeRequestEnvelope{1, "2001:db8::1", 4294967295},
                    ""},
        RequestCase{"target_kept_with_blanks", R"({"schema_version":1,"target":" 192.0.2.1 ","timeout_ms":1})",
                    IcmpProbeRequestEnvelope{1, " 192.0.2.1 ", 1}, ""},
        RequestCase{"empty_text", "", std::nullopt, JSON_ERROR},
        RequestCase{"array_of_two", R"([1,"a"])", std::nullopt, JSON_ERROR, "invalid length 2"},
        RequestCase{"array_of_four", R"([1,"a",5,6])", std::nullopt, JSON_ERROR, "trailing characters"},
        RequestCase{"missing_key", R"({"schema_version":1,"target":"a"})", std::nullopt, JSON_ERROR,
                    "missing field `timeout_ms`"},
        RequestCase{"duplicate_key", R"({"schema_version":1,"target":"a","target":"b","timeout_ms":1})", std::nullopt,
                    JSON_ERROR, "duplicate field `target`"},
        RequestCase{"negative_timeout", R"({"schema_version":1,"target":"a","timeout_ms":-1})", std::nullopt,
                    JSON_ERROR},
        RequestCase{"timeout_beyond_32_bits", R"({"schema_version":1,"target":"a","timeout_ms":4294967296})",
                    std::nullopt, JSON_ERROR},
        RequestCase{"target_not_text", R"({"schema_version":1,"target":7,"timeout_ms":1})", std::nullopt, JSON_ERROR},
        RequestCase{"text_after_value", R"({"schema_version":1,"target":"a","timeout_ms":1} x)", std::nullopt,
                    JSON_ERROR},
        RequestCase{"schema_before_target", R"({"schema_version":2,"target":"  ","timeout_ms":0})", std::nullopt,
                    "icmp probe request schema mismatch: 2"},
        RequestCase{"target_before_timeout", R"({"schema_version":1,"target":" \t","timeout_ms":0})", std::nullopt,
                    "icmp probe request target is required"},
        RequestCase{"zero_timeout", R"({"schema_version":1,"target":"a","timeout_ms":0})", std::nullopt,
                    "icmp probe request timeout_ms must be >= 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Compact requests are read by a shortcut; texts at its edges must read exactly as the full
// reader reads them, result or error text.
TEST(IcmpProbeRequestReaderTest, ShortcutAgreesWithTheFullReader) {
    // Builds a request with the keys in order and no spaces; the target is pasted in unescaped, so
    // escape sequences in it reach the reader as JSON escapes.
    auto compact = [](std::string version, std::string target, std::string timeout) {
        return "{\"schema_version\":" + version + ",\"target\":\"" + target + "\",\"timeout_ms\":" + timeout + "}";
    };
    // Each text sits on or just past an edge: the largest and first too-large 32-bit timeouts,
    // longer digit runs, a leading zero, minus zero, a fraction, an exponent, a version with a
    // leading zero, empty and blank targets, escaped characters, bytes above ASCII, a raw tab
    // inside a string (JSON forbids unescaped control characters), blanks before and after, an
    // extra closing brace, and a text cut off after 40 characters.
    const std::vector<std::string> texts = {
        compact("1", "192.0.2.1", "1000"),
        compact("1", "192.0.2.1", "4294967295"),
        compact("1", "192.0.2.1", "4294967296"),
        compact("1", "192.0.2.1", "9999999999"),
        compact("1", "192.0.2.1", "12345678901"),
        compact("1", "192.0.2.1", "0100"),
        compact("1", "192.0.2.1", "-0"),
        compact("1", "192.0.2.1", "1.0"),
        compact("1", "192.0.2.1", "1e3"),
        compact("01", "192.0.2.1", "1"),
        compact("1", "", "1"),
        compact("1", " ", "1"),
        compact("1", "a\\u0062", "1"),
        compact("1", "a\\\"b", "1"),
        compact("1", "caf\xc3\xa9.example", "1"),
        compact("1", "tab\there", "1"),
        compact("1", "x", "1") + " ",
        compact("1", "x", "1") + "}",
        " " + compact("1", "x", "1"),
        compact("1", "x", "1").substr(0, 40),
    };
    for (const std::string& text : texts) {
        // The two results are compared whole, so an error must match to its last character, not
        // just in being an error.
        EXPECT_EQ(parse_icmp_probe_request(text), detail::parse_icmp_probe_request_in_full(text)) << text;
    }
}

// An observation with no round trip writes rtt_ms as null; a refused request writes observation as
// null. The error text is JSON-escaped, so its quotes and newline appear as \" and \n.
TEST(IcmpProbeRecordsTest, EnvelopesAreCompactWithEveryKeyInOrder) {
    IcmpProbeResponseEnvelope success;
    success.observation = IcmpProbeObservationRecord{true, 12, std::nullopt, "ipv6"};
    EXPECT_EQ(serialize(success),
              R"({"schema_version":1,"observation":{"success":true,"rtt_ms":12,"failure_class":null,)"
              R"("address_family":"ipv6"},"error":null})");

    IcmpProbeResponseEnvelope timeout;
    timeout.observation = IcmpProbeObservationRecord{false, std::nullopt, "timeout", "ipv4"};
    EXPECT_EQ(serialize(timeout),
              R"({"schema_version":1,"observation":{"success":false,"rtt_ms":null,"failure_class":"timeout",)"
              R"("address_family":"ipv4"},"error":null})");

    IcmpProbeResponseEnvelope refused;
    refused.error = "invalid icmp probe request json: \"quoted\"\n";
    EXPECT_EQ(serialize(refused),
              R"({"schema_version":1,"observation":null,"error":"invalid icmp probe request json: \"quoted\"\n"})");
}

}  // namespace
}  // namespace quillvane_platform_api::helper_icmp
