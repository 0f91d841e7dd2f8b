// The capture stream reader over small streams: every framing fault with its text, the
// clean ends, both pcap byte orders and timestamp units, pcapng sections in either byte
// order, interface tables and timestamp resolutions. Each stream is also read in tiny
// pieces, so a read that stops anywhere must give the same outcome.
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace fb = quillvane_capture::test;
using fb::Bytes;

// The time the reader's wall-clock callback returns; packets that carry no time of their own, as
// in simple packet blocks, are expected to carry this one.
constexpr std::uint64_t WALL_MS = 1'700'000'000'123;

// Writes big-endian when big is set and little-endian otherwise, so the same builders make both
// byte orders.
void put32e(Bytes& out, std::uint32_t value, bool big) { big ? fb::put32(out, value) : fb::put32le(out, value); }
void put16e(Bytes& out, std::uint32_t value, bool big) { big ? fb::put16(out, value) : fb::put16le(out, value); }

// ---- pcap ----

struct PcapForm {
    // Fields in network byte order when set.
    bool big = false;
    // Uses the nanosecond magic and treats record fractions as nanoseconds instead of
    // microseconds.
    bool nanoseconds = false;
};

// The 24-byte pcap global header holds the magic, version 2.4, two zero fields, the snap length
// and the link type, all in the form's byte order, so the reader must tell the order from the
// magic. The cases expect only the low 16 bits of the link type to count (0x00010001 reads as 1),
// and a snap length of 0 to reject any non-empty record.
Bytes pcap_header(PcapForm form, std::uint32_t snap = 65535, std::uint32_t linktype = 1) {
    Bytes out;
    put32e(out, form.nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, form.big);
    put16e(out, 2, form.big);
    put16e(out, 4, form.big);
    put32e(out, 0, form.big);
    put32e(out, 0, form.big);
    put32e(out, snap, form.big);
    put32e(out, linktype, form.big);
    return out;
}

// The 16-byte record header followed by the data. Captured and original lengths default to the
// data size and are overridden to test the checks, which are expected in this order: captured
// above original first (70000 over 69999 even with snap 4), then above snap, then above the
// 16777216-byte limit.
Bytes pcap_record(PcapForm form, std::uint32_t seconds, std::uint32_t fraction, const Bytes& data,
                  std::optional<std::uint32_t> captured = {}, std::optional<std::uint32_t> original = {}) {
    Bytes out;
    put32e(out, seconds, form.big);
    put32e(out, fraction, form.big);
    put32e(out, captured.value_or(data.size()), form.big);
    put32e(out, original.value_or(data.size()), form.big);
    fb::append(out, data);
    return out;
}

// ---- pcapng ----

Bytes block(std::uint32_t type, Bytes body, bool big = false, std::optional<std::uint32_t> trailer = {}) {
    while (body.size() % 4 != 0) body.push_back(0);
    // Total length counts the type, length and trailer words around the padded body: an 8-byte
    // body gives 20, so a trailer of 21 must be reported as a mismatch.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    Bytes out;
    put32e(out, type, big);
    put32e(out, length, big);
    fb::append(out, body);
    put32e(out, trailer.value_or(length), big);
    return out;
}

// A section header; `length` pads its body (with zero bytes, which are not looked at) up
// to that whole length.
Bytes shb(bool big = false, std::size_t length = 28) {
    Bytes body;
    put32e(body, 0x1A2B3C4D, big);
    put16e(body, 1, big);
    put16e(body, 0, big);
    put32e(body, 0xFFFFFFFF, big);
    put32e(body, 0xFFFFFFFF, big);
    // Pads the body so the whole block is length bytes, such as the 65536 of the later-section
    // cases.
    if (length > body.size() + 12) body.resize(length - 12);
    return block(0x0A0D0D0A, body, big);
}

// An interface description; `tsresol` adds an if_tsresol option.
Bytes idb(std::uint16_t linktype, bool big = false, std::optional<std::uint8_t> tsresol = {}) {
    // Link type, a reserved field and a zero snap length, then with tsresol an if_name option
    // (code 2, three bytes padded to four), the if_tsresol option (code 9, one byte padded to
    // four) and the end-of-options marker. The cases expect each description to take the next
    // interface number in its section. A too-short description block is skipped without taking a
    // number, and packets on numbers past the table get link type 1.
    Bytes body;
    put16e(body, linktype, big);
    put16e(body, 0, big);
    put32e(body, 0, big);
    if (tsresol) {
        put16e(body, 2, big);  // if_name first, so the walk must step over an option
        put16e(body, 3, big);
        fb::append(body, Bytes{'e', 't', 'h', 0});
        put16e(body, 9, big);
        put16e(body, 1, big);
        fb::append(body, Bytes{*tsresol, 0, 0, 0});
        put16e(body, 0, big);
        put16e(body, 0, big);
    }
    return block(1, body, big);
}

// Type 6 is an enhanced packet block with a 32-bit interface number; type 2, the older packet
// block, has a 16-bit interface number and a 16-bit drops field. The 64-bit timestamp is written
// high word first. The cases expect packet blocks that are too short, hold no data, or claim more
// captured bytes than they hold (9 against 6) to be skipped without failing the stream.
Bytes epb(std::uint32_t interface, std::uint64_t timestamp, const Bytes& data, bool big = false,
          std::optional<std::uint32_t> captured = {}, std::uint32_t type = 6) {
    Bytes body;
    if (type == 2) {
        put16e(body, interface, big);
        put16e(body, 0, big);
    } else {
        put32e(body, interface, big);
    }
    put32e(body, static_cast<std::uint32_t>(timestamp >> 32), big);
    put32e(body, static_cast<std::uint32_t>(timestamp), big);
    put32e(body, captured.value_or(data.size()), big);
    put32e(body, data.size(), big);
    fb::append(body, data);
    return block(type, body, big);
}

// A simple packet block holds only the original length and the data. Its packets take the first
// interface's link type (1 when there is none) and the wall time. The cases expect the data to be
// cut to the original length, so 4 keeps {0x45, 1, 2, 3]. An original length of 0, or an empty
// block, gives no packet.
Bytes spb(std::uint32_t original, const Bytes& data, bool big = false) {
    Bytes body;
    put32e(body, original, big);
    fb::append(body, data);
    return block(3, body, big);
}

// ---- running the reader ----

struct Seen {
    std::int32_t linktype;
    std::uint64_t time_ms;
    Bytes bytes;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print a Seen in failure messages with its byte count and without its bytes.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << "{linktype " << seen.linktype << ", time " << seen.time_ms << ", " << seen.bytes.size() << " bytes}";
}

struct Outcome {
    std::vector<Seen> packets;
    std::string error;  // empty: a clean end
};

// chunk caps how many bytes each read of the memory source returns, so the same stream can be fed
// whole or in small pieces; each packet's bytes are copied into the Outcome.
Outcome read_stream(const Bytes& stream, std::size_t chunk) {
    Outcome outcome;
    collector::MemoryStreamSource source({stream.data(), stream.size()}, chunk);
    auto result = collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            outcome.packets.push_back(
                {packet.linktype, packet.time_ms, Bytes(packet.bytes.span().begin(), packet.bytes.span().end())});
        },
        [] { return WALL_MS; });
    if (!result) outcome.error = result.error();
    return outcome;
}

const Bytes DATA_A = {0x45, 1, 2, 3, 4, 5};
const Bytes DATA_B = {0x60, 9, 8, 7};

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Seen> packets;
    std::string error;
};

std::vector<StreamCase> stream_cases() {
    // le is little-endian with microseconds; be_ns is big-endian with nanoseconds.
    const PcapForm le{};
    const PcapForm be_ns{true, true};
    const Bytes pcap_two = fb::concat({pcap_header(le), pcap_record(le, 1000, 999'999, DATA_A),
                                       pcap_record(le, 1001, 1500, DATA_B)});
    // 1000 s plus 999999 µs is 1000999.999 ms, and 1001 s plus 1500 µs is 1001001.5 ms; both are
    // expected truncated, not rounded.
    const std::vector<Seen> two_packets = {{1, 1'000'999, DATA_A}, {1, 1'001'001, DATA_B}};
    // Drops the last drop bytes to end the stream inside a chosen field: for pcap_two,
    // DATA_B.size() + 8 leaves half of the second record header.
    auto cut = [](Bytes bytes, std::size_t drop) {
        bytes.resize(bytes.size() - drop);
        return bytes;
    };
    auto pcapng = [](std::initializer_list<Bytes> blocks) { return fb::concat(blocks); };
    // Bytes 4 to 7 hold the block length. Rewriting them as 28 little-endian makes them read
    // 469762048 big-endian, while the body and trailer stay big-endian. As the first section this
    // header is still accepted and its packets are read big-endian.
    Bytes header_length_le_only = shb(true);  // body and trailer big-endian, length little-endian
    header_length_le_only[4] = 28;
    header_length_le_only[5] = header_length_le_only[6] = header_length_le_only[7] = 0;
    // In microseconds, so t / 1000 is the expected time on interfaces without a resolution option.
    const std::uint64_t t = 1'700'000'000'123'456ull;  // microseconds
    // Each case gives a stream, the packets it must yield in order, and the error text, which is
    // empty for a clean end. Packets before a fault are still delivered, as in the cut pcap cases
    // that keep the first record. An empty stream ends cleanly, while two bytes are a truncated
    // header. A later section header is expected to reset the interface table and take its own
    // byte order. Blocks of other types, 5 and 0xBAD, are skipped.
    return {
        // Format detection.
        {"empty", {}, {}, ""},
        {"two_bytes", {0xD4, 0xC3}, {}, "failed reading packet capture header: truncated packet stream"},
        {"unsupported_magic", fb::concat({{1, 2, 3, 4}, Bytes(20, 0)}), {}, "unsupported pcap magic: 0x01020304"},
        // pcap.
        {"pcap_le_usec", pcap_two, two_packets, ""},
        {"pcap_be_nsec_twin",
         fb::concat({pcap_header(be_ns), pcap_record(be_ns, 1000, 999'999'999, DATA_A),
                     pcap_record(be_ns, 1001, 1'500'000, DATA_B)}),
         two_packets, ""},
        {"pcap_le_nsec", fb::concat({pcap_header({false, true}), pcap_record({false, true}, 7, 2'999'999, DATA_A)}),
         {{1, 7002, DATA_A}}, ""},
        {"pcap_be_usec", fb::concat({pcap_header({true, false}), pcap_record({true, false}, 7, 2999, DATA_A)}),
         {{1, 7002, DATA_A}}, ""},
        {"pcap_header_only", pcap_header(le), {}, ""},
        {"pcap_global_header_cut", cut(pcap_header(le), 10), {},
         "failed reading pcap global header: truncated packet stream"},
        {"pcap_record_header_cut", cut(pcap_two, DATA_B.size() + 8), {two_packets[0]},
         "failed reading pcap packet header: truncated packet stream"},
        {"pcap_body_cut", cut(pcap_two, 1), {two_packets[0]}, "failed reading pcap packet body: truncated packet stream"},
        {"pcap_zero_length_record_skipped",
         fb::concat({pcap_header(le), pcap_record(le, 1, 0, {}), pcap_record(le, 1000, 999'999, DATA_A)}),
         {two_packets[0]}, ""},
        {"pcap_link_type_high_bits", fb::concat({pcap_header(le, 65535, 0x00010001), pcap_record(le, 0, 0, DATA_A)}),
         {{1, 0, DATA_A}}, ""},
        {"pcap_raw_link_type", fb::concat({pcap_header(le, 65535, 101), pcap_record(le, 0, 0, DATA_A)}),
         {{101, 0, DATA_A}}, ""},
        {"pcap_above_original_checked_first",
         fb::concat({pcap_header(le, 4), pcap_record(le, 0, 0, DATA_A, 70000, 69999)}), {},
         "pcap packet length 70000 exceeds original 69999-byte packet length"},
        {"pcap_above_snap", fb::concat({pcap_header(le), pcap_record(le, 0, 0, DATA_A, 70000, 70000)}), {},
         "pcap packet length 70000 exceeds declared 65535-byte snap length"},
        {"pcap_zero_snap", fb::concat({pcap_header(le, 0), pcap_record(le, 0, 0, DATA_A)}), {},
         "pcap packet length 6 exceeds declared 0-byte snap length"},
        {"pcap_above_limit",
         fb::concat({pcap_header(le, 0xFFFFFFFF), pcap_record(le, 0, 0, DATA_A, 16'777'217, 16'777'217)}), {},
         "pcap packet length 16777217 exceeds configured 16777216-byte limit"},
        // pcapng section header.
        {"pcapng_section_only", shb(), {}, ""},
        {"pcapng_length_cut", {0x0A, 0x0D, 0x0D, 0x0A, 28, 0}, {},
         "failed reading pcapng section header length: truncated packet stream"},
        {"pcapng_length_invalid_both_ways", fb::concat({{0x0A, 0x0D, 0x0D, 0x0A, 0x11, 0, 0, 0x20}, Bytes(40, 0)}), {},
         "invalid pcapng block length prefix: little=536870929, big=285212704"},
        {"pcapng_length_too_small_both_ways", {0x0A, 0x0D, 0x0D, 0x0A, 8, 0, 0, 0}, {},
         "invalid pcapng block length prefix: little=8, big=134217728"},
        {"pcapng_section_body_cut", cut(shb(), 8), {},
         "failed reading pcapng section header body: truncated packet stream"},
        {"pcapng_section_trailer_cut", cut(shb(), 2), {},
         "failed reading pcapng section header trailer: truncated packet stream"},
        {"pcapng_section_without_magic", block(0x0A0D0D0A, {}), {}, "pcapng section header missing byte-order magic"},
        {"pcapng_section_bad_magic", block(0x0A0D0D0A, {0x11, 0x22, 0x33, 0x44}), {},
         "unsupported pcapng byte-order magic: 11223344"},
        {"pcapng_section_trailer_mismatch", [] {
             // A default header's trailer is 28 little-endian, bytes 1C 00 00 00; setting the last
             // byte to 0x01 makes it 0x0100001C, the 16777244 in the expected text.
             Bytes bytes = shb();
             bytes.back() = 0x01;
             return bytes;
         }(), {}, "pcapng section header trailer length mismatch: expected 28, got 16777244"},
        {"pcapng_length_valid_only_little_endian", fb::concat({header_length_le_only, idb(228, true), epb(0, t, DATA_A, true)}),
         {{228, t / 1000, DATA_A}}, ""},
        // pcapng blocks.
        {"pcapng_block_header_cut", cut(pcapng({shb(), idb(1)}), 15), {},
         "failed reading pcapng block header: truncated packet stream"},
        {"pcapng_block_length_invalid", pcapng({shb(), {1, 0, 0, 0, 8, 0, 0, 0}}), {},
         "invalid pcapng block length: 8"},
        {"pcapng_block_length_above_limit", pcapng({shb(), {1, 0, 0, 0, 1, 0, 0, 1}}), {},
         "invalid pcapng block length: 16777217"},
        {"pcapng_block_body_cut", cut(pcapng({shb(), idb(1)}), 8), {},
         "failed reading pcapng block body: truncated packet stream"},
        {"pcapng_block_trailer_cut", cut(pcapng({shb(), idb(1)}), 3), {},
         "failed reading pcapng block trailer: truncated packet stream"},
        {"pcapng_block_trailer_mismatch", pcapng({shb(), block(1, Bytes(8, 0), false, 21)}), {},
         "pcapng block trailer length mismatch: expected 20, got 21"},
        {"pcapng_packets_on_described_and_undescribed_interfaces",
         pcapng({shb(), idb(113), idb(12), epb(1, t, DATA_A), epb(3, t + 999, DATA_B), epb(0, 0, DATA_A, false, {}, 2),
                 block(5, Bytes(16, 0)), block(0xBAD, Bytes(4, 0))}),
         {{12, t / 1000, DATA_A}, {1, (t + 999) / 1000, DATA_B}, {113, 0, DATA_A}}, ""},
        {"pcapng_malformed_packet_blocks_skipped",
         pcapng({shb(), idb(12), block(6, Bytes(16, 0)), epb(0, t, {}), epb(0, t, DATA_A, false, 9),
                 block(1, Bytes(4, 0)), idb(101), epb(1, t, DATA_B)}),
         {{101, t / 1000, DATA_B}}, ""},
        {"pcapng_timestamp_resolutions",
         pcapng({shb(), idb(12, false, 9), idb(12, false, 0x80 | 10), idb(12, false, 6), epb(0, t * 1000, DATA_A),
                 epb(1, 1024 * 5000, DATA_A), epb(2, t, DATA_A)}),
         {{12, t / 1000, DATA_A}, {12, 5'000'000, DATA_A}, {12, t / 1000, DATA_A}}, ""},
        {"pcapng_simple_packets",
         pcapng({shb(), idb(12), spb(4, DATA_A), spb(100, DATA_B), spb(0, DATA_A), block(3, {})}),
         {{12, WALL_MS, {0x45, 1, 2, 3}}, {12, WALL_MS, DATA_B}}, ""},
        {"pcapng_simple_packet_without_interface", pcapng({shb(), spb(6, DATA_A)}), {{1, WALL_MS, DATA_A}}, ""},
        {"pcapng_second_section_switches_byte_order_and_forgets_interfaces",
         pcapng({shb(false), idb(12), idb(113), epb(1, t, DATA_A), shb(true), idb(101, true, 9),
                 epb(0, t * 1000, DATA_B, true), epb(1, t, DATA_B, true), shb(false), epb(0, t, DATA_A)}),
         {{113, t / 1000, DATA_A}, {101, t / 1000, DATA_B}, {1, t / 1000, DATA_B}, {1, t / 1000, DATA_A}}, ""},
        {"pcapng_second_section_header_bad_magic", pcapng({shb(), block(0x0A0D0D0A, {1, 2, 3, 4})}), {},
         "unsupported pcapng byte-order magic: 01020304"},
        {"pcapng_second_section_length_invalid_both_ways",
         pcapng({shb(), {0x0A, 0x0D, 0x0D, 0x0A, 0x11, 0, 0, 0x20}}), {},
         "invalid pcapng block length prefix: little=536870929, big=285212704"},
        // A later section's length of 64 KiB or more reads as valid both ways (65536 is 256
        // the other way round): its byte-order magic decides how it is read.
        {"pcapng_later_64_KiB_section_keeps_little_endian",
         pcapng({shb(false), idb(12), epb(0, t, DATA_A), shb(false, 65536), idb(101), epb(0, t, DATA_B)}),
         {{12, t / 1000, DATA_A}, {101, t / 1000, DATA_B}}, ""},
        {"pcapng_later_64_KiB_section_keeps_big_endian",
         pcapng({shb(true), idb(12, true), epb(0, t, DATA_A, true), shb(true, 65536), idb(101, true),
                 epb(0, t, DATA_B, true)}),
         {{12, t / 1000, DATA_A}, {101, t / 1000, DATA_B}}, ""},
        {"pcapng_later_64_KiB_section_switches_byte_order",
         pcapng({shb(false), idb(12), shb(true, 65536), idb(101, true), epb(0, t, DATA_B, true),
                 shb(false, 0x20000), epb(0, t, DATA_A)}),
         {{101, t / 1000, DATA_B}, {1, t / 1000, DATA_A}}, ""},
        {"pcapng_second_section_length_valid_only_in_the_other_byte_order", [&] {
             // The same bytes as header_length_le_only, now after a little-endian section. This
             // later header's length is expected to be read big-endian, as its magic says, giving
             // 469762048, which is above the limit; the first section, by contrast, accepted 28.
             Bytes second = shb(true);
             second[4] = 28;
             second[5] = second[6] = second[7] = 0;
             return pcapng({shb(), second});
         }(), {}, "invalid pcapng block length: 469762048"},
        {"pcapng_second_section_without_magic", pcapng({shb(), block(0x0A0D0D0A, {})}), {},
         "pcapng section header missing byte-order magic"},
        {"pcapng_second_section_magic_cut", cut(pcapng({shb(), shb()}), 18), {},
         "failed reading pcapng block body: truncated packet stream"},
    };
}

class CaptureStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CaptureStreams, GiveTheirPacketsAndEndAsExpected) {
    const StreamCase& c = GetParam();
    // SIZE_MAX reads the stream in one go, 1 splits every field, and 7 cuts fields at places that
    // do not line up with four-byte words; each must give the same packets and error.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        const Outcome outcome = read_stream(c.stream, chunk);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.packets, c.packets);
    }
}

// Names each instance after its case, so a failing stream is reported by name.
INSTANTIATE_TEST_SUITE_P(Streams, CaptureStreams, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A 70000-byte record, larger than the read sizes used and under the 100000 snap length, sits
// between two small ones; the i * 31 pattern makes any misplaced byte show in the comparison.
TEST(CaptureStreams, LargeRecordsCrossTheInputBuffer) {
    const PcapForm le{};
    Bytes big(70'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    const Bytes stream = fb::concat({pcap_header(le, 100'000), pcap_record(le, 1, 0, DATA_A), pcap_record(le, 2, 0, big),
                                     pcap_record(le, 3, 0, DATA_B)});
    for (std::size_t chunk : {SIZE_MAX, std::size_t{5000}, std::size_t{8193}}) {
        const Outcome outcome = read_stream(stream, chunk);
        EXPECT_EQ(outcome.error, "");
        ASSERT_EQ(outcome.packets.size(), 3u);
        EXPECT_EQ(outcome.packets[1].bytes, big);
        EXPECT_EQ(outcome.packets[2].bytes, DATA_B);
    }
}

TEST(CaptureStreams, ReadErrorsCarryTheSystemText) {
    // /dev/null opened write-only cannot be read, so the first read fails with EBADF, and the
    // error joins the step's text with the system's message.
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    collector::DescriptorStreamSource source{quillvane_support::UniqueFd(fd)};
    auto result = collector::read_packet_capture_stream(source, [](const auto&) {}, [] { return WALL_MS; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "failed reading packet capture header: Bad file descriptor");
}

// A capture command's output in many small records: the reader asks its source for whole
// input buffers, and a pipe source asks the pipe to hold many of the command's writes, so
// that neither side makes a system call every few packets.
class CountingSource final : public collector::CaptureStreamSource {
public:
    // Wraps a memory source and counts every call to read_some.
    explicit CountingSource(const Bytes& bytes) : inner_(bytes) {}
    quillvane_support::Result<std::size_t> read_some(std::span<std::uint8_t> into) override {
        ++reads;
        return inner_.read_some(into);
    }
    std::size_t reads = 0;

private:
    collector::MemoryStreamSource inner_;
};

// Builds a stream of 116-byte records (a 16-byte header and 100 bytes of data) filling at least 20
// input buffers; the number of reads may exceed the count of whole buffers by at most two.
TEST(CaptureStreams, ReadInWholeBuffersFromPipesThatHoldMany) {
    const PcapForm le{};
    Bytes stream = pcap_header(le);
    std::size_t records = 0;
    while (stream.size() < 20 * collector::PACKET_CAPTURE_INPUT_BUFFER) {
        fb::append(stream, pcap_record(le, 1000, static_cast<std::uint32_t>(records), Bytes(100, 0x17)));
        ++records;
    }
    CountingSource counting(stream);
    std::size_t seen = 0;
    ASSERT_TRUE(collector::read_packet_capture_stream(counting, [&](const auto&) { ++seen; }, [] { return WALL_MS; }));
    EXPECT_EQ(seen, records);
    EXPECT_LE(counting.reads, stream.size() / collector::PACKET_CAPTURE_INPUT_BUFFER + 2);
    // The input buffer is expected to hold at least 64 KiB.
    EXPECT_GE(collector::PACKET_CAPTURE_INPUT_BUFFER, 65536u);

    // Creating a descriptor source on a pipe's read end is expected to set the pipe's capacity to
    // PACKET_CAPTURE_PIPE_CAPACITY, checked with the Linux F_GETPIPE_SZ query; both ends are owned
    // by UniqueFd and closed when the test ends.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    quillvane_support::UniqueFd write_end(fds[1]);
    const int read_fd = fds[0];
    collector::DescriptorStreamSource pipe{quillvane_support::UniqueFd(read_fd)};
    EXPECT_EQ(::fcntl(read_fd, F_GETPIPE_SZ), collector::PACKET_CAPTURE_PIPE_CAPACITY);
}

// The resolution byte follows pcapng's if_tsresol: with the high bit clear the unit is 10 to the
// minus value seconds, and with it set the unit is 2 to the minus low seven bits. So 17 at 1 is
// 1700 ms, 1023 at 2^-10 is 999.02 ms and gives 999, and 1024 gives 1000. A result past 64 bits is
// expected to stay at UINT64_MAX, and units as fine as 10^-127 or 2^-127 are expected to give 0.
TEST(PcapngTimestamps, FollowTheInterfaceResolution) {
    struct Case {
        std::uint64_t timestamp;
        std::uint8_t resolution;
        std::uint64_t ms;
    };
    const Case cases[] = {
        {1'700'000'000'123'999, 6, 1'700'000'000'123},
        {1'700'000'000'123'999'999, 9, 1'700'000'000'123},
        {1'700'000'000'123, 3, 1'700'000'000'123},
        {1'700'000'000, 0, 1'700'000'000'000},
        {17, 1, 1700},
        {1023, 0x80 | 10, 999},
        {1024, 0x80 | 10, 1000},
        {UINT64_MAX, 0, UINT64_MAX},
        {UINT64_MAX, 0x80, UINT64_MAX},
        {UINT64_MAX, 9, UINT64_MAX / 1'000'000},
        {123, 0x7F, 0},
        {123, 0xFF, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collector::pcapng_timestamp_ms(c.timestamp, c.resolution), c.ms)
            << c.timestamp << " at " << int(c.resolution);
    }
}

}  // namespace
