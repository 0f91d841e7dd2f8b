/*
 * Checks the exact JSON text that the helper protocol writes for capture status, evidence rows,
 * throughput snapshots, evidence envelopes, checkpoint replies, version records and catalog
 * responses, and checks the reader that accepts or refuses a catalog request. Each written form is
 * compared byte for byte with a golden string through expect_goldens, which also requires every
 * record to parse as JSON and to stay on one line. Key order is part of each golden, so reordering
 * a field in a writer breaks every golden that contains that record. The reader tests require both
 * accepted forms, an object and a positional array, and they pin each refusal message together
 * with its line and column.
 */
#include "quillvane_capture/protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "quillvane_support/json_reader.hpp"

namespace quillvane_capture::protocol {
namespace {

using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

// These limits push counters to their type maxima, so the goldens prove that integers are written
// in full decimal form, such as 18446744073709551615, and are not rounded through a floating type.
constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();

// This is the written form of a value-initialised collector status. The "disabled" state and the
// nulls for absent optionals come from the defaults, and the string is reused for both collectors
// in the default status.
constexpr const char* DISABLED_COLLECTOR =
    R"({"state":"disabled","consecutive_failures":0,"last_error":null,"next_retry_delay_secs":null,"updated_at_ms":0})";

// Builds the expected text of HelperCaptureStatusRecord::make_default(). The envelope test below
// also embeds this text, so a change to the default status changes both tests.
std::string default_status_json() {
    return std::string(R"({"packet":)") + DISABLED_COLLECTOR + R"(,"text":)" + DISABLED_COLLECTOR +
           R"(,"effective_local_ips":[],"discovered_local_ips":[],"expected_local_ips":[],)"
           R"("expected_local_ips_present":false,"packet_restart_generation":0,"packet_restart_pending":false,)"
           R"("last_packet_restart_reason":null})";
}

// what names the case in failure output, json is the writer's output and expected is the exact
// text it must match.
struct Golden {
    const char* what;
    std::string json;
    std::string expected;
};

// A newline escaped inside a string is written as the two characters backslash and n, so it passes
// the raw newline check below.
void expect_goldens(std::initializer_list<Golden> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(c.json, c.expected) << c.what;
        // Every written record is one valid JSON value on one line.
        EXPECT_TRUE(quillvane_support::json::parse(c.json).has_value()) << c.what;
        // Records are line-delimited, so a raw newline anywhere in the text would split one record
        // into two lines.
        EXPECT_EQ(c.json.find('\n'), std::string::npos) << c.what;
    }
}

// ---- flow evidence ----

TEST(CaptureStatusRecords, WrittenForms) {
    // Fills every field of a restarting collector at its limit, with an error text that holds a
    // quote and a newline, to check escaping inside a nested status.
    CaptureCollectorStatusRecord restarting;
    restarting.state = COLLECTOR_STATE_RESTARTING;
    restarting.consecutive_failures = U32_MAX;
    restarting.last_error = "pcap_activate: \"any\" failed\nretry";
    restarting.next_retry_delay_secs = U64_MAX;
    restarting.updated_at_ms = U64_MAX;

    HelperCaptureStatusRecord full;
    // As the golden shows, starting(ms) gives state "starting", zero failures, null optionals and
    // the given updated_at_ms.
    full.packet = CaptureCollectorStatusRecord::starting(1700000000123);
    full.text = restarting;
    // Effective, discovered and expected IP lists get different contents, so swapping any two of
    // them in the writer changes the output.
    full.effective_local_ips = {"192.168.1.20", "2001:db8::1"};
    full.discovered_local_ips = {"192.168.1.20"};
    full.expected_local_ips = {"2001:db8::1"};
    full.expected_local_ips_present = true;
    full.packet_restart_generation = U64_MAX;
    full.packet_restart_pending = true;
    full.last_packet_restart_reason = "expected_local_ips_changed";

    // The cases run from a never-started collector, through one at the limits, to the default and
    // full helper status.
    expect_goldens({
        {"never started collector", to_json(CaptureCollectorStatusRecord{}), DISABLED_COLLECTOR},
        {"starting collector", to_json(CaptureCollectorStatusRecord::starting(42)),
         R"({"state":"starting","consecutive_failures":0,"last_error":null,"next_retry_delay_secs":null,"updated_at_ms":42})"},
        {"restarting collector at the limits", to_json(restarting),
         R"({"state":"restarting","consecutive_failures":4294967295,"last_error":"pcap_activate: \"any\" failed\nretry",)"
         R"("next_retry_delay_secs":18446744073709551615,"updated_at_ms":18446744073709551615})"},
        {"default status", to_json(HelperCaptureStatusRecord::make_default()), default_status_json()},
        {"full status", to_json(full),
         R"({"packet":{"state":"starting","consecutive_failures":0,"last_error":null,"next_retry_delay_secs":null,)"
         R"("updated_at_ms":1700000000123},"text":{"state":"restarting","consecutive_failures":4294967295,)"
         R"("last_error":"pcap_activate: \"any\" failed\nretry","next_retry_delay_secs":18446744073709551615,)"
         R"("updated_at_ms":18446744073709551615},"effective_local_ips":["192.168.1.20","2001:db8::1"],)"
         R"("discovered_local_ips":["192.168.1.20"],"expected_local_ips":["2001:db8::1"],)"
         R"("expected_local_ips_present":true,"packet_restart_generation":18446744073709551615,)"
         R"("packet_restart_pending":true,"last_packet_restart_reason":"expected_local_ips_changed"})"},
    });
    // make_default() and value initialisation must agree, so both ways of building a default
    // status write default_status_json().
    EXPECT_EQ(HelperCaptureStatusRecord::make_default(), HelperCaptureStatusRecord{});
}

// Sets every optional and puts every integer at its maximum. The 30-second counters sit one below
// the maximum so that a writer that swaps the 5-second and 30-second fields gives a different
// golden.
HelperEvidenceRecord full_row() {
    HelperEvidenceRecord row;
    row.endpoint = "[2001:db8::53]:443/tcp";
    row.dns_name = "video.example.net";
    row.tls_sni = "edge.example.net";
    row.port = 65535;
    row.l4_proto = 255;
    row.local_ip = "2001:db8::1";
    row.local_port = 65535;
    row.ndpi_service = "Example";
    row.ndpi_source = "ndpi";
    row.ndpi_confidence = 255;
    row.ndpi_confidence_enum = "NDPI_CONFIDENCE_DPI";
    row.last_seen_ms = U64_MAX;
    row.flow_packet_count_5s = U32_MAX;
    row.flow_byte_count_5s = U64_MAX;
    row.flow_packet_count_30s = U32_MAX - 1;
    row.flow_byte_count_30s = U64_MAX - 1;
    return row;
}

// An engaged optional holding zero is written as 0, while a disengaged one is written as null.
// port is not optional, so it is written as 0 even in the bare row.
TEST(EvidenceRecords, RowsWithAndWithoutOptionals) {
    // Only the endpoint, local_ip and last_seen_ms are set, so every other key shows its default
    // written form.
    HelperEvidenceRecord bare;
    bare.endpoint = "203.0.113.9";
    bare.local_ip = "192.168.1.20";
    bare.last_seen_ms = 1;

    expect_goldens({
        {"every optional absent", to_json(bare),
         R"({"endpoint":"203.0.113.9","dns_name":null,"tls_sni":null,"port":0,"l4_proto":null,)"
         R"("local_ip":"192.168.1.20","local_port":null,"ndpi_service":null,"ndpi_source":null,)"
         R"("ndpi_confidence":null,"ndpi_confidence_enum":null,"last_seen_ms":1,"flow_packet_count_5s":0,)"
         R"("flow_byte_count_5s":0,"flow_packet_count_30s":0,"flow_byte_count_30s":0})"},
        {"every value at its limit", to_json(full_row()),
         R"({"endpoint":"[2001:db8::53]:443/tcp","dns_name":"video.example.net","tls_sni":"edge.example.net",)"
         R"("port":65535,"l4_proto":255,"local_ip":"2001:db8::1","local_port":65535,"ndpi_service":"Example",)"
         R"("ndpi_source":"ndpi","ndpi_confidence":255,"ndpi_confidence_enum":"NDPI_CONFIDENCE_DPI",)"
         R"("last_seen_ms":18446744073709551615,"flow_packet_count_5s":4294967295,)"
         R"("flow_byte_count_5s":18446744073709551615,"flow_packet_count_30s":4294967294,)"
         R"("flow_byte_count_30s":18446744073709551614})"},
        {"zero optionals are values, not null",
         to_json(HelperEvidenceRecord{.endpoint = "e", .l4_proto = 0, .local_port = 0, .ndpi_confidence = 0}),
         R"({"endpoint":"e","dns_name":null,"tls_sni":null,"port":0,"l4_proto":0,"local_ip":"","local_port":0,)"
         R"("ndpi_service":null,"ndpi_source":null,"ndpi_confidence":0,"ndpi_confidence_enum":null,)"
         R"("last_seen_ms":0,"flow_packet_count_5s":0,"flow_byte_count_5s":0,"flow_packet_count_30s":0,)"
         R"("flow_byte_count_30s":0})"},
    });
}

// The first counter has its maximum in rx and the second has it in tx, so the golden catches any
// mix-up between the rx and tx fields.
TEST(EvidenceRecords, Throughput) {
    HelperInterfaceThroughputSnapshot snapshot{"4242-1700000000000000000-7", U64_MAX, U64_MAX,
                                               {{"10.0.0.2", U64_MAX, 0}, {"fe80::1", 0, U64_MAX}}};
    expect_goldens({
        {"no local addresses", to_json(HelperInterfaceThroughputSnapshot{}),
         R"({"capture_instance_id":"","capture_session_id":0,"capture_elapsed_ms":0,"local_ip_counters":[]})"},
        {"counters at their limits", to_json(snapshot),
         R"({"capture_instance_id":"4242-1700000000000000000-7","capture_session_id":18446744073709551615,)"
         R"("capture_elapsed_ms":18446744073709551615,"local_ip_counters":[)"
         R"({"local_ip":"10.0.0.2","rx_bytes":18446744073709551615,"tx_bytes":0},)"
         R"({"local_ip":"fe80::1","rx_bytes":0,"tx_bytes":18446744073709551615}]})"},
    });
}

// The envelope normally writes five keys. capture_checkpoint_v1 is added only when the optional is
// set, and false is still written as false, not left out.
TEST(EvidenceRecords, EnvelopeKeysAndCheckpointCapability) {
    const std::string head = R"({"schema_version":4,"captured_at_ms":0,"capture_status":)" + default_status_json() +
                             R"(,"interface_throughput":{"capture_instance_id":"","capture_session_id":0,)"
                             R"("capture_elapsed_ms":0,"local_ip_counters":[]},"evidences":[])";
    // with_true and with_false differ only in the flag value, to show that a set false is written
    // rather than left out.
    HelperEvidenceEnvelope with_true;
    with_true.capture_checkpoint_v1 = true;
    HelperEvidenceEnvelope with_false;
    with_false.capture_checkpoint_v1 = false;
    // This envelope is read back through the JSON reader and not compared as a whole string.
    HelperEvidenceEnvelope two_rows;
    two_rows.captured_at_ms = U64_MAX;
    two_rows.evidences = {HelperEvidenceRecord{.endpoint = "a", .local_ip = "b"}, full_row()};

    expect_goldens({
        {"without the capability token: five keys", to_json(HelperEvidenceEnvelope{}), head + "}"},
        {"capability present", to_json(with_true), head + R"(,"capture_checkpoint_v1":true})"},
        {"capability absent", to_json(with_false), head + R"(,"capture_checkpoint_v1":false})"},
    });

    auto parsed = quillvane_support::json::parse(to_json(two_rows));
    ASSERT_TRUE(parsed.has_value());
    // The five members in written order are schema_version, captured_at_ms, capture_status,
    // interface_throughput and evidences, which is why captured_at_ms is at index 1 and evidences
    // at index 4.
    ASSERT_EQ(parsed->members().size(), 5u);
    // The reader keeps the number's text, so the maximum is shown to survive the round trip
    // exactly.
    EXPECT_EQ(parsed->members()[1].second.text(), "18446744073709551615");
    const auto& rows = parsed->members()[4].second.items();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].find("endpoint")->text(), "a");
    EXPECT_EQ(rows[1].find("endpoint")->text(), "[2001:db8::53]:443/tcp");
    // Each row has 16 members, the same 16 keys as the bare golden, whether the row's optionals
    // are set or not.
    for (const auto& row : rows) EXPECT_EQ(row.members().size(), 16u);
}

TEST(EvidenceRecords, TextEscapes) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f/<>", "\"\x7f/<>\""},
        {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\""},
        // A text that is not UTF-8 still gives a valid JSON line.
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
    };
    for (const auto& c : cases) {
        // The counters record has a single text field, so it isolates how text is escaped.
        HelperLocalIpThroughputCounters counters{c.text, 1, 2};
        EXPECT_EQ(to_json(counters), R"({"local_ip":)" + c.written + R"(,"rx_bytes":1,"tx_bytes":2})") << c.written;
    }
}

// ---- capture checkpoints ----

SocketAddress v4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
    // Both helpers set the port, and v6 also sets the scope id that checkpoint addresses write
    // after '%'.
    return SocketAddress(IpAddress::v4(bytes), port);
}

// The parse result is dereferenced without a check, so every text passed here must be a valid
// address. A scope of 0 is written with no '%' part.
SocketAddress v6(std::string_view text, std::uint16_t port, std::uint32_t scope = 0) {
    return SocketAddress(*IpAddress::parse(text), port, scope);
}

// write_checkpoint_reply_or_null appends to out, keeping what is already there. It writes null for
// nullopt, and for a reply it writes the same text as to_json.
TEST(CheckpointRecords, AbsentAndEmptyCheckpoints) {
    std::string out = "prefix:";
    write_checkpoint_reply_or_null(out, std::nullopt);
    EXPECT_EQ(out, "prefix:null");

    // With coverage and tcp_setups unset, both are written as null, while pending is written as
    // true.
    CaptureCheckpointReply empty;
    empty.capture_instance_id = "1-2-3";
    empty.pending = true;
    expect_goldens({
        {"no coverage, no setups", to_json(empty),
         R"({"schema_version":1,"capture_instance_id":"1-2-3","pending":true,"coverage":null,"tcp_setups":null})"},
    });
    out.clear();
    write_checkpoint_reply_or_null(out, empty);
    EXPECT_EQ(out, to_json(empty));
}

TEST(CheckpointRecords, FullReply) {
    // The reply holds the report through a shared pointer, so the same report object can be
    // attached to a reply without copying its attempts.
    auto report = std::make_shared<CaptureSetupReport>();
    report->from_ms = 1000;
    report->complete_from_ms = U64_MAX;
    // There are three attempts. The first is IPv4 with no name or TLS data. The second is IPv6
    // with a v4-mapped peer, a captured name and TLS evidence. The third is link-local with scope
    // ids 4 and the u32 maximum, which are written as "%4" inside the brackets. It also has port 0
    // and TLS evidence with an empty server name.
    report->attempts = {
        {"en0", v4({192, 168, 1, 20}, 50000), v4({203, 0, 113, 7}, 443),
         flow::TcpSetupEvidence{1, 1001, 1002, std::nullopt, flow::TcpSetupStatus::Established},
         std::nullopt, std::nullopt},
        {"utun3", v6("2001:db8::1", 65535), v6("::ffff:198.51.100.4", 443),
         flow::TcpSetupEvidence{U32_MAX, 1003, 1004, 1005, flow::TcpSetupStatus::Ambiguous},
         CapturedDnsName{"svc.example.com", U64_MAX},
         flow::TlsSetupEvidence{"svc.example.com", 1006, 1007, flow::TlsSetupStatus::PeerData}},
        {"en1", v6("fe80::1", 1, 4), v6("fe80::2", 0, U32_MAX),
         flow::TcpSetupEvidence{0, 0, 0, std::nullopt, flow::TcpSetupStatus::WaitingForPeer},
         std::nullopt, flow::TlsSetupEvidence{"", 0, 0, flow::TlsSetupStatus::LocallyEnded}},
    };
    CaptureCheckpointReply reply;
    reply.capture_instance_id = "77-1700000000000000001-0";
    // The positional fields follow the golden's key order: capture_session_id, from_ms,
    // from_monotonic_ns, through_ms, producer_through_ns, producer_through_records,
    // applied_records and observed_egress_records.
    reply.coverage = CaptureCoverage{U64_MAX, 1, 2, 3, 4, 5, 6, U64_MAX};
    reply.tcp_setups = report;

    const std::string coverage =
        R"({"capture_session_id":18446744073709551615,"from_ms":1,"from_monotonic_ns":2,"through_ms":3,)"
        R"("producer_through_ns":4,"producer_through_records":5,"applied_records":6,)"
        R"("observed_egress_records":18446744073709551615})";
    const std::string head = R"({"schema_version":1,"capture_instance_id":"77-1700000000000000001-0","pending":false,)"
                             R"("coverage":)" + coverage;
    const std::string setups =
        R"({"from_ms":1000,"complete_from_ms":18446744073709551615,"attempts":[)"
        R"({"interface":"en0","initiator":"192.168.1.20:50000","peer":"203.0.113.7:443",)"
        R"("evidence":{"initial_sequence":1,"started_ms":1001,"changed_ms":1002,"retransmitted_ms":null,)"
        R"("status":"established"}},)"
        R"({"interface":"utun3","initiator":"[2001:db8::1]:65535","peer":"[::ffff:198.51.100.4]:443",)"
        R"("evidence":{"initial_sequence":4294967295,"started_ms":1003,"changed_ms":1004,"retransmitted_ms":1005,)"
        R"("status":"ambiguous"},"tcp_name":{"name":"svc.example.com","observed_at_ms":18446744073709551615},)"
        R"("tls":{"server_name":"svc.example.com","started_ms":1006,"changed_ms":1007,"status":"peer_data"}},)"
        R"({"interface":"en1","initiator":"[fe80::1%4]:1","peer":"[fe80::2%4294967295]:0",)"
        R"("evidence":{"initial_sequence":0,"started_ms":0,"changed_ms":0,"retransmitted_ms":null,)"
        R"("status":"waiting_for_peer"},"tls":{"server_name":"","started_ms":0,"changed_ms":0,"status":"locally_ended"}}]})";

    std::string without_setups;
    // CheckpointSetups::Omit writes tcp_setups as null even though the reply holds a report. The
    // default call below includes the report.
    write_checkpoint_reply_or_null(without_setups, reply, CheckpointSetups::Omit);
    std::string with_setups;
    write_checkpoint_reply_or_null(with_setups, reply);

    CaptureSetupReport open_report;
    // complete_from_ms is left unset and is written as null, and the empty attempt list is written
    // as [].
    open_report.from_ms = 5;
    expect_goldens({
        {"full reply", to_json(reply), head + R"(,"tcp_setups":)" + setups + "}"},
        {"reply line", with_setups, head + R"(,"tcp_setups":)" + setups + "}"},
        {"reply line without its setup report", without_setups, head + R"(,"tcp_setups":null})"},
        {"report not yet complete, no attempts", to_json(open_report),
         R"({"from_ms":5,"complete_from_ms":null,"attempts":[]})"},
    });
}

// ---- version and catalog ----

TEST(VersionAndCatalogRecords, WrittenForms) {
    // Features are written as a list in the order given. In bare, the unset git revision is
    // written as null and the empty feature list as [].
    HelperVersionEnvelope version{1, "1.0.22", 624, "0123456789ab", 4, 1,
                                  {"icmp_probe_stream", "service_catalog_v2", "capture_checkpoint_v1"}};
    HelperVersionEnvelope bare;
    bare.helper_build = U32_MAX;
    expect_goldens({
        {"version", to_json(version),
         R"({"schema_version":1,"helper_version":"1.0.22","helper_build":624,"helper_git_sha":"0123456789ab",)"
         R"("helper_protocol_version":4,"supported_command_schema_version":1,)"
         R"("supported_features":["icmp_probe_stream","service_catalog_v2","capture_checkpoint_v1"]})"},
        {"version without revision or features", to_json(bare),
         R"({"schema_version":1,"helper_version":"","helper_build":4294967295,"helper_git_sha":null,)"
         R"("helper_protocol_version":0,"supported_command_schema_version":0,"supported_features":[]})"},
        {"catalog response", to_json(HelperServiceCatalogResponse{.catalog_version = U64_MAX}),
         R"({"schema_version":1,"catalog_version":18446744073709551615})"},
        {"default catalog response", to_json(HelperServiceCatalogResponse{}),
         R"({"schema_version":1,"catalog_version":0})"},
    });
}

TEST(CatalogRequestReader, Accepts) {
    struct Case {
        const char* text;
        HelperServiceCatalogRequest expected;
    };
    const Case cases[] = {
        {R"({"schema_version":1,"catalog_json":"{\"v\":2}","digest":"ab","signature":"c2ln"})",
         {1, R"({"v":2})", "ab", "c2ln"}},
        {R"({"signature":"s","digest":"d","catalog_json":"c","schema_version":0})", {0, "c", "d", "s"}},
        {" \t\r\n[4294967295,\"\",\"\",\"\"]\n ", {U32_MAX, "", "", ""}},
        {R"([1,"\u00e9\ud83d\ude00\n","\"","\\"])", {1, "\xc3\xa9\xf0\x9f\x98\x80\n", "\"", "\\"}},
        {R"({"schema_version":1,"catalog_json":"a\u0000b","digest":"","signature":""})",
         {1, std::string("a\0b", 3), "", ""}},
    };
    for (const auto& c : cases) {
        auto read = parse_helper_service_catalog_request(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

// Messages are compared in full, including the column. A number beyond u64 is read as a float, so
// it is refused as floating point rather than as an out-of-range integer. A leading byte-order
// mark is refused. Empty input reports column 0. A nesting depth of 128 still reaches the u32
// field and fails on its type, while a depth of 129 hits the recursion limit.
TEST(CatalogRequestReader, Refuses) {
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"schema_version":1,"catalog_json":"c","digest":"d","signature":"s","extra":1})",
         "unknown field `extra`, expected one of `schema_version`, `catalog_json`, `digest`, `signature` "
         "at line 1 column 77"},
        {R"({"schema_version":1,"schema_version":1,"catalog_json":"c","digest":"d","signature":"s"})",
         "duplicate field `schema_version` at line 1 column 38"},
        {R"({"schema_version":1,"digest":"d","signature":"s"})", "missing field `catalog_json` at line 1 column 49"},
        {R"({})", "missing field `schema_version` at line 1 column 2"},
        {R"([1,"c","d"])", "invalid length 3, expected struct HelperServiceCatalogRequest with 4 elements "
                           "at line 1 column 11"},
        {R"([])", "invalid length 0, expected struct HelperServiceCatalogRequest with 4 elements at line 1 column 2"},
        {R"([1,"c","d","s","t"])", "trailing characters at line 1 column 18"},
        {R"({"schema_version":-1,"catalog_json":"c","digest":"d","signature":"s"})",
         "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"schema_version":4294967296,"catalog_json":"c","digest":"d","signature":"s"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"([18446744073709551616,"c","d","s"])", "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 21"},
        {R"([1.0,"c","d","s"])", "invalid type: floating point `1.0`, expected u32 at line 1 column 4"},
        {R"(["1","c","d","s"])", "invalid type: string \"1\", expected u32 at line 1 column 4"},
        {R"([1,"c",7,"s"])", "invalid type: integer `7`, expected a string at line 1 column 8"},
        {R"([1,"c","d",null])", "invalid type: null, expected a string at line 1 column 15"},
        {R"("catalog")", "invalid type: string \"catalog\", expected struct HelperServiceCatalogRequest "
                         "at line 1 column 9"},
        {R"(1)", "invalid type: integer `1`, expected struct HelperServiceCatalogRequest at line 1 column 1"},
        {R"([1,"c","d","s"] [1,"c","d","s"])", "trailing characters at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xef\xbb\xbf[1,\"c\",\"d\",\"s\"]", "expected value at line 1 column 1"},
        {std::string(128, '[') + std::string(128, ']'), "invalid type: sequence, expected u32 at line 1 column 255"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& c : cases) {
        auto read = parse_helper_service_catalog_request(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.message) << c.text;
    }
}

// Cuts a valid request at every length and flips every byte of it: the reader either
// accepts or refuses with a positioned message, and never reads outside the text.
TEST(CatalogRequestReader, CutAndFlippedInputs) {
    const std::string valid =
        R"({"schema_version":1,"catalog_json":"{\"services\":[]}","digest":"e3b0","signature":"AAAA"})";
    // Either outcome is allowed here, for example a flip inside string content can still be valid,
    // but every refusal must carry a position.
    auto check = [](const std::string& text) {
        auto read = parse_helper_service_catalog_request(text);
        if (!read) {
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << text;
        }
    };
    // Every proper prefix must be refused and only the whole text accepted, which also covers the
    // empty prefix.
    for (std::size_t length = 0; length <= valid.size(); ++length) {
        auto cut = valid.substr(0, length);
        EXPECT_EQ(parse_helper_service_catalog_request(cut).has_value(), length == valid.size()) << cut;
        check(cut);
    }
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // The masks flip the lowest bit, the ASCII case bit, the high bit (which makes the byte
        // non-ASCII) and all eight bits.
        for (unsigned mask : {0x01u, 0x20u, 0x80u, 0xffu}) {
            auto flipped = valid;
            flipped[i] = static_cast<char>(flipped[i] ^ mask);
            check(flipped);
        }
    }
}

}  // namespace
}  // namespace quillvane_capture::protocol
