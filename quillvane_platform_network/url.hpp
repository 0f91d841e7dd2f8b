// The part of the WHATWG URL standard the gateway query needs: absolute and relative http
// URLs (backslashes as slashes, user information, IPv4 number forms, bracketed IPv6, ports,
// percent-encoding, dot segments and relative resolution), with internationalised host names
// mapped by UTS 46 (non-transitional) through libidn2. Any other scheme is refused, so a
// parse either gives an http URL or nothing. libidn2 also applies the IDNA2008 label rules,
// which refuse a few exotic non-ASCII hosts (symbols, some right-to-left labels) that the
// standard would accept; ASCII hosts follow the standard exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_platform_network::url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct Host {
    HostKind kind = HostKind::Domain;
    std::string domain;                   // Domain: ASCII, lower case
    std::array<std::uint8_t, 4> ipv4{};   // Ipv4: network order
    std::array<std::uint8_t, 16> ipv6{};  // Ipv6: network order

    // The standard's host serialisation: the domain, a dotted quad, or "[" compressed IPv6 "]".
    std::string text() const;

    friend bool operator==(const Host&, const Host&) = default;
};

struct Url {
    std::string scheme;  // always "http"
    std::string username;
    std::string password;
    Host host;
    std::optional<std::uint16_t> port;  // absent for the scheme's default port 80
    std::vector<std::string> path;      // percent-encoded segments
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The path as a request target: "/" and the segments joined by "/".
    std::string path_text() const;
    // The whole URL in the standard's serialisation.
    std::string href() const;

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input` (bytes that are not valid UTF-8 are replaced first), relative to `base` when
// given. None on failure or when the scheme is not "http".
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace quillvane_platform_network::url
