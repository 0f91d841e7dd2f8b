// Echo request bytes, the reply test and the round-trip rules of the ICMP probe.
#include "quillvane_platform_network/icmp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "quillvane_support/fd.hpp"

namespace quillvane_platform_network::icmp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The probe's marker payload, copied into a vector.
Bytes marker() { return Bytes(ICMP_PROBE_PAYLOAD.begin(), ICMP_PROBE_PAYLOAD.end()); }

TEST(IcmpEchoPacketTest, Ipv4RequestGoldenBytes) {
    // Type 8 and code 0, then the identifier (bytes 0x59 0x53) and sequence 1, both big-endian.
    const Bytes packet = build_icmpv4_echo_packet(ICMP_PROBE_IDENTIFIER, 1, marker());
    Bytes expected = {0x08, 0x00, 0x00, 0x00, 0x59, 0x53, 0x00, 0x01};
    expected.insert(expected.end(), ICMP_PROBE_PAYLOAD.begin(), ICMP_PROBE_PAYLOAD.end());
    // The one's complement of the folded sum of the words with the checksum zero.
    expected[2] = 0x62;
    expected[3] = 0xAE;
    EXPECT_EQ(packet, expected);
    // Summing a packet that carries a correct checksum gives zero.
    EXPECT_EQ(internet_checksum(packet), 0);
}

TEST(IcmpEchoPacketTest, OddPayloadCountsItsLastByteAsHighByte) {
    const Bytes odd = {0xAB};
    const Bytes packet = build_icmpv4_echo_packet(0x0102, 0x0304, odd);
    ASSERT_EQ(packet.size(), 9u);
    // 0x0800 + 0x0102 + 0x0304 + 0xAB00 = 0xB706, complemented 0x48F9.
    EXPECT_EQ(packet[2], 0x48);
    EXPECT_EQ(packet[3], 0xF9);
    EXPECT_EQ(internet_checksum(packet), 0);
}

TEST(IcmpEchoPacketTest, Ipv6RequestChecksumCoversThePseudoHeader) {
    std::array<std::uint8_t, 16> unspecified{};
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    // A 14-byte marker after the 8-byte header gives the 22 bytes checked below. Only the source
    // address differs between the two packets.
    const Bytes from_unspecified = build_icmpv6_echo_packet(unspecified, loopback, ICMP_PROBE_IDENTIFIER, 7, marker());
    const Bytes from_loopback = build_icmpv6_echo_packet(loopback, loopback, ICMP_PROBE_IDENTIFIER, 7, marker());
    ASSERT_EQ(from_unspecified.size(), 22u);
    EXPECT_EQ(from_unspecified[0], 128);
    EXPECT_EQ(from_unspecified[1], 0);
    EXPECT_EQ(Bytes(from_unspecified.begin() + 4, from_unspecified.begin() + 8), (Bytes{0x59, 0x53, 0x00, 0x07}));
    // The checksum covers the source address, so the two sources give different bytes.
    EXPECT_NE(from_unspecified, from_loopback);

    // Summed again with the pseudo-header (source, destination, length 22, next header 58),
    // a correct message gives zero.
    std::array<std::uint8_t, 40> pseudo{};
    // The pseudo-header puts the source at 0 to 15, the destination at 16 to 31, the length at 32
    // to 35 and the next header at 39. Byte 15 makes the source ::1 and byte 31 makes the
    // destination ::1.
    pseudo[15] = 1;
    pseudo[31] = 1;
    pseudo[35] = 22;
    pseudo[39] = 58;
    // The second span is summed together with the packet.
    EXPECT_EQ(internet_checksum(from_loopback, pseudo), 0);
    // The golden value for :: -> ::1 and sequence 7.
    EXPECT_EQ(from_unspecified[2], 0xEA);
    EXPECT_EQ(from_unspecified[3], 0x56);
}

// Builds an 8-byte ICMP header with a zero code and a zero checksum, a big-endian identifier and
// sequence, and then the payload. Requests are built the same way, with types 8 and 128. The
// checksum is never filled in, so the readers under test must not check it.
Bytes echo_reply(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence, const Bytes& payload) {
    Bytes message = {type, 0, 0, 0, static_cast<std::uint8_t>(identifier >> 8), static_cast<std::uint8_t>(identifier),
                     static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// Byte 0 holds version 4 and the header length in 4-byte words: 20 gives 0x45, 24 gives 0x46 and
// 60 gives 0x4F. Byte 9 is protocol 1, ICMP. The other header bytes stay zero.
Bytes with_ipv4_header(const Bytes& message, std::size_t header_length) {
    Bytes packet(header_length, 0);
    packet[0] = static_cast<std::uint8_t>(0x40 | (header_length / 4));
    packet[9] = 1;
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

// Byte 0 gives version 6, and byte 6 gives next header 58, ICMPv6.
Bytes with_ipv6_header(const Bytes& message) {
    Bytes packet(40, 0);
    packet[0] = 0x60;
    packet[6] = 58;
    packet.insert(packet.end(), message.begin(), message.end());
    return packet;
}

struct ReplyCase {
    const char* name;
    Bytes packet;
    bool v6;
    bool matches;
};

class IcmpEchoReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(IcmpEchoReplyTest, MatchesOnlyTheProbesOwnReply) {
    const ReplyCase& c = GetParam();
    const quillvane_support::ByteView view(c.packet.data(), c.packet.size());
    // Every case expects the reply to sequence 300.
    EXPECT_EQ(c.v6 ? is_probe_echo_reply_v6(view, 300) : is_probe_echo_reply_v4(view, 300), c.matches);
}

const Bytes V4_REPLY = echo_reply(0, ICMP_PROBE_IDENTIFIER, 300, marker());
const Bytes V6_REPLY = echo_reply(129, ICMP_PROBE_IDENTIFIER, 300, marker());
// The trace engine's echo probes share the identifier and carry 0xA5 bytes.
const Bytes TRACE_REPLY = echo_reply(0, ICMP_PROBE_IDENTIFIER, 300, Bytes(16, 0xA5));

// Setting byte 0 to 0x4F claims a 60-byte header in a 20-byte packet. Seven bytes is one short of
// the ICMP header. Identifier 0x5954 differs from the probe's by one. A request type, a nonzero
// code or a trace payload each refuse an otherwise matching message.
INSTANTIATE_TEST_SUITE_P(
    Table, IcmpEchoReplyTest,
    testing::Values(
        ReplyCase{"v4_with_header", with_ipv4_header(V4_REPLY, 20), false, true},
        ReplyCase{"v4_with_options_header", with_ipv4_header(V4_REPLY, 24), false, true},
        ReplyCase{"v4_without_header", V4_REPLY, false, true},
        ReplyCase{"v4_other_sequence", with_ipv4_header(echo_reply(0, ICMP_PROBE_IDENTIFIER, 299, marker()), 20), false,
                  false},
        ReplyCase{"v4_other_identifier", echo_reply(0, 0x5954, 300, marker()), false, false},
        ReplyCase{"v4_trace_payload", with_ipv4_header(TRACE_REPLY, 20), false, false},
        ReplyCase{"v4_echo_request", echo_reply(8, ICMP_PROBE_IDENTIFIER, 300, marker()), false, false},
        ReplyCase{"v4_nonzero_code", [] { Bytes b = V4_REPLY; b[1] = 1; return b; }(), false, false},
        ReplyCase{"v4_header_longer_than_packet",
                  [] { Bytes b = with_ipv4_header(Bytes(), 20); b[0] = 0x4F; return b; }(), false, false},
        ReplyCase{"v4_short_message", Bytes{0, 0, 0, 0, 0x59, 0x53, 0x01}, false, false},
        ReplyCase{"v4_truncated_payload", Bytes(V4_REPLY.begin(), V4_REPLY.end() - 1), false, false},
        ReplyCase{"empty", Bytes{}, false, false},
        ReplyCase{"v6_without_header", V6_REPLY, true, true},
        ReplyCase{"v6_with_header", with_ipv6_header(V6_REPLY), true, true},
        ReplyCase{"v6_v4_type", echo_reply(0, ICMP_PROBE_IDENTIFIER, 300, marker()), true, false},
        ReplyCase{"v6_other_sequence", echo_reply(129, ICMP_PROBE_IDENTIFIER, 301, marker()), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An error message quotes the start of the echo request it is about; only the probe's own
// request, as far as it is quoted, belongs to the probe.
class IcmpQuotedRequestTest : public testing::TestWithParam<ReplyCase> {};

// The 8-byte header is the least that is accepted, and seven bytes are refused. Payload bytes that
// are quoted must match the marker, so a quote of 12 bytes passes while the 0xA5 trace payload
// fails.
TEST_P(IcmpQuotedRequestTest, RecognisesOnlyTheProbesOwnRequest) {
    const ReplyCase& c = GetParam();
    EXPECT_EQ(quotes_probe_echo_request(quillvane_support::ByteView(c.packet.data(), c.packet.size()), c.v6, 300),
              c.matches);
}

const Bytes V4_REQUEST = echo_reply(8, ICMP_PROBE_IDENTIFIER, 300, marker());
const Bytes V6_REQUEST = echo_reply(128, ICMP_PROBE_IDENTIFIER, 300, marker());

INSTANTIATE_TEST_SUITE_P(
    Table, IcmpQuotedRequestTest,
    testing::Values(
        ReplyCase{"v4_whole_request", V4_REQUEST, false, true},
        ReplyCase{"v4_first_eight_bytes", Bytes(V4_REQUEST.begin(), V4_REQUEST.begin() + 8), false, true},
        ReplyCase{"v4_part_of_the_payload", Bytes(V4_REQUEST.begin(), V4_REQUEST.begin() + 12), false, true},
        ReplyCase{"v4_seven_bytes", Bytes(V4_REQUEST.begin(), V4_REQUEST.begin() + 7), false, false},
        ReplyCase{"v4_other_sequence", echo_reply(8, ICMP_PROBE_IDENTIFIER, 301, marker()), false, false},
        ReplyCase{"v4_other_identifier", echo_reply(8, 0x5954, 300, marker()), false, false},
        ReplyCase{"v4_trace_payload", echo_reply(8, ICMP_PROBE_IDENTIFIER, 300, Bytes(16, 0xA5)), false, false},
        ReplyCase{"v4_reply_quoted", V4_REPLY, false, false},
        ReplyCase{"v4_nonzero_code", [] { Bytes b = V4_REQUEST; b[1] = 1; return b; }(), false, false},
        ReplyCase{"v6_whole_request", V6_REQUEST, true, true},
        ReplyCase{"v6_first_eight_bytes", Bytes(V6_REQUEST.begin(), V6_REQUEST.begin() + 8), true, true},
        ReplyCase{"v6_v4_type", V4_REQUEST, true, false},
        ReplyCase{"v6_trace_payload", echo_reply(128, ICMP_PROBE_IDENTIFIER, 300, Bytes(16, 0xA5)), true, false},
        ReplyCase{"empty", Bytes{}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel runs the probe socket's filter; a local datagram socket runs the same program on
// what it receives, so the filter is tested here without root.
struct FilterCase {
    // Each case states whether the attached program lets the packet through.
    const char* name;
    Bytes packet;  // as the raw socket reads it: with the IPv4 header, without an IPv6 header
    bool v6;
    bool passes;
    // The filter of a socket that takes the replies to every probe; otherwise only sequence 300.
    bool any_sequence = false;
};

class IcmpReplyFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(IcmpReplyFilterTest, PassesOnlyTheProbesOwnReply) {
    const FilterCase& c = GetParam();
    int ends[2];
    // The datagram pair carries each test packet as one whole message to the receiving end, where
    // the filter runs.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    const quillvane_support::UniqueFd sender(ends[0]);
    const quillvane_support::UniqueFd receiver(ends[1]);
    std::vector<sock_filter> program =
        probe_echo_reply_filter(c.v6, c.any_sequence ? std::nullopt : std::optional<std::uint16_t>(300));
    // The program length must fit the unsigned short field of the structure.
    const sock_fprog attached{static_cast<unsigned short>(program.size()), program.data()};
    ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_ATTACH_FILTER, &attached, sizeof attached), 0);
    ASSERT_EQ(::send(sender.get(), c.packet.data(), c.packet.size(), 0), static_cast<ssize_t>(c.packet.size()));
    std::array<std::uint8_t, 256> got{};
    // A packet the filter drops never arrives, so a non-blocking receive fails at once instead of
    // waiting, and n is negative.
    const ssize_t n = ::recv(receiver.get(), got.data(), got.size(), MSG_DONTWAIT);
    EXPECT_EQ(n >= 0, c.passes);
    if (c.passes) {
        // A passing packet must arrive whole, not truncated by the filter.
        EXPECT_EQ(Bytes(got.begin(), got.begin() + std::max<ssize_t>(n, 0)), c.packet);
        // What the filter lets through is what the probe's own test accepts.
        const quillvane_support::ByteView view(c.packet.data(), c.packet.size());
        // The any-sequence cases send sequence 301, so the cross-check uses that number.
        const std::uint16_t sequence = c.any_sequence ? 301 : 300;
        EXPECT_TRUE(c.v6 ? is_probe_echo_reply_v6(view, sequence) : is_probe_echo_reply_v4(view, sequence));
    }
}

// Appends three bytes past the marker. Both the filter and the reply test still accept the packet,
// so bytes after the marker are not examined.
Bytes with_longer_payload(Bytes message) {
    message.insert(message.end(), {1, 2, 3});
    return message;
}

// Sequence 0x2C01 is 300 (0x012C) with its bytes swapped, so the filter must read the field
// big-endian. The 60-byte case is the longest header a 4-bit length can give. Byte 21 is the code
// byte just after a 20-byte header. Flipping the marker's last byte shows the filter compares the
// marker through its end. IPv6 packets carry no IP header because the raw socket reads them
// without one.
INSTANTIATE_TEST_SUITE_P(
    Table, IcmpReplyFilterTest,
    testing::Values(
        FilterCase{"v4", with_ipv4_header(V4_REPLY, 20), false, true},
        FilterCase{"v4_options_header", with_ipv4_header(V4_REPLY, 24), false, true},
        FilterCase{"v4_longest_header", with_ipv4_header(V4_REPLY, 60), false, true},
        FilterCase{"v4_longer_payload", with_ipv4_header(with_longer_payload(V4_REPLY), 20), false, true},
        FilterCase{"v4_other_sequence",
                   with_ipv4_header(echo_reply(0, ICMP_PROBE_IDENTIFIER, 301, marker()), 20), false, false},
        FilterCase{"v4_sequence_in_other_byte_order",
                   with_ipv4_header(echo_reply(0, ICMP_PROBE_IDENTIFIER, 0x2C01, marker()), 20), false, false},
        FilterCase{"v4_other_identifier", with_ipv4_header(echo_reply(0, 0x5954, 300, marker()), 20), false, false},
        FilterCase{"v4_trace_payload", with_ipv4_header(TRACE_REPLY, 20), false, false},
        FilterCase{"v4_marker_last_byte_differs",
                   [] { Bytes b = with_ipv4_header(V4_REPLY, 20); b.back() ^= 1; return b; }(), false, false},
        FilterCase{"v4_echo_request", with_ipv4_header(echo_reply(8, ICMP_PROBE_IDENTIFIER, 300, marker()), 20), false,
                   false},
        FilterCase{"v4_nonzero_code", [] { Bytes b = with_ipv4_header(V4_REPLY, 20); b[21] = 1; return b; }(), false,
                   false},
        FilterCase{"v4_truncated_payload",
                   [] { Bytes b = with_ipv4_header(V4_REPLY, 20); b.pop_back(); return b; }(), false, false},
        FilterCase{"v4_header_longer_than_packet",
                   [] { Bytes b = with_ipv4_header(V4_REPLY, 20); b[0] = 0x4F; return b; }(), false, false},
        FilterCase{"v4_ipv6_reply", with_ipv4_header(V6_REPLY, 20), false, false},
        FilterCase{"v4_any_sequence", with_ipv4_header(echo_reply(0, ICMP_PROBE_IDENTIFIER, 301, marker()), 20), false,
                   true, true},
        FilterCase{"v4_any_sequence_trace_payload", with_ipv4_header(TRACE_REPLY, 20), false, false, true},
        FilterCase{"v4_any_sequence_other_identifier",
                   with_ipv4_header(echo_reply(0, 0x5954, 301, marker()), 20), false, false, true},
        FilterCase{"v6", V6_REPLY, true, true},
        FilterCase{"v6_any_sequence", echo_reply(129, ICMP_PROBE_IDENTIFIER, 301, marker()), true, true, true},
        FilterCase{"v6_any_sequence_echo_request", echo_reply(128, ICMP_PROBE_IDENTIFIER, 301, marker()), true, false,
                   true},
        FilterCase{"v6_longer_payload", with_longer_payload(V6_REPLY), true, true},
        FilterCase{"v6_other_sequence", echo_reply(129, ICMP_PROBE_IDENTIFIER, 299, marker()), true, false},
        FilterCase{"v6_other_identifier", echo_reply(129, 0x5954, 300, marker()), true, false},
        FilterCase{"v6_echo_request", echo_reply(128, ICMP_PROBE_IDENTIFIER, 300, marker()), true, false},
        FilterCase{"v6_ipv4_reply", V4_REPLY, true, false},
        FilterCase{"v6_truncated_payload", Bytes(V6_REPLY.begin(), V6_REPLY.end() - 1), true, false},
        FilterCase{"v6_empty", Bytes{}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IcmpProbeTimingTest, RoundTripsAndStreaks) {
    using namespace std::chrono;
    const Clock::time_point sent{seconds(100)};
    // A receive time before the send time gives zero, not a negative round trip.
    EXPECT_EQ(icmp_probe_rtt(sent, sent - milliseconds(1)), Clock::duration::zero());
    struct RttCase {
        Clock::duration rtt;
        std::uint16_t ms;
    };
    // Whole milliseconds are truncated, so 12.9 ms gives 12 and 0.999 ms gives 0. Values saturate
    // at 65535, which holds for 70 s and for the largest duration alike.
    for (const RttCase& c : {RttCase{microseconds(12900), 12}, RttCase{microseconds(999), 0},
                             RttCase{milliseconds(65534) + microseconds(999), 65534}, RttCase{milliseconds(65535), 65535},
                             RttCase{seconds(70), 65535}, RttCase{Clock::duration::max(), 65535}}) {
        EXPECT_EQ(rtt_whole_ms(c.rtt), c.ms) << c.rtt.count();
    }

    // The slot keeps the time a streak began. A later ready time returns that start unchanged, and
    // resetting the slot begins a new streak at the next time.
    std::optional<Clock::time_point> slot;
    EXPECT_EQ(observe_receive_ready_streak(slot, sent), sent);
    EXPECT_EQ(observe_receive_ready_streak(slot, sent + seconds(1)), sent);
    slot.reset();
    EXPECT_EQ(observe_receive_ready_streak(slot, sent + seconds(2)), sent + seconds(2));
}

}  // namespace
}  // namespace quillvane_platform_network::icmp
