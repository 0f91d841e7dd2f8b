/*
 * Converts IP and socket addresses between raw bytes and canonical text, with every text held in a
 * fixed 64-character AddressText whose appends quietly drop whatever does not fit. format_ipv4 and
 * format_ipv6 turn bytes into text; IpAddress::text picks one of them by family, and
 * SocketAddress::text wraps the result with brackets, scope and port. Parsing runs the other way:
 * IpAddress::parse sends text without a colon to the dotted-decimal reader and all other text to
 * the IPv6 reader, which calls the dotted reader for a trailing quad. SocketAddress::parse first
 * splits off brackets, scope and port, then insists on the family its syntax implies.
 */
#include "quillvane_support/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quillvane_support {

void AddressText::append(std::string_view part) {
    // Copies only what fits and drops the rest without error: with 60 characters held, a
    // 10-character part adds just 4.
    std::size_t n = std::min(part.size(), CAPACITY - length_);
    std::memcpy(buffer_.data() + length_, part.data(), n);
    length_ += n;
}

void AddressText::append_char(char c) {
    // A character that finds the buffer full is dropped, the same way append truncates.
    if (length_ < CAPACITY) {
        buffer_[length_++] = c;
    }
}

void AddressText::append_decimal(std::uint64_t value) {
    char digits[24];
    // Any 64-bit value has at most 20 decimal digits, so 24 characters always suffice and to_chars
    // cannot run out of room.
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    (void)ec;
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

AddressText format_ipv4(std::span<const std::uint8_t, 4> bytes) {
    // Written for every packet twice: digits straight into one buffer, one append.
    char out[15];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) out[n++] = '.';
        const unsigned value = bytes[i];
        // Leading zeros are never written. 7 gives "7" and 42 gives "42". For 105 the tens test
        // still writes "0", giving "105".
        if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
        out[n++] = static_cast<char>('0' + value % 10);
    }
    AddressText text;
    text.append(std::string_view(out, n));
    return text;
}

AddressText format_ipv6(std::span<const std::uint8_t, 16> bytes) {
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Groups are read big-endian, so bytes 0x20 and 0x01 form group 0x2001.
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
    // For groups 1,0,0,2,0,0,0,3 the runs are (start 1, length 2) and (start 4, length 3). The
    // second is longer, so the text is "1:0:0:2::3".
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
    // A lone zero group is written as "0" and is not compressed.
    if (best_len < 2) {
        best_start = -1;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    // Suppresses the separating colon right after "::", because the "::" already supplies it.
    bool after_gap = false;
    for (int i = 0; i < 8;) {
        // A run starting at group 0 makes the text begin with "::". A run reaching group 7 ends
        // the loop right after "::", so all zeros give "::".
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
            // The shift == 0 case makes a zero group print as "0" rather than nothing.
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
    // Only the first four bytes are set; the other twelve stay zero, so the defaulted == and <=>
    // compare IPv4 values by those four bytes alone.
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

IpAddress IpAddress::v6(std::span<const std::uint8_t, 16> bytes) {
    IpAddress ip;
    ip.v6_ = true;
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

namespace {

// Both readers below take texts exactly as inet_pton does (a test holds them to it): they
// run for every captured packet, where inet_pton's cost showed. Unlike a C string given to
// inet_pton, a text does not end at a NUL: one that holds a NUL is no address, so outside
// text with bytes after the NUL is never acted on as the address before it.

// Dotted decimal: four numbers of at most 255, none with a leading zero, separated by single
// dots, nothing else.
bool parse_dotted_quad(std::string_view text, std::uint8_t* out) {
    // Octets build up in a local array, so out is written only on success.
    std::array<std::uint8_t, 4> quad{};
    std::size_t octets = 0;
    bool saw_digit = false;
    unsigned current = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // A digit after a leading 0 is rejected: "0" is accepted, but "01" and "00" are not.
            if (saw_digit && current == 0) return false;
            current = current * 10 + static_cast<unsigned>(c - '0');
            // Rejected as soon as the value passes 255, so current never grows past 2559.
            if (current > 255) return false;
            if (!saw_digit) {
                if (++octets > 4) return false;
                saw_digit = true;
            }
            quad[octets - 1] = static_cast<std::uint8_t>(current);
        } else if (c == '.' && saw_digit) {
            if (octets == 4) return false;
            current = 0;
            saw_digit = false;
        } else {
            return false;
        }
    }
    if (octets != 4) return false;
    std::memcpy(out, quad.data(), quad.size());
    return true;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups of one to four hex digits separated by colons, at most one "::" standing for one
// or more zero groups, optionally ending in a dotted quad; sixteen bytes in all.
bool parse_ipv6_text(std::string_view text, std::array<std::uint8_t, 16>& out) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t tp = 0;
    std::optional<std::size_t> gap;
    std::size_t i = 0;
    if (text.empty()) return false;
    // Text may start with a colon only as "::". Setting i to 1 lets the loop see the second colon
    // as an empty group, and that records the gap at byte 0.
    if (text[0] == ':') {
        if (text.size() < 2 || text[1] != ':') return false;
        i = 1;
    }
    std::size_t token = i;
    std::size_t digits = 0;
    unsigned value = 0;
    bool quad = false;
    while (i < text.size()) {
        const char c = text[i++];
        if (const int digit = hex_digit_value(c); digit >= 0) {
            // A fifth hex digit in one group is rejected.
            if (digits == 4) return false;
            value = (value << 4) | static_cast<unsigned>(digit);
            ++digits;
            continue;
        }
        if (c == ':') {
            token = i;
            // No digits before a colon means an empty group, that is, a "::". A second one,
            // including a third colon in ":::", is rejected.
            if (digits == 0) {
                if (gap) return false;
                gap = tp;
                continue;
            }
            // A colon ending the text after a group, as in "1:", is rejected.
            if (i == text.size()) return false;
            // A ninth group is rejected.
            if (tp + 2 > bytes.size()) return false;
            bytes[tp++] = static_cast<std::uint8_t>(value >> 8);
            bytes[tp++] = static_cast<std::uint8_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        // At a dot, the current group is read again from its first character as a dotted quad. The
        // hex value already built is dropped. The dotted reader rejects any trailing character, so
        // the quad must end the text.
        if (c == '.' && tp + 4 <= bytes.size() && parse_dotted_quad(text.substr(token), bytes.data() + tp)) {
            tp += 4;
            digits = 0;
            quad = true;
            break;
        }
        return false;
    }
    if (!quad && digits > 0) {
        if (tp + 2 > bytes.size()) return false;
        bytes[tp++] = static_cast<std::uint8_t>(value >> 8);
        bytes[tp++] = static_cast<std::uint8_t>(value);
    }
    if (gap) {
        // "::" must stand for at least one zero group, so it fails when the other groups already
        // fill sixteen bytes.
        if (tp == bytes.size()) return false;
        const std::size_t moved = tp - *gap;
        // Moves the bytes after the gap to the end and zeroes the middle. For "1::2", bytes
        // 0,1,0,2 with gap 2 become 0,1 followed by twelve zeros and then 0,2.
        std::memmove(bytes.data() + bytes.size() - moved, bytes.data() + *gap, moved);
        std::memset(bytes.data() + *gap, 0, bytes.size() - moved - *gap);
        tp = bytes.size();
    }
    if (tp != bytes.size()) return false;
    out = bytes;
    return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // Anything of 64 characters or more is rejected before either reader runs.
    if (text.empty() || text.size() >= 64) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> raw{};
    if (text.find(':') == std::string_view::npos) {
        if (!parse_dotted_quad(text, raw.data())) {
            return std::nullopt;
        }
        return v4(std::span<const std::uint8_t, 4>(raw.data(), 4));
    }
    if (!parse_ipv6_text(text, raw)) {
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
    // At most 10 digits keep the value below 10^10, so it cannot overflow 64 bits before the max
    // check. Leading zeros are allowed, so "0080" is 80.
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
        // Needs "]:" after the address, so "[::1]" fails here. "[::1]:" passes this check but
        // fails at the empty port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return error(syntax);
        }
        std::string_view inside = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        // The scope must be decimal and fit 32 bits. "%0" is accepted and equals having no scope.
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
    // Splits at the last colon. Unbracketed IPv6 such as "::1:80" yields IP "::1", which then
    // fails the IPv4 check.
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
        // A zero scope is never written, so "[fe80::1%0]:80" prints as "[fe80::1]:80".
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
