// IP and socket address values and their canonical texts (IPv4 dotted decimal, IPv6 as
// RFC 5952 with "::ffff:" and a dotted quad for IPv4-mapped addresses). Used in place of
// inet_ntop, which writes some IPv6 addresses with an embedded dotted quad.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_support/result.hpp"

namespace quillvane_support {

// An address or socket-address text in a fixed buffer, so the packet path can format
// without allocating.
class AddressText {
public:
    static constexpr std::size_t CAPACITY = 64;
    std::string_view view() const { return {buffer_.data(), length_}; }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }
    void append(std::string_view part);
    void append_char(char c);
    void append_decimal(std::uint64_t value);

private:
    std::array<char, CAPACITY> buffer_{};
    std::size_t length_ = 0;
};

AddressText format_ipv4(std::span<const std::uint8_t, 4> bytes);
AddressText format_ipv6(std::span<const std::uint8_t, 16> bytes);

class IpAddress {
public:
    IpAddress() = default;
    static IpAddress v4(std::span<const std::uint8_t, 4> bytes);
    static IpAddress v6(std::span<const std::uint8_t, 16> bytes);
    // Parses an IPv4 dotted quad or an IPv6 text (no brackets, no scope).
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // Four bytes for IPv4, sixteen for IPv6.
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v6_ ? 16u : 4u}; }
    AddressText text() const;
    std::string to_string() const { return text().str(); }
    // 127.0.0.0/8 or exactly ::1.
    bool is_loopback() const;
    bool is_unspecified() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddress {
public:
    SocketAddress() = default;
    SocketAddress(IpAddress ip, std::uint16_t port, std::uint32_t scope_id = 0)
        : ip_(ip), port_(port), scope_id_(scope_id) {}
    // "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%scope]:port"; the error is
    // "invalid socket address syntax".
    static Result<SocketAddress> parse(std::string_view text);

    const IpAddress& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t scope_id() const { return scope_id_; }
    AddressText text() const;
    std::string to_string() const { return text().str(); }

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

private:
    IpAddress ip_;
    std::uint16_t port_ = 0;
    std::uint32_t scope_id_ = 0;
};

}  // namespace quillvane_support
