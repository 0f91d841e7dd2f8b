/*
 * Appends compact JSON to a caller-owned string. `write_string` escapes a text, repairing invalid
 * UTF-8 with `lossy_utf8` first, and `Writer` emits tokens in the order it is called. Every value
 * call goes through `before_value`, which keeps a stack of per-container flags to place commas and
 * skips the comma once right after a key. Callers must balance begin and end calls and follow each
 * key with exactly one value, because the writer tracks no container kinds.
 */
#include "quillvane_support/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "quillvane_support/text.hpp"

namespace quillvane_support::json {
namespace {

// Copies unescaped bytes in runs: `run_start` marks the first byte not yet copied, and only a byte
// needing an escape flushes the run before it. Bytes 0x80 and above pass through unchanged, so the
// input must already be valid UTF-8.
void write_valid_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case 0x08: escape = "\\b"; break;
            case 0x09: escape = "\\t"; break;
            case 0x0A: escape = "\\n"; break;
            case 0x0C: escape = "\\f"; break;
            case 0x0D: escape = "\\r"; break;
            default: break;
        }
        if (escape == nullptr && c >= 0x20) {
            continue;
        }
        out.append(text.substr(run_start, i - run_start));
        if (escape != nullptr) {
            out.append(escape);
        } else {
            out.append("\\u00");
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
        run_start = i + 1;
    }
    // Flushes the tail after the last escape; with no escapes this is the whole text.
    out.append(text.substr(run_start));
    out.push_back('"');
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text)) {
        write_valid_string(out, text);
    } else {
        write_valid_string(out, lossy_utf8(text));
    }
}

// A value right after a key clears the flag and writes no comma, since the key already placed one.
// Otherwise a comma goes before every value of an open container but its first; at top level, with
// an empty stack, nothing is written.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_value_.empty()) {
        if (has_value_.back()) {
            out_.push_back(',');
        }
        has_value_.back() = true;
    }
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_value_.push_back(false);
}

// Pops this container's flag; the enclosing container's flag was already set when this one began.
void Writer::end_object() {
    out_.push_back('}');
    if (!has_value_.empty()) has_value_.pop_back();
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_value_.push_back(false);
}

void Writer::end_array() {
    out_.push_back(']');
    if (!has_value_.empty()) has_value_.pop_back();
}

void Writer::key(std::string_view name) {
    before_value();
    write_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    write_string(out_, text);
}

void Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    // 24 bytes exceed the 20 digits of the largest uint64 and the sign plus 19 digits of int64, so
    // to_chars always has room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    out_.append(digits, end);
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    out_.append(digits, end);
}

void Writer::floating(double value) {
    before_value();
    // NaN and infinities have no JSON form.
    if (!std::isfinite(value)) {
        out_.append("null");
        return;
    }
    char digits[40];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    std::string_view text(digits, static_cast<std::size_t>(end - digits));
    out_.append(text);
    // Keep the value a JSON number that reads back as floating point.
    if (text.find_first_of(".eE") == std::string_view::npos) {
        out_.append(".0");
    }
}

// The text is appended unchecked and counts as one value for comma placement.
void Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace quillvane_support::json
