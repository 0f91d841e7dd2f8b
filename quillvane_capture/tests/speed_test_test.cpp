/*
 * Checks the speed-test capture window, from its request to the byte counts it reports.
 * read_window_request turns an object or a five-element array into a WindowRequest, and
 * write_window_bytes writes the result. CaptureWindow::create arms a window from a request, the
 * current time and the on-link networks, and refuses requests that break its rules. observe then
 * sorts each packet into test bytes, background bytes or neither, and moves the observed time, and
 * finish or snapshot gives the counts. select_on_link_networks picks which interface networks a
 * window receives.
 */
#include "quillvane_capture/speed_test.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace st = quillvane_capture::speed_test;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;
using Observation = quillvane_capture::packet::PacketFlowObservation;

// Arming time for most windows. With the request helper's default start, a window opens 1000 ms
// after this.
constexpr std::uint64_t NOW = 1'700'000'000'000;

// Both helpers dereference the parse result, so the texts given to them must parse.
SocketAddress sock(std::string_view text) { return *SocketAddress::parse(text); }
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// The defaults give id 7, a server on port 443, a start 1000 ms after NOW and the upload
// direction, so each case only states what it changes.
st::WindowRequest request(std::vector<std::string_view> local, std::string_view remote = "203.0.113.5:443",
                          std::uint64_t starts_ms = NOW + 1000, bool upload = true) {
    st::WindowRequest r;
    r.id = 7;
    r.starts_ms = starts_ms;
    r.upload = upload;
    for (auto text : local) r.local.push_back(sock(text));
    r.remote = sock(remote);
    return r;
}

// ---- reader ----

TEST(WindowRequestReader, ObjectAndArrayFormsGiveTheSameRecord) {
    // The object lists its keys in reverse order, with padding around it. The array gives the same
    // values positionally, in the order id, starts_ms, upload, local, remote, and both must read
    // to equal records.
    const char* object =
        R"( {"remote":"[2001:db8::5]:443","local":["[2001:db8::2]:31760"],"upload":false,"starts_ms":18446744073709551615,"id":0} )";
    const char* array = R"([0,18446744073709551615,false,["[2001:db8::2]:31760"],"[2001:db8::5]:443"])";
    auto from_object = st::read_window_request(object);
    auto from_array = st::read_window_request(array);
    ASSERT_TRUE(from_object.has_value()) << from_object.error();
    ASSERT_TRUE(from_array.has_value()) << from_array.error();
    EXPECT_EQ(*from_object, *from_array);
    EXPECT_EQ(from_object->starts_ms, UINT64_MAX);
    EXPECT_EQ(from_object->remote, sock("[2001:db8::5]:443"));
    ASSERT_EQ(from_object->local.size(), 1u);

    // The reader accepts an empty local list. Arming refuses it later, as the "no socket" case
    // shows.
    auto empty_local = st::read_window_request(R"({"id":1,"starts_ms":2,"upload":true,"local":[],"remote":"1.2.3.4:443"})");
    ASSERT_TRUE(empty_local.has_value()) << empty_local.error();
    EXPECT_TRUE(empty_local->local.empty());
}

// Only a prefix of the message is checked, because the column varies with each input.
struct ReaderError {
    const char* name;
    const char* text;
    const char* message;  // the error must begin with this
};

// Every refusal must also report its position. In the case with several keys missing, the key
// declared first, id, is the one named.
TEST(WindowRequestReader, Refusals) {
    const ReaderError cases[] = {
        {"unknown key", R"({"id":1,"starts_ms":2,"upload":true,"local":[],"remote":"1.2.3.4:443","extra":1})",
         "unknown field `extra`, expected one of `id`, `starts_ms`, `upload`, `local`, `remote` at line 1 column"},
        {"duplicate key", R"({"id":1,"id":1,"starts_ms":2,"upload":true,"local":[],"remote":"1.2.3.4:443"})",
         "duplicate field `id`"},
        {"missing key, first in declaration order",
         R"({"remote":"1.2.3.4:443","local":[],"upload":true})", "missing field `id`"},
        {"short array", R"([1,2,true,[]])", "invalid length 4, expected struct WindowRequest with 5 elements"},
        {"long array", R"([1,2,true,[],"1.2.3.4:443",6])", "trailing characters"},
        {"neither object nor array", R"("window")", "invalid type: string \"window\", expected struct WindowRequest"},
        {"negative id", R"([-1,2,true,[],"1.2.3.4:443"])", "invalid value: integer `-1`, expected u64"},
        {"id beyond u64", R"([18446744073709551616,2,true,[],"1.2.3.4:443"])", "invalid"},
        {"fractional start", R"([1,2.5,true,[],"1.2.3.4:443"])", "invalid type: floating point `2.5`, expected u64"},
        {"upload as number", R"([1,2,1,[],"1.2.3.4:443"])", "invalid type: integer `1`, expected a boolean"},
        {"remote as number", R"([1,2,true,[],443])", "invalid type: integer `443`, expected socket address"},
        {"remote without port", R"([1,2,true,[],"1.2.3.4"])", "invalid socket address syntax"},
        {"local address bad", R"([1,2,true,["[::1]"],"1.2.3.4:443"])", "invalid socket address syntax"},
        {"local not a list", R"([1,2,true,"1.2.3.4:1","1.2.3.4:443"])", "invalid type: string \"1.2.3.4:1\", expected a sequence"},
        {"second value after the record", R"([1,2,true,[],"1.2.3.4:443"] [])", "trailing characters"},
        {"empty text", "", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto read = st::read_window_request(c.text);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_TRUE(read.error().starts_with(c.message)) << c.name << ": " << read.error();
        EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name << ": " << read.error();
    }
}

// The 130 nested brackets sit inside the local field, past the reader's 128-level limit.
TEST(WindowRequestReader, NestingBeyond128LevelsIsRefused) {
    std::string deep = "[1,2,true," + std::string(130, '[') + std::string(130, ']') + ",\"1.2.3.4:443\"]";
    EXPECT_FALSE(st::read_window_request(deep).has_value());
}

// The writer appends after the existing prefix, adds no schema_version, and writes the fields in
// brace-initialiser order: test_bytes, background_bytes, observed_through_ms,
// background_available.
TEST(WindowBytesWriter, KeysInOrderWithoutSchemaVersion) {
    std::string out = "prefix:";
    st::write_window_bytes(out, {UINT64_MAX, 0, 5000, true});
    EXPECT_EQ(out,
              R"(prefix:{"test_bytes":18446744073709551615,"background_bytes":0,"observed_through_ms":5000,"background_available":true})");
}

// ---- arming ----

struct ArmCase {
    const char* name;
    st::WindowRequest request;
    bool accepted;
};

// A window is armed only when all of these hold. There must be exactly one or four local sockets,
// with distinct ports inside 31760..35599 inclusive. All sockets must share one address and
// family, with scope ids ignored. The server port 80 is refused. The start must lie from NOW up to
// NOW + 6000 inclusive.
TEST(CaptureWindowArming, Table) {
    const ArmCase cases[] = {
        {"one socket", request({"192.0.2.10:31760"}), true},
        {"four sockets at both range ends",
         request({"192.0.2.10:35599", "192.0.2.10:31760", "192.0.2.10:32000", "192.0.2.10:33000"}), true},
        {"two sockets", request({"192.0.2.10:31760", "192.0.2.10:31761"}), false},
        {"no socket", request({}), false},
        {"three sockets", request({"192.0.2.10:31760", "192.0.2.10:31761", "192.0.2.10:31762"}), false},
        {"remote port 80", request({"192.0.2.10:31760"}, "203.0.113.5:80"), false},
        {"same port twice",
         request({"192.0.2.10:31760", "192.0.2.10:31761", "192.0.2.10:31760", "192.0.2.10:31762"}), false},
        {"port below range", request({"192.0.2.10:31759"}), false},
        {"port above range", request({"192.0.2.10:35600"}), false},
        {"second address differs",
         request({"192.0.2.10:31760", "192.0.2.11:31761", "192.0.2.10:31762", "192.0.2.10:31763"}), false},
        {"mixed families", request({"[::ffff:192.0.2.10]:31760", "192.0.2.10:31761", "192.0.2.10:31762",
                                    "192.0.2.10:31763"}),
         false},
        {"scope differs only", request({"[fe80::1%2]:31760", "[fe80::1%3]:31761", "[fe80::1]:31762",
                                        "[fe80::1%2]:31763"}, "[2001:db8::5]:443"),
         true},
        {"starts now", request({"192.0.2.10:31760"}, "203.0.113.5:443", NOW), true},
        {"starts in 6000 ms", request({"192.0.2.10:31760"}, "203.0.113.5:443", NOW + 6000), true},
        {"starts in 6001 ms", request({"192.0.2.10:31760"}, "203.0.113.5:443", NOW + 6001), false},
        {"started in the past", request({"192.0.2.10:31760"}, "203.0.113.5:443", NOW - 1), false},
    };
    for (const auto& c : cases) {
        // No on-link networks are given, so these windows would report no background bytes.
        auto window = st::CaptureWindow::create(c.request, NOW, {});
        EXPECT_EQ(window.has_value(), c.accepted) << c.name;
    }
}

// The ports are given out of order and held sorted. The start offset is START - NOW = 1000, and
// the end offset is 1000 + 5000 = 6000, so a window lasts 5000 ms. The address list holds the test
// address followed by the address of each on-link network.
TEST(CaptureWindowArming, HoldsSortedPortsOffsetsAndAddresses) {
    auto window = st::CaptureWindow::create(
        request({"192.0.2.10:33000", "192.0.2.10:31760", "192.0.2.10:35599", "192.0.2.10:32000"}), NOW,
        {{ip("192.0.2.10"), ip("255.255.255.0")}, {ip("2001:db8::10"), ip("ffff:ffff:ffff:ffff::")}});
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->test_ports(), (std::vector<std::uint16_t>{31760, 32000, 33000, 35599}));
    EXPECT_EQ(window->start_offset_ms(), 1000u);
    EXPECT_EQ(window->end_offset_ms(), 6000u);
    EXPECT_EQ(window->armed_ms(), NOW);
    EXPECT_EQ(window->window_addresses(), (std::vector<std::string>{"192.0.2.10", "192.0.2.10", "2001:db8::10"}));
    // background_available is true because at least one on-link network was given.
    EXPECT_TRUE(window->snapshot().background_available);

    // With NOW at UINT64_MAX - 10, adding 6000 would wrap. The limit saturates at UINT64_MAX
    // instead, so a start at UINT64_MAX, 10 ms after NOW, is accepted.
    auto near_max = st::CaptureWindow::create(request({"192.0.2.10:31760"}, "203.0.113.5:443", UINT64_MAX),
                                              UINT64_MAX - 10, {});
    ASSERT_TRUE(near_max.has_value()) << "the start limit saturates";
}

// ---- observing ----

constexpr std::uint64_t START = NOW + 1000;  // the window's start (offset 1000)

// protocol defaults to 6, so a case sets it only for UDP (17).
struct Packet {
    std::string src;
    std::string dst;
    std::uint16_t src_port;
    std::uint16_t dst_port;
    std::uint8_t protocol = 6;
};

// outbound is passed to observe, and the last three fields are the counts that finish() must
// return.
struct ObserveCase {
    const char* name;
    bool upload;
    bool with_on_link;
    Packet packet;
    bool outbound;
    std::uint64_t stamp;
    std::uint64_t test_bytes;
    std::uint64_t background_bytes;
    std::uint64_t observed_through;
};

// Each case arms a new window with four test ports at START and observes one 100-byte packet. Test
// bytes are only TCP between a listed port and the server, in the test's direction. Background
// needs on-link networks and a peer that is public, off-link and unicast, and traffic on the own
// port ranges never counts as background. Counting covers [START, START + 5000), and
// observed_through is the packet's offset from START, clamped to 0..5000.
TEST(CaptureWindowObserve, Table) {
    const std::string local = "192.0.2.10";
    const std::string server = "203.0.113.5";
    const ObserveCase cases[] = {
        {"upload test bytes", true, true, {local, server, 31760, 443}, true, START + 100, 100, 0, 100},
        {"upload ignores the acknowledgments", true, true, {server, local, 443, 31760}, false, START + 100, 0, 0, 100},
        {"download counts received", false, true, {server, local, 443, 31760}, false, START + 100, 100, 0, 100},
        {"download ignores sent", false, true, {local, server, 31760, 443}, true, START + 100, 0, 0, 100},
        {"unlisted test-range port is own traffic", true, true, {local, server, 31761, 443}, true, START + 100, 0, 0, 100},
        {"test port to another server is own traffic", true, true, {local, "198.51.100.9", 31760, 443}, true, START + 100, 0, 0, 100},
        {"other local port to the server is background", true, true, {local, server, 50000, 443}, true, START + 100, 0, 100, 100},
        {"other server on 443 is background", true, true, {local, "198.51.100.9", 50000, 443}, true, START + 100, 0, 100, 100},
        {"received background in a download", false, true, {"198.51.100.9", local, 443, 50000}, false, START + 100, 0, 100, 100},
        {"udp to the server is background", true, true, {local, server, 31760, 443, 17}, true, START + 100, 0, 100, 100},
        {"public peer without on-link networks", true, false, {local, "198.51.100.9", 50000, 443}, true, START + 100, 0, 0, 100},
        {"private peer never background", true, true, {local, "192.168.1.20", 50000, 443}, true, START + 100, 0, 0, 100},
        {"on-link peer not background", true, true, {local, "192.0.2.77", 50000, 443}, true, START + 100, 0, 0, 100},
        {"peer on the v6 on-link network", true, true, {"2001:db8::10", "2001:db8::99", 50000, 443}, true, START + 100, 0, 0, 100},
        {"public v6 peer from the interface's v6 address", true, true, {"2001:db8::10", "2001:db9::1", 50000, 443}, true, START + 100, 0, 100, 100},
        {"link-local v6 peer", true, true, {"2001:db8::10", "fe80::1", 50000, 443}, true, START + 100, 0, 0, 100},
        {"multicast peer", true, true, {local, "239.1.2.3", 50000, 5353, 17}, true, START + 100, 0, 0, 100},
        {"broadcast peer", true, true, {local, "255.255.255.255", 68, 67, 17}, true, START + 100, 0, 0, 100},
        {"own trace tcp probe not background", true, true, {local, "198.51.100.9", 36000, 80}, true, START + 100, 0, 0, 100},
        {"own trace udp probe not background", true, true, {local, "198.51.100.9", 33500, 33499, 17}, true, START + 100, 0, 0, 100},
        {"foreign local address ignored", true, true, {"192.0.2.99", server, 31760, 443}, true, START + 100, 0, 0, 0},
        {"before the start: not counted, observed 0", true, true, {local, server, 31760, 443}, true, START - 1, 0, 0, 0},
        {"before arming: ignored", true, true, {local, server, 31760, 443}, true, NOW - 1, 0, 0, 0},
        {"last counted millisecond", true, true, {local, server, 31760, 443}, true, START + 4999, 100, 0, 4999},
        {"exactly at the end: not counted, observed 5000", true, true, {local, server, 31760, 443}, true, START + 5000, 0, 0, 5000},
        {"long after the end: observed stays 5000", true, true, {local, server, 31760, 443}, true, START + 90000, 0, 0, 5000},
        {"other direction still moves observed", true, true, {server, local, 443, 31760}, false, START + 3000, 0, 0, 3000},
    };
    for (const auto& c : cases) {
        std::vector<st::OnLinkNetwork> on_link;
        if (c.with_on_link) {
            on_link = {{ip("192.0.2.10"), ip("255.255.255.0")}, {ip("2001:db8::10"), ip("ffff:ffff:ffff:ffff::")}};
        }
        auto window = st::CaptureWindow::create(
            request({"192.0.2.10:31760", "192.0.2.10:33000", "192.0.2.10:34000", "192.0.2.10:35000"},
                    "203.0.113.5:443", START, c.upload),
            NOW, on_link);
        ASSERT_TRUE(window.has_value()) << c.name;
        Observation packet{.src_ip = c.packet.src, .dst_ip = c.packet.dst, .timestamp_ms = c.stamp,
                           .src_port = c.packet.src_port, .dst_port = c.packet.dst_port, .protocol = c.packet.protocol};
        // The last argument is the packet's byte count, which is added to whichever count the
        // packet falls into.
        window->observe(packet, c.outbound, 100);
        // finish() works on an rvalue, so the window is moved from and must not be used again.
        auto bytes = std::move(*window).finish();
        EXPECT_EQ(bytes.test_bytes, c.test_bytes) << c.name;
        EXPECT_EQ(bytes.background_bytes, c.background_bytes) << c.name;
        EXPECT_EQ(bytes.observed_through_ms, c.observed_through) << c.name;
        // background_available follows only whether on-link networks were given, not whether any
        // background was seen.
        EXPECT_EQ(bytes.background_available, c.with_on_link) << c.name;
    }
}

// The test address is a listed local address and the peer is public, so without the marker this
// packet would count as background.
TEST(CaptureWindowObserve, OwnIcmpProbeIsNotBackgroundAndCountsSaturate) {
    auto window = st::CaptureWindow::create(request({"192.0.2.10:31760"}, "203.0.113.5:443", START, true), NOW,
                                            {{ip("192.0.2.10"), ip("255.255.255.0")}});
    ASSERT_TRUE(window.has_value());
    // An ICMP echo request carrying the probe marker, from the test address to a public host.
    std::vector<std::uint8_t> echo(20 + 8 + 14, 0);
    echo[0] = 0x45;
    echo[3] = static_cast<std::uint8_t>(echo.size());
    echo[9] = 1;
    echo[20] = 8;
    std::string_view marker = "ZODODARIZEREZI";
    std::copy(marker.begin(), marker.end(), echo.begin() + 28);
    Observation probe{.src_ip = "192.0.2.10", .dst_ip = "198.51.100.9", .ip_packet = quillvane_support::ByteView(echo),
                      .timestamp_ms = START + 10, .protocol = 1};
    window->observe(probe, true, 42);
    EXPECT_EQ(window->snapshot().background_bytes, 0u);
    // Changing one marker byte breaks the match, so the same packet's 42 bytes now count as
    // background.
    echo[30] = 'X';
    window->observe(probe, true, 42);
    EXPECT_EQ(window->snapshot().background_bytes, 42u);

    Observation test{.src_ip = "192.0.2.10", .dst_ip = "203.0.113.5", .timestamp_ms = START + 20,
                     .src_port = 31760, .dst_port = 443, .protocol = 6};
    // The test counter saturates: UINT64_MAX - 1 + 5 stays at UINT64_MAX instead of wrapping.
    window->observe(test, true, UINT64_MAX - 1);
    window->observe(test, true, 5);
    EXPECT_EQ(window->snapshot().test_bytes, UINT64_MAX);
}

// ---- on-link selection ----

TEST(OnLinkSelection, Table) {
    std::vector<st::InterfaceAddressEntry> entries = {
        {"eth0", std::nullopt, std::nullopt},                   // packet-socket entry
        {"eth0", ip("192.0.2.99"), std::nullopt},               // no netmask: not kept
        {"eth0", ip("192.0.2.10"), ip("255.255.255.0")},
        {"wlan0", ip("198.51.100.4"), ip("255.255.255.0")},
        {"eth0", ip("2001:db8::10"), ip("ffff:ffff:ffff:ffff::")},
        {"docker0", ip("172.17.0.1"), ip("255.255.0.0")},
        {"wlan0", ip("192.0.2.99"), ip("255.255.255.0")},
    };
    // The address is found on eth0, and only eth0's entries that have a netmask are returned, in
    // input order.
    auto eth0 = st::select_on_link_networks(entries, ip("192.0.2.10"));
    ASSERT_EQ(eth0.size(), 2u);
    EXPECT_EQ(eth0[0], (st::OnLinkNetwork{ip("192.0.2.10"), ip("255.255.255.0")}));
    EXPECT_EQ(eth0[1], (st::OnLinkNetwork{ip("2001:db8::10"), ip("ffff:ffff:ffff:ffff::")}));
    EXPECT_TRUE(st::select_on_link_networks(entries, ip("192.0.2.11")).empty()) << "unknown address";
    EXPECT_EQ(st::select_on_link_networks(entries, ip("192.0.2.99")).size(), 2u)
        << "an entry without netmask does not make the address ambiguous";

    entries.push_back({"wlan0", ip("192.0.2.10"), ip("255.255.255.255")});
    EXPECT_TRUE(st::select_on_link_networks(entries, ip("192.0.2.10")).empty()) << "address on two interfaces";

    std::vector<st::InterfaceAddressEntry> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back({"eth0", ip("10.0.0." + std::to_string(i + 1)), ip("255.0.0.0")});
    }
    // All 20 entries qualify, but only 16 are returned.
    EXPECT_EQ(st::select_on_link_networks(many, ip("10.0.0.20")).size(), 16u) << "at most 16";
}

// contains() matches only addresses of the network's own family, so a v4-mapped IPv6 address is
// not inside a v4 network. A mask of the other family matches nothing, not even the network's own
// address.
TEST(OnLinkNetwork, ContainsOnlySameFamily) {
    st::OnLinkNetwork v4{ip("192.0.2.10"), ip("255.255.255.0")};
    EXPECT_TRUE(v4.contains(ip("192.0.2.200")));
    EXPECT_FALSE(v4.contains(ip("192.0.3.1")));
    EXPECT_FALSE(v4.contains(ip("::ffff:192.0.2.200")));
    st::OnLinkNetwork mixed{ip("192.0.2.10"), ip("ffff::")};
    EXPECT_FALSE(mixed.contains(ip("192.0.2.10")));
}

}  // namespace
