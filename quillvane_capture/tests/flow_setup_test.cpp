/*
 * Drives the TCP setup tracker with synthetic IPv4 segments and checks three things: the handshake
 * status, the TLS status that follows it, and how the path-keyed table reports, closes and expires
 * attempts. feed() turns each Seg into a real packet, parses it into a frame and passes it to
 * observe_frame with its path, direction and time, so parsing is exercised along with the state
 * machine. play() replays a list in order into a fresh table. The checks then read evidence as of
 * a chosen moment, since every status carries the time it changed.
 */
#include "quillvane_capture/flow_setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/frame_builder.hpp"

namespace quillvane_capture::flow {
namespace {

using namespace quillvane_capture::test;

// Start time well above zero, so cases can ask about moments just before it, such as T0 - 1 and a
// report from T0 - 5.
constexpr std::uint64_t T0 = 1'000'000;
constexpr std::uint32_t ISN = 1000;
constexpr std::uint32_t PEER_ISN = 5000;
constexpr std::uint8_t SYN = TCP_SYN;
constexpr std::uint8_t ACK = TCP_ACK;
constexpr std::uint8_t RST = TCP_RST;
constexpr std::uint8_t FIN = TCP_FIN;
// The TCP push flag bit, set on data segments.
constexpr std::uint8_t PSH = 0x08;

// One segment of a conversation on path 1 unless said otherwise.
struct Seg {
    // True for segments from the peer on port 443; false for the local side on port 50000.
    bool responder = false;
    std::uint8_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    Bytes payload;
    std::uint64_t at = 0;
    int path = 1;
};

Seg out(std::uint64_t at, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, Bytes payload = {}) {
    return Seg{false, flags, seq, ack, std::move(payload), at};
}
Seg in(std::uint64_t at, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, Bytes payload = {}) {
    return Seg{true, flags, seq, ack, std::move(payload), at};
}

// The three segments of a completed handshake from ISN to PEER_ISN at T0, T0+10, T0+20.
std::vector<Seg> handshake_segments(std::uint32_t isn = ISN, std::uint32_t peer_isn = PEER_ISN) {
    // The SYN-ACK acks isn + 1 and the final ACK acks peer_isn + 1, since each SYN takes one
    // sequence number.
    return {out(T0, SYN, isn, 0), in(T0 + 10, SYN | ACK, peer_isn, isn + 1), out(T0 + 20, ACK, isn + 1, peer_isn + 1)};
}

SetupObservation feed(TcpSetupTable<int>& table, const Seg& s) {
    // Direction picks the ports and addresses so that both sides belong to one connection;
    // protocol 6 in the IPv4 header is TCP.
    const Bytes body = tcp(s.responder ? 443 : 50000, s.responder ? 50000 : 443, s.payload, s.flags, s.seq, s.ack);
    const Bytes packet = s.responder ? ipv4(SERVER4, CLIENT4, 6, body) : ipv4(CLIENT4, SERVER4, 6, body);
    auto frame = packet::ParsedPacketFrame::from_l3(view(packet), packet.size());
    EXPECT_TRUE(frame.has_value());
    // The declared IP length is passed on, not the buffer size; a length that ends inside the TCP
    // header makes the segment unusable.
    return table.observe_frame(s.path, s.responder, *frame, *packet::declared_ip_packet_len(frame->ip_packet), s.at);
}

// The default limit of 4096 matches InsertionBeyondTheLimit, where one attempt more empties the
// table.
TcpSetupTable<int> play(const std::vector<Seg>& segments, std::size_t limit = 4096) {
    TcpSetupTable<int> table(limit);
    for (const Seg& s : segments) feed(table, s);
    return table;
}

// Report filter that keeps every attempt.
auto accept_all = [](const int&, const TcpSetupEvidence&) { return true; };

// ---- the TCP handshake ----

struct TcpCase {
    const char* name;
    std::vector<Seg> segments;
    TcpSetupStatus status;
    std::uint64_t changed_ms;
    std::optional<std::uint64_t> retransmitted_ms;
};

class TcpHandshake : public ::testing::TestWithParam<TcpCase> {};

TEST_P(TcpHandshake, EndsInStatus) {
    const TcpCase& c = GetParam();
    auto table = play(c.segments);
    const TcpSetup* setup = table.live_setup(1);
    ASSERT_NE(setup, nullptr);
    // Evidence is read as of the latest segment time, so every fed segment counts; started_ms must
    // equal the first segment's time.
    std::uint64_t last = 0;
    for (const Seg& s : c.segments) last = std::max(last, s.at);
    auto evidence = setup->evidence_through(last);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->status, c.status);
    EXPECT_EQ(evidence->changed_ms, c.changed_ms);
    EXPECT_EQ(evidence->retransmitted_ms, c.retransmitted_ms);
    EXPECT_EQ(evidence->started_ms, c.segments.front().at);
}

// Each case gives segments plus the status, change time and first retransmission they should
// leave. Resent SYNs keep the status and change time at T0 and record only the first resend, T0 +
// 1000. A SYN-ACK must ack exactly the SYN plus any fast open bytes: 10 bytes need ISN + 11, and
// with isn 0xFFFFFFFF the ack wraps to 0.
std::vector<TcpCase> tcp_cases() {
    const auto hs = handshake_segments();
    auto with = [](std::vector<Seg> base, std::initializer_list<Seg> more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    using S = TcpSetupStatus;
    // These make the attempt ambiguous: a bare peer SYN, a peer ACK without SYN, a second SYN-ACK
    // with another sequence, a peer ACK after a refusal, or a local ACK or out-of-range RST before
    // any answer. These leave it as it was: a repeated identical SYN-ACK, an ack of the wrong
    // SYN-ACK byte, and a segment stamped before the last change. An answer exactly 120000 ms
    // after the SYN still counts.
    return {
        {"Established", hs, S::Established, T0 + 20, std::nullopt},
        {"Refused", {out(T0, SYN, ISN, 0), in(T0 + 10, RST | ACK, 0, ISN + 1)}, S::PeerRefused, T0 + 10, std::nullopt},
        {"RefusedThenPeerAck",
         {out(T0, SYN, ISN, 0), in(T0 + 10, RST | ACK, 0, ISN + 1), in(T0 + 30, ACK, 7, ISN + 1)},
         S::Ambiguous, T0 + 30, std::nullopt},
        {"SynRetransmittedTwice",
         {out(T0, SYN, ISN, 0), out(T0 + 1000, SYN, ISN, 0), out(T0 + 3000, SYN, ISN, 0)},
         S::WaitingForPeer, T0, T0 + 1000},
        {"SequenceWrapsAroundZero", handshake_segments(0xFFFFFFFF, 0xFFFFFFFF), S::Established, T0 + 20,
         std::nullopt},
        {"SynAckForAnotherSynChangesNothing", {out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 2)},
         S::WaitingForPeer, T0, std::nullopt},
        {"FastOpenDataIsAcknowledged",
         {out(T0, SYN, ISN, 0, Bytes(10, 1)), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 11)}, S::PeerReplied, T0 + 10,
         std::nullopt},
        {"SimultaneousOpen", {out(T0, SYN, ISN, 0), in(T0 + 10, SYN, PEER_ISN, 0)}, S::Ambiguous, T0 + 10,
         std::nullopt},
        {"PeerAcksWithoutSyn", {out(T0, SYN, ISN, 0), in(T0 + 10, ACK, PEER_ISN, ISN + 1)}, S::Ambiguous, T0 + 10,
         std::nullopt},
        {"SecondDifferentSynAck", with({out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 1)},
                                       {in(T0 + 15, SYN | ACK, PEER_ISN + 9, ISN + 1)}),
         S::Ambiguous, T0 + 15, std::nullopt},
        {"SameSynAckAgainChangesNothing", with({out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 1)},
                                               {in(T0 + 15, SYN | ACK, PEER_ISN, ISN + 1)}),
         S::PeerReplied, T0 + 10, std::nullopt},
        {"LocalAckInsideSynSpaceBeforeAnswer", {out(T0, SYN, ISN, 0), out(T0 + 5, ACK, ISN + 1, 77)}, S::Ambiguous,
         T0 + 5, std::nullopt},
        {"LocalFinBeforeAnswer", {out(T0, SYN, ISN, 0), out(T0 + 5, FIN | ACK, ISN + 1, 0)}, S::LocallyEnded, T0 + 5,
         std::nullopt},
        {"LocalRstOutsideSynSpace", {out(T0, SYN, ISN, 0), out(T0 + 5, RST, ISN + 50, 0)}, S::Ambiguous, T0 + 5,
         std::nullopt},
        {"ExactlyTwoMinutesIsInTime", {out(T0, SYN, ISN, 0), in(T0 + 120000, SYN | ACK, PEER_ISN, ISN + 1)},
         S::PeerReplied, T0 + 120000, std::nullopt},
        {"SegmentStampedBeforeLastChangeChangesNothing",
         with({out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 1)},
              {out(T0 + 9, ACK, ISN + 1, PEER_ISN + 1)}),
         S::PeerReplied, T0 + 10, std::nullopt},
        {"AckOfWrongSynAckByteKeepsReplied", with({out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 1)},
                                                  {out(T0 + 20, ACK, ISN + 1, PEER_ISN + 2)}),
         S::PeerReplied, T0 + 10, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TcpHandshake, ::testing::ValuesIn(tcp_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpSetupEvidence, AsOfEarlierMomentsShowsThePeersFirstAnswer) {
    auto table = play(handshake_segments());
    const TcpSetup& setup = *table.live_setup(1);
    // Before the SYN there is no evidence; just after it the attempt is waiting, and between the
    // SYN-ACK and the final ACK it shows the peer's reply.
    EXPECT_FALSE(setup.evidence_through(T0 - 1));
    EXPECT_EQ(setup.evidence_through(T0 + 5)->status, TcpSetupStatus::WaitingForPeer);
    EXPECT_EQ(setup.evidence_through(T0 + 5)->changed_ms, T0);
    auto between = setup.evidence_through(T0 + 15);
    EXPECT_EQ(between->status, TcpSetupStatus::PeerReplied);
    EXPECT_EQ(between->changed_ms, T0 + 10);

    auto retransmitted = play({out(T0, SYN, ISN, 0), out(T0 + 1000, SYN, ISN, 0)});
    // The resend at T0 + 1000 is not yet visible as of T0 + 999.
    EXPECT_FALSE(retransmitted.live_setup(1)->evidence_through(T0 + 999)->retransmitted_ms);

    // An answer more than two minutes after the SYN changes nothing.
    auto late = TcpSetup::start(false, TcpControl{ISN, 0, 0, SYN}, T0);
    // TcpControl takes the sequence and ack first and the flags last, as in the handshake
    // segments. T0 + 120001 is one millisecond past the limit that ExactlyTwoMinutesIsInTime still
    // accepts.
    late->observe(true, TcpControl{PEER_ISN, ISN + 1, 0, SYN | ACK}, T0 + 120001);
    EXPECT_EQ(late->status(), TcpSetupStatus::WaitingForPeer);
}

// ---- TLS on an established attempt ----

std::vector<Seg> after_handshake(std::initializer_list<Seg> more) {
    auto segments = handshake_segments();
    segments.insert(segments.end(), more.begin(), more.end());
    return segments;
}

struct TlsCase {
    const char* name;
    std::vector<Seg> segments;
    std::optional<TlsSetupStatus> status;  // none: no TLS setup recorded
    std::uint64_t changed_ms = 0;
};

class TlsSetupScenarios : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsSetupScenarios, EndsInStatus) {
    const TlsCase& c = GetParam();
    auto table = play(c.segments);
    const TcpSetup* setup = table.live_setup(1);
    ASSERT_NE(setup, nullptr);
    // TLS evidence is read as of the last segment's time.
    auto tls = setup->tls_evidence_through(c.segments.back().at);
    if (!c.status) {
        // gtest evaluates the streamed message only when the expectation fails, that is when tls
        // holds a value, so the dereference reports the unexpected server name.
        EXPECT_FALSE(tls) << tls->server_name;
        return;
    }
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->server_name, "www.example.com");
    EXPECT_EQ(tls->status, *c.status);
    EXPECT_EQ(tls->changed_ms, c.changed_ms);
}

// c1 and s1 are each side's first data sequence number after the handshake; the split cases cut
// the hello after 40 bytes.
std::vector<TlsCase> tls_cases() {
    const Bytes hello = typical_client_hello("www.example.com");
    const auto len = static_cast<std::uint32_t>(hello.size());
    const Bytes first(hello.begin(), hello.begin() + 40);
    const Bytes rest(hello.begin() + 40, hello.end());
    const std::uint32_t c1 = ISN + 1;
    const std::uint32_t s1 = PEER_ISN + 1;
    const Seg hello_seg = out(T0 + 30, ACK | PSH, c1, s1, hello);
    // Sends the first 40 bytes at T0 + 30, has the peer ack them at T0 + 31, then sends the rest
    // at second_at. The rest must follow within 2000 ms of T0 + 30: at T0 + 2030 a waiting TLS
    // setup is kept, changed at that time, and at T0 + 2031 there is none.
    auto split = [&](std::uint64_t second_at) {
        return after_handshake({out(T0 + 30, ACK, c1, s1, first), in(T0 + 31, ACK, s1, c1 + 40),
                                out(second_at, ACK | PSH, c1 + 40, s1, rest)});
    };
    using S = TlsSetupStatus;
    // A TLS setup needs the hello as the first data after the handshake, and the hello may ride on
    // the final ACK; fast open data or any other first data rules TLS out. Peer data acking the
    // whole hello gives PeerData, even after a resent hello, while peer data that acks none of it
    // is ambiguous.
    return {
        {"PeerData", after_handshake({hello_seg, in(T0 + 40, ACK | PSH, s1, c1 + len, Bytes(100, 0x16))}), S::PeerData,
         T0 + 40},
        {"HelloAloneWaits", after_handshake({hello_seg}), S::WaitingForPeer, T0 + 30},
        {"PeerResetRightAfterHello", after_handshake({hello_seg, in(T0 + 40, RST | ACK, s1, c1 + len)}), S::PeerReset,
         T0 + 40},
        {"ClientFinRightAfterHello", after_handshake({hello_seg, out(T0 + 40, FIN | ACK, c1 + len, s1)}),
         S::LocallyEnded, T0 + 40},
        {"HelloRetransmittedThenData",
         after_handshake({hello_seg, out(T0 + 35, ACK | PSH, c1, s1, hello),
                          in(T0 + 40, ACK | PSH, s1, c1 + len, Bytes(5, 1))}),
         S::PeerData, T0 + 40},
        {"PeerDataNotAnsweringHello", after_handshake({hello_seg, in(T0 + 40, ACK | PSH, s1, c1, Bytes(5, 1))}),
         S::Ambiguous, T0 + 40},
        {"SplitHelloWithinWindow", split(T0 + 30 + 2000), S::WaitingForPeer, T0 + 2030},
        {"SplitHelloPastWindow", split(T0 + 30 + 2001), std::nullopt},
        {"SplitHelloMuchLater", split(T0 + 30 + 2500), std::nullopt},
        {"DataBeforeHandshakeEnds",
         {out(T0, SYN, ISN, 0), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 1), out(T0 + 20, ACK | PSH, c1, s1, hello)},
         S::WaitingForPeer, T0 + 20},
        {"FastOpenNeverGetsTls",
         {out(T0, SYN, ISN, 0, Bytes(4, 7)), in(T0 + 10, SYN | ACK, PEER_ISN, ISN + 5),
          out(T0 + 20, ACK, ISN + 5, s1), out(T0 + 30, ACK | PSH, ISN + 5, s1, hello)},
         std::nullopt},
        {"FirstDataNotHelloDecidesNoTls",
         after_handshake({out(T0 + 30, ACK | PSH, c1, s1, Bytes{'G', 'E', 'T'}),
                          out(T0 + 40, ACK | PSH, c1 + 3, s1, hello)}),
         std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TlsSetupScenarios, ::testing::ValuesIn(tls_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TlsSetupEvidence, ResetIsReportedTenSecondsAndDecisionsAgeOut) {
    const Bytes hello = typical_client_hello("www.example.com");
    const auto len = static_cast<std::uint32_t>(hello.size());
    auto table = play(after_handshake(
        {out(T0 + 30, ACK, ISN + 1, PEER_ISN + 1, hello), in(T0 + 40, RST | ACK, PEER_ISN + 1, ISN + 1 + len)}));
    const TcpSetup& setup = *table.live_setup(1);
    EXPECT_EQ(setup.tls_evidence_through(T0 + 35)->status, TlsSetupStatus::WaitingForPeer);
    // The reset at T0 + 40 stays reported for 10000 ms and is gone one millisecond later.
    EXPECT_EQ(setup.tls_evidence_through(T0 + 10040)->status, TlsSetupStatus::PeerReset);
    EXPECT_FALSE(setup.tls_evidence_through(T0 + 10041));
    // The TLS decision keeps the attempt, whose own decision is older, retained for its hold.
    EXPECT_TRUE(setup.retained_through(T0 + 10040));
    EXPECT_FALSE(setup.retained_through(T0 + 10041));
    // latest_through gives the last change as of a moment: the hello at T0 + 30, then the reset at
    // T0 + 40.
    EXPECT_EQ(setup.latest_through(T0 + 35), T0 + 30);
    EXPECT_EQ(setup.latest_through(T0 + 40), T0 + 40);
}

// ---- the table ----

TEST(TcpSetupTable, NewSequenceOnALivePathClosesTheOldAttempt) {
    TcpSetupTable<int> table(4096);
    EXPECT_EQ(feed(table, out(T0, SYN, ISN, 0)), SetupObservation::Inserted);
    // A SYN with a new sequence on the same live path starts a new attempt and closes the old one.
    // The report then shows the old one as ambiguous from the time of the new SYN.
    EXPECT_EQ(feed(table, out(T0 + 100, SYN, 9000, 0)), SetupObservation::Inserted);
    EXPECT_EQ(table.live_setup(1)->initial_sequence(), 9000u);
    EXPECT_EQ(table.closed_size(), 1u);

    // Covers T0 through T0 + 200 with up to 128 rows; the closed attempt comes first.
    auto report = table.report(T0, T0 + 200, 128, accept_all);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->rows.size(), 2u);
    EXPECT_EQ(report->rows[0].evidence.initial_sequence, ISN);
    EXPECT_EQ(report->rows[0].evidence.status, TcpSetupStatus::Ambiguous);
    EXPECT_EQ(report->rows[0].evidence.changed_ms, T0 + 100);
    EXPECT_EQ(report->rows[1].evidence.status, TcpSetupStatus::WaitingForPeer);

    // The old SYN arriving late marks the new attempt ambiguous and starts nothing.
    EXPECT_EQ(feed(table, out(T0 + 150, SYN, ISN, 0)), SetupObservation::Observed);
    EXPECT_EQ(table.live_setup(1)->initial_sequence(), 9000u);
    EXPECT_EQ(table.live_setup(1)->status(), TcpSetupStatus::Ambiguous);
    EXPECT_EQ(table.live_size() + table.closed_size(), 2u);
}

TEST(TcpSetupTable, InsertionBeyondTheLimitEmptiesTheTableAndBlindsReports) {
    TcpSetupTable<int> table(4096);
    // Fills the table to exactly its limit of 4096 attempts, each on its own path.
    for (int path = 0; path < 4096; ++path) {
        Seg syn = out(T0 + 1, SYN, ISN, 0);
        syn.path = path;
        ASSERT_EQ(feed(table, syn), SetupObservation::Inserted) << path;
    }
    Seg last = out(T0 + 2, SYN, ISN, 0);
    last.path = 4096;
    // The 4097th attempt empties both the live and closed sets and records its time as blind.
    EXPECT_EQ(feed(table, last), SetupObservation::Overflowed);
    EXPECT_EQ(table.live_size() + table.closed_size(), 0u);
    EXPECT_EQ(table.blind_through_ms, T0 + 2);

    // A report that reaches only the blind time is absent. One that reaches past it starts at T0 +
    // 3, the first moment after that time, and so does its complete part.
    EXPECT_FALSE(table.report(T0, T0 + 2, 128, accept_all));
    auto report = table.report(T0, T0 + 3, 128, accept_all);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->from_ms, T0 + 3);
    EXPECT_EQ(report->complete_from_ms, T0 + 3);
}

TEST(TcpSetupTable, ReportOfMoreAttemptsThanRowsIsAbsent) {
    for (int attempts : {128, 129}) {
        TcpSetupTable<int> table(4096);
        for (int path = 0; path < attempts; ++path) {
            Seg syn = out(T0 + path, SYN, ISN, 0);
            syn.path = attempts - path;  // reported in path order, not arrival order
            feed(table, syn);
        }
        auto report = table.report(T0, T0 + 1000, 128, accept_all);
        // 129 attempts cannot fit in 128 rows, so no report is made instead of a cut one.
        if (attempts == 129) {
            EXPECT_FALSE(report);
            continue;
        }
        ASSERT_TRUE(report);
        ASSERT_EQ(report->rows.size(), 128u);
        // Rows come sorted by path, 1 through 128, though path 128 arrived first.
        EXPECT_EQ(report->rows.front().path, 1);
        EXPECT_EQ(report->rows.back().path, 128);
        EXPECT_EQ(report->complete_from_ms, T0);
    }
}

TEST(TcpSetupTable, RefusedAndExpiredAttemptsMoveTheCompleteFromTime) {
    TcpSetupTable<int> table(4096);
    feed(table, out(T0, SYN, ISN, 0));
    Seg other = out(T0 + 50, SYN, ISN, 0);
    other.path = 2;
    feed(table, other);

    // The filter refuses path 2: the report is complete only after its latest change.
    auto report = table.report(T0, T0 + 100, 128, [](const int& path, const TcpSetupEvidence&) { return path == 1; });
    ASSERT_TRUE(report);
    ASSERT_EQ(report->rows.size(), 1u);
    EXPECT_EQ(report->from_ms, T0);
    // Path 2 last changed at T0 + 50, so only moments from T0 + 51 on are fully covered.
    EXPECT_EQ(report->complete_from_ms, T0 + 51);

    // An attempt started before the window is left out the same way.
    report = table.report(T0 + 10, T0 + 100, 128, accept_all);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->rows.size(), 1u);
    EXPECT_EQ(report->rows[0].path, 2);
    // Refusing path 1, whose only change is at T0, makes the report complete from T0 + 1 while it
    // still starts at T0 - 5.
    report = table.report(T0 - 5, T0 + 100, 128, [](const int& path, const TcpSetupEvidence&) { return path == 2; });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->from_ms, T0 - 5);
    EXPECT_EQ(report->complete_from_ms, T0 + 1);

    // Housekeeping after two minutes removes both undecided attempts and remembers them.
    Seg late = out(T0 + 120100, SYN, 7, 0);
    late.path = 3;
    // This SYN comes more than 120000 ms after both earlier SYNs, so feeding it expires them.
    // incomplete_through_ms keeps their latest change, T0 + 50, and later reports are complete
    // only from T0 + 51.
    feed(table, late);
    EXPECT_EQ(table.live_size(), 1u);
    EXPECT_EQ(table.incomplete_through_ms, T0 + 50);
    report = table.report(T0, T0 + 120200, 128, accept_all);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->complete_from_ms, T0 + 51);
}

TEST(TcpSetupTable, NonTcpAndShortHeadersAreNotUsable) {
    TcpSetupTable<int> table(4096);
    const Bytes udp_packet = ipv4(CLIENT4, SERVER4, 17, udp(5000, 53, Bytes(4, 0)));
    auto udp_frame = packet::ParsedPacketFrame::from_l3(view(udp_packet), udp_packet.size());
    // UDP, protocol 17, is rejected as not TCP.
    EXPECT_EQ(table.observe_frame(1, false, *udp_frame, udp_packet.size(), T0), SetupObservation::NotTcp);

    // A declared length that ends inside the TCP header.
    const Bytes tcp_packet = ipv4(CLIENT4, SERVER4, 6, tcp(50000, 443, {}, SYN, ISN, 0));
    auto tcp_frame = packet::ParsedPacketFrame::from_l3(view(tcp_packet), tcp_packet.size());
    // The segment has no payload, so a length one byte short of the packet ends inside the TCP
    // header.
    EXPECT_EQ(table.observe_frame(1, false, *tcp_frame, tcp_packet.size() - 1, T0), SetupObservation::NotTcp);
    EXPECT_EQ(table.observe_frame(1, false, *tcp_frame, tcp_packet.size(), T0), SetupObservation::Inserted);
}

}  // namespace
}  // namespace quillvane_capture::flow
