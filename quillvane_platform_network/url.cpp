/*
 * Turns a URL string into a Url record by running the cleaned input through a character-at-a-time
 * state machine in parse, which moves a signed pointer forward and sometimes back so that a new
 * state rereads the same character. Authority text is buffered and then split into credentials,
 * host and port. The host goes through parse_host, which picks bracketed IPv6, an IPv4 number
 * form, or a domain mapped to ASCII (libidn2 for non-ASCII labels). Path, query and fragment bytes
 * are percent-encoded with per-component sets as they are stored. Host::text and Url::href write
 * the record back out, with IPv6 compressed by serialize_ipv6.
 */
#include "quillvane_platform_network/url.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "quillvane_support/text.hpp"

namespace quillvane_platform_network::url {

namespace {

constexpr std::size_t END = std::string::npos;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_ascii_hex first; the last branch treats every remaining character as 'A'
// through 'F'.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ---- percent-encode sets, as predicates on one byte of the UTF-8 text ----

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The c0 set also catches DEL and every byte at or above 0x80, so each byte of a multi-byte UTF-8
// character is escaped on its own. The sets nest: special-query and path both extend query, and
// userinfo extends path.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Appends to out and never replaces it, writing each byte in the set as % and two upper-case hex
// digits, so a space becomes %20. Callers rely on appending to build a component one character at
// a time.
void percent_encode_into(std::string& out, std::string_view bytes, bool (*in_set)(unsigned char)) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c)) {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The bound keeps both hex digits inside the input. A % without two hex digits after it is
        // copied as is, so %41 gives A while %4 and %zz stay literal.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// ---- IPv4 ----

// A number part of an IPv4 host: decimal, "0x" hexadecimal or leading-zero octal. Values are
// capped well above 2^32 so that the range tests still see them as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // An empty part is never a number, which lets parse_ipv4 refuse inputs like 1..2.
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // A lone 0 stays decimal. 0x alone leaves an empty string, so the loop adds nothing and the
    // value is 0. 017 is octal 15, and 08 fails because 8 is not an octal digit.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

// Always returns at least one part and keeps empty parts, so a.b. gives a, b and an empty last
// part; callers use that empty part to spot a final dot.
std::vector<std::string_view> split_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = input.find('.', start);
        if (dot == END) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a mapped host must be read as IPv4. After one trailing empty label is dropped,
// the last label must be all decimal digits or a form parse_ipv4_number takes. So example.com is
// false, while foo.0x10 and 1.2.3.4. are true. An empty host returns false at the single-part
// check.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // A digit-only label such as 09 counts as a number here even though parse_ipv4_number refuses
    // it as octal. Such a host then fails as IPv4 instead of becoming a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == END) return true;
    return parse_ipv4_number(last).has_value();
}

// Up to four dotted parts, each in any number form, after dropping one trailing empty part. Every
// part before the last fills one byte, and the last fills all the bytes left over.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With n parts the last must be below 256 to the power 5 - n, so a single part may use all 32
    // bits and a fourth part only 8. Example: 127.1 gives 127 and 1 with limit 2^24, and value
    // (127 << 24) + 1, which is 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// ---- IPv6 ----

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view input) {
    // Eight 16-bit pieces are filled left to right. compress records the piece index where ::
    // stood, so the pieces written after it can later be moved to the end.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // at returns NUL past the end so lookahead never reads out of range. eof is tested beside it
    // because a NUL can also come from the input itself.
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    auto eof = [&](std::size_t i) { return i >= input.size(); };
    // A leading colon is accepted only as ::, which leaves both piece and compress at 1.
    if (at(p) == ':' && !eof(p)) {
        if (at(p + 1) != ':' || eof(p + 1)) return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (!eof(p)) {
        // A ninth piece is too many.
        if (piece == 8) return std::nullopt;
        // A colon here comes right after the colon that ended the previous piece, so it is the
        // second half of ::, and only one :: is allowed.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // At most four hex digits are read, so in 12345 the 5 is left over and fails below as an
        // unexpected character.
        while (length < 4 && !eof(p) && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dot after digits starts a dotted IPv4 tail. The pointer rewinds over those digits to
        // reread them as decimal, and the tail needs two free pieces, hence the limit of piece 6.
        if (!eof(p) && at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof(p)) {
                std::optional<std::uint32_t> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (eof(p) || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof(p) && is_ascii_digit(at(p))) {
                    const std::uint32_t number = static_cast<std::uint32_t>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            // The inner loop ran to the end of input, so the IPv4 tail is always last.
            break;
        }
        // A piece must be followed either by the end or by a colon with more input after it; a
        // trailing single colon, as in 1:, fails.
        if (!eof(p) && at(p) == ':') {
            ++p;
            if (eof(p)) return std::nullopt;
        } else if (!eof(p)) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Pieces written after the compression point are moved to the end, last one first. Example:
    // 1::2 leaves pieces 1 and 2 with compress 1 and piece 2; one swap moves the 2 from index 1 to
    // index 7, giving 1:0:0:0:0:0:0:2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without ::, exactly eight pieces are required.
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each piece is written high byte first, in network order.
        bytes[2 * i] = static_cast<std::uint8_t>(address[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(address[i]);
    }
    return bytes;
}

// Example: 2001:db8:0:0:1:0:0:1 has two zero runs of length 2; the first one wins, giving
// 2001:db8::1:0:0:1.
std::string serialize_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::array<std::uint16_t, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // best starts at 1 so a single zero piece is never compressed, and the strict > keeps the
    // first of two equal runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        // The previous piece already wrote its trailing colon, so only one more is needed unless
        // the run starts at index 0. ignore_zero then skips the rest of the run.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        // Leading zero digits are dropped but the last digit always prints, so 0 gives 0 and
        // 0x0db8 gives db8.
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (pieces[i] >> shift) & 0xf;
            if (digit == 0 && leading && shift != 0) continue;
            leading = false;
            out.push_back(HEX[digit]);
        }
        if (i != 7) out.push_back(':');
    }
    return out;
}

// ---- host ----

bool is_forbidden_domain_code_point(unsigned char c) {
    // Checked after mapping and percent-decoding, so a structural character hidden behind an
    // escape, such as %2F, rejects the host. A % still left after decoding does too.
    switch (c) {
        case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
            return true;
        default:
            // Besides the listed bytes, every other C0 control and DEL is forbidden.
            return c < 0x20 || c == 0x7f;
    }
}

// Labels are split at the full stop and the three other dots that UTS 46 maps to it.
std::vector<std::string_view> split_labels(std::string_view domain) {
    // Scans byte by byte. A '.' or any of the multi-byte sequences in DOTS ends a label, and the
    // position one past the end acts as a final dot so the last label is always pushed. a.b gives
    // two labels, and a. gives a and an empty label.
    static constexpr std::string_view DOTS[] = {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"};
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i <= domain.size()) {
        std::size_t width = 0;
        if (i == domain.size()) {
            width = 1;
        } else if (domain[i] == '.') {
            width = 1;
        } else {
            for (std::string_view dot : DOTS) {
                if (domain.substr(i, dot.size()) == dot) width = dot.size();
            }
        }
        if (width == 0) {
            ++i;
            continue;
        }
        labels.push_back(domain.substr(start, i - start));
        i += width;
        start = i;
    }
    return labels;
}

bool starts_with_ace_prefix(std::string_view label) {
    // The first four bytes are compared case-insensitively, so XN-- also counts.
    return label.size() >= 4 && quillvane_support::ascii_iequals(label.substr(0, 4), "xn--");
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// UTS 46 ToASCII of one label (non-transitional, no STD3 rules, no DNS length check): an
// ASCII label without the ACE prefix is only lower-cased; any other goes through libidn2.
std::optional<std::string> label_to_ascii(std::string_view label) {
    if (is_ascii(label) && !starts_with_ace_prefix(label)) return quillvane_support::ascii_lowercase(label);
    const std::string input(label);
    // An embedded NUL would cut the C string short at the libidn2 call, so such a label is
    // refused.
    if (input.find('\0') != END) return std::nullopt;
    char* output = nullptr;
    const int status = ::idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL);
    // owned takes the buffer right after the call so it is released on every return path below.
    std::unique_ptr<char, decltype(&::idn2_free)> owned(output, ::idn2_free);
    if (status != IDN2_OK || output == nullptr) return std::nullopt;
    std::string mapped(output);
    // A mapping may only fold case and compatibility forms into this one label.
    if (mapped.find('.') != END) return std::nullopt;
    return mapped;
}

// Pure ASCII with no xn-- label is just lower-cased as a whole. Otherwise each label is mapped on
// its own and the labels are rejoined with '.', so the alternative dots become full stops and
// empty labels stay empty (a. keeps its trailing dot). An empty result or any forbidden byte
// fails.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string result;
    const auto labels = split_labels(domain);
    bool any_ace = false;
    for (std::string_view label : labels) any_ace = any_ace || starts_with_ace_prefix(label);
    if (is_ascii(domain) && !any_ace) {
        result = quillvane_support::ascii_lowercase(domain);
    } else {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) result.push_back('.');
            if (labels[i].empty()) continue;
            auto ascii = label_to_ascii(labels[i]);
            if (!ascii) return std::nullopt;
            result += *ascii;
        }
    }
    if (result.empty()) return std::nullopt;
    for (char c : result) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return result;
}

std::optional<Host> parse_host(std::string_view input) {
    Host host;
    // A bracketed host can only be IPv6. The brackets are stripped, and neither percent-decoding
    // nor domain mapping applies.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto bytes = parse_ipv6(input.substr(1, input.size() - 2));
        if (!bytes) return std::nullopt;
        host.kind = HostKind::Ipv6;
        host.ipv6 = *bytes;
        return host;
    }
    // Escapes are decoded before mapping, so %41 becomes A and then a.
    const std::string domain = quillvane_support::lossy_utf8(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    // The test runs on the mapped, lower-cased text. When the last label is numeric, the host must
    // be a valid IPv4 address or it fails outright; it never falls back to a domain.
    if (ends_in_a_number(*ascii)) {
        auto bytes = parse_ipv4(*ascii);
        if (!bytes) return std::nullopt;
        host.kind = HostKind::Ipv4;
        host.ipv4 = *bytes;
        return host;
    }
    host.kind = HostKind::Domain;
    host.domain = std::move(*ascii);
    return host;
}

// ---- the state machine, for the http scheme only ----

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Relative,
    RelativeSlash,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

// %2e is compared case-insensitively, so %2E counts too. The test sees path text after escaping,
// which leaves % as it is.
bool is_single_dot(std::string_view segment) {
    return segment == "." || quillvane_support::ascii_iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    return segment == ".." || quillvane_support::ascii_iequals(segment, ".%2e") ||
           quillvane_support::ascii_iequals(segment, "%2e.") || quillvane_support::ascii_iequals(segment, "%2e%2e");
}

// The input with leading and trailing C0 controls and spaces removed, and every tab and
// newline removed.
std::string clean_input(std::string_view raw) {
    // The trim compares unsigned values against 0x20, so bytes 0x80 and above at either end are
    // kept.
    std::size_t begin = 0;
    std::size_t end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') out.push_back(raw[i]);
    }
    return out;
}

}  // namespace

// Example: ipv4 bytes 192, 168, 0 and 1 give 192.168.0.1. The Domain case falls out of the switch
// to return domain.
std::string Host::text() const {
    switch (kind) {
        case HostKind::Ipv4:
            return std::to_string(ipv4[0]) + "." + std::to_string(ipv4[1]) + "." + std::to_string(ipv4[2]) + "." +
                   std::to_string(ipv4[3]);
        case HostKind::Ipv6:
            return "[" + serialize_ipv6(ipv6) + "]";
        case HostKind::Domain:
            break;
    }
    return domain;
}

// Each segment is preceded by a slash, so segments a and an empty one give /a/, and no segments
// give an empty string.
std::string Url::path_text() const {
    std::string out;
    for (const std::string& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// The credentials part appears only when either field is non-empty, and a password alone gives
// :pass@. The port is written only when present, and parse leaves it absent for 80.
std::string Url::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out.push_back('@');
    }
    out += host.text();
    if (port) out += ":" + std::to_string(*port);
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Each turn of the loop hands one character, or the end marker when pointer == size, to the
// current state. A state that decrements pointer makes the next state reread the same character
// after the loop's increment.
std::optional<Url> parse(std::string_view raw, const Url* base) {
    const std::string input = clean_input(quillvane_support::lossy_utf8(raw));
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    // These flags carry across characters within the Authority and Host states and are never
    // reset.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // The pointer may step back to -1 (start over) and runs up to `size`, where the code point
    // is the end-of-file marker.
    std::ptrdiff_t pointer = 0;
    // Looks one character past pointer and is false at the end.
    auto remaining_starts_with = [&](char c) { return pointer + 1 < size && input[pointer + 1] == c; };

    for (;;) {
        const bool eof = pointer >= size;
        const char c = eof ? '\0' : input[pointer];
        const bool slash_like = !eof && (c == '/' || c == '\\');
        // A backslash ends the authority and counts as a slash, as the standard does for special
        // schemes.
        const bool ends_authority = eof || c == '/' || c == '?' || c == '#' || c == '\\';
        switch (state) {
            case State::SchemeStart:
                if (!eof && is_ascii_alpha(c)) {
                    // c | 0x20 lower-cases an ASCII letter, so HTTP: matches http.
                    buffer.push_back(static_cast<char>(c | 0x20));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --pointer;
                }
                break;
            case State::Scheme:
                if (!eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(is_ascii_alpha(c) ? static_cast<char>(c | 0x20) : c);
                } else if (!eof && c == ':') {
                    // Only http is accepted: https or any other scheme fails the whole parse and
                    // is not retried as a relative reference.
                    if (buffer != "http") return std::nullopt;
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    // A base with the same scheme lets http:foo resolve against it. Without one,
                    // http:foo and http:/foo are both read as authorities, since the slashes are
                    // optional.
                    state = base != nullptr && base->scheme == url.scheme ? State::SpecialRelativeOrAuthority
                                                                          : State::SpecialAuthoritySlashes;
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // Scheme characters not ended by a colon, as in foo/bar, are reparsed from the
                    // start as relative; pointer -1 becomes 0 after the increment.
                    pointer = -1;
                }
                break;
            case State::NoScheme:
                if (base == nullptr) return std::nullopt;
                state = State::Relative;
                --pointer;
                break;
            case State::SpecialRelativeOrAuthority:
                // With a same-scheme base, only // starts an authority; anything else goes through
                // Relative.
                if (!eof && c == '/' && remaining_starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (!eof && c == '/' && remaining_starts_with('/')) {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                // Any number of slashes and backslashes is skipped before the authority.
                if (!slash_like) {
                    state = State::Authority;
                    --pointer;
                }
                break;
            case State::Relative:
                // base is dereferenced here; Relative is reached only after NoScheme or
                // SpecialRelativeOrAuthority, and both require a base.
                url.scheme = base->scheme;
                if (slash_like) {
                    state = State::RelativeSlash;
                } else {
                    // Without a leading slash, the base's authority, path and query are inherited
                    // but never its fragment. At the end of input the result is the base without
                    // its fragment.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (!eof && c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (!eof && c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    } else if (!eof) {
                        url.query.reset();
                        // A relative path replaces the base's last segment: base /a/b with input c
                        // gives /a/c.
                        if (!url.path.empty()) url.path.pop_back();
                        state = State::Path;
                        --pointer;
                    }
                }
                break;
            case State::RelativeSlash:
                if (slash_like) {
                    // A second slash starts a new authority. A single slash keeps the base
                    // authority but starts a fresh path from the root, since path is not copied.
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --pointer;
                }
                break;
            case State::Authority:
                // Credentials are split at the last @. Each @ flushes the buffer into them, and a
                // later @ puts the earlier one back as %40, so a@b@host gives username a%40b. The
                // first colon across all of them switches from username to password.
                if (!eof && c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (const char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        // % is not in the userinfo set, so the inserted %40 passes through
                        // unchanged.
                        percent_encode_into(password_token_seen ? url.password : url.username, std::string_view(&b, 1),
                                            in_userinfo_set);
                    }
                    buffer.clear();
                } else if (ends_authority) {
                    // An @ with nothing after it, as in user@/path, is refused.
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::Host:
                // A colon inside brackets belongs to the IPv6 address, not to a port.
                if (!eof && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (ends_authority) {
                    // Steps back so PathStart sees the terminator.
                    --pointer;
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(c);
                }
                break;
            case State::Port:
                if (!eof && is_ascii_digit(c)) {
                    buffer.push_back(c);
                } else if (ends_authority) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char digit : buffer) {
                            // The check after each digit stops overflow: 65536 fails on its last
                            // digit, while leading zeros, as in 0080, still give 80.
                            port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        url.port = port == 80 ? std::nullopt : std::optional<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --pointer;
                } else {
                    // Any other character, such as a letter, fails.
                    return std::nullopt;
                }
                break;
            case State::PathStart:
                state = State::Path;
                // A slash opening the path is consumed. Otherwise the character is reread as the
                // first path character, so the path always starts at the root.
                if (!slash_like) --pointer;
                break;
            case State::Path:
                if (eof || slash_like || c == '?' || c == '#') {
                    // Dot segments are tested on the escaped buffer, and .. drops the last
                    // segment. When . or .. ends the path without a slash, an empty segment is
                    // pushed so the result keeps a trailing slash: /a/b/.. gives segments a and
                    // empty, written as /a/.
                    if (is_double_dot(buffer)) {
                        if (!url.path.empty()) url.path.pop_back();
                        if (!slash_like) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash_like) url.path.emplace_back();
                    } else {
                        // All other segments, including the empty ones from //, are kept as they
                        // are.
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (!eof && c == '?') {
                        url.query = std::string();
                        state = State::Query;
                    } else if (!eof && c == '#') {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    // Characters are escaped one at a time as they arrive, so a multi-byte UTF-8
                    // character is escaped byte by byte.
                    percent_encode_into(buffer, std::string_view(&c, 1), in_path_set);
                }
                break;
            case State::Query:
                if (eof || c == '#') {
                    // The whole query is buffered and escaped at once with the special-query set,
                    // which also escapes '.
                    percent_encode_into(*url.query, buffer, in_special_query_set);
                    buffer.clear();
                    if (!eof) {
                        url.fragment = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case State::Fragment:
                if (!eof) percent_encode_into(*url.fragment, std::string_view(&c, 1), in_fragment_set);
                break;
        }
        // The loop stops only after the end marker has been handled; a state that stepped back
        // from the end gets the marker again.
        if (pointer >= size) break;
        ++pointer;
    }
    // A parse that ends without a scheme yields nothing.
    if (url.scheme.empty()) return std::nullopt;
    return url;
}

}  // namespace quillvane_platform_network::url
