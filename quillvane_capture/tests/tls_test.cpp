/*
 * Tests the two server-name readers: tls_server_name_mapping_from_transport on a table of single
 * payloads and through a parsed frame, valid_tls_dns_name on a table of names, and the streaming
 * ClientHelloPrefix. Each ClientHelloPrefix case is fed whole, one byte at a time and split once
 * at every offset, and must give the same outcome each way. Step tests then check when NeedMore,
 * Found and Rejected appear, and that a decided prefix stays decided. The payloads are built with
 * the helpers from frame_builder.hpp.
 */
#include "quillvane_capture/tls.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quillvane_capture/tls_hello_prefix.hpp"
#include "support/frame_builder.hpp"

namespace quillvane_capture::packet {
namespace {

using namespace quillvane_capture::test;

using tls_hello_prefix::ClientHelloOutcome;
using tls_hello_prefix::ClientHelloPrefix;

// Wraps a payload in fixed addresses and ports so that only its bytes and the protocol number vary
// between cases. Protocol 6 is TCP; the udp case passes 17.
std::optional<std::string> segment_name(const Bytes& payload, std::uint8_t protocol = 6) {
    TransportPayloadView view_of{"192.0.2.2", "198.51.100.10", view(payload), 50000, 443, protocol};
    auto mapping = tls_server_name_mapping_from_transport(view_of);
    if (!mapping) return std::nullopt;
    return mapping->server_name;
}

// Keeps every other field of the default spec and replaces only the extension list.
ClientHelloSpec spec_with(std::vector<TlsExtension> extensions) {
    ClientHelloSpec spec;
    spec.extensions = std::move(extensions);
    return spec;
}

// One row of the segment-reader table. The name also becomes the generated test's name.
struct SegmentCase {
    const char* name;
    Bytes payload;
    std::optional<std::string> expected;
    std::uint8_t protocol = 6;
};

class SegmentServerNames : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentServerNames, Read) {
    const SegmentCase& c = GetParam();
    EXPECT_EQ(segment_name(c.payload, c.protocol), c.expected);
}

std::vector<SegmentCase> segment_cases() {
    Bytes hello = typical_client_hello("www.example.com");
    // An application-data record with a 10-byte body, which the reader walks past to reach the
    // next record.
    Bytes app_data = tls_record(23, 0x0303, Bytes(10, 0xAA));
    // Handshake type 2 is not a ClientHello, so the reader steps over this message to the next one
    // in the record.
    Bytes non_hello_handshake = handshake(2, Bytes(40, 0));
    Bytes hello_message = handshake(1, client_hello_body(spec_with({sni("second.test")})));
    // A 34-byte ClientHello body is one byte short of the 35 the reader needs, so it is passed
    // over rather than ending the search.
    Bytes short_hello = handshake(1, Bytes(34, 0));
    // Dropping the last byte leaves a record header that claims one byte more than the payload
    // holds.
    Bytes cut = hello;
    cut.pop_back();
    // The trailing header claims 9 bytes that the record lacks. The ClientHello before it already
    // yields a name, so that overrun is never reached.
    Bytes running_past_record = tls_record(22, 0x0301, concat({handshake(1, client_hello_body(spec_with({sni("a.test")}))), Bytes{2, 0, 0, 9}}));
    // The first ClientHello has no server_name and yields nothing, so the reader goes on to the
    // next message in the same record.
    Bytes no_sni_then_sni = tls_record(
        22, 0x0301, concat({handshake(1, client_hello_body(spec_with({{0x0017, {}}}))), hello_message}));
    Bytes bad_utf8_then_good = client_hello(spec_with({{0, server_name_data({{0, "\xC3\x28"}, {0, "ok.test"}})}}));
    // A list length of 2 is below the 3 bytes of one entry header.
    Bytes server_name_list_short = client_hello(spec_with({{0, Bytes{0, 2, 0, 0}}}));
    // A list length of 20 runs past the 4 bytes that follow it.
    Bytes list_past_data = client_hello(spec_with({{0, Bytes{0, 20, 0, 0, 1, 'a'}}}));
    // The list of 4 bytes holds the entry header, but the entry claims 9 name bytes.
    Bytes entry_past_list = client_hello(spec_with({{0, Bytes{0, 4, 0, 0, 9, 'a'}}}));
    Bytes suites_past_message = client_hello([] {
        ClientHelloSpec spec = spec_with({sni("x.test")});
        spec.cipher_suites = {};
        return spec;
    }());
    // Make the cipher-suites length claim more than the body holds.
    suites_past_message[5 + 4 + 2 + 32 + 1 + 32] = 0x7F;
    // SSL 3.0 version numbers, which ClientHelloPrefix rejects, still give a name here because
    // this reader never checks versions.
    Bytes ssl3 = client_hello([] {
        ClientHelloSpec spec = spec_with({sni("old.test")});
        spec.record_version = 0x0300;
        spec.client_version = 0x0300;
        return spec;
    }());
    // A fault inside one ClientHello only ends that hello, and the search goes on with later
    // messages and records. A handshake message that overruns its record, a record that overruns
    // the payload, or a non-TCP protocol gives no name at all.
    return {
        {"typical", hello, "www.example.com"},
        {"upper_case_and_trailing_dots", typical_client_hello("WWW.Example.COM.."), "www.example.com"},
        {"name_type_1_before_host_name", client_hello(spec_with({{0, server_name_data({{1, "other"}, {0, "host.test"}})}})),
         "host.test"},
        {"name_with_space_skipped", client_hello(spec_with({{0, server_name_data({{0, "a b"}, {0, "c.test"}})}})),
         "c.test"},
        {"name_with_del_skipped", client_hello(spec_with({{0, server_name_data({{0, "a\x7F"}, {0, "c.test"}})}})),
         "c.test"},
        {"empty_after_dots_skipped", client_hello(spec_with({{0, server_name_data({{0, "..."}, {0, "c.test"}})}})),
         "c.test"},
        {"bracketed_name_normalised", client_hello(spec_with({sni("[Host.Test]")})), "host.test"},
        {"non_ascii_name_kept", client_hello(spec_with({sni("\xC3\xA4.test")})), "\xC3\xA4.test"},
        {"invalid_utf8_ends_this_hello", bad_utf8_then_good, std::nullopt},
        {"only_the_first_server_name_extension", client_hello(spec_with({{0, server_name_data({{1, "x"}})}, sni("b.test")})),
         std::nullopt},
        {"server_name_list_below_3", server_name_list_short, std::nullopt},
        {"server_name_list_past_data", list_past_data, std::nullopt},
        {"entry_past_list", entry_past_list, std::nullopt},
        {"no_server_name", client_hello(spec_with({{0x0017, {}}})), std::nullopt},
        {"versions_not_looked_at", ssl3, "old.test"},
        {"after_application_data_record", concat({app_data, hello}), "www.example.com"},
        {"short_handshake_record_passed_over", concat({tls_record(22, 0x0303, Bytes{1, 0, 0}), hello}), "www.example.com"},
        {"non_hello_message_then_hello", tls_record(22, 0x0301, concat({non_hello_handshake, hello_message})),
         "second.test"},
        {"short_hello_body_passed_over", tls_record(22, 0x0301, concat({short_hello, hello_message})), "second.test"},
        {"hello_without_name_then_hello", no_sni_then_sni, "second.test"},
        {"message_running_past_record", running_past_record, "a.test"},
        {"message_running_past_record_first", tls_record(22, 0x0301, concat({Bytes{2, 0, 0, 9}, hello_message})),
         std::nullopt},
        {"cipher_suites_past_message", suites_past_message, std::nullopt},
        {"record_past_payload", cut, std::nullopt},
        {"record_then_fewer_than_5_bytes", concat({app_data, Bytes{22, 3, 1, 0}}), std::nullopt},
        {"payload_below_5", Bytes{22, 3, 1, 0}, std::nullopt},
        {"udp", hello, std::nullopt, 17},
    };
}

// The name generator turns each row's name into its test name, so the names must be unique and
// valid as identifiers.
INSTANTIATE_TEST_SUITE_P(Payloads, SegmentServerNames, ::testing::ValuesIn(segment_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentServerNameFrames, MappingCarriesTheFrameEndpoints) {
    Bytes packet = ipv6(CLIENT6, SERVER6, 6, tcp(55756, 8443, typical_client_hello("Zoom.US")));
    auto frame = ParsedPacketFrame::from_l3(view(packet), packet.size());
    ASSERT_TRUE(frame);
    auto mapping = frame->tls_server_name_mapping();
    ASSERT_TRUE(mapping);
    // The name comes back lower-cased. Addresses and ports are the frame's own IPv6 endpoints and
    // TCP ports, not the fixed values used by segment_name.
    EXPECT_EQ(*mapping, (PacketTlsServerNameMapping{"zoom.us", "2001:db8::2", "2001:db8:1::10", 55756, 8443}));

    // A TCP segment with an empty payload is shorter than a 5-byte record header, so no server
    // name is found and no DNS answers either.
    Bytes pure_ack = ipv4(CLIENT4, SERVER4, 6, tcp(1, 2, {}));
    frame = ParsedPacketFrame::from_l3(view(pure_ack), pure_ack.size());
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->tls_server_name_mapping());
    EXPECT_TRUE(frame->dns_answer_mappings().empty());
}

TEST(ValidTlsDnsName, Table) {
    // Each pair is a name and whether it must pass. The 253-byte row is three 63-byte labels, a
    // 61-byte label and three dots; one more byte makes it fail.
    const std::vector<std::pair<std::string, bool>> cases{
        {"www.example.com", true},
        {"a", true},
        {"rr3---sn-4g5e6nsz.googlevideo.com", true},
        {"Example.COM", true},
        {"1.2.3", true},
        {"192.0.2.1", false},
        {"", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"-a.test", false},
        {"a-.test", false},
        {"a_b.test", false},
        {"a b", false},
        {std::string(63, 'a') + ".test", true},
        {std::string(64, 'a') + ".test", false},
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         true},  // 253 bytes
        {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
         false},  // 254 bytes
        {"\xC3\xA4.test", false},
    };
    for (const auto& [name, valid] : cases) {
        // Streaming the name makes a failing row identify itself.
        EXPECT_EQ(valid_tls_dns_name(name), valid) << name;
    }
}

// --- ClientHelloPrefix ---

using Kind = ClientHelloOutcome::Kind;

// A fresh prefix per call, so no state carries over from other cases.
ClientHelloOutcome push_whole(const Bytes& bytes) {
    ClientHelloPrefix prefix;
    return prefix.push(view(bytes));
}

// Pushes the bytes in pieces cut at `cuts` (ascending offsets); stops at the first outcome that
// is not NeedMore.
ClientHelloOutcome push_split(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    ClientHelloPrefix prefix;
    std::size_t start = 0;
    ClientHelloOutcome outcome = ClientHelloOutcome::need_more();
    auto all = view(bytes);
    // The loop runs one step past the last cut so the final piece reaches the end. A cut at 0 or
    // at the size gives an empty piece, which must leave the outcome at NeedMore.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
        outcome = prefix.push(all.sub(start, end - start));
        // Pieces after a decision are not pushed, so a decision reached early is the one compared.
        if (outcome.kind != Kind::NeedMore) return outcome;
        start = end;
    }
    return outcome;
}

ClientHelloOutcome push_bytewise(const Bytes& bytes) {
    std::vector<std::size_t> cuts;
    // A cut at every offset from 1 on makes each push exactly one byte.
    for (std::size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
    return push_split(bytes, cuts);
}

struct PrefixCase {
    const char* name;
    Bytes hello;
    ClientHelloOutcome expected;
};

class ClientHelloPrefixes : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ClientHelloPrefixes, SameOutcomeHoweverSplit) {
    const PrefixCase& c = GetParam();
    EXPECT_EQ(push_whole(c.hello), c.expected);
    EXPECT_EQ(push_bytewise(c.hello), c.expected);
    // A cut at 0 or at the size tests an empty first or last push. ASSERT stops at the first
    // failing offset instead of reporting every later one.
    for (std::size_t cut = 0; cut <= c.hello.size(); ++cut) {
        ASSERT_EQ(push_split(c.hello, {cut}), c.expected) << "split at " << cut;
    }
}

std::vector<PrefixCase> prefix_cases() {
    // found is kept as the factory so each row can pass its own name; rejected is a ready value.
    auto found = ClientHelloOutcome::found;
    auto rejected = ClientHelloOutcome::rejected();
    auto with = [](auto change) {
        ClientHelloSpec spec = spec_with({{0x000a, {0, 2, 0, 0x1d}}, sni("www.example.com"), {0x0017, {}}});
        change(spec);
        return client_hello(spec);
    };
    Bytes record_too_long = with([](ClientHelloSpec&) {});
    // Offset 3 is the record length field. 16385 is one above the 16384 that finish_field allows.
    set16(record_too_long, 3, 16385);
    // A 3-byte record body is below the 4-byte minimum, so this is rejected at the record header.
    Bytes record_too_short = tls_record(22, 0x0301, Bytes{1, 0, 0});
    // An empty extension placed last must still leave the reader at an extension boundary when the
    // record ends.
    Bytes empty_extension_last = with([](ClientHelloSpec& s) { s.extensions.push_back({0xff01, {}}); });
    Bytes ext_longer_than_record = with([](ClientHelloSpec& s) { s.extensions.push_back({0x0010, {}}); });
    // With no record byte left to hold that extra byte, the extension's length exceeds what
    // remains and the header is rejected.
    ext_longer_than_record[ext_longer_than_record.size() - 1] = 1;  // the last extension claims one byte more
    return {
        {"typical", typical_client_hello("www.example.com"), found("www.example.com")},
        {"upper_case_lowered", typical_client_hello("WWW.Example.COM"), found("www.example.com")},
        {"long_name", typical_client_hello("rr3---sn-4g5e6nsz.googlevideo.com"),
         found("rr3---sn-4g5e6nsz.googlevideo.com")},
        {"name_of_253_bytes",
         typical_client_hello(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd')),
         found(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
               std::string(61, 'd'))},
        {"server_name_only_extension", with([](ClientHelloSpec& s) { s.extensions = {sni("a.test")}; }), found("a.test")},
        {"empty_session_id", with([](ClientHelloSpec& s) { s.session_id_length = 0; }), found("www.example.com")},
        {"empty_extension_at_end", empty_extension_last, found("www.example.com")},
        {"record_version_0x0303", with([](ClientHelloSpec& s) { s.record_version = 0x0303; }),
         found("www.example.com")},
        {"null_among_compression_methods", with([](ClientHelloSpec& s) { s.compression_methods = {1, 0, 64}; }),
         found("www.example.com")},
        {"record_version_0x0300", with([](ClientHelloSpec& s) { s.record_version = 0x0300; }), rejected},
        {"record_version_0x0304", with([](ClientHelloSpec& s) { s.record_version = 0x0304; }), rejected},
        {"client_version_0x0301", with([](ClientHelloSpec& s) { s.client_version = 0x0301; }), rejected},
        {"not_a_handshake_record", tls_record(23, 0x0303, Bytes(40, 0)), rejected},
        {"not_a_client_hello", tls_record(22, 0x0303, handshake(2, Bytes(40, 0))), rejected},
        {"record_longer_than_16384", record_too_long, rejected},
        {"record_shorter_than_4", record_too_short, rejected},
        {"record_holds_more_than_the_hello", with([](ClientHelloSpec& s) { s.record_trailer = {0, 0, 0, 0}; }),
         rejected},
        {"session_id_of_33", with([](ClientHelloSpec& s) { s.session_id_length = 33; }), rejected},
        {"odd_cipher_suites", with([](ClientHelloSpec& s) { s.cipher_suites = {0x13, 0x01, 0x13}; }), rejected},
        {"no_cipher_suites", with([](ClientHelloSpec& s) { s.cipher_suites = {}; }), rejected},
        {"no_compression_methods", with([](ClientHelloSpec& s) { s.compression_methods = {}; }), rejected},
        {"no_null_compression", with([](ClientHelloSpec& s) { s.compression_methods = {1}; }), rejected},
        {"encrypted_client_hello", with([](ClientHelloSpec& s) { s.extensions.push_back({0xFE0D, {1, 2, 3}}); }),
         rejected},
        {"two_server_name_extensions", with([](ClientHelloSpec& s) { s.extensions.push_back(sni("b.test")); }),
         rejected},
        {"no_server_name", with([](ClientHelloSpec& s) { s.extensions = {{0x0017, {}}}; }), rejected},
        {"no_extensions", with([](ClientHelloSpec& s) { s.extensions = {}; }), rejected},
        {"two_names_in_one_list",
         with([](ClientHelloSpec& s) { s.extensions = {{0, server_name_data({{0, "a.test"}, {0, "b.test"}})}}; }),
         rejected},
        {"name_type_1", with([](ClientHelloSpec& s) { s.extensions = {{0, server_name_data({{1, "a.test"}})}}; }),
         rejected},
        {"underscore", typical_client_hello("a_b.test"), rejected},
        {"address_literal", typical_client_hello("192.0.2.1"), rejected},
        {"trailing_dot", typical_client_hello("a.test."), rejected},
        {"extension_longer_than_record", ext_longer_than_record, rejected},
        {"server_name_extension_too_short", with([](ClientHelloSpec& s) { s.extensions = {{0, {0, 3, 0, 0, 0}}}; }),
         rejected},
    };
}

INSTANTIATE_TEST_SUITE_P(Hellos, ClientHelloPrefixes, ::testing::ValuesIn(prefix_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientHelloPrefixSteps, NeedsMoreUntilTheRecordIsFull) {
    Bytes hello = typical_client_hello("www.example.com");
    ClientHelloPrefix prefix;
    auto all = view(hello);
    // An empty push consumes nothing and decides nothing.
    EXPECT_EQ(prefix.push(all.sub(0, 0)).kind, Kind::NeedMore);
    // This push restarts at offset 0, but a fresh prefix has seen nothing yet, so the pieces still
    // join into the whole hello.
    EXPECT_EQ(prefix.push(all.sub(0, hello.size() - 1)).kind, Kind::NeedMore);
    // The final byte uses up the record length, so this push decides with Found.
    EXPECT_EQ(prefix.push(all.sub(hello.size() - 1)), ClientHelloOutcome::found("www.example.com"));
}

TEST(ClientHelloPrefixSteps, BytesAfterTheRecordAreNotRead) {
    // The decision is made when the record ends, so the three bytes after it are never read.
    Bytes hello = concat({typical_client_hello("a.test"), Bytes{0xFF, 0xFF, 0xFF}});
    EXPECT_EQ(push_whole(hello), ClientHelloOutcome::found("a.test"));
}

TEST(ClientHelloPrefixSteps, UnderscoreRejectedAsSoonAsItArrives) {
    Bytes hello = typical_client_hello("ab_cd.test");
    std::size_t underscore = 0;
    // Finds where the underscore sits in the encoded hello, so the input can be cut just before
    // it.
    for (std::size_t i = 0; i < hello.size(); ++i) {
        if (hello[i] == '_') underscore = i;
    }
    ASSERT_GT(underscore, 0u);
    ClientHelloPrefix prefix;
    auto all = view(hello);
    // Every byte before the underscore is an acceptable prefix, so the rejection that follows
    // comes from the underscore byte alone.
    EXPECT_EQ(prefix.push(all.sub(0, underscore)).kind, Kind::NeedMore);
    EXPECT_EQ(prefix.push(all.sub(underscore, 1)).kind, Kind::Rejected);
}

TEST(ClientHelloPrefixSteps, StaysDecidedAfterTheOutcome) {
    ClientHelloPrefix rejected;
    // Content type 23 is not a handshake, so the record header alone rejects. The following good
    // hello cannot undo that.
    EXPECT_EQ(rejected.push(view(Bytes{23, 3, 3, 0, 10})).kind, Kind::Rejected);
    EXPECT_EQ(rejected.push(view(typical_client_hello("a.test"))).kind, Kind::Rejected);

    ClientHelloPrefix found;
    EXPECT_EQ(found.push(view(typical_client_hello("a.test"))).kind, Kind::Found);
    // After Found, the record length is used up and the stored name is cleared, so any further
    // byte is rejected.
    EXPECT_EQ(found.push(view(Bytes{1})).kind, Kind::Rejected);
}

TEST(ClientHelloPrefixSteps, AgreesWithTheSegmentReaderOnWellFormedHellos) {
    // Both readers lower-case the name, so the mixed-case input must give the same string from
    // each.
    for (const char* name : {"www.youtube.com", "zoom.us", "x.y.z.example", "Mixed-Case.Test"}) {
        Bytes hello = typical_client_hello(name);
        auto outcome = push_whole(hello);
        ASSERT_EQ(outcome.kind, Kind::Found);
        EXPECT_EQ(segment_name(hello), outcome.server_name);
    }
}

}  // namespace
}  // namespace quillvane_capture::packet
