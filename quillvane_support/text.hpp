// Unicode white space, UTF-8 checks and lossy UTF-8 decoding of outside bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillvane_support {

// White space as Unicode's White_Space property defines it (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Trimming of UTF-8 text at Unicode white space. Bytes that are not valid UTF-8 are never
// white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The non-empty runs between Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The text without its trailing full stops ("example.com.." -> "example.com").
std::string_view strip_trailing_dots(std::string_view text);

// Position of the first Unicode white-space character, or npos.
std::size_t find_whitespace(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

// Text from outside (a peer's bytes, a file, a packet, a tool's output) as it may appear inside
// one diagnostic line: a backslash is doubled, C0 controls, DEL and bytes that are not valid
// UTF-8 become \xNN, and C1 controls, the line and paragraph separators and the bidirectional
// formatting characters become \u{NNNN}. Everything else is kept, so the result can neither
// break the line nor make it read like another.
std::string escape_outside_text(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);
void ascii_lowercase_in_place(std::string& text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quillvane_support
