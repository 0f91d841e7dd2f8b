// The Internet checksum (RFC 1071) over one or more byte runs, as if they were one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

class ChecksumAccumulator {
public:
    void add(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            if (odd_) {
                sum_ += b;
            } else {
                sum_ += static_cast<std::uint32_t>(b) << 8;
            }
            odd_ = !odd_;
        }
    }
    void add_u16(std::uint16_t v) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        add(bytes);
    }
    void add_u32(std::uint32_t v) {
        add_u16(static_cast<std::uint16_t>(v >> 16));
        add_u16(static_cast<std::uint16_t>(v));
    }
    // The ones' complement of the folded sum.
    std::uint16_t finish() const {
        std::uint64_t s = sum_;
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<std::uint16_t>(~s & 0xFFFF);
    }

private:
    std::uint64_t sum_ = 0;
    bool odd_ = false;
};

inline std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    ChecksumAccumulator acc;
    acc.add(bytes);
    return acc.finish();
}

// Adds the pseudo-header of RFC 768 (IPv4) or RFC 8200 (IPv6) for an upper-layer message.
inline void add_pseudo_header(ChecksumAccumulator& acc, const IpAddress& src, const IpAddress& dest,
                              std::uint8_t next_header, std::uint32_t length) {
    acc.add(src.bytes());
    acc.add(dest.bytes());
    if (src.is_v4()) {
        acc.add_u16(next_header);
        acc.add_u16(static_cast<std::uint16_t>(length));
    } else {
        acc.add_u32(length);
        acc.add_u32(next_header);
    }
}

// The UDP checksum of a UDP part whose checksum field is zero; 0 is sent as 0xFFFF.
inline std::uint16_t udp_checksum(const IpAddress& src, const IpAddress& dest, std::span<const std::uint8_t> udp) {
    ChecksumAccumulator acc;
    add_pseudo_header(acc, src, dest, 17, static_cast<std::uint32_t>(udp.size()));
    acc.add(udp);
    std::uint16_t c = acc.finish();
    return c == 0 ? 0xFFFF : c;
}

}  // namespace vorrel_core::net
