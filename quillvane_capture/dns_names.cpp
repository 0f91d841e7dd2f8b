/*
 * Builds the zero-padded interface field and gives native DNS keys a total order, which the name
 * table uses to break ties when evicting.
 */
#include "quillvane_capture/dns_names.hpp"

#include <cstring>

namespace quillvane_capture::dns {

InterfaceField interface_field(std::string_view name) {
    InterfaceField field{};
    // Copies at most 23 bytes, so the last byte always stays zero.
    const std::size_t length = std::min(name.size(), field.size() - 1);
    std::memcpy(field.data(), name.data(), length);
    return field;
}

std::strong_ordering operator<=>(const NativeDnsKey& a, const NativeDnsKey& b) {
    if (auto c = a.interface_name <=> b.interface_name; c != 0) return c;
    if (auto c = a.client_ip <=> b.client_ip; c != 0) return c;
    return a.answer_ip <=> b.answer_ip;
}

}  // namespace quillvane_capture::dns
