/*
 * Turns a host name into the compared form by trimming, dropping trailing dots and lower-casing,
 * and refuses blank text, control bytes and addresses.
 */
#include "quillvane_label/naming.hpp"

#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_label::naming {

std::optional<std::string> normalize_hostname_signal(std::string_view text) {
    std::string_view name = quillvane_support::strip_trailing_dots(quillvane_support::trim(text));
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass this test, so non-ASCII names are not refused here.
        if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
    }
    if (quillvane_support::IpAddress::parse(name)) return std::nullopt;
    return quillvane_support::ascii_lowercase(name);
}

}  // namespace quillvane_label::naming
