/*
 * Checks the JSON writer's compact output and string escaping, the reader's refusals with their
 * line and column, its nesting limit, its strict typing of unsigned integers, and read_record's
 * object and array forms of a record. Each refusal is compared word for word, so changing an
 * error's wording or position breaks these tests.
 */
#include <gtest/gtest.h>

#include <array>

#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/json_writer.hpp"

using namespace quillvane_support;
using namespace quillvane_support::json;

TEST(JsonWriter, WritesCompactRecords) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.field("schema_version", 4u);
    w.field("big", UINT64_MAX);
    // The input holds a literal backslash followed by n, control bytes 0x01 and 0x1f, DEL and é.
    // Only the quote, the backslash and C0 controls are escaped; DEL and non-ASCII bytes pass
    // through raw.
    w.field("text", std::string_view("q\"b\\n\n\t\x01\x1f\x7f\u00e9"));
    // An empty optional is written as null rather than left out.
    w.field("none", std::optional<std::string>{});
    w.field("flag", true);
    w.key("list");
    w.begin_array();
    w.unsigned_integer(1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out,
              "{\"schema_version\":4,\"big\":18446744073709551615,"
              "\"text\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f\u00e9\",\"none\":null,\"flag\":true,"
              "\"list\":[1,{},[]]}");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
    std::string out;
    // 0xFF is not UTF-8 and becomes U+FFFD, while backspace, form feed and carriage return get
    // their short escapes.
    write_string(out, "a\xFF\b\f\r");
    EXPECT_EQ(out, "\"a\uFFFD\\b\\f\\r\"");
}

TEST(JsonReader, RefusesWhatIsNotOneJsonValue) {
    struct Case {
        std::string_view input;
        std::string_view message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1\n,\"b\":x}", "expected value at line 2 column 6"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.input);
        ASSERT_FALSE(parsed) << c.input;
        // text() gives the message with its position. The nesting and u32 checks below compare
        // .message, which holds only the wording.
        EXPECT_EQ(parsed.error().text(), c.message) << c.input;
    }
}

TEST(JsonReader, NestingLimit) {
    std::string ok(128, '[');
    ok += std::string(128, ']');
    // 128 nested arrays is the deepest input accepted; one more level is refused.
    EXPECT_TRUE(parse(ok));
    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto parsed = parse(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "recursion limit exceeded");
}

TEST(JsonReader, UnsignedRangesAreCheckedOnTheToken) {
    struct Case {
        std::string_view input;
        std::string_view error;  // empty when accepted as u32
    } cases[] = {
        {"0", ""},
        {"4294967295", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"-0", "invalid type: floating point `-0.0`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected u32"},
        {"1e2", "invalid type: floating point `100.0`, expected u32"},
        {"\"5\"", "invalid type: string \"5\", expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
    };
    // Tokens with a minus zero, a fraction or an exponent are read as floating point and fail on
    // type, even when their value is integral. Only plain integer tokens get a range check, as
    // 4294967296 and -1 show.
    for (const auto& c : cases) {
        auto value = parse(c.input);
        ASSERT_TRUE(value) << c.input;
        auto read = read_u32(*value);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.input;
        } else {
            ASSERT_FALSE(read) << c.input;
            EXPECT_EQ(read.error().message, c.error);
        }
    }
    auto max = parse("18446744073709551615");
    EXPECT_EQ(*read_u64(*max), UINT64_MAX);
    // One past UINT64_MAX no longer fits an integer token, so the refusal is a type error on a
    // float rather than a range error.
    auto over = parse("18446744073709551616");
    EXPECT_EQ(read_u64(*over).error().message, "invalid type: floating point `18446744073709551616.0`, expected u64");
}

namespace {

struct Pair {
    std::uint64_t id = 0;
    std::string name;
};

// Field order sets the index passed to read_record's callback (0 for id, 1 for name) and the
// element order of the array form.
constexpr std::array<FieldSpec, 2> PAIR_FIELDS{{{"id"}, {"name"}}};

std::expected<Pair, std::string> read_pair(std::string_view text, UnknownFields unknown) {
    auto value = parse(text);
    if (!value) return std::unexpected(value.error().text());
    Pair pair;
    // The callback runs once per field with that field's index. An error it returns makes
    // read_record fail, and the text then carries the position of the field's value, as the `-1`
    // case shows.
    auto ok = read_record(*value, "Pair", PAIR_FIELDS, unknown, [&](std::size_t i, const Value& v) -> std::expected<void, Error> {
        if (i == 0) {
            auto id = read_u64(v);
            if (!id) return std::unexpected(id.error());
            pair.id = *id;
        } else {
            auto name = read_string(v);
            if (!name) return std::unexpected(name.error());
            pair.name = *name;
        }
        return {};
    });
    if (!ok) return std::unexpected(ok.error().text());
    return pair;
}

}  // namespace

TEST(JsonRecord, ObjectAndArrayForms) {
    // Object members may come in any order.
    auto object = read_pair(R"({"name":"x","id":3})", UnknownFields::Reject);
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->id, 3u);
    EXPECT_EQ(object->name, "x");
    auto array = read_pair(R"([4,"y"])", UnknownFields::Reject);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->id, 4u);
    EXPECT_TRUE(read_pair(R"({"id":1,"name":"a","extra":0})", UnknownFields::Ignore));

    struct Case {
        std::string_view input;
        std::string_view message;
    } cases[] = {
        {R"({"id":1,"name":"a","extra":0})", "unknown field `extra`, expected `id` or `name` at line 1 column 28"},
        {R"({"id":1,"id":2,"name":"a"})", "duplicate field `id` at line 1 column 14"},
        {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
        {R"([1])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        {R"([1,"a",2])", "trailing characters at line 1 column 8"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        {R"({"id":-1,"name":"a"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
    };
    // Under Reject an unknown field is refused, while Ignore skips it. A missing field is reported
    // at the end of the object. The array form needs exactly two elements, and a longer array
    // stops at the extra element.
    for (const auto& c : cases) {
        auto read = read_pair(c.input, UnknownFields::Reject);
        ASSERT_FALSE(read) << c.input;
        EXPECT_EQ(read.error(), c.message);
    }
}
