#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "quillvane_support/address.hpp"

using namespace quillvane_support;

TEST(AddressText, Ipv6FollowsRfc5952) {
    struct Case {
        const char* input;
        const char* text;
    } cases[] = {
        {"::102:304", "::102:304"},  // inet_ntop would write ::1.2.3.4
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is not compressed
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},            // the longer run wins
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // the first run wins a tie
        {"fe80::", "fe80::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"0:0:1::", "0:0:1::"},
    };
    for (const auto& c : cases) {
        auto ip = IpAddress::parse(c.input);
        ASSERT_TRUE(ip) << c.input;
        EXPECT_EQ(ip->to_string(), c.text) << c.input;
    }
}

TEST(AddressText, Ipv4AndLoopback) {
    auto ip = IpAddress::parse("127.9.0.1");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), "127.9.0.1");
    EXPECT_TRUE(ip->is_loopback());
    EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
    EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
    EXPECT_FALSE(IpAddress::parse("1.2.3"));
    EXPECT_FALSE(IpAddress::parse("01.2.3.4"));
    EXPECT_FALSE(IpAddress::parse(""));
}

// Address texts are read without inet_pton; every text must still be read exactly as
// inet_pton reads it, except that a text holding a NUL is no address (the C string would end
// there, and the rest would be ignored), and a text it takes must come back canonical from our
// formatter where that form is unique.
void expect_read_as_inet_pton(const std::string& text) {
    const bool v6 = text.find(':') != std::string::npos;
    std::array<std::uint8_t, 16> expected{};
    const bool valid =
        !text.empty() && text.size() < 64 && text.find('\0') == std::string::npos && ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), expected.data()) == 1;
    const auto ip = IpAddress::parse(text);
    ASSERT_EQ(ip.has_value(), valid) << '"' << text << '"';
    if (!ip) return;
    ASSERT_EQ(ip->is_v6(), v6) << text;
    EXPECT_TRUE(std::equal(ip->bytes().begin(), ip->bytes().end(), expected.begin())) << text;
    // A dotted quad inet_pton takes has no leading zeros: it is the canonical text.
    if (!v6) EXPECT_EQ(ip->to_string(), text) << text;
}

TEST(AddressText, Ipv4ReadsAsInetPton) {
    for (const char* text : {"0.0.0.0", "255.255.255.255", "256.1.1.1", "1.2.3.04", "1.2.3.0", "1..2.3", ".1.2.3",
                             "1.2.3.4.", "1.2.3.4.5", "1.2.3", "1.2.3.4 ", " 1.2.3.4", "1.2.3.1000", "10.0.0.1",
                             "00.1.2.3", "1.2.3.-4", "1.2.3.+4", "4294967296", "0x1.2.3.4"}) {
        expect_read_as_inet_pton(text);
    }
    expect_read_as_inet_pton(std::string("1.2.3.4\0junk", 12));
    expect_read_as_inet_pton(std::string("1.2.3\0.4", 9));
    std::mt19937 random(11);
    const std::string alphabet = "0001129955..  a\0";
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 18, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        expect_read_as_inet_pton(text);
    }
}

TEST(AddressText, Ipv6ReadsAsInetPton) {
    for (const char* text : {"::", ":::", "::1", "1::", ":1::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:",
                             ":1:2:3:4:5:6:7:8", "12345::", "0000:0000::FFFF", "::ffff:1.2.3.4", "::1.2.3.4",
                             "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3.4:5", "::1.2.3", "::01.2.3.4",
                             "1:2:3:4:5:6:7:8%1", "fe80::1%eth0", "[::1]", "2001:db8::g", " ::1", "::1 "}) {
        expect_read_as_inet_pton(text);
    }
    expect_read_as_inet_pton(std::string("::1\0:2", 6));
    std::mt19937 random(17);
    // Mostly well-formed texts (groups, a gap, a dotted tail), each possibly damaged, then
    // arbitrary strings over the characters that matter.
    const std::string hex = "0123456789abcdefABCDEF";
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        const int groups = static_cast<int>(random() % 10);
        const int gap = static_cast<int>(random() % 12);
        for (int g = 0; g < groups; ++g) {
            if (g == gap) text += "::";
            else if (g != 0) text += ':';
            const int digits = 1 + static_cast<int>(random() % 5);
            for (int d = 0; d < digits; ++d) text += hex[random() % hex.size()];
        }
        if (gap >= groups && random() % 2) text += "::";
        if (random() % 4 == 0) text += (random() % 2 ? ":" : "") + std::to_string(random() % 300) + ".1.2." +
                                       std::to_string(random() % 300);
        if (random() % 8 == 0 && !text.empty()) text[random() % text.size()] = ":.g\0"[random() % 4];
        expect_read_as_inet_pton(text);
    }
    const std::string alphabet = "0aF:::..1\0";
    for (int i = 0; i < 40000; ++i) {
        std::string text(random() % 20, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        expect_read_as_inet_pton(text);
    }
}

TEST(SocketAddressText, ParseAndFormat) {
    struct Case {
        const char* input;
        const char* text;  // null when the input is refused
    } cases[] = {
        {"192.0.2.1:443", "192.0.2.1:443"},
        {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
        {"[fe80::1%4]:53", "[fe80::1%4]:53"},
        {"[::ffff:192.0.2.1]:1", "[::ffff:192.0.2.1]:1"},
        {"192.0.2.1", nullptr},
        {"192.0.2.1:65536", nullptr},
        {"2001:db8::1:80", nullptr},
        {"[2001:db8::1]", nullptr},
        {"[192.0.2.1]:80", nullptr},
        {"192.0.2.1:-1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = SocketAddress::parse(c.input);
        if (c.text == nullptr) {
            ASSERT_FALSE(parsed) << c.input;
            EXPECT_EQ(parsed.error(), "invalid socket address syntax");
        } else {
            ASSERT_TRUE(parsed) << c.input;
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
}
