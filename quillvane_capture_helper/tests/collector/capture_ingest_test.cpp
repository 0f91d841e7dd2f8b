// Frames handed to the capture state: names and flows reach the evidence, every frame is
// counted, and the local addresses are refreshed on their schedule.
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/tests/support/test_state.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;
namespace fb = quillvane_capture::test;
using quillvane_capture_helper::test_support::make_test_state;
using quillvane_capture_helper::test_support::TestMachine;

fb::Bytes dns_response_with_three_answers() {
    const fb::Bytes answers_for = fb::dns_name("api.example.com");
    const std::vector<fb::DnsRecord> answers = {
        {{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, 12})},
        {{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, 13})},
        {{0xC0, 0x0C}, 28, 1, fb::aaaa_data(fb::SERVER6)},
    };
    return fb::ethernet(0x0800, fb::ipv4({192, 0, 2, 1}, fb::CLIENT4, 17,
                                         fb::udp(53, 40000, fb::dns_message(answers_for, answers))));
}

fb::Bytes client_hello_frame(std::string_view name) {
    fb::ClientHelloSpec spec;
    spec.extensions = {fb::sni(name)};
    return fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, {198, 51, 100, 12}, 6, fb::tcp(50000, 443, fb::client_hello(spec))));
}

// Members are built in declaration order, so machine must stay above shared, which make_test_state
// builds from it; every test then reads time and addresses from this one TestMachine.
class CaptureIngest : public ::testing::Test {
protected:
    TestMachine machine;
    state::SharedCaptureState shared = make_test_state(machine);

    // Passes the whole buffer size as the captured length and the machine's current wall time;
    // link type 1 is Ethernet.
    void ingest(const fb::Bytes& frame, std::int32_t linktype = 1) {
        collector::ingest_packet_capture_frame(linktype, fb::view(frame), frame.size(), machine.wall_ms, shared);
    }
    // Copies the counters out inside with_capture_state; dereferencing its result assumes the
    // state is usable, which is why the poison test clears the poison before calling this.
    quillvane_capture::stats::PacketCaptureStats stats() {
        return *state::with_capture_state(shared, [](state::CaptureState& s) { return s.packet_capture_stats; });
    }
};

TEST_F(CaptureIngest, NamesAndFlowsReachTheEvidenceAndEveryFrameIsCounted) {
    ingest(dns_response_with_three_answers());
    ingest(client_hello_frame("WWW.Example.COM"));
    ingest(fb::Bytes(20, 0xEE));  // no IP packet behind the Ethernet header
    // A bare IPv4 packet under link type 12, with no Ethernet header; it must parse, since only
    // two frames are counted unparsed.
    ingest(fb::ipv4(fb::CLIENT4, {198, 51, 100, 12}, 6, fb::tcp(50000, 443, {})), 12);
    // A frame cut to its first bytes by the captured length does not parse.
    const auto hello = client_hello_frame("cut.example.com");
    collector::ingest_packet_capture_frame(1, fb::view(hello), 20, machine.wall_ms, shared);

    const auto counted = stats();
    EXPECT_EQ(counted.frames_seen, 5u);
    EXPECT_EQ(counted.frames_unparsed, 2u);
    EXPECT_EQ(counted.flow_observations_emitted, 3u);
    EXPECT_EQ(counted.dns_answer_mappings_emitted, 3u);
    EXPECT_EQ(counted.tls_sni_mappings_emitted, 1u);

    auto rows = *state::with_capture_state(shared, [](state::CaptureState& s) { return s.pull_app_evidences({}); });
    ASSERT_FALSE(rows.empty());
    bool found = false;
    for (const auto& row : rows) {
        if (row.endpoint != "198.51.100.12:443") continue;
        found = true;
        EXPECT_EQ(row.dns_name, std::optional<std::string>("api.example.com"));
        EXPECT_EQ(row.tls_sni, std::optional<std::string>("www.example.com"));
        EXPECT_EQ(row.local_ip, "192.0.2.2");
    }
    EXPECT_TRUE(found);
}

// A stub resolver on 127.0.0.53 (the loopback device holds all of 127.0.0.0/8) asked over
// lo: its exchange is the machine talking to itself, so it gives no row and no reverse
// lookup, while the names of its answer still reach the flow it answered for.
TEST_F(CaptureIngest, LoopbackStubExchangeGivesNoRowButItsAnswerNamesTheFlow) {
    constexpr fb::V4 stub{127, 0, 0, 53};
    constexpr fb::V4 loopback{127, 0, 0, 1};
    const fb::Bytes question = fb::dns_name("api.example.com");
    const std::vector<fb::DnsRecord> answers = {{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, 12})}};
    // The query the program sends to the stub, carrying no answers.
    const fb::Bytes asked = fb::dns_message(question, {}, false);
    const fb::Bytes answered = fb::dns_message(question, answers);
    ingest(fb::ethernet(0x0800, fb::ipv4(loopback, stub, 17, fb::udp(40000, 53, asked))));
    ingest(fb::ethernet(0x0800, fb::ipv4(stub, loopback, 17, fb::udp(53, 40000, answered))));
    // A SYN (flag 0x02) from the client to the address the stub's answer named.
    ingest(fb::ethernet(0x0800, fb::ipv4(fb::CLIENT4, {198, 51, 100, 12}, 6, fb::tcp(50000, 443, {}, 0x02))));

    auto seen = *state::with_capture_state(shared, [](state::CaptureState& s) {
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        for (const auto& row : s.pull_app_evidences({})) rows.emplace_back(row.endpoint, row.dns_name);
        // lookup_enqueued counts queued reverse lookups; zero means neither loopback address nor
        // the flow already named by the answer was queued.
        return std::make_pair(rows, s.reverse_dns_stats.lookup_enqueued);
    });
    using Rows = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Only the connection's flow gives a row, and its name comes from the stub's answer even
    // though the two loopback frames give none.
    EXPECT_EQ(seen.first, (Rows{{"198.51.100.12:443", "api.example.com"}}));
    EXPECT_EQ(seen.second, 0u) << "a reverse lookup was asked";
}

// The steps of one frame share one reading of the clock; the next frame reads it again.
TEST_F(CaptureIngest, EachFrameTakesTheTimeOfItsOwn) {
    // Reads the named flow's last_seen_ms and the seen_at_ms of the server-name entry; after one
    // ClientHello there is a single such entry.
    auto seen = [&] {
        return *state::with_capture_state(shared, [](state::CaptureState& s) {
            std::pair<std::uint64_t, std::uint64_t> times{0, 0};
            for (const auto& [key, entry] : s.flow_evidence) {
                if (key.endpoint == "198.51.100.12:443") times.first = entry.last_seen_ms;
            }
            for (const auto& [key, entry] : s.tls_server_names) times.second = entry.seen_at_ms;
            return times;
        });
    };
    const std::uint64_t first = machine.wall_ms;
    ingest(client_hello_frame("www.example.com"));
    EXPECT_EQ(seen(), std::make_pair(first, first));
    machine.advance_ms(5000);
    // The server's reply 5000 ms later refreshes the flow's time but carries no server name, so
    // the name keeps the time of the first frame.
    ingest(fb::ethernet(0x0800, fb::ipv4({198, 51, 100, 12}, fb::CLIENT4, 6, fb::tcp(443, 50000, {}))));
    EXPECT_EQ(seen(), std::make_pair(first + 5000, first));
    // Outside a frame the state reads the clock as it goes.
    machine.advance_ms(1000);
    (void)state::with_capture_state(shared, [](state::CaptureState& s) {
        // Called directly, outside any frame, so it stamps the name with the clock at that moment:
        // 1000 ms after the reply and 6000 ms after the first frame.
        s.observe_tls_server_name_mapping("www.example.com", "192.0.2.2", 50000, "198.51.100.12", 443);
    });
    EXPECT_EQ(seen().second, first + 6000);
}

// A callback that throws leaves the shared state poisoned; afterwards the parsed-frame ingest
// returns false, and the other entry points return without throwing or counting.
TEST_F(CaptureIngest, ParsedFrameIngestReportsAPoisonedState) {
    const auto frame_bytes = client_hello_frame("a.example.com");
    auto frame = quillvane_capture::packet::ParsedPacketFrame::from_linktype(1, fb::view(frame_bytes));
    ASSERT_TRUE(frame);
    EXPECT_TRUE(collector::ingest_parsed_capture_frame(*frame, machine.wall_ms, shared));
    try {
        (void)state::with_capture_state(shared, [](state::CaptureState&) { throw std::runtime_error("fail"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(collector::ingest_parsed_capture_frame(*frame, machine.wall_ms, shared));
    ingest(frame_bytes);  // dropped, no fault
    collector::refresh_capture_local_addresses_if_due(shared);
    shared->clear_poison();
    // Only the frame ingested before the poison is counted.
    EXPECT_EQ(stats().frames_seen, 1u);
}

TEST_F(CaptureIngest, AddressesAreReadAgainOnTheirSchedule) {
    struct Case {
        const char* name;
        state::LocalAddressSet addresses;
        std::uint64_t not_yet_ms;
        std::uint64_t due_ms;
    };
    const Case cases[] = {
        {"only loopback: every second", {"127.0.0.1", "::1", "localhost", "127.0.0.2"}, 999, 1000},
        {"a usable address: every ten minutes", {"127.0.0.1", "::1", "localhost", "192.0.2.2"}, 599'999, 600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMachine local;
        local.set_addresses(c.addresses);
        auto shared_state = make_test_state(local);
        // Reads made while building the state are left out of the count.
        const int at_start = local.address_reads;
        local.advance_ms(c.not_yet_ms);
        collector::refresh_capture_local_addresses_if_due(shared_state);
        EXPECT_EQ(local.address_reads, at_start);
        local.advance_ms(c.due_ms - c.not_yet_ms);
        // A new address, so the test can see that the read at the due time was applied.
        local.set_addresses({"127.0.0.1", "::1", "localhost", "192.0.2.77"});
        const auto frame = fb::Bytes(30, 0);
        // An all-zero frame with time 0 still runs the due refresh, and the refresh time recorded
        // is the machine's clock, not the frame's time.
        collector::ingest_packet_capture_frame(1, fb::view(frame), frame.size(), 0, shared_state);
        EXPECT_EQ(local.address_reads, at_start + 1);
        auto effective = *state::with_capture_state(shared_state, [](state::CaptureState& s) {
            return std::make_pair(s.effective_local_ips, s.local_addresses_refreshed_at_ms);
        });
        EXPECT_TRUE(effective.first.contains("192.0.2.77"));
        EXPECT_EQ(effective.second, local.wall_ms.load());
        // Applied: the next check finds nothing due.
        collector::refresh_capture_local_addresses_if_due(shared_state);
        EXPECT_EQ(local.address_reads, at_start + 1);
    }
}

}  // namespace
