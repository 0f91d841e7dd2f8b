/*
 * Table-driven tests for DNS parsing. One parameterized suite feeds hand-built messages to
 * parse_dns_name and checks either the decoded text and end offset or a refusal. A second suite
 * passes whole responses through dns_answer_mappings_from_transport and compares the resulting
 * name-to-address pairs, which come out sorted and de-duplicated. Every message gets a 12-byte
 * header so that compression pointers count from the message start. A last test sends a response
 * through ParsedPacketFrame::from_l3 to show that a full IPv4/UDP frame yields the same mappings
 * and a first fragment yields none.
 */
#include "quillvane_capture/dns.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/frame_builder.hpp"

namespace quillvane_capture::packet {
namespace {

using namespace quillvane_capture::test;

// A 12-byte header followed by `body`, so that name offsets count from the message start.
Bytes message_with(const Bytes& body) {
    // The header stays all zero. The name tests start reading at offset 12, so only the header's
    // length matters here.
    Bytes out(12, 0);
    append(out, body);
    return out;
}

// One row of the name table. `offset` is where parsing starts, and `text` is the expected name, or
// nullopt when parsing must fail. `end` is the expected offset just past the name where it was
// read, which is after the first pointer when compression is used; it stays 0 for failing rows.
struct NameCase {
    const char* name;
    Bytes message;
    std::size_t offset;
    std::optional<std::string> text;
    std::size_t end = 0;
};

class DnsNameParsing : public ::testing::TestWithParam<NameCase> {};

// parse_dns_name yields an optional pair of text and end offset. If presence differs from the
// expectation the case stops, and the value checks run only when success is expected.
TEST_P(DnsNameParsing, Parse) {
    const NameCase& c = GetParam();
    auto parsed = parse_dns_name(view(c.message), c.offset);
    ASSERT_EQ(parsed.has_value(), c.text.has_value());
    if (!c.text) return;
    EXPECT_EQ(parsed->first, *c.text);
    EXPECT_EQ(parsed->second, c.end);
}

// A chain of `count` pointers, each to the next, ending at the name "a".
Bytes pointer_chain(std::size_t count) {
    Bytes body;
    for (std::size_t i = 0; i < count; ++i) {
        // Pointer i sits at 12 + 2*i and targets the next two-byte slot, 12 + 2*(i+1). For
        // example, count 1 gives C0 0E at offset 12 and the name "a" at offset 14, so parsing ends
        // at 14.
        std::size_t next = 12 + 2 * (i + 1);
        // Top bits 11 mark a compression pointer. The upper six bits of the 14-bit offset go here,
        // and the low eight go in the next byte.
        body.push_back(static_cast<std::uint8_t>(0xC0 | (next >> 8)));
        body.push_back(static_cast<std::uint8_t>(next));
    }
    append(body, dns_name("a"));
    return message_with(body);
}

// Labels of 63 bytes up to the given wire length (1 for the root plus length + 1 per label).
Bytes name_of_wire_length(std::size_t wire) {
    Bytes body;
    // `used` starts at 1 for the closing zero byte. Each pass adds one length byte plus up to 63
    // label bytes, and the last label takes what is left so the total lands on `wire`. For 255
    // that gives three 63-byte labels and one 61-byte label: 1 + 3*64 + 62 = 255.
    std::size_t used = 1;
    while (used < wire) {
        std::size_t label = std::min<std::size_t>(63, wire - used - 1);
        body.push_back(static_cast<std::uint8_t>(label));
        body.insert(body.end(), label, 'x');
        used += label + 1;
    }
    body.push_back(0);
    return message_with(body);
}

std::vector<NameCase> name_cases() {
    Bytes two_names = message_with(concat({dns_name("www.example.com"), Bytes{3, 'a', 'p', 'i', 0xC0, 16}}));
    // A pointer at 12 targets offset 16, past itself and two zero bytes, where ahead.test is
    // written. The end reported is 14, right after the pointer, even though the target lies later.
    Bytes forward = message_with(concat({Bytes{0xC0, 16, 0, 0}, dns_name("ahead.test")}));
    // The root name is a single zero byte, giving empty text and end 13. A pointer to its own
    // offset and one to offset 14 (the message length) are refused. A chain of 128 pointers is
    // followed but 129 are refused. Length bytes with top bits 01 or 10, tab, DEL and malformed
    // UTF-8 are refused, while valid UTF-8 and a literal dot inside a label pass through
    // unchanged.
    return {
        {"plain", message_with(dns_name("www.example.com")), 12, "www.example.com", 12 + 17},
        {"root", message_with(Bytes{0}), 12, "", 13},
        {"pointer_fixes_end", two_names, 29, "api.example.com", 35},
        {"forward_pointer_inside_message", forward, 12, "ahead.test", 14},
        {"pointer_to_itself", message_with(Bytes{0xC0, 12}), 12, std::nullopt},
        {"pointer_at_message_length", message_with(Bytes{0xC0, 14}), 12, std::nullopt},
        {"pointer_beyond_message", message_with(Bytes{0xFF, 0xFF}), 12, std::nullopt},
        {"pointer_second_byte_missing", message_with(Bytes{0xC0}), 12, std::nullopt},
        {"128_pointers_followed", pointer_chain(128), 12, "a", 14},
        {"129_pointers_refused", pointer_chain(129), 12, std::nullopt},
        {"label_type_01", message_with(Bytes{0x41, 'a', 0}), 12, std::nullopt},
        {"label_type_10", message_with(Bytes{0x81, 'a', 0}), 12, std::nullopt},
        {"label_with_tab", message_with(Bytes{3, 'a', '\t', 'b', 0}), 12, std::nullopt},
        {"label_with_del", message_with(Bytes{1, 0x7F, 0}), 12, std::nullopt},
        {"label_invalid_utf8", message_with(Bytes{2, 0xC3, 0x28, 0}), 12, std::nullopt},
        {"label_utf8", message_with(Bytes{2, 0xC3, 0xA4, 0}), 12, "\xC3\xA4", 16},
        {"label_holding_a_dot", message_with(Bytes{3, 'a', '.', 'b', 0}), 12, "a.b", 17},
        {"label_past_message", message_with(Bytes{5, 'a', 'b'}), 12, std::nullopt},
        {"terminator_missing", message_with(Bytes{1, 'a'}), 12, std::nullopt},
        {"wire_length_255", name_of_wire_length(255), 12, std::string(63, 'x') + "." + std::string(63, 'x') + "." +
                                                             std::string(63, 'x') + "." + std::string(61, 'x'),
         12 + 255},
        {"wire_length_256", name_of_wire_length(256), 12, std::nullopt},
        {"offset_at_message_end", message_with(Bytes{0}), 13, std::nullopt},
        {"offset_far_outside", message_with(Bytes{0}), SIZE_MAX, std::nullopt},
    };
}

// Each row's name becomes the test suffix, so row names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Names, DnsNameParsing, ::testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A compression pointer to offset 12, the first byte after the header. As a record owner it names
// whatever sits there; used as the question name itself, it points at its own position.
const Bytes QUESTION_POINTER{0xC0, 0x0C};

// Wraps a message in a transport view with fixed addresses. The defaults describe a UDP datagram
// (protocol 17) sent from port 53 to port 40000.
std::vector<PacketDnsAnswerMapping> answers_of(const Bytes& message, std::uint8_t protocol = 17,
                                               std::uint16_t src_port = 53, std::uint16_t dst_port = 40000) {
    TransportPayloadView view_of{"192.0.2.1", "192.0.2.2", view(message), src_port, dst_port, protocol};
    return dns_answer_mappings_from_transport(view_of);
}

using Mappings = std::vector<PacketDnsAnswerMapping>;

// Row of the response table. Protocol and ports default to a UDP reply from port 53, and rows
// override them to test TCP framing (6) and port selection.
struct AnswerCase {
    const char* name;
    Bytes message;
    Mappings expected;
    std::uint8_t protocol = 17;
    std::uint16_t src_port = 53;
    std::uint16_t dst_port = 40000;
};

class DnsAnswerMappings : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DnsAnswerMappings, Extract) {
    const AnswerCase& c = GetParam();
    // Whole vectors are compared, so order and duplicates in the output matter.
    EXPECT_EQ(answers_of(c.message, c.protocol, c.src_port, c.dst_port), c.expected);
}

std::vector<AnswerCase> answer_cases() {
    // The mixed-case question shows that mappings carry the name lowercased.
    const Bytes qname = dns_name("WWW.Example.com");
    const Bytes target = dns_name("edge.cdn.test");
    // A record is owner, type, class and data. Type 5 is CNAME, 1 is A, 28 is AAAA, and class 1 is
    // IN. Addresses map to the question name, not to the CNAME target.
    const DnsRecord cname{QUESTION_POINTER, 5, 1, target};
    const DnsRecord a1{QUESTION_POINTER, 1, 1, a_data({203, 0, 113, 9})};
    const DnsRecord a2{QUESTION_POINTER, 1, 1, a_data({198, 51, 100, 7})};
    const DnsRecord aaaa{QUESTION_POINTER, 28, 1, aaaa_data(SERVER6)};
    const Mappings two{{"www.example.com", "198.51.100.7"}, {"www.example.com", "203.0.113.9"}};

    Bytes over_tcp;
    Bytes plain = dns_message(qname, {a1});
    // DNS over TCP prefixes the message with a 16-bit length. Dropping the last byte makes that
    // prefix promise one byte more than is present.
    put16(over_tcp, plain.size());
    append(over_tcp, plain);
    Bytes tcp_prefix_lies = over_tcp;
    tcp_prefix_lies.pop_back();
    Bytes tcp_two_messages = concat({over_tcp, over_tcp});

    Bytes truncated_second = dns_message(qname, {a1, a2});
    // Cutting two bytes leaves a2's 4-byte address incomplete, so only a1 survives.
    truncated_second.resize(truncated_second.size() - 2);
    Bytes truncated_header = dns_message(qname, {a1, a2});
    // Each A record here is a 2-byte owner pointer, 10 fixed bytes and 4 data bytes, 16 in all.
    // Removing 16 and adding back 5 keeps a2's pointer and its first three fixed bytes.
    truncated_header.resize(truncated_header.size() - 16 + 5);  // second record cut inside its fixed part

    Bytes question_type_missing = dns_message(qname, {});
    // Keeps the header, the question name and three of its four type and class bytes.
    question_type_missing.resize(12 + qname.size() + 3);
    // Offset 6 is the answer count, so the message claims one answer behind the broken question.
    set16(question_type_missing, 6, 1);

    // The last label is "d.". The expected host.d shows that a trailing dot is removed from the
    // joined name.
    Bytes trailing_dot_label = dns_message(Bytes{4, 'h', 'o', 's', 't', 2, 'd', '.', 0}, {a1});
    Bytes root = dns_message(Bytes{0}, {a1});
    Bytes dot_only = dns_message(Bytes{1, '.', 0}, {a1});
    Bytes bracketed = dns_message(Bytes{6, '[', 'H', 'O', 'S', 'T', ']', 0}, {a1});

    // The extra arguments mark a response and declare two questions. The second question names
    // other.test, but the mappings use the first.
    Bytes two_questions = dns_message(concat({qname, Bytes{0, 1, 0, 1}, dns_name("other.test")}), {a1}, true, 2);
    // 0x40 is a length byte with top bits 01, which the name parser refuses. One unreadable
    // question drops the whole message.
    Bytes second_question_bad = dns_message(concat({qname, Bytes{0, 1, 0, 1}, Bytes{0x40}}), {a1}, true, 2);
    Bytes question_tab = dns_message(Bytes{3, 'a', '\t', 'b', 0}, {a1});
    // The question name points at its own offset, forming a loop.
    Bytes question_loop = dns_message(QUESTION_POINTER, {a1});
    // The first answer's owner points at 12 + qname size + 4, which is the start of that same
    // answer. The empty expectation shows that a2 after it is not read either.
    Bytes answer_owner_loop = dns_message(qname, {{Bytes{0xC0, static_cast<std::uint8_t>(12 + qname.size() + 4)}, 1, 1,
                                                   a_data({1, 2, 3, 4})}, a2});

    // A count claiming 40 answers stops cleanly after the two present, and a count of 1 leaves the
    // second unread. header_only has 11 bytes, one short of a header. TCP rows need the length
    // prefix and read only the first framed message. Port 53 on either side qualifies, as does
    // 5353 on both sides, but 5300 to 40000 does not.
    return {
        {"cname_and_two_a_records_sorted", dns_message(qname, {cname, a1, a2}), two},
        {"same_address_twice_once", dns_message(qname, {a1, a1}), {{"www.example.com", "203.0.113.9"}}},
        {"aaaa", dns_message(qname, {aaaa}), {{"www.example.com", "2001:db8:1::10"}}},
        {"aaaa_of_4_bytes_ignored", dns_message(qname, {{QUESTION_POINTER, 28, 1, a_data({1, 2, 3, 4})}, a2}),
         {{"www.example.com", "198.51.100.7"}}},
        {"a_of_16_bytes_ignored", dns_message(qname, {{QUESTION_POINTER, 1, 1, aaaa_data(SERVER6)}}), {}},
        {"a_of_any_class", dns_message(qname, {{QUESTION_POINTER, 1, 255, a_data({10, 0, 0, 1})}}),
         {{"www.example.com", "10.0.0.1"}}},
        {"owner_written_out", dns_message(qname, {{dns_name("else.test"), 1, 1, a_data({10, 0, 0, 2})}}),
         {{"www.example.com", "10.0.0.2"}}},
        {"query_not_response", dns_message(qname, {a1}, false), {}},
        {"zero_answers", dns_message(qname, {}), {}},
        {"zero_questions", dns_message(qname, {a1}, true, 0), {}},
        {"root_name", root, {}},
        {"name_of_dots_only", dot_only, {}},
        {"trailing_dot_removed", trailing_dot_label, {{"host.d", "203.0.113.9"}}},
        {"brackets_removed", bracketed, {{"host", "203.0.113.9"}}},
        {"question_with_tab", question_tab, {}},
        {"question_pointer_loop", question_loop, {}},
        {"question_type_missing", question_type_missing, {}},
        {"two_questions", two_questions, {{"www.example.com", "203.0.113.9"}}},
        {"second_question_unreadable", second_question_bad, {}},
        {"answer_count_lies_high", dns_message(qname, {a1, a2}, true, 1, 40), two},
        {"answer_count_lies_low", dns_message(qname, {a1, a2}, true, 1, 1), {{"www.example.com", "203.0.113.9"}}},
        {"second_answer_data_truncated", truncated_second, {{"www.example.com", "203.0.113.9"}}},
        {"second_answer_header_truncated", truncated_header, {{"www.example.com", "203.0.113.9"}}},
        {"answer_owner_pointer_loop_ends_answers", answer_owner_loop, {}},
        {"header_only", Bytes{0, 0, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0}, {}},
        {"tcp_length_prefix", over_tcp, {{"www.example.com", "203.0.113.9"}}, 6},
        {"tcp_length_prefix_promises_more", tcp_prefix_lies, {}, 6},
        {"tcp_first_message_only", tcp_two_messages, {{"www.example.com", "203.0.113.9"}}, 6},
        {"tcp_prefix_cut", Bytes{0}, {}, 6},
        {"tcp_without_prefix", plain, {}, 6},
        {"mdns_port", plain, {{"www.example.com", "203.0.113.9"}}, 17, 5353, 5353},
        {"destination_port_53", plain, {{"www.example.com", "203.0.113.9"}}, 17, 40000, 53},
        {"other_ports", plain, {}, 17, 5300, 40000},
    };
}

INSTANTIATE_TEST_SUITE_P(Responses, DnsAnswerMappings, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DnsAnswerFrames, FromAFrame) {
    Bytes message = dns_message(dns_name("api.example.com"), {{QUESTION_POINTER, 1, 1, a_data({198, 51, 100, 12})}});
    Bytes packet = ipv4({192, 0, 2, 1}, CLIENT4, 17, udp(53, 41000, message));
    // The same mapping as answers_of would give, reached this time through the IPv4 and UDP
    // headers.
    auto frame = ParsedPacketFrame::from_l3(view(packet), packet.size());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->dns_answer_mappings(), (Mappings{{"api.example.com", "198.51.100.12"}}));

    // A first fragment carries no payload, so no answers.
    Bytes fragment = ipv4({192, 0, 2, 1}, CLIENT4, 17, udp(53, 41000, message), {.more_fragments = true});
    frame = ParsedPacketFrame::from_l3(view(fragment), fragment.size());
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->dns_answer_mappings().empty());
}

}  // namespace
}  // namespace quillvane_capture::packet
