// Every fixture frame cut at every length and with every byte flipped: the readers never
// reach past the bytes present (run under the sanitizers) and their views stay inside the frame.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quillvane_capture/packet.hpp"
#include "support/capture_file_walker.hpp"
#include "support/frame_builder.hpp"
#include "support/frame_checks.hpp"

namespace quillvane_capture::packet {
namespace {

using namespace quillvane_capture::test;

// A named frame with the link type it is parsed under; a "dns" or "hello" substring in the name
// decides which names FixtureItselfYieldsItsNames demands.
struct Fixture {
    std::string name;
    std::int32_t linktype;
    Bytes frame;
};

std::vector<Fixture> fixtures() {
    // Answer types 5, 1 and 28 are CNAME, A and AAAA. The pointer 0xC00C points to offset 12, the
    // question name just after the 12-byte header. 0xC02D points to offset 45 = 12 + 17 (name) + 4
    // + 2 + 10, where the CNAME's target starts in a standard layout.
    Bytes dns = dns_message(dns_name("www.example.com"),
                            {{{0xC0, 0x0C}, 5, 1, dns_name("edge.cdn.test")},
                             {{0xC0, 0x2D}, 1, 1, a_data({198, 51, 100, 7})},
                             {{0xC0, 0x0C}, 28, 1, aaaa_data(SERVER6)}});
    // DNS over TCP puts the message's 2-byte length in front of it.
    Bytes dns_tcp;
    put16(dns_tcp, dns.size());
    append(dns_tcp, dns);
    Bytes hello = typical_client_hello("www.example.com");
    // Builds the same 52-byte little-endian pktap version 1 header that pktap_v1 in
    // packet_test.cpp makes: header length 52, version 1 and inner link type 12 (raw IP). It is
    // zero up to offset 44, then zero link-header and trailer lengths at 44 and 48.
    Bytes pktap{52, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0};
    pktap.resize(44, 0);
    pktap.insert(pktap.end(), {0, 0, 0, 0, 0, 0, 0, 0});
    append(pktap, ipv4(CLIENT4, SERVER4, 6, tcp(50000, 443, hello)));
    // The link types used are 1 for Ethernet, 276 for SLL2, 12 for raw IP, 113 for SLL, 0 for BSD
    // loopback with its 4-byte family prefix, and 149 for pktap. fragment_ipv4 has neither "dns"
    // nor "hello" in its name, so it only has to parse.
    std::vector<Fixture> out{
        {"dns_udp_ethernet_vlan", 1, ethernet(0x0800, ipv4({192, 0, 2, 1}, CLIENT4, 17, udp(53, 40000, dns)), {0x8100})},
        {"dns_tcp_sll2", 276, linux_sll2(0x86DD, ipv6(SERVER6, CLIENT6, 6, tcp(53, 40000, dns_tcp)))},
        {"hello_raw_ipv4", 12, ipv4(CLIENT4, SERVER4, 6, tcp(50000, 443, hello))},
        {"hello_ipv6_extension_headers", 113,
         linux_sll(0x86DD, ipv6(CLIENT6, SERVER6, 0,
                                concat({ipv6_option_header(44), ipv6_fragment_header(6, 0, false),
                                        tcp(50000, 443, hello)})))},
        {"fragment_ipv4", 0, concat({Bytes{2, 0, 0, 0}, ipv4(CLIENT4, SERVER4, 17, udp(1, 2, Bytes(30, 1)),
                                                              {.more_fragments = true})})},
        {"pktap_v1", 149, pktap},
    };
    // One DNS response and one ClientHello from each of two real captures.
    for (const char* file : {"ethernet.pcap", "linux-any-sll2.pcap"}) {
        // A missing capture silently yields fewer fixtures.
        auto capture = read_capture_file(std::string(QUILLVANE_TESTDATA_DIR) + "/captures/" + file);
        if (!capture) continue;
        bool have_dns = false, have_hello = false;
        for (const auto& record : capture->records) {
            auto frame = ParsedPacketFrame::from_linktype(record.linktype, {record.bytes.data(), record.bytes.size()});
            if (!frame) continue;
            // Each capture adds at most two frames: its first with DNS answers and its first with
            // a server name.
            if (!have_dns && !frame->dns_answer_mappings().empty()) {
                out.push_back({std::string(file) + "_dns", record.linktype, record.bytes});
                have_dns = true;
            }
            if (!have_hello && frame->tls_server_name_mapping()) {
                out.push_back({std::string(file) + "_hello", record.linktype, record.bytes});
                have_hello = true;
            }
        }
    }
    return out;
}

class FrameMutations : public ::testing::TestWithParam<Fixture> {};

TEST_P(FrameMutations, FixtureItselfYieldsItsNames) {
    const Fixture& f = GetParam();
    auto summary = exercise_frame(f.linktype, view(f.frame));
    EXPECT_TRUE(summary.parsed);
    if (f.name.find("dns") != std::string::npos) EXPECT_GT(summary.dns_answers, 0u);
    if (f.name.find("hello") != std::string::npos) EXPECT_TRUE(summary.tls_name);
}

TEST_P(FrameMutations, CutAtEveryLength) {
    const Fixture& f = GetParam();
    // The lengths run from 0 to the full size, so both the empty input and the intact frame are
    // tried. Each cut is copied into a buffer of exactly that size, so a sanitizer catches any
    // read past it.
    for (std::size_t length = 0; length <= f.frame.size(); ++length) {
        SCOPED_TRACE(length);
        Bytes cut(f.frame.begin(), f.frame.begin() + static_cast<std::ptrdiff_t>(length));
        exercise_frame(f.linktype, view(cut));
        if (HasFailure()) return;
    }
}

TEST_P(FrameMutations, EveryByteFlipped) {
    const Fixture& f = GetParam();
    for (std::size_t at = 0; at < f.frame.size(); ++at) {
        // Four masks per byte give four parses per byte, so a 100-byte frame is parsed 400 times.
        for (std::uint8_t mask : {0xFF, 0x01, 0x80, 0x40}) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " mask " << int{mask});
            // A fresh copy each time leaves exactly one byte changed.
            Bytes flipped = f.frame;
            flipped[at] ^= mask;
            exercise_frame(f.linktype, view(flipped));
            if (HasFailure()) return;
        }
    }
}

// fixtures() runs when the tests are registered, so the real captures are read at that point.
INSTANTIATE_TEST_SUITE_P(Fixtures, FrameMutations, ::testing::ValuesIn(fixtures()),
                         [](const auto& info) {
                             // For example, "ethernet.pcap_dns" becomes "ethernet_pcap_dns".
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// The streaming reader on ClientHellos cut and flipped, split at every offset.
TEST(ClientHelloMutations, CutAndFlippedAtEveryOffset) {
    // A long server name makes the name extension take up a large part of the hello.
    const Bytes hello = typical_client_hello("rr3---sn-4g5e6nsz.googlevideo.com");
    for (std::size_t length = 0; length <= hello.size(); ++length) {
        Bytes cut(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(length));
        // Split offsets run 0, 7, 14, … up to the cut length, which keeps the number of checks
        // down.
        for (std::size_t split = 0; split <= length; split += 7) check_client_hello_splits(view(cut), split);
    }
    for (std::size_t at = 0; at < hello.size(); ++at) {
        Bytes flipped = hello;
        flipped[at] ^= 0xFF;
        // The two split offsets, at and size−at, between them cover every offset from 0 to the
        // full size over the loop.
        check_client_hello_splits(view(flipped), at);
        check_client_hello_splits(view(flipped), hello.size() - at);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace quillvane_capture::packet
