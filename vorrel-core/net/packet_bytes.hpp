// Small byte-writing and error helpers shared by the IPv4 and IPv6 probe builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorrel-core/error.hpp"

namespace vorrel_core::net::detail {

// Writes `v` big-endian at `offset`; the caller has checked the buffer's size.
inline void put16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t v) {
    out[offset] = static_cast<std::uint8_t>(v >> 8);
    out[offset + 1] = static_cast<std::uint8_t>(v);
}

inline error::Error size_error(std::string_view header, std::size_t minimum, std::size_t provided) {
    return error::Error::packet(PacketError::insufficient(header, minimum, provided));
}

}  // namespace vorrel_core::net::detail
