/*
 * Parses JSON text into a tree of Value objects with a recursive-descent Parser and offers typed
 * reads over that tree. The Parser moves one byte offset through the text; each parse_* method
 * advances it past its own token, fills the Value it was handed in place, and returns an Error on
 * the first failure, which ends the parse. Each finished value records its start and end offsets
 * and the line and column where it ended, which error_at and the read_* helpers use to position
 * their messages. Messages name what was found through Value::describe.
 */
#include "quillvane_support/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "quillvane_support/text.hpp"

namespace quillvane_support::json {

std::string Error::text() const {
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// Linear scan in document order, so with a repeated key the earliest member wins; no match gives
// null.
const Value* Value::find(std::string_view key) const {
    for (const auto& member : members_) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

namespace {

// to_chars gives the shortest text that reads back to the same double; text with no dot, exponent
// or 'n' gets ".0", so 3.0 prints as "3.0" rather than "3", while "inf" and "nan" contain 'n' and
// stay as they are.
std::string float_text(double value) {
    char digits[40];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    std::string text(digits, end);
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace

std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return boolean_ ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(unsigned_) + "`";
        case Kind::Negative: return "integer `" + std::to_string(negative_) + "`";
        case Kind::Float: return "floating point `" + float_text(float_) + "`";
        // Quotation marks and backslashes in the text are preceded by a backslash; other bytes are
        // copied unchanged.
        case Kind::String: {
            std::string out = "string \"";
            for (char c : text_) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            return out + "\"";
        }
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return "value";
}

class Parser {
public:
    Parser(std::string_view text, ParseOptions options) : text_(text), options_(options) {}

    // Empty or all-white-space input fails before parse_value, which reads the first byte without
    // a bounds check.
    std::expected<Value, Error> run() {
        skip_ws();
        if (at_end()) {
            return fail_here("EOF while parsing a value");
        }
        Value root;
        if (auto ok = parse_value(root, 0); !ok) {
            return std::unexpected(ok.error());
        }
        skip_ws();
        // Anything but white space after the root, e.g. "1 2", fails positioned on the extra byte.
        if (!at_end()) {
            return fail_peek("trailing characters");
        }
        return root;
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    // No bounds check: every caller tests at_end first.
    char peek() const { return text_[pos_]; }

    // Only the four JSON white space bytes are skipped; a byte-order mark or any other byte stops
    // the scan and is then reported as an unexpected value or as trailing characters.
    void skip_ws() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    Position position_at(std::size_t consumed) const {
        Position p;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++p.line;
                line_start = i + 1;
            }
        }
        p.column = static_cast<std::uint32_t>(consumed - line_start);
        return p;
    }

    // Positions the error after the bytes consumed so far; used when a token fails after it was
    // read, or at end of text.
    std::unexpected<Error> fail_here(std::string message) const {
        return std::unexpected(Error{std::move(message), position_at(pos_)});
    }
    // An error about the byte about to be read: it counts as consumed.
    std::unexpected<Error> fail_peek(std::string message) const {
        // With pos_ at 3 the position covers 4 bytes; at end of text the offset is clamped to the
        // text size.
        return std::unexpected(Error{std::move(message), position_at(std::min(pos_ + 1, text_.size()))});
    }

    // end_ is one past the last byte of the value; runs only after a successful parse.
    void finish(Value& value, std::size_t start) {
        value.start_ = start;
        value.end_ = pos_;
        value.end_position_ = position_at(pos_);
    }

    // Dispatches on the first byte, which must exist. Depth grows by one only on entering an array
    // or object, so the root array is at depth 1 and scalars never count toward the limit.
    std::expected<void, Error> parse_value(Value& value, std::size_t depth) {
        std::size_t start = pos_;
        char c = peek();
        switch (c) {
            case 'n':
            case 't':
            case 'f':
                if (auto ok = parse_literal(value); !ok) return ok;
                break;
            case '"':
                value.kind_ = Value::Kind::String;
                if (auto ok = parse_string(value.text_); !ok) return ok;
                break;
            case '[':
                if (auto ok = parse_array(value, depth + 1); !ok) return ok;
                break;
            case '{':
                if (auto ok = parse_object(value, depth + 1); !ok) return ok;
                break;
            // Any other first byte, including '+' or a leading '.', cannot start a value.
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    if (auto ok = parse_number(value); !ok) return ok;
                } else {
                    return fail_peek("expected value");
                }
        }
        // Recorded for every kind after the nested parse has moved pos_ past the whole value.
        finish(value, start);
        return {};
    }

    // Matches the literal byte by byte: "nul" at end reports EOF, "nux" reports the mismatching
    // byte; letters after a complete word, as in "nullx", are left for the caller, which fails on
    // them as trailing characters or a missing separator.
    std::expected<void, Error> expect_word(std::string_view word) {
        for (char expected : word) {
            if (at_end()) {
                return fail_here("EOF while parsing a value");
            }
            if (peek() != expected) {
                return fail_peek("expected ident");
            }
            ++pos_;
        }
        return {};
    }

    std::expected<void, Error> parse_literal(Value& value) {
        char c = peek();
        if (c == 'n') {
            value.kind_ = Value::Kind::Null;
            return expect_word("null");
        }
        value.kind_ = Value::Kind::Bool;
        // Only 'n', 't' or 'f' reach here, so any byte other than 't' means false.
        value.boolean_ = c == 't';
        return expect_word(c == 't' ? "true" : "false");
    }

    // Checks the token against the JSON number grammar first, then converts it: integer tokens
    // become Unsigned or, with a minus sign, Negative, and everything else is converted as a
    // double.
    std::expected<void, Error> parse_number(Value& value) {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++pos_;
        }
        // A lone "-" at end reports EOF; "-x" reports an invalid number at the x.
        if (at_end()) {
            return fail_here("EOF while parsing a value");
        }
        // A leading zero may not be followed by another digit, so "01" fails at its second byte
        // while "0" and "0.5" pass.
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') {
                return fail_peek("invalid number");
            }
        } else if (peek() >= '1' && peek() <= '9') {
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return fail_peek("invalid number");
        }
        bool is_float = false;
        // A dot needs at least one digit after it: "1." at end reports EOF, "1.x" reports the x.
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) {
                return at_end() ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        // The exponent takes one optional sign and then needs at least one digit; "1e+5" passes,
        // "1e+" fails.
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end() || !(peek() >= '0' && peek() <= '9')) {
                return at_end() ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
            }
            while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        }
        // The token excludes surrounding white space and is kept for integers and floats alike, so
        // text() returns exactly what the document held.
        std::string_view token = text_.substr(start, pos_ - start);
        value.text_ = std::string(token);
        if (!is_float) {
            if (!negative) {
                std::uint64_t parsed = 0;
                auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
                // from_chars reports an error for values above UINT64_MAX, e.g.
                // 18446744073709551616, and the token then falls through to the double conversion.
                if (ec == std::errc() && ptr == token.data() + token.size()) {
                    value.kind_ = Value::Kind::Unsigned;
                    value.unsigned_ = parsed;
                    return {};
                }
            } else {
                std::int64_t parsed = 0;
                auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
                // The nonzero check sends "-0" to the double conversion, where it becomes -0.0;
                // values below INT64_MIN fall through the same way.
                if (ec == std::errc() && ptr == token.data() + token.size() && parsed != 0) {
                    value.kind_ = Value::Kind::Negative;
                    value.negative_ = parsed;
                    return {};
                }
            }
        }
        // Fractions, exponents, "-0" and integers beyond 64 bits are floating point.
        double parsed = 0;
        auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
        if (ec == std::errc::result_out_of_range || !std::isfinite(parsed)) {
            if (ec == std::errc::result_out_of_range && std::abs(parsed) < 1.0) {
                parsed = negative ? -0.0 : 0.0;
            } else {
                return fail_here("number out of range");
            }
        } else if (ec != std::errc() || ptr != token.data() + token.size()) {
            // A token the grammar accepted but from_chars did not consume completely is reported
            // as invalid.
            return fail_here("invalid number");
        }
        value.kind_ = Value::Kind::Float;
        value.float_ = parsed;
        return {};
    }

    // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9. A
    // non-hex byte is reported on itself, running out of text as EOF.
    std::expected<unsigned, Error> parse_hex4() {
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) {
                return fail_here("EOF while parsing a string");
            }
            char c = peek();
            unsigned digit = 0;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else return fail_peek("invalid escape");
            code = (code << 4) | digit;
            ++pos_;
        }
        return code;
    }

    // Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range; e.g. U+00E9 is 233, giving
    // 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Starts at the opening quotation mark and appends the decoded text to `out`. Unescaped bytes
    // are copied in runs: run_start marks the first byte not yet appended, and a run is flushed
    // when a quotation mark or backslash ends it.
    std::expected<void, Error> parse_string(std::string& out) {
        ++pos_;  // opening quotation mark
        std::size_t run_start = pos_;
        while (true) {
            if (at_end()) {
                return fail_here("EOF while parsing a string");
            }
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                out.append(text_.substr(run_start, pos_ - run_start));
                ++pos_;
                break;
            }
            // Raw bytes below 0x20, tab and newline included, must be escaped; bytes from 0x80 up
            // pass here and are checked only once the whole string has been read.
            if (c < 0x20) {
                return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            // Flush the pending run before the escape's decoded bytes so the output keeps document
            // order.
            out.append(text_.substr(run_start, pos_ - run_start));
            ++pos_;
            if (at_end()) {
                return fail_here("EOF while parsing a string");
            }
            char escape = peek();
            ++pos_;
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto first = parse_hex4();
                    if (!first) return std::unexpected(first.error());
                    char32_t cp = *first;
                    // A trailing surrogate cannot begin a pair and is rejected on its own.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail_here("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!(text_.substr(pos_, 2) == "\\u")) {
                            return fail_here("unexpected end of hex escape");
                        }
                        pos_ += 2;
                        auto second = parse_hex4();
                        if (!second) return std::unexpected(second.error());
                        if (*second < 0xDC00 || *second > 0xDFFF) {
                            return fail_here("lone leading surrogate in hex escape");
                        }
                        // E.g. D83D then DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // pos_ has already moved past the escape letter, so the error position counts
                    // it as consumed.
                    return fail_here("invalid escape");
            }
            // The next literal run starts right after the escape sequence.
            run_start = pos_;
        }
        // Checked once over the whole decoded string; a failure is positioned after the closing
        // quotation mark, not at the offending byte.
        if (!is_valid_utf8(out)) {
            return fail_here("invalid unicode code point");
        }
        return {};
    }

    // Called with pos_ on the opening bracket; with the default limit of 128, the 128th nested
    // container is accepted and the 129th fails on its bracket.
    std::expected<void, Error> enter(std::size_t depth) {
        if (depth > options_.max_depth) {
            return fail_peek("recursion limit exceeded");
        }
        return {};
    }

    // Items are parsed at the array's own depth; parse_value adds one only for nested containers.
    std::expected<void, Error> parse_array(Value& value, std::size_t depth) {
        if (auto ok = enter(depth); !ok) return ok;
        value.kind_ = Value::Kind::Array;
        ++pos_;
        skip_ws();
        if (at_end()) return fail_here("EOF while parsing a list");
        // An empty array ends here; a comma right after '[' reaches parse_value and fails as an
        // unexpected value.
        if (peek() == ']') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing a list");
            // The item is constructed in place first, so the recursive call fills it directly;
            // that call adds only to the item's own children, leaving this vector and the
            // reference to its last element untouched.
            value.items_.emplace_back();
            if (auto ok = parse_value(value.items_.back(), depth); !ok) return ok;
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                // A comma directly before ']', as in "[1,]", is rejected at the bracket.
                if (!at_end() && peek() == ']') return fail_peek("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return {};
            }
            // Any other byte after an item, e.g. the 2 in "[1 2]".
            return fail_peek("expected `,` or `]`");
        }
    }

    // Keys go through parse_string, so they are decoded and checked like string values. Members
    // are appended in document order without a check for repeats, so {"a":1,"a":2} keeps both.
    std::expected<void, Error> parse_object(Value& value, std::size_t depth) {
        if (auto ok = enter(depth); !ok) return ok;
        value.kind_ = Value::Kind::Object;
        ++pos_;
        skip_ws();
        if (at_end()) return fail_here("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing an object");
            // Only a quoted key may start a member; this also rejects a comma right after '{'.
            if (peek() != '"') return fail_peek("key must be a string");
            std::string key;
            if (auto ok = parse_string(key); !ok) return ok;
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing an object");
            if (peek() != ':') return fail_peek("expected `:`");
            ++pos_;
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing a value");
            // Appended before its value is parsed so the recursive call writes into the member in
            // place.
            value.members_.emplace_back(std::move(key), Value{});
            if (auto ok = parse_value(value.members_.back().second, depth); !ok) return ok;
            skip_ws();
            if (at_end()) return fail_here("EOF while parsing an object");
            if (peek() == ',') {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == '}') return fail_peek("trailing comma");
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return {};
            }
            return fail_peek("expected `,` or `}`");
        }
    }

    // A view only: the caller's text must outlive the Parser, while Values copy the strings they
    // keep and otherwise store offsets.
    std::string_view text_;
    ParseOptions options_;
    std::size_t pos_ = 0;
};

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
    // Each call uses a fresh Parser starting at offset 0.
    return Parser(text, options).run();
}

Error error_at(const Value& at, std::string message) { return Error{std::move(message), at.end_position()}; }

Error invalid_type(const Value& found, std::string_view expected) {
    return error_at(found, "invalid type: " + found.describe() + ", expected " + std::string(expected));
}

namespace {

// Shared range check for the unsigned reads. An Unsigned value above max and any Negative value
// give "invalid value", other kinds "invalid type"; e.g. read_u8 on 256 reports "invalid value:
// integer `256`, expected u8". Floats such as 1.0 are rejected even when integral, because the
// parser never stores them as Unsigned.
std::expected<std::uint64_t, Error> read_unsigned(const Value& value, std::uint64_t max, std::string_view name) {
    switch (value.kind()) {
        case Value::Kind::Unsigned:
            if (value.unsigned_value() > max) {
                return std::unexpected(error_at(value, "invalid value: " + value.describe() + ", expected " + std::string(name)));
            }
            return value.unsigned_value();
        case Value::Kind::Negative:
            return std::unexpected(error_at(value, "invalid value: " + value.describe() + ", expected " + std::string(name)));
        default:
            return std::unexpected(invalid_type(value, name));
    }
}

}  // namespace

std::expected<std::uint64_t, Error> read_u64(const Value& value) { return read_unsigned(value, UINT64_MAX, "u64"); }

std::expected<std::uint32_t, Error> read_u32(const Value& value) {
    auto read = read_unsigned(value, UINT32_MAX, "u32");
    if (!read) return std::unexpected(read.error());
    // read_unsigned has already bounded the value by UINT32_MAX, so the cast keeps every bit; the
    // 16-bit and 8-bit reads below rely on the same bound.
    return static_cast<std::uint32_t>(*read);
}

std::expected<std::uint16_t, Error> read_u16(const Value& value) {
    auto read = read_unsigned(value, UINT16_MAX, "u16");
    if (!read) return std::unexpected(read.error());
    return static_cast<std::uint16_t>(*read);
}

std::expected<std::uint8_t, Error> read_u8(const Value& value) {
    auto read = read_unsigned(value, UINT8_MAX, "u8");
    if (!read) return std::unexpected(read.error());
    return static_cast<std::uint8_t>(*read);
}

// A Negative value already fits, since the parser stores only values from_chars accepted as int64;
// an Unsigned value above INT64_MAX, e.g. 9223372036854775808, is rejected as an invalid value.
std::expected<std::int64_t, Error> read_i64(const Value& value) {
    if (value.kind() == Value::Kind::Negative) {
        return value.negative_value();
    }
    if (value.kind() == Value::Kind::Unsigned) {
        if (value.unsigned_value() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::unexpected(error_at(value, "invalid value: " + value.describe() + ", expected i64"));
        }
        return static_cast<std::int64_t>(value.unsigned_value());
    }
    return std::unexpected(invalid_type(value, "i64"));
}

// Integers are converted to double, which rounds magnitudes beyond 2^53 to the nearest
// representable value.
std::expected<double, Error> read_f64(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Unsigned: return static_cast<double>(value.unsigned_value());
        case Value::Kind::Negative: return static_cast<double>(value.negative_value());
        case Value::Kind::Float: return value.float_value();
        default: return std::unexpected(invalid_type(value, "f64"));
    }
}

std::expected<bool, Error> read_bool(const Value& value) {
    if (value.kind() != Value::Kind::Bool) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean();
}

std::expected<std::string, Error> read_string(const Value& value) {
    if (value.kind() != Value::Kind::String) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.text();
}

// Stops at the first element that is not a string and returns that element's error, positioned at
// the element's end.
std::expected<std::vector<std::string>, Error> read_string_list(const Value& value) {
    if (value.kind() != Value::Kind::Array) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) {
        auto text = read_string(item);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

// Quotes every declared name; e.g. key "x" with fields a, b and c gives "unknown field `x`,
// expected one of `a`, `b`, `c`".
std::string unknown_field_message(std::string_view key, std::span<const FieldSpec> fields) {
    std::string message = "unknown field `" + std::string(key) + "`, ";
    if (fields.empty()) {
        return message + "there are no fields";
    }
    if (fields.size() == 1) {
        return message + "expected `" + std::string(fields[0].name) + "`";
    }
    if (fields.size() == 2) {
        return message + "expected `" + std::string(fields[0].name) + "` or `" + std::string(fields[1].name) + "`";
    }
    message += "expected one of ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) message += ", ";
        message += "`" + std::string(fields[i].name) + "`";
    }
    return message;
}

}  // namespace quillvane_support::json
