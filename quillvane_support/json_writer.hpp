// The compact JSON writer of every reply record: keys in the order they are written, no
// white space, integers in plain decimal, texts escaped minimally (quotation mark,
// backslash, control characters) and otherwise written as UTF-8. It cannot fail: texts
// that are not valid UTF-8 are made valid (U+FFFD) first.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_support::json {

// Appends `text` as a JSON string (with its quotation marks) to `out`.
void write_string(std::string& out, std::string_view text);

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next value inside an object.
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void null();
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // A finite number in its shortest round-trip form; null when not finite.
    void floating(double value);
    // An already-encoded JSON value.
    void raw(std::string_view json);

    // key + value in one call.
    void field(std::string_view name, std::string_view text) { key(name); string(text); }
    void field(std::string_view name, const std::string& text) { key(name); string(text); }
    void field(std::string_view name, const char* text) { key(name); string(text); }
    void field(std::string_view name, bool value) { key(name); boolean(value); }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    void field(std::string_view name, T value) {
        key(name);
        unsigned_integer(value);
    }
    template <class T>
    void field(std::string_view name, const std::optional<T>& value) {
        if (value) {
            field(name, *value);
        } else {
            key(name);
            null();
        }
    }
    void field_null(std::string_view name) { key(name); null(); }
    void field_raw(std::string_view name, std::string_view json) { key(name); raw(json); }
    void field(std::string_view name, const std::vector<std::string>& texts) {
        key(name);
        begin_array();
        for (const auto& text : texts) string(text);
        end_array();
    }

private:
    void before_value();

    std::string& out_;
    // One entry per open container: whether a value has been written in it yet.
    std::vector<bool> has_value_;
    bool after_key_ = false;
};

}  // namespace quillvane_support::json
