// The strict JSON reader behind every request record, policy file and catalog: one JSON
// value with only JSON white space around it, no byte-order mark, nesting of at most 128
// levels, number tokens kept exactly (so "-0", "1.0" and 2^64 are never taken as unsigned
// integers), object members kept in document order with repeated keys preserved, and
// record mapping (object or array form, unknown, duplicate and missing fields) with
// messages that name what was found, what was expected and where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillvane_support::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

struct Error {
    std::string message;
    Position position;
    // "{message} at line {line} column {column}"
    std::string text() const;
};

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_string() const { return kind_ == Kind::String; }

    bool boolean() const { return boolean_; }
    std::uint64_t unsigned_value() const { return unsigned_; }
    std::int64_t negative_value() const { return negative_; }
    double float_value() const { return float_; }
    // The decoded text of a string; the exact token of a number.
    const std::string& text() const { return text_; }
    const std::vector<Value>& items() const { return items_; }
    // Object members in document order, repeated keys included.
    const std::vector<Member>& members() const { return members_; }
    // The first member with this key, or null.
    const Value* find(std::string_view key) const;

    // Byte offsets in the source text: where the value starts and where it ends.
    std::size_t start_offset() const { return start_; }
    std::size_t end_offset() const { return end_; }
    Position end_position() const { return end_position_; }

    // How an error names this value: `string "x"`, "integer `5`", "floating point `1.5`",
    // "boolean `true`", "null", "sequence", "map".
    std::string describe() const;

private:
    friend class Parser;
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::uint64_t unsigned_ = 0;
    std::int64_t negative_ = 0;
    double float_ = 0;
    std::string text_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    Position end_position_;
};

struct ParseOptions {
    std::size_t max_depth = 128;
};

std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// Typed reads with the reader's messages ("invalid type: string \"x\", expected u32",
// "invalid value: integer `-1`, expected u64", ...), positioned at the value's end.
std::expected<std::uint64_t, Error> read_u64(const Value& value);
std::expected<std::uint32_t, Error> read_u32(const Value& value);
std::expected<std::uint16_t, Error> read_u16(const Value& value);
std::expected<std::uint8_t, Error> read_u8(const Value& value);
std::expected<std::int64_t, Error> read_i64(const Value& value);
std::expected<double, Error> read_f64(const Value& value);
std::expected<bool, Error> read_bool(const Value& value);
std::expected<std::string, Error> read_string(const Value& value);
// A JSON array of strings.
std::expected<std::vector<std::string>, Error> read_string_list(const Value& value);

// An error positioned at the end of `at`.
Error error_at(const Value& at, std::string message);
// "invalid type: {found}, expected {expected}"
Error invalid_type(const Value& found, std::string_view expected);

enum class UnknownFields { Reject, Ignore };

struct FieldSpec {
    std::string_view name;
    // May be missing from the object form (then the field is absent); null is still a value.
    bool optional = false;
};

// Maps a record given as an object or as an array of its values in declaration order onto
// its fields. `visit(index, value)` is called for each field present: in document order for
// the object form, in declaration order for the array form; its error stops the reading.
// Errors: "invalid type: {found}, expected struct {record}", "unknown field `{k}`, expected
// one of `a`, `b`" (with UnknownFields::Reject), "duplicate field `{k}`", "missing field
// `{k}`" (the first missing one in declaration order), "invalid length {n}, expected struct
// {record} with {m} elements", and "trailing characters" for extra array elements.
template <class Visit>
std::expected<void, Error> read_record(const Value& value, std::string_view record,
                                       std::span<const FieldSpec> fields, UnknownFields unknown,
                                       Visit&& visit);

// "unknown field `{key}`, expected one of `a`, `b`" (or "expected `a`", "expected `a` or `b`").
std::string unknown_field_message(std::string_view key, std::span<const FieldSpec> fields);

// ---- implementation of the template ----

template <class Visit>
std::expected<void, Error> read_record(const Value& value, std::string_view record,
                                       std::span<const FieldSpec> fields, UnknownFields unknown,
                                       Visit&& visit) {
    if (value.kind() == Value::Kind::Array) {
        const auto& items = value.items();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= items.size()) {
                return std::unexpected(error_at(
                    value, "invalid length " + std::to_string(items.size()) + ", expected struct " +
                               std::string(record) + " with " + std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements")));
            }
            if (auto visited = visit(i, items[i]); !visited) {
                return visited;
            }
        }
        if (items.size() > fields.size()) {
            return std::unexpected(error_at(items[fields.size()], "trailing characters"));
        }
        return {};
    }
    if (value.kind() != Value::Kind::Object) {
        return std::unexpected(invalid_type(value, "struct " + std::string(record)));
    }
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.members()) {
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index == fields.size()) {
            if (unknown == UnknownFields::Reject) {
                return std::unexpected(error_at(member, unknown_field_message(key, fields)));
            }
            continue;
        }
        if (seen[index]) {
            return std::unexpected(error_at(member, "duplicate field `" + key + "`"));
        }
        seen[index] = true;
        if (auto visited = visit(index, member); !visited) {
            return visited;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) {
            return std::unexpected(error_at(value, "missing field `" + std::string(fields[i].name) + "`"));
        }
    }
    return {};
}

}  // namespace quillvane_support::json
