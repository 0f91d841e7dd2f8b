// Feeds arbitrary bytes to the strict JSON reader and maps the result as a two-field record,
// the way every request reader does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/json_writer.hpp"

using namespace quillvane_support::json;

// Input that fails to parse only has its error text built.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = parse(text);
    if (!value) {
        (void)value.error().text();
        return 0;
    }
    // Fields are matched by position: "a" is index 0 and "b" is index 1. With
    // UnknownFields::Reject, a record with any other key fails.
    static constexpr std::array<FieldSpec, 2> fields{{{"a"}, {"b", true}}};
    auto read = read_record(*value, "Fuzz", fields, UnknownFields::Reject,
                            [](std::size_t index, const Value& field) -> std::expected<void, Error> {
                                // Field "a" must read as an unsigned 64-bit number. Field "b" must
                                // read as a string list, which is then written back out as a JSON
                                // array to exercise the writer.
                                if (index == 0) {
                                    auto number = read_u64(field);
                                    if (!number) return std::unexpected(number.error());
                                } else {
                                    auto list = read_string_list(field);
                                    if (!list) return std::unexpected(list.error());
                                    std::string out;
                                    Writer writer(out);
                                    writer.begin_array();
                                    for (const auto& item : *list) writer.string(item);
                                    writer.end_array();
                                }
                                return {};
                            });
    // The error text is built for a failed record as well. describe() runs on every value that
    // parsed, whether or not the record read.
    if (!read) {
        (void)read.error().text();
    }
    (void)value->describe();
    return 0;
}
