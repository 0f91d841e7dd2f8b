/*
 * Tests SetupCapture, which takes timestamped captured packets, keeps received DNS answers per
 * interface, follows TCP setup attempts started from the local side, and reports those attempts
 * for a time window. Each test builds IPv4 records with the shared frame builders and feeds them
 * in time order through `observe`. It then checks the per-interface name table, the tracker's live
 * attempts and gap marks, or the report. A packet the tracker cannot follow marks a gap, and the
 * report's start moves to one millisecond past the latest gap.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/setup_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {
namespace {

using namespace quillvane_capture::test;
namespace flow = quillvane_capture::flow;

// Base time for every test; all other times are small offsets from it, in the same milliseconds as
// the report's `_ms` fields.
constexpr std::uint64_t T0 = 5'000'000;
constexpr V4 LOCAL{10, 0, 0, 2};
constexpr V4 PEER{203, 0, 113, 7};
constexpr V4 OTHER_PEER{203, 0, 113, 8};
constexpr V4 LOOP{127, 0, 0, 1};
constexpr std::uint16_t LOCAL_PORT = 50000;

// A record as the capture callback hands it to the tracker; the bytes live in the record.
struct Record {
    Bytes bytes;
    // Set by default; reset it to model a packet captured without an interface name.
    std::optional<std::string> interface = "eth0";
    // Unset models an undirected packet; the tests show such packets leave a gap rather than being
    // followed.
    std::optional<bool> inbound;
    // False models a truncated capture, which also leaves a gap.
    bool complete = true;

    NativePacket packet() const {
        NativePacket p;
        // The parse result is dereferenced unchecked, so `bytes` must form a parsable IPv4 packet;
        // the interface is copied only when set.
        p.frame = *quillvane_capture::packet::ParsedPacketFrame::from_l3(view(bytes), bytes.size());
        if (interface) p.interface = *interface;
        p.inbound = inbound;
        p.complete = complete;
        return p;
    }
};

// Flags use the TCP bit values: 0x02 SYN, 0x12 SYN+ACK, 0x10 ACK; outbound records go from
// LOCAL:50000 to port 443.
Record sent_tcp(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const V4& to = PEER) {
    return {ipv4(LOCAL, to, 6, tcp(LOCAL_PORT, 443, {}, flags, seq, ack)), "eth0", false};
}
Record received_tcp(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const V4& from = PEER) {
    return {ipv4(from, LOCAL, 6, tcp(443, LOCAL_PORT, {}, flags, seq, ack)), "eth0", true};
}

// Each answer is an IN A record whose name is the compression pointer 0xC0 0x0C back to the
// question name, so one query can name several addresses.
Record dns_answer(const std::vector<V4>& addresses, std::optional<bool> inbound = true) {
    std::vector<DnsRecord> answers;
    for (const V4& a : addresses) answers.push_back({{0xC0, 0x0C}, 1, 1, a_data(a)});
    return {ipv4({192, 0, 2, 53}, LOCAL, 17, udp(53, 40000, dns_message(dns_name("api.example.test"), answers))),
            "eth0", inbound};
}

void feed(SetupCapture& capture, const Record& record, std::uint64_t at) { capture.observe(record.packet(), at); }

quillvane_capture::dns::NativeDnsKey eth0_key(const V4& client, const V4& answer) {
    return {quillvane_capture::dns::interface_field("eth0"), IpAddress::v4(client), IpAddress::v4(answer)};
}

// The handshake of LOCAL:50000 -> peer:443 on eth0 from `at`.
void handshake(SetupCapture& capture, std::uint64_t at, const V4& peer = PEER) {
    feed(capture, sent_tcp(0x02, 100, 0, peer), at);
    feed(capture, received_tcp(0x12, 900, 101, peer), at + 5);
    feed(capture, sent_tcp(0x10, 101, 901, peer), at + 10);
}

// Names are keyed by interface, client and answered address; answers that are undirected, outbound
// or lack an interface add nothing.
TEST(SetupCapture, DnsAnswersAreKeptPerInterfaceOnlyWhenReceived) {
    SetupCapture capture;
    feed(capture, dns_answer({PEER, OTHER_PEER}), T0);
    const auto& names = capture.interface_dns_names();
    ASSERT_NE(names.names_of(eth0_key(LOCAL, PEER)), nullptr);
    ASSERT_NE(names.names_of(eth0_key(LOCAL, OTHER_PEER)), nullptr);
    EXPECT_EQ(names.names_of(eth0_key(LOCAL, PEER))->front().name, "api.example.test");

    SetupCapture undirected;
    feed(undirected, dns_answer({PEER}, std::nullopt), T0);
    Record sent = dns_answer({PEER}, false);
    feed(undirected, sent, T0);
    Record nameless = dns_answer({PEER});
    nameless.interface.reset();
    feed(undirected, nameless, T0);
    EXPECT_TRUE(undirected.interface_dns_names().empty());
}

TEST(SetupCapture, ReportsAnAttemptWithItsInterfaceEndpointsAndName) {
    SetupCapture capture;
    feed(capture, dns_answer({PEER}), T0 - 100);
    handshake(capture, T0);
    // With no gap, complete_from_ms stays at the requested start, T0 - 200.
    auto report = capture.report(T0 - 200, T0 + 1000, 128);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->complete_from_ms, T0 - 200);
    ASSERT_EQ(report->attempts.size(), 1u);
    const auto& attempt = report->attempts[0];
    EXPECT_EQ(attempt.interface, "eth0");
    EXPECT_EQ(attempt.initiator.to_string(), "10.0.0.2:50000");
    EXPECT_EQ(attempt.peer.to_string(), "203.0.113.7:443");
    EXPECT_EQ(attempt.evidence.status, flow::TcpSetupStatus::Established);
    ASSERT_TRUE(attempt.tcp_name);
    EXPECT_EQ(attempt.tcp_name->name, "api.example.test");
    EXPECT_EQ(attempt.tcp_name->observed_at_ms, T0 - 100);

    // A name seen before the checkpoint's start, or only after the attempt began, is not given.
    auto later_window = capture.report(T0 - 50, T0 + 1000, 128);
    ASSERT_TRUE(later_window);
    EXPECT_FALSE(later_window->attempts.at(0).tcp_name);
    SetupCapture late_name;
    handshake(late_name, T0);
    feed(late_name, dns_answer({PEER}), T0 + 1);
    // The answer at T0 + 1 comes after the SYN at T0, so the attempt gets no name.
    EXPECT_FALSE(late_name.report(T0 - 200, T0 + 1000, 128)->attempts.at(0).tcp_name);
}

TEST(SetupCapture, ReceivedSynAndLoopbackStartNothing) {
    SetupCapture capture;
    feed(capture, received_tcp(0x02, 7, 0), T0);
    // Unlike the interface-less packet in the next test, this loopback SYN leaves no gap mark and
    // does not move the report's start.
    feed(capture, {ipv4(LOOP, LOOP, 6, tcp(LOCAL_PORT, 443, {}, 0x02, 1, 0)), std::nullopt, false}, T0);
    EXPECT_EQ(capture.setups().live_size(), 0u);
    EXPECT_FALSE(capture.setups().blind_through_ms);
    EXPECT_FALSE(capture.setups().incomplete_through_ms);
    auto report = capture.report(T0 - 10, T0 + 10, 128);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->attempts.empty());
    EXPECT_EQ(report->complete_from_ms, T0 - 10);
}

TEST(SetupCapture, PacketWithoutInterfaceMovesTheReportStart) {
    SetupCapture capture;
    Record nameless = sent_tcp(0x02, 100, 0, OTHER_PEER);
    nameless.interface.reset();
    feed(capture, nameless, T0 + 20);
    handshake(capture, T0 + 30);
    auto report = capture.report(T0, T0 + 1000, 128);
    ASSERT_TRUE(report);
    // The interface-less SYN at T0 + 20 moves from_ms one past it, to T0 + 21; the handshake at T0
    // + 30 is still reported.
    EXPECT_EQ(report->from_ms, T0 + 21);
    EXPECT_EQ(report->attempts.size(), 1u);
}

TEST(SetupCapture, GapOnATrackedPathHidesAttemptsStartedUpToIt) {
    // A fragment of the path's traffic escapes the tracking at T0 + 50.
    Record fragment{ipv4(LOCAL, PEER, 6, tcp(LOCAL_PORT, 443, Bytes(8, 1), 0x10, 101, 901), {0x77, true, 0}), "eth0",
                    false};
    struct Case {
        std::uint64_t attempt_at;
        bool reported;
    };
    // The gap mark is inclusive: an attempt at exactly T0 + 50 is hidden, one at T0 + 51 is
    // reported.
    for (const Case c : {Case{T0 + 50, false}, Case{T0 + 51, true}}) {
        SetupCapture capture;
        handshake(capture, T0);
        feed(capture, fragment, T0 + 50);
        // A new attempt on the same path (a new initial sequence).
        feed(capture, sent_tcp(0x02, 5000, 0), c.attempt_at);
        auto report = capture.report(T0, T0 + 1000, 128);
        ASSERT_TRUE(report);
        std::size_t new_attempts = 0;
        // Attempts are told apart by their initial sequence: 100 for the handshake, 5000 for the
        // new SYN.
        for (const auto& attempt : report->attempts) new_attempts += attempt.evidence.initial_sequence == 5000;
        EXPECT_EQ(new_attempts, c.reported ? 1u : 0u) << c.attempt_at;
        EXPECT_EQ(capture.setups().incomplete_through_ms, T0 + 50);
        // The first attempt started before the gap: never reported.
        for (const auto& attempt : report->attempts) EXPECT_NE(attempt.evidence.initial_sequence, 100u);
    }
}

TEST(SetupCapture, UndirectedAndTruncatedPacketsLeaveGaps) {
    SetupCapture capture;
    handshake(capture, T0);
    Record undirected = sent_tcp(0x10, 101, 901);
    undirected.inbound.reset();
    feed(capture, undirected, T0 + 40);
    // An undirected packet on a tracked path raises incomplete_through_ms to its time.
    EXPECT_EQ(capture.setups().incomplete_through_ms, T0 + 40);
    Record incomplete = sent_tcp(0x10, 101, 901);
    incomplete.complete = false;
    feed(capture, incomplete, T0 + 60);
    EXPECT_EQ(capture.setups().incomplete_through_ms, T0 + 60);
    auto report = capture.report(T0, T0 + 1000, 128);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->attempts.empty());
    // The truncated packet at T0 + 60 puts the complete start at T0 + 61, after the T0 handshake,
    // so no attempt is reported.
    EXPECT_EQ(report->complete_from_ms, T0 + 61);
}

TEST(SetupCapture, OwnProbeTrafficIsNotFollowed) {
    SetupCapture capture;
    // The trace engine's TCP probes leave from local ports 36000-37254.
    feed(capture, {ipv4(LOCAL, PEER, 6, tcp(36000, 443, {}, 0x02, 1, 0)), "eth0", false}, T0);
    EXPECT_EQ(capture.setups().live_size(), 0u);
}

// Paths added through track_path carry no attempt; once the limit is reached, one more path thins
// the set to paths with a live attempt, leaving 1.
TEST(SetupCapture, TrackedPathsAreThinnedToLiveAttemptsAtTheLimit) {
    SetupCapture capture;
    for (std::size_t i = 0; i < TRACKED_PATH_LIMIT; ++i) {
        const Endpoint local{IpAddress::v4(LOCAL), static_cast<std::uint16_t>(1000 + i)};
        capture.track_path(UnorderedPathKey::of(quillvane_capture::dns::interface_field("eth0"), local,
                                                Endpoint{IpAddress::v4(PEER), 443}));
    }
    EXPECT_EQ(capture.tracked_paths(), TRACKED_PATH_LIMIT);
    handshake(capture, T0);  // one more path, with an attempt: the others have none
    EXPECT_EQ(capture.tracked_paths(), 1u);
    EXPECT_EQ(capture.report(T0, T0 + 100, 128)->attempts.size(), 1u);
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::native_capture
