/*
 * Checks white-space trimming and splitting, lossy UTF-8 repair and the escaping of outside text,
 * including how each of them treats bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include "quillvane_support/text.hpp"

using namespace quillvane_support;

TEST(Text, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim("\u3000\t IPC_PING \u00A0\u2028"), "IPC_PING");
    EXPECT_EQ(trim("\u200B x"), "\u200B x");  // zero-width space is not white space
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \n\r "), "");
    EXPECT_EQ(trim_end("a\xFF "), "a\xFF");  // invalid bytes are kept
    // A lone 0x85 is a continuation byte and decodes to nothing, so it is kept. U+0085 needs its
    // two-byte form C2 85.
    EXPECT_EQ(trim_start("\x85x"), "\x85x");  // a lone continuation byte is not U+0085
    EXPECT_EQ(trim_start("\u0085x"), "x");
}

TEST(Text, SplitsWordsAtWhiteSpace) {
    auto words = split_whitespace("  PULL_FLOW_EVIDENCE\u2003LOCAL_IP=1.2.3.4\n\n refresh_local ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "PULL_FLOW_EVIDENCE");
    EXPECT_EQ(words[1], "LOCAL_IP=1.2.3.4");
    EXPECT_EQ(words[2], "refresh_local");
    EXPECT_TRUE(split_whitespace(" \t ").empty());
    EXPECT_EQ(find_whitespace("AB\u3000C"), 2u);
    EXPECT_EQ(find_whitespace("ABC"), std::string_view::npos);
}

TEST(Text, LossyUtf8ReplacesEachInvalidSubpart) {
    struct Case {
        std::string_view input;
        std::string_view output;
    } cases[] = {
        {"plain", "plain"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},                 // truncated three-byte sequence
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is three invalid bytes
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // A truncated sequence gives one U+FFFD. A surrogate or an overlong form fails at its second
    // byte, so each of its bytes becomes its own replacement.
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.output);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
    }
}

TEST(Text, OutsideTextCannotBreakOrDisguiseADiagnosticLine) {
    struct Case {
        std::string_view input;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"example.com", "example.com"},
        {"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"},
        {"a\nquillvane_capture_helper listening at /x", "a\\x0aquillvane_capture_helper listening at /x"},
        {"\r\t\x1b[2J\x7f", "\\x0d\\x09\\x1b[2J\\x7f"},
        {std::string_view("nul\0x", 5), "nul\\x00x"},
        {"back\\x0a", "back\\\\x0a"},
        {"\u009b31m", "\\u{009b}31m"},
        {"\u0085", "\\u{0085}"},
        {"abc\u202etxt.exe", "abc\\u{202e}txt.exe"},
        {"\u2066\u2069\u200e\u200f\u061c\u2028\u2029", "\\u{2066}\\u{2069}\\u{200e}\\u{200f}\\u{061c}\\u{2028}\\u{2029}"},
        {"\xff\xc2", "\\xff\\xc2"},
        {"\xe2\x80", "\\xe2\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_outside_text(c.input), c.escaped) << c.escaped;
    }
}
