/*
 * Reads UTF-8 one character at a time with decode_at, and builds trimming, white-space search and
 * splitting, validity checks, lossy repair and diagnostic escaping on that decoder. Bytes that
 * fail to decode are never white space. Trimming returns a view into the caller's text, so the
 * result lives only as long as that text, while lossy_utf8 and escape_outside_text build new
 * strings. invalid_run sizes each broken run for lossy_utf8, and last_char_start lets trim_end
 * step backwards. The ASCII helpers change or fold only A to Z.
 */
#include "quillvane_support/text.hpp"

namespace quillvane_support {
namespace {

// Decodes one UTF-8 character at `pos`; returns its length, or 0 when the bytes there
// are not a valid sequence.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t n = s.size();
    // pos must be below s.size(); only the continuation bytes are checked against the length.
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // C0 and C1 would be overlong two-byte leads and F5 to FF would pass U+10FFFF, so they fail in
    // the else branch, as do continuation bytes 80 to BF used as leads.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // Narrowing the second byte's range rejects overlong forms (E0, F0), UTF-16 surrogates
        // (ED) and code points above U+10FFFF (F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (pos + len > n) {
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        unsigned char b = byte(pos + i);
        unsigned char min = i == 1 ? lo : 0x80;
        unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp starts at 0x2, becomes 0x82 and
        // then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return len;
}

// Length of the maximal invalid subpart starting at `pos` (at least 1).
std::size_t invalid_run(std::string_view s, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Called only where decode_at failed, so the result measures how far the broken sequence still
    // looked valid.
    unsigned char b0 = byte(pos);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t i = 1;
    // Stops at the first out-of-range byte or at the end of the text. E2 82 at the end gives 2, so
    // both bytes become one U+FFFD. ED A0 80 breaks at A0 and gives 1, so each of its bytes gets
    // its own replacement.
    for (; i < len && pos + i < s.size(); ++i) {
        unsigned char b = byte(pos + i);
        unsigned char min = i == 1 ? lo : 0x80;
        unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            break;
        }
    }
    return i;
}

// Start of the last character (valid or not) before `end`.
std::size_t last_char_start(std::string_view s, std::size_t end) {
    // end must be above 0. At most three continuation bytes are stepped over, the most a valid
    // character has, so a long run of stray continuation bytes is not walked to its start.
    std::size_t start = end - 1;
    std::size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    return start;
}

}  // namespace

// Compares decoded code points, so 0x85 here means U+0085 and not the raw byte.
bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// An ASCII byte that is not white space ends a trim without decoding anything.
bool is_ascii_non_whitespace(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above return false so that the caller decodes them; for an ASCII byte this
    // test is the whole answer.
    return byte < 0x80 && byte != 0x20 && (byte < 0x09 || byte > 0x0D);
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_ascii_non_whitespace(text[pos])) break;
        char32_t c = 0;
        std::size_t len = decode_at(text, pos, c);
        // An invalid byte stops the trim, so invalid bytes at the start are kept.
        if (len == 0 || !is_unicode_whitespace(c)) {
            break;
        }
        pos += len;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        if (is_ascii_non_whitespace(text[end - 1])) break;
        std::size_t start = last_char_start(text, end);
        char32_t c = 0;
        std::size_t len = decode_at(text, start, c);
        // start + len != end catches a character that decodes but is followed by stray
        // continuation bytes. For C2 A0 80, start steps back to 0 and the no-break space ends at 2
        // rather than 3, so nothing is trimmed.
        if (len == 0 || start + len != end || !is_unicode_whitespace(c)) {
            break;
        }
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Removes every trailing '.', so "..." becomes empty.
std::string_view strip_trailing_dots(std::string_view text) {
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    return text;
}

std::size_t find_whitespace(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(text, pos, c);
        // An invalid byte is skipped by one and never matches.
        if (len == 0) {
            pos += 1;
            continue;
        }
        if (is_unicode_whitespace(c)) {
            return pos;
        }
        pos += len;
    }
    return std::string_view::npos;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(text, pos, c);
        bool space = len != 0 && is_unicode_whitespace(c);
        // An invalid byte counts as part of a word and advances by one.
        if (len == 0) {
            len = 1;
        }
        if (space) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, pos - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos += len;
    }
    // A word that runs to the end of the text has no white space after it to close it, so it is
    // added here.
    if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(bytes, pos, c);
        if (len == 0) {
            return false;
        }
        pos += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t c = 0;
        std::size_t len = decode_at(bytes, pos, c);
        // One U+FFFD stands for the whole invalid subpart that invalid_run measures.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            pos += invalid_run(bytes, pos);
            continue;
        }
        out.append(bytes.substr(pos, len));
        pos += len;
    }
    return out;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    ascii_lowercase_in_place(out);
    return out;
}

void ascii_lowercase_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Strings of different lengths cannot match. Only A to Z are folded, so bytes such as those of
    // é must match exactly.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace quillvane_support

namespace quillvane_support {
namespace {

// Characters that are valid UTF-8 but change how a line reads: C1 controls, the line and
// paragraph separators, and the bidirectional marks, embeddings, overrides and isolates.
bool is_disguising_character(char32_t c) {
    // The range 0x2028 to 0x202E covers the separators, embeddings and overrides but stops before
    // 0x202F, which is left as it is.
    return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escape_outside_text(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        // The backslash is doubled first, so a literal "\x0a" in the text cannot be mistaken for
        // one of the escapes made below.
        if (lead == '\\') {
            out += "\\\\";
            ++pos;
            continue;
        }
        // C0 controls and DEL are escaped before decoding, because decode_at would accept them as
        // valid one-byte characters.
        if (lead < 0x20 || lead == 0x7F) {
            out += "\\x";
            out += HEX[lead >> 4];
            out += HEX[lead & 0xF];
            ++pos;
            continue;
        }
        char32_t c = 0;
        const std::size_t len = decode_at(text, pos, c);
        // Each invalid byte is escaped on its own, so a truncated E2 80 gives \xe2\x80, where
        // lossy_utf8 gives a single U+FFFD.
        if (len == 0) {
            out += "\\x";
            out += HEX[lead >> 4];
            out += HEX[lead & 0xF];
            ++pos;
            continue;
        }
        if (is_disguising_character(c)) {
            out += "\\u{";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += HEX[(c >> shift) & 0xF];
            }
            out += '}';
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

}  // namespace quillvane_support
