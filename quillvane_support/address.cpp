#include "quillvane_support/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillvane_support {

void AddressText::append(std::string_view part) {
    std::size_t n = std::min(part.size(), CAPACITY - length_);
    std::memcpy(buffer_.data() + length_, part.data(), n);
    length_ += n;
}

void AddressText::append_char(char c) {
    if (length_ < CAPACITY) {
        buffer_[length_++] = c;
    }
}

void AddressText::append_decimal(std::uint64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

AddressText format_ipv4(std::span<const std::uint8_t, 4> bytes) {
    AddressText text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) {
            text.append_char('.');
        }
        text.append_decimal(bytes[i]);
    }
    return text;
}

AddressText format_ipv6(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    AddressText text;
    bool mapped = std::all_of(groups.begin(), groups.begin() + 5, [](std::uint16_t g) { return g == 0; }) &&
                  groups[5] == 0xffff;
    if (mapped) {
        text.append("::ffff:");
        std::array<std::uint8_t, 4> v4{bytes[12], bytes[13], bytes[14], bytes[15]};
        text.append(format_ipv4(v4).view());
        return text;
    }
    // The longest run of two or more zero groups is compressed; the first wins a tie.
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) {
        best_start = -1;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    bool after_gap = false;
    for (int i = 0; i < 8;) {
        if (i == best_start) {
            text.append("::");
            i += best_len;
            after_gap = true;
            continue;
        }
        if (i != 0 && !after_gap) {
            text.append_char(':');
        }
        after_gap = false;
        std::uint16_t g = groups[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (g >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                text.append_char(HEX[nibble]);
                started = true;
            }
        }
        ++i;
    }
    return text;
}

IpAddress IpAddress::v4(std::span<const std::uint8_t, 4> bytes) {
    IpAddress ip;
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> bytes) {
    IpAddress ip;
    ip.v6_ = true;
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    char buffer[64];
    if (text.empty() || text.size() >= sizeof(buffer)) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    std::array<std::uint8_t, 16> raw{};
    if (text.find(':') == std::string_view::npos) {
        if (inet_pton(AF_INET, buffer, raw.data()) != 1) {
            return std::nullopt;
        }
        return v4(std::span<const std::uint8_t, 4>(raw.data(), 4));
    }
    if (inet_pton(AF_INET6, buffer, raw.data()) != 1) {
        return std::nullopt;
    }
    return v6(raw);
}

AddressText IpAddress::text() const {
    if (v6_) {
        return format_ipv6(std::span<const std::uint8_t, 16>(bytes_.data(), 16));
    }
    return format_ipv4(std::span<const std::uint8_t, 4>(bytes_.data(), 4));
}

bool IpAddress::is_loopback() const {
    if (!v6_) {
        return bytes_[0] == 127;
    }
    for (std::size_t i = 0; i < 15; ++i) {
        if (bytes_[i] != 0) {
            return false;
        }
    }
    return bytes_[15] == 1;
}

bool IpAddress::is_unspecified() const {
    std::size_t n = v6_ ? 16 : 4;
    return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
}

namespace {

std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > max) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
    const std::string syntax = "invalid socket address syntax";
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return error(syntax);
        }
        std::string_view inside = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
            auto parsed_scope = parse_decimal(inside.substr(pct + 1), UINT32_MAX);
            if (!parsed_scope) {
                return error(syntax);
            }
            scope = *parsed_scope;
            inside = inside.substr(0, pct);
        }
        auto ip = IpAddress::parse(inside);
        auto port = parse_decimal(text.substr(close + 2), 65535);
        if (!ip || !ip->is_v6() || !port) {
            return error(syntax);
        }
        return SocketAddress(*ip, static_cast<std::uint16_t>(*port), scope);
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return error(syntax);
    }
    auto ip = IpAddress::parse(text.substr(0, colon));
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!ip || !ip->is_v4() || !port) {
        return error(syntax);
    }
    return SocketAddress(*ip, static_cast<std::uint16_t>(*port));
}

AddressText SocketAddress::text() const {
    AddressText out;
    if (ip_.is_v6()) {
        out.append_char('[');
        out.append(ip_.text().view());
        if (scope_id_ != 0) {
            out.append_char('%');
            out.append_decimal(scope_id_);
        }
        out.append("]:");
    } else {
        out.append(ip_.text().view());
        out.append_char(':');
    }
    out.append_decimal(port_);
    return out;
}

}  // namespace quillvane_support
