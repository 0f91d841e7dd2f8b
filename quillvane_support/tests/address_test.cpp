#include <gtest/gtest.h>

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
