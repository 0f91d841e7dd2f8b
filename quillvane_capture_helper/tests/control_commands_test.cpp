// The CONTROL_FAST commands on a capture state with known content: their golden replies,
// their answers when the state mutex is poisoned, and the start-up and lane updates of the
// state that the service makes.
#include "quillvane_capture_helper/helper_runtime/control_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/build_revision.hpp"
#include "quillvane_capture_helper/helper_runtime/server/server.hpp"
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/signing.hpp"
#include "quillvane_support/json_writer.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

using quillvane_capture::stats::HelperCommand;
using quillvane_capture::stats::HelperStatsEnvelope;
using quillvane_capture::stats::ReverseDnsEvent;
using quillvane_domain::HelperPacketCaptureRestartReason;
using quillvane_support::IpAddress;
using quillvane_support::UniqueFd;
using state::CaptureCollectorKind;
namespace speed_test = quillvane_capture::speed_test;

// Nanoseconds per millisecond. advance_ms uses it to move the monotonic clock in step with the
// wall clock, and it sets that clock's start at 9 s.
constexpr std::uint64_t MS = 1'000'000;
// This is the fixed wall-clock start, and several golden values are derived from it. For example,
// the packet source's updated_at_ms of 1699999999995 is WALL_START_MS - 5.
constexpr std::uint64_t WALL_START_MS = 1'700'000'000'000;
// In these tests every refused speed-test command gets this same single reply line, whether the
// request is malformed, no packet source runs, the id is unknown or the state is poisoned.
const std::string ERR = "ERR speed test capture unavailable\n";

// Throws invalid_argument carrying the text when parsing fails, so a mistyped test address stops
// the test at once instead of being dereferenced as an empty optional.
IpAddress ip(std::string_view text) {
    auto parsed = IpAddress::parse(text);
    if (!parsed) throw std::invalid_argument(std::string(text));
    return *parsed;
}

// Builds one interface row of name, address and netmask; ip() throws on a bad literal in either
// field.
speed_test::InterfaceAddressEntry entry(std::string name, std::string_view address, std::string_view mask) {
    return {std::move(name), ip(address), ip(mask)};
}

// A JSON string holding `text`.
std::string json_text(std::string_view text) {
    // The catalog request carries the canonical catalog JSON as a string field, so it must be
    // escaped with the support library's JSON writer before it is spliced into a request line.
    std::string out;
    quillvane_support::json::write_string(out, text);
    return out;
}

// One reply: the call's result and everything written on the connection.
struct Served {
    // Holds the error when dispatch fails. The tests check that such failures write nothing on the
    // connection.
    quillvane_support::Result<void> result;
    // Everything the client end read until end of file; empty when the command wrote nothing.
    std::string reply;
};

// Each test gets a fresh nDPI-backed CaptureState. Its clocks read this fixture's atomics, its
// local address set is fixed, and interface enumeration returns the `interfaces` member at call
// time.
class ControlCommandsTest : public ::testing::Test {
protected:
    // Besides gtest's call before each test, StartUpMarksTheConfiguredSourcesStarting calls this
    // again for each row. That call replaces context_ with a brand-new state.
    void SetUp() override {
        state::StateEnvironment environment;
        // The clocks read the atomics through `this` on every call, so advance_ms moves the time
        // the state sees without rebuilding it.
        environment.wall_ms = [this] { return wall_ms.load(); };
        environment.monotonic_ns = [this] { return monotonic_ns.load(); };
        environment.local_addresses = [] {
            return collector::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.10"};
        };
        auto made = CaptureState::with_ndpi_classifier(std::move(environment));
        // A fatal failure here makes gtest skip the test body, so no test runs against a missing
        // state.
        ASSERT_TRUE(made.has_value()) << made.error();
        auto context = std::make_shared<HelperRuntimeContext>();
        context->state = *made;
        // The lambda copies `interfaces` each time it is called. Reassigning the member later in a
        // test, as the on-link test does, changes what the next armed window sees.
        context->interface_addresses = [this]() -> quillvane_support::Result<std::vector<speed_test::InterfaceAddressEntry>> {
            return interfaces;
        };
        context_ = context;
    }

    // Keeps both clocks in step. For example, advance_ms(1000) adds 1000 to wall_ms and
    // 1'000'000'000 to monotonic_ns.
    void advance_ms(std::uint64_t ms) {
        wall_ms += ms;
        monotonic_ns += ms * MS;
    }

    // Dispatches the line on the server end, then closes that end. The close lets
    // read_until_closed see end of file; without it the read would block. The reply therefore
    // holds every byte the command wrote, possibly none.
    Served serve(std::string_view line) {
        auto pair = test_support::make_socket_pair();
        auto result = active_probes::dispatch_command_line(pair.server.get(), context_, line);
        pair.server.reset();
        return {std::move(result), test_support::read_until_closed(pair.client.get())};
    }

    // The reply of a command that must succeed.
    std::string reply(std::string_view line) {
        // EXPECT rather than ASSERT, so a failed command is reported with its line and error and
        // the caller still compares whatever reply was written.
        auto served = serve(line);
        EXPECT_TRUE(served.result.has_value()) << line << ": " << served.result.error();
        return served.reply;
    }

    // Runs `action` under the state lock and returns its result, so lambdas can hand counts back
    // to the test.
    template <class Action>
    auto on_state(Action&& action) {
        auto guard = context_->state->lock();
        // On a poisoned mutex the action is never run. Tests that poison the state must read it
        // through lock().error().into_inner() instead.
        if (!guard) throw std::logic_error("state poisoned");
        return action(**guard);
    }

    // Throwing inside with_capture_state leaves the state mutex poisoned, and the exception still
    // propagates to the caller, which EXPECT_THROW checks. After this, on_state throws for the
    // rest of the test.
    void poison() {
        EXPECT_THROW(state::with_capture_state(context_->state,
                                               [](CaptureState&) -> bool { throw std::runtime_error("failed inside"); }),
                     std::runtime_error);
        ASSERT_TRUE(context_->state->is_poisoned());
    }

    std::string window_request(std::uint64_t id, std::uint64_t starts_ms) const {
        return fmt::format(R"({{"id":{},"starts_ms":{},"upload":true,"local":["192.0.2.10:31760"],)"
                           R"("remote":"198.51.100.7:443"}})",
                           id, starts_ms);
    }

    std::atomic<std::uint64_t> wall_ms{WALL_START_MS};
    // Starts at 9 s so the monotonic clock is not zero.
    std::atomic<std::uint64_t> monotonic_ns{9'000 * MS};
    std::vector<speed_test::InterfaceAddressEntry> interfaces = {
        entry("lo", "127.0.0.1", "255.0.0.0"),
        entry("eth0", "192.0.2.10", "255.255.255.0"),
        entry("eth0", "2001:db8::10", "ffff:ffff:ffff:ffff::"),
    };
    SharedHelperContext context_;
};

// Puts a known value into every statistics group, then checks the whole PULL_HELPER_STATS line
// byte for byte against golden text.
TEST_F(ControlCommandsTest, StatsEnvelopeCarriesEveryGroup) {
    on_state([&](CaptureState& s) {
        s.record_capture_collector_starting(CaptureCollectorKind::Packet, WALL_START_MS - 5);
        s.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
        s.reverse_dns_stats.count(ReverseDnsEvent::PositiveCacheHit);
        s.reverse_dns_stats.count(ReverseDnsEvent::LookupEnqueued);
        s.reverse_dns_stats.count(ReverseDnsEvent::LookupEnqueued);
        s.reverse_dns_stats.count(ReverseDnsEvent::CommandTimeoutOrFailure);
        s.packet_capture_stats.record_ingested_frame(2, true);
        s.packet_capture_stats.record_unparsed_frames(4);
        // The maximum u64 must come out as the full decimal 18446744073709551615, with no
        // truncation or floating-point rounding.
        s.packet_capture_stats.hostname_classification_attempts = 18446744073709551615u;
        // Positional aggregate initialisation. The golden "commands" group shows the order:
        // flow_evidence 1, icmp_probe 2, trace_round 3, access_demarcation_evidence 4,
        // helper_version 5, timing_diagnostics 6, service_catalog 7.
        s.command_stats = {1, 2, 3, 4, 5, 6, 7};
        s.evidence_pull_stats.record(12, 345);
        s.icmp_lane_stats.record_reusable_stream_opened();
        s.icmp_lane_stats.record_request_started();
        s.icmp_lane_stats.record_request_started();
        s.icmp_lane_stats.record_request_finished();
        s.icmp_lane_stats.record_request_busy_rejected();
        // The golden reply shows queue_depth 2560 and worker_count 80 from the reject, with
        // enqueued 1 and busy_rejected 1. The latest call's depth and worker count replace the
        // earlier ones.
        s.trace_lane_stats.record_enqueue(3, 40);
        s.trace_lane_stats.record_reject(2560, 80);
        s.trace_lane_stats.record_round_started();
        // With one finished round of 7 ms, both max_duration_ms and median_duration_ms come out as
        // 7.
        s.trace_lane_stats.record_round_finished(7, std::nullopt);
        // Two samples of 10 and 30 µs give count 2, total 40 and max 30 in the timing counters.
        s.timing_stats.packet_flow_observe.record(10);
        s.timing_stats.packet_flow_observe.record(30);
        s.timing_stats.evidence_pull.record(5);
        // Turns timing on with a 1000 ms lifetime measured from the current wall time, so it
        // expires at WALL_START_MS + 1000.
        s.timing_diagnostics.set(true, 1000, wall_ms);
    });
    // Everything before the timing group. The text source was never started, so it reports
    // disabled with updated_at_ms 0. The single restart request gives generation 1, still pending,
    // with reason topology_changed.
    const std::string golden_prefix =
        R"({"schema_version":1,"capture_status":{"packet":{"state":"starting","consecutive_failures":0,)"
        R"("last_error":null,"next_retry_delay_secs":null,"updated_at_ms":1699999999995},)"
        R"("text":{"state":"disabled","consecutive_failures":0,"last_error":null,"next_retry_delay_secs":null,)"
        R"("updated_at_ms":0},"effective_local_ips":["127.0.0.1","192.0.2.10","::1","localhost"],)"
        R"("discovered_local_ips":["127.0.0.1","192.0.2.10","::1","localhost"],"expected_local_ips":[],)"
        R"("expected_local_ips_present":false,"packet_restart_generation":1,"packet_restart_pending":true,)"
        R"("last_packet_restart_reason":"topology_changed"},)"
        R"("reverse_dns":{"positive_cache_hits":1,"negative_cache_hits":0,"lookup_enqueued":2,)"
        R"("pending_duplicate_suppressed":0,"pending_cap_suppressed":0,"shared_negative_retry_suppressed":0,)"
        R"("completed_with_hostname":0,"completed_empty":0,"command_timeout_or_failure":1},)"
        R"("packet_capture":{"frames_seen":5,"frames_unparsed":4,"flow_observations_emitted":1,)"
        R"("dns_answer_mappings_emitted":2,"tls_sni_mappings_emitted":1,"packet_ndpi_classification_attempts":0,)"
        R"("packet_ndpi_flow_created":0,"packet_ndpi_flow_pruned":0,"packet_ndpi_flow_overflow_pruned":0,)"
        R"("packet_ndpi_attempt_full_feed":0,"packet_ndpi_attempt_backoff_budget":0,)"
        R"("packet_ndpi_attempt_backoff_grant":0,"packet_ndpi_skip_frozen":0,"packet_ndpi_skip_backoff_wait":0,)"
        R"("hostname_classification_attempts":18446744073709551615},)"
        R"("commands":{"flow_evidence":1,"icmp_probe":2,"trace_round":3,"access_demarcation_evidence":4,)"
        R"("helper_version":5,"timing_diagnostics":6,"service_catalog":7},)"
        R"("evidence_pull":{"last_row_count":12,"last_build_duration_us":345},)"
        R"("icmp_lane":{"reusable_stream_open":1,"reusable_stream_opened":1,"reusable_stream_closed":0,)"
        R"("reusable_stream_idle_closed":0,"reusable_stream_rejected":0,"active_requests":1,)"
        R"("max_active_requests":2,"busy_rejected":1,"malformed_stream_command_closed":0},)"
        R"("trace_lane":{"queue_depth":2560,"worker_count":80,"active_workers":0,"enqueued":1,"busy_rejected":1,)"
        R"("started":1,"completed":1,"timeout":0,"error":0,"max_duration_ms":7,"median_duration_ms":7},)";
    // The timing counters follow "enabled" and close both the timing object and the envelope; only
    // "enabled" differs between the two pulls.
    const std::string golden_timing_counters =
        R"("packet_flow_observe_count":2,"packet_flow_observe_total_us":40,"packet_flow_observe_max_us":30,)"
        R"("packet_ndpi_classification_count":0,"packet_ndpi_classification_total_us":0,)"
        R"("packet_ndpi_classification_max_us":0,"flow_evidence_update_count":0,"flow_evidence_update_total_us":0,)"
        R"("flow_evidence_update_max_us":0,"hostname_classification_count":0,"hostname_classification_total_us":0,)"
        R"("hostname_classification_max_us":0,"evidence_pull_count":1,"evidence_pull_total_us":5,)"
        R"("evidence_pull_max_us":5}})";
    EXPECT_EQ(reply("PULL_HELPER_STATS"),
              golden_prefix + R"("timing":{"enabled":true,)" + golden_timing_counters + "\n");

    // Past its expiry the switch is reported off, though the state still holds it on; the
    // statistics command itself is not counted.
    advance_ms(1000);
    // Words after the command name are ignored.
    EXPECT_EQ(reply("PULL_HELPER_STATS and ignored words"),
              golden_prefix + R"("timing":{"enabled":false,)" + golden_timing_counters + "\n");
    // The expiry affects only the reply: the stored switch stays on. command_stats still equals
    // the values set above, so the two stats pulls were not counted.
    on_state([](CaptureState& s) {
        EXPECT_TRUE(s.timing_diagnostics.enabled);
        EXPECT_EQ(s.command_stats, (quillvane_capture::stats::HelperCommandStats{1, 2, 3, 4, 5, 6, 7}));
    });
}

// Checks the version reply before and after native capture control is attached, and that each
// PULL_HELPER_VERSION is counted.
TEST_F(ControlCommandsTest, VersionListsCheckpointsOnlyOnceTheNativeWorkerIsHeld) {
    const std::string revision = std::string(helper_build_revision());
    // An empty build revision is reported as JSON null; otherwise it is quoted.
    const std::string sha = revision.empty() ? "null" : "\"" + revision + "\"";
    const std::string head = R"({"schema_version":1,"helper_version":"1.0.22","helper_build":624,"helper_git_sha":)" +
                             sha + R"(,"helper_protocol_version":4,"supported_command_schema_version":1,)";
    EXPECT_EQ(reply("PULL_HELPER_VERSION"),
              head + R"("supported_features":["icmp_probe_stream","service_catalog_v2"]})" + "\n");
    // Only the first channel end is attached to the state. Attaching it adds capture_checkpoint_v1
    // to supported_features.
    auto channels = native_capture::make_native_capture_channels();
    ASSERT_TRUE(channels.has_value()) << channels.error();
    on_state([&](CaptureState& s) { s.attach_native_capture_control(channels->first); });
    EXPECT_EQ(reply("PULL_HELPER_VERSION"),
              head + R"("supported_features":["icmp_probe_stream","service_catalog_v2","capture_checkpoint_v1"]})" +
                  "\n");
    // Both version pulls above were counted, giving 2.
    on_state([](CaptureState& s) { EXPECT_EQ(s.command_stats.helper_version, 2u); });
}

// Table of raw revisions and the helper_git_sha each must yield when passed to
// helper_release_version_envelope with false.
TEST(HelperReleaseVersion, RevisionIsTrimmedAndEmptyMeansNull) {
    struct Row {
        std::string revision;
        std::optional<std::string> sha;
    };
    // Surrounding spaces, tabs and newlines are trimmed. A revision that is empty, or whitespace
    // only, gives nullopt.
    for (const Row& row : std::vector<Row>{{"0123456789ab", "0123456789ab"},
                                           {" \t0123456789ab\n", "0123456789ab"},
                                           {"", std::nullopt},
                                           {" \n", std::nullopt}}) {
        EXPECT_EQ(active_probes::helper_release_version_envelope(false, row.revision).helper_git_sha, row.sha)
            << row.revision;
    }
}

// Every row replies OK and is counted, even when it leaves timing off. "on", "ON", "1", "TRUE" and
// "true" turn it on, while "True" and "yes" do not. The switch word must come first, which is why
// "TTL_MS=2500 on" stays off.
TEST_F(ControlCommandsTest, TimingSwitchTokens) {
    struct Row {
        std::string line;
        bool enabled;
        // Expected expiry in ms after WALL_START_MS; nullopt means the state holds no expiry.
        std::optional<std::uint64_t> expires_after_ms;  // from now
    };
    // Worked TTLs from the rows. No TTL gives the 600000 default, and TTL_MS=0 becomes 1. "+2500"
    // is read as 2500. An unparseable TTL_MS gives the default even when a valid one follows. A
    // maximum-u64 TTL saturates the expiry at maximum u64.
    const std::vector<Row> rows = {
        {"SET_HELPER_TIMING_DIAGNOSTICS", false, std::nullopt},
        {"SET_HELPER_TIMING_DIAGNOSTICS True", false, std::nullopt},
        {"SET_HELPER_TIMING_DIAGNOSTICS yes TTL_MS=5", false, std::nullopt},
        {"SET_HELPER_TIMING_DIAGNOSTICS on TTL_MS=0", true, 1},
        {"SET_HELPER_TIMING_DIAGNOSTICS ON", true, 600000},
        {"SET_HELPER_TIMING_DIAGNOSTICS 1 TTL_MS=abc TTL_MS=5000", true, 600000},
        {"SET_HELPER_TIMING_DIAGNOSTICS TRUE TTL_MS=+2500", true, 2500},
        {"SET_HELPER_TIMING_DIAGNOSTICS TTL_MS=2500 on", false, std::nullopt},
        {"SET_HELPER_TIMING_DIAGNOSTICS true TTL_MS=18446744073709551615", true, 18446744073709551615u - WALL_START_MS},
    };
    // Counts the commands sent so far. The state's timing_diagnostics counter must match it after
    // every row.
    std::uint64_t counted = 0;
    for (const Row& row : rows) {
        EXPECT_EQ(reply(row.line), "OK\n") << row.line;
        ++counted;
        on_state([&](CaptureState& s) {
            EXPECT_EQ(s.timing_diagnostics.enabled, row.enabled) << row.line;
            if (row.expires_after_ms) {
                // The clock never moves in this test, so each expiry is measured from
                // WALL_START_MS.
                EXPECT_EQ(s.timing_diagnostics.expires_at_ms, WALL_START_MS + *row.expires_after_ms) << row.line;
            } else {
                EXPECT_EQ(s.timing_diagnostics.expires_at_ms, std::nullopt) << row.line;
            }
            EXPECT_EQ(s.command_stats.timing_diagnostics, counted);
        });
    }
}

TEST_F(ControlCommandsTest, SpeedTestArmReadCancel) {
    // The request starts 1000 ms after now, and the window runs 5000 ms from its start. It
    // therefore ends at WALL_START_MS + 6000.
    const std::uint64_t starts_ms = WALL_START_MS + 1000;  // the window ends 6000 ms after arming
    // No packet source runs yet.
    EXPECT_EQ(reply("ARM_SPEED_TEST_CAPTURE " + window_request(7, starts_ms)), ERR);
    // After a packet command capture session begins, a speed-test window can be armed.
    on_state([](CaptureState& s) { s.begin_packet_command_capture_session(4242); });

    struct Step {
        std::uint64_t advance_ms;
        std::string line;
        std::string reply;
    };
    // Steps in order, each after advancing the clock by its first field, so time adds up across
    // steps. The 5999 ms step is 1 ms before the window ends, and the following 1 ms step reaches
    // the end.
    const std::vector<Step> steps = {
        {0, "ARM_SPEED_TEST_CAPTURE not json", ERR},
        {0, R"(ARM_SPEED_TEST_CAPTURE {"id":7,"starts_ms":1,"upload":true,"local":[],"remote":"198.51.100.7:443"})",
         ERR},
        {0, R"(ARM_SPEED_TEST_CAPTURE {"id":7,"starts_ms":1,"upload":true,"local":[],"remote":"198.51.100.7:443","x":1})",
         ERR},
        {0, "ARM_SPEED_TEST_CAPTURE " + window_request(7, starts_ms), "OK\n"},
        {0, "ARM_SPEED_TEST_CAPTURE " + window_request(8, starts_ms), ERR},  // the first one is not over
        {5999, "READ_SPEED_TEST_CAPTURE 7", ERR},                           // 1 ms early: stays armed
        {0, "READ_SPEED_TEST_CAPTURE", ERR},
        {0, "READ_SPEED_TEST_CAPTURE -7", ERR},
        {0, "READ_SPEED_TEST_CAPTURE 7 7", ERR},
        {0, "READ_SPEED_TEST_CAPTURE 18446744073709551616", ERR},
        {0, "CANCEL_SPEED_TEST_CAPTURE 8", "OK\n"},  // another id: nothing happens
        {0, "CANCEL_SPEED_TEST_CAPTURE x", ERR},
        {1, "READ_SPEED_TEST_CAPTURE +7",
         R"({"test_bytes":0,"background_bytes":0,"observed_through_ms":0,"background_available":true})"
         "\n"},
        {0, "READ_SPEED_TEST_CAPTURE 7", ERR},  // taken
        {0, "ARM_SPEED_TEST_CAPTURE " + window_request(9, WALL_START_MS + 6000 + 500), "OK\n"},
        {0, "CANCEL_SPEED_TEST_CAPTURE 9", "OK\n"},
        {0, "CANCEL_SPEED_TEST_CAPTURE 9", "OK\n"},
        {500, "READ_SPEED_TEST_CAPTURE 9", ERR},
    };
    // The clock advances before the command, so the READ of "+7" happens at WALL_START_MS + 6000,
    // exactly when the window ends.
    for (const Step& step : steps) {
        advance_ms(step.advance_ms);
        EXPECT_EQ(reply(step.line), step.reply) << step.line;
    }
    // None of them is counted.
    on_state([](CaptureState& s) { EXPECT_EQ(s.command_stats, quillvane_capture::stats::HelperCommandStats{}); });
}

// Covers how a window's on-link networks are chosen for 192.0.2.10. It also checks that a window
// with none reports background_available false.
TEST_F(ControlCommandsTest, SpeedTestWindowTakesTheNetworksOfItsInterface) {
    struct Row {
        std::string name;
        std::vector<speed_test::InterfaceAddressEntry> entries;
        bool fails;
        std::size_t networks;
    };
    std::vector<speed_test::InterfaceAddressEntry> many = {entry("lo", "127.0.0.1", "255.0.0.0")};
    for (int i = 0; i < 20; ++i) {
        many.push_back(entry("eth0", fmt::format("192.0.2.{}", 10 + i), "255.255.255.0"));
    }
    // The rows expect 0 networks when enumeration fails, when no entry holds the address, or when
    // the address appears on two interfaces.
    const std::vector<Row> rows = {
        {"its interface", interfaces, false, 2},
        {"enumeration fails", interfaces, true, 0},
        {"address on no interface", {entry("eth0", "192.0.2.11", "255.255.255.0")}, false, 0},
        {"address on two interfaces",
         {entry("eth0", "192.0.2.10", "255.255.255.0"), entry("wlan0", "192.0.2.10", "255.255.255.0")}, false, 0},
        {"at most 16", many, false, 16},
    };
    for (const Row& row : rows) {
        HelperRuntimeContext context;
        // Captures the row by reference; the context lives only for this loop iteration, so the
        // reference stays valid.
        context.interface_addresses = [&row]() -> quillvane_support::Result<std::vector<speed_test::InterfaceAddressEntry>> {
            if (row.fails) return quillvane_support::error("getifaddrs failed: Out of memory");
            return row.entries;
        };
        auto networks = control_commands::speed_test_on_link_networks(context, ip("192.0.2.10"));
        EXPECT_EQ(networks.size(), row.networks) << row.name;
    }

    // Without on-link networks a window reports no background.
    interfaces = {entry("wlan0", "192.0.2.10", "255.255.255.0"), entry("eth0", "192.0.2.10", "255.255.255.0")};
    on_state([](CaptureState& s) { s.begin_packet_command_capture_session(4242); });
    EXPECT_EQ(reply("ARM_SPEED_TEST_CAPTURE " + window_request(3, WALL_START_MS)), "OK\n");
    // The window starts now and runs 5000 ms, so this advance ends it and the READ succeeds.
    advance_ms(5000);
    EXPECT_EQ(reply("READ_SPEED_TEST_CAPTURE 3"),
              R"({"test_bytes":0,"background_bytes":0,"observed_through_ms":0,"background_available":false})"
              "\n");
}

// The development key the catalog build leaves for tests, or none with a release key.
std::optional<quillvane_service_catalog::SigningKey> development_key() {
    // QUILLVANE_BINARY_DIR is supplied by the build. A missing or unreadable key file gives
    // nullopt, which makes the replacement part of CatalogUnchangedAndReplaced skip.
    const std::filesystem::path secret = std::filesystem::path(QUILLVANE_BINARY_DIR) / "catalog-signing/secret.key";
    if (!std::filesystem::exists(secret)) return std::nullopt;
    auto key = quillvane_service_catalog::read_signing_key_file(secret);
    if (!key) return std::nullopt;
    return *key;
}

// Each malformed catalog request makes dispatch return an error, writes nothing to the client, and
// leaves service_catalog uncounted.
TEST_F(ControlCommandsTest, CatalogErrorsCloseTheConnectionWithoutReplyOrCount) {
    namespace catalog = quillvane_service_catalog;
    const std::string own = catalog::canonical_json(catalog::active_matcher_catalog()->matcher_snapshot());
    const std::string digest = catalog::catalog_digest(own);
    // Builds the object form of the request. `extra` is spliced in just before the closing brace
    // so a row can add an unknown field.
    auto request = [&](std::uint32_t schema, std::string_view signature, std::string_view extra = "") {
        return fmt::format(R"(SET_SERVICE_CATALOG {{"schema_version":{},"catalog_json":{},"digest":"{}",)"
                           R"("signature":"{}"{}}})",
                           schema, json_text(own), digest, signature, extra);
    };
    struct Row {
        std::string line;
        std::string error_prefix;
    };
    // The second row shows the array form must have exactly 4 elements. The last row is a
    // base64-valid signature that is not accepted, so only the common message prefix is compared.
    const std::vector<Row> rows = {
        {"SET_SERVICE_CATALOG", "invalid service catalog request: "},
        {"SET_SERVICE_CATALOG [1,\"{}\",\"d\"]",
         "invalid service catalog request: invalid length 3, expected struct HelperServiceCatalogRequest with 4 "
         "elements"},
        {request(1, "AAAA", R"(,"extra":1)"), "invalid service catalog request: unknown field `extra`"},
        {request(2, "AAAA"), "service catalog request schema mismatch: 2"},
        {request(1, "not base64!"), "service catalog signature is not valid base64"},
        {request(1, "AAAA"), "service catalog signature is"},
    };
    for (const Row& row : rows) {
        auto served = serve(row.line);
        // Request lines embed the whole catalog JSON, so only their first 60 characters are
        // printed on failure.
        ASSERT_FALSE(served.result.has_value()) << row.line.substr(0, 60);
        // Compares prefixes only, because the parser appends detail after these messages.
        EXPECT_EQ(served.result.error().substr(0, row.error_prefix.size()), row.error_prefix);
        EXPECT_EQ(served.reply, "");
    }
    on_state([](CaptureState& s) { EXPECT_EQ(s.command_stats.service_catalog, 0u); });
}

// Gives the state one cached hostname classification and one flow whose evidence keeps
// its last classification: what a catalog replacement must drop.
void fill_catalog_caches(CaptureState& state) {
    const hostname::HostnameClassificationKeyView key{"203.0.113.9", 443, "video.example", std::nullopt,
                                                       classification::SOURCE_NONE, std::nullopt};
    const classification::HostnameClassification label{"example_video", classification::SOURCE_PRIMARY, 8,
                                                        "video.example", 1};
    // This entry should be emptied by a catalog replacement.
    state.hostname_classifications.remember(key, label, WALL_START_MS);
    evidence::CachedFlowEvidence flow;
    flow.hostname_classification = hostname::HostnameClassificationCache{
        hostname::HostnameClassificationKey::from_view(key), label};
    // The flow itself must survive a replacement; only its hostname_classification should be
    // cleared.
    state.flow_evidence.emplace(evidence::FlowEvidenceKey{"192.0.2.10", 50000, "203.0.113.9:443", 6}, flow);
}

// Whether the classification cache and the flow's kept classification are both still there.
bool catalog_caches_held(const CaptureState& state) {
    // True only while the cache holds its single entry and the single flow still carries a
    // classification.
    return state.hostname_classifications.size() == 1 && state.flow_evidence.size() == 1 &&
           state.flow_evidence.begin()->second.hostname_classification.has_value();
}

// An unchanged catalog sent in array form with the built-in signature must reply with the current
// version, be counted once, and keep the caches. A newer signed catalog must then replace them.
TEST_F(ControlCommandsTest, CatalogUnchangedAndReplaced) {
    namespace catalog = quillvane_service_catalog;
    on_state(fill_catalog_caches);
    const auto active = catalog::active_matcher_catalog();
    // The built-in signature record supplies the matcher signature that the array-form request
    // needs.
    auto record = catalog::read_catalog_signature(catalog::builtin_catalog_signature_text());
    ASSERT_TRUE(record.has_value());
    const std::string own = catalog::canonical_json(active->matcher_snapshot());
    const std::string unchanged_line =
        fmt::format(R"(SET_SERVICE_CATALOG [1,{},"{}","{}"])", json_text(own),
                    catalog::catalog_digest(own), record->matcher_signature);
    EXPECT_EQ(reply(unchanged_line),
              fmt::format(R"({{"schema_version":1,"catalog_version":{}}})", active->catalog_version) + "\n");
    on_state([](CaptureState& s) {
        EXPECT_EQ(s.command_stats.service_catalog, 1u);
        EXPECT_TRUE(catalog_caches_held(s)) << "an unchanged catalog keeps the caches";
    });

    auto key = development_key();
    // Without a development key a newer catalog cannot be signed, so the replacement half is
    // skipped.
    if (!key) GTEST_SKIP() << "no development signing key (release key build)";
    // A newer snapshot replaces the process-wide catalog: done in a child so that this
    // process keeps the built-in one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if all of these hold: the command succeeded, the reply names the new
    // version, it was counted exactly once, the hostname cache is empty, the flow remains without
    // its classification, and the active catalog version moved.
    EXPECT_EXIT(
        {
            auto newer = catalog::active_matcher_catalog()->matcher_snapshot();
            newer.catalog_version += 1;
            const std::string json = catalog::canonical_json(newer);
            const std::string expected =
                fmt::format(R"({{"schema_version":1,"catalog_version":{}}})", newer.catalog_version) + "\n";
            const auto before = on_state([](CaptureState& s) { return s.command_stats.service_catalog; });
            auto served = serve("SET_SERVICE_CATALOG " + catalog::catalog_request_line(*key, json));
            const bool counted =
                on_state([before](CaptureState& s) { return s.command_stats.service_catalog == before + 1; });
            const bool dropped = on_state([](CaptureState& s) {
                return s.hostname_classifications.size() == 0 && s.flow_evidence.size() == 1 &&
                       !s.flow_evidence.begin()->second.hostname_classification.has_value();
            });
            std::exit(served.result && served.reply == expected && counted && dropped &&
                              catalog::active_matcher_catalog()->catalog_version == newer.catalog_version
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Arms window 7 and sets helper_version to 40, then poisons the state. Every control command must
// still answer without reading or changing the state.
TEST_F(ControlCommandsTest, PoisonedStateStillAnswers) {
    on_state([](CaptureState& s) {
        s.begin_packet_command_capture_session(4242);
        s.command_stats.helper_version = 40;
    });
    auto channels = native_capture::make_native_capture_channels();
    ASSERT_TRUE(channels.has_value());
    on_state([&](CaptureState& s) { s.attach_native_capture_control(channels->first); });
    EXPECT_EQ(reply("ARM_SPEED_TEST_CAPTURE " + window_request(7, WALL_START_MS)), "OK\n");
    poison();

    std::string zeroed_line;
    // A default envelope serialises as the all-zero stats reply; with no trace rounds its median
    // is null, which the next line checks.
    HelperStatsEnvelope{}.serialize(zeroed_line);
    ASSERT_NE(zeroed_line.find(R"("median_duration_ms":null)"), std::string::npos);
    std::string version;
    // Native control was attached before poisoning, yet the expected version reply is the envelope
    // built with false. That envelope lacks capture_checkpoint_v1, as shown in the version test.
    quillvane_capture::protocol::write_json(version, active_probes::helper_release_version_envelope(false));

    struct Row {
        std::string line;
        std::string reply;
    };
    // On a poisoned state, stats and version come from defaults, the timing switch still replies
    // OK, speed-test commands reply ERR, and IPC_PING still answers.
    const std::vector<Row> rows = {
        {"PULL_HELPER_STATS", zeroed_line + "\n"},
        {"PULL_HELPER_VERSION", version + "\n"},
        {"SET_HELPER_TIMING_DIAGNOSTICS on", "OK\n"},
        {"ARM_SPEED_TEST_CAPTURE " + window_request(8, WALL_START_MS + 6000), ERR},
        {"READ_SPEED_TEST_CAPTURE 7", ERR},
        {"CANCEL_SPEED_TEST_CAPTURE 7", ERR},
        {"IPC_PING", "PONG\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(reply(row.line), row.reply) << row.line;
    }

    // Nothing changed or was counted behind the poisoned lock.
    auto poisoned = context_->state->lock();
    ASSERT_FALSE(poisoned.has_value());
    auto guard = std::move(poisoned.error()).into_inner();
    // Still 40, so the version pull was not counted.
    EXPECT_EQ(guard->command_stats.helper_version, 40u);
    EXPECT_EQ(guard->command_stats.timing_diagnostics, 0u);
    EXPECT_FALSE(guard->timing_diagnostics.enabled);
    // CANCEL and READ both failed, so window 7 stays armed.
    ASSERT_TRUE(guard->speed_test_window.has_value());
    EXPECT_EQ(guard->speed_test_window->id(), 7u);
}

// A catalog request needs no state lock to succeed: it still replies with the active version after
// poisoning.
TEST_F(ControlCommandsTest, PoisonedStateStillReplacesTheCatalog) {
    namespace catalog = quillvane_service_catalog;
    poison();
    const auto active = catalog::active_matcher_catalog();
    auto record = catalog::read_catalog_signature(catalog::builtin_catalog_signature_text());
    ASSERT_TRUE(record.has_value());
    const std::string own = catalog::canonical_json(active->matcher_snapshot());
    EXPECT_EQ(reply(fmt::format(R"(SET_SERVICE_CATALOG [1,{},"{}","{}"])", json_text(own),
                                catalog::catalog_digest(own), record->matcher_signature)),
              fmt::format(R"({{"schema_version":1,"catalog_version":{}}})", active->catalog_version) + "\n");
}

// Closing the client end first makes every reply write fail with EPIPE. Each command must return
// its own write error naming the payload.
TEST_F(ControlCommandsTest, WriteFailuresAreTheCommandsErrors) {
    struct Row {
        std::string line;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"PULL_HELPER_STATS", "failed to write helper stats payload: Broken pipe"},
        {"PULL_HELPER_VERSION", "failed to write helper version payload: Broken pipe"},
        {"SET_HELPER_TIMING_DIAGNOSTICS on", "failed to write timing diagnostics response: Broken pipe"},
        {"ARM_SPEED_TEST_CAPTURE {}", "failed to write speed test accounting: Broken pipe"},
        {"READ_SPEED_TEST_CAPTURE 1", "failed to write speed test accounting: Broken pipe"},
        {"CANCEL_SPEED_TEST_CAPTURE 1", "failed to write speed test accounting: Broken pipe"},
    };
    for (const Row& row : rows) {
        auto pair = test_support::make_socket_pair();
        pair.client.reset();
        auto served = active_probes::dispatch_command_line(pair.server.get(), context_, row.line);
        ASSERT_FALSE(served.has_value()) << row.line;
        EXPECT_EQ(served.error(), row.error);
    }
}

// ---- what start-up and the lanes record in the state ----

TEST_F(ControlCommandsTest, StartUpMarksTheConfiguredSourcesStarting) {
    struct Row {
        std::string name;
        server::HelperConfig config;
        std::string packet, text;
    };
    // `text` becomes capture_command and `packet` becomes capture_packet_command.
    auto config = [](bool no_capture, std::optional<std::string> text, std::optional<std::string> packet) {
        server::HelperConfig c;
        c.no_capture = no_capture;
        c.capture_command = std::move(text);
        c.capture_packet_command = std::move(packet);
        return c;
    };
    // The rows show no_capture disables both sources. Otherwise packet is starting with or without
    // a packet command, and text starts only when capture_command is set.
    const std::vector<Row> rows = {
        {"no capture", config(true, "tail -f x", "tcpdump"), "disabled", "disabled"},
        {"native capture", config(false, std::nullopt, std::nullopt), "starting", "disabled"},
        {"text and native", config(false, "tail -f x", std::nullopt), "starting", "starting"},
        {"packet command", config(false, std::nullopt, "tcpdump"), "starting", "disabled"},
    };
    for (const Row& row : rows) {
        // Each row needs a fresh state, so SetUp is called again.
        SetUp();
        ASSERT_TRUE(server::record_capture_sources_starting(row.config, context_->state, [] { return 77u; }).has_value());
        auto status = state::capture_status_or_default(context_->state);
        EXPECT_EQ(status.packet.state, row.packet) << row.name;
        EXPECT_EQ(status.text.state, row.text) << row.name;
        // Only a starting packet source takes the injected clock's 77; a disabled one keeps 0.
        EXPECT_EQ(status.packet.updated_at_ms, row.packet == "starting" ? 77u : 0u) << row.name;
    }

    // With capture configured, marking sources on a poisoned state fails with the poisoned-lock
    // error. With no_capture it still succeeds.
    poison();
    auto failed = server::record_capture_sources_starting(config(false, "tail -f x", std::nullopt), context_->state,
                                                          [] { return 77u; });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(server::record_capture_sources_starting(config(true, "tail -f x", std::nullopt), context_->state,
                                                        [] { return 77u; })
                    .has_value());
}

TEST_F(ControlCommandsTest, TraceLaneUpdatesReachTheState) {
    // Each update is {queue depth, worker count, rejected}. The latest depth and worker count
    // replace earlier ones; false counts an enqueue and true counts a busy rejection. That gives
    // 2559, 80, 2 and 1.
    server::record_trace_lane_stats(context_->state, {3, 40, false});
    server::record_trace_lane_stats(context_->state, {2560, 80, true});
    server::record_trace_lane_stats(context_->state, {2559, 80, false});
    on_state([](CaptureState& s) {
        EXPECT_EQ(s.trace_lane_stats.queue_depth, 2559u);
        EXPECT_EQ(s.trace_lane_stats.worker_count, 80u);
        EXPECT_EQ(s.trace_lane_stats.enqueued, 2u);
        EXPECT_EQ(s.trace_lane_stats.busy_rejected, 1u);
    });

    // A trace worker records how many still wait each time it takes one.
    auto queue = std::make_shared<server::HelperClassQueue>(8);
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) {
        auto pair = test_support::make_socket_pair();
        ASSERT_TRUE(queue->try_send({"X\n", std::move(pair.server), server::HelperLane::TRACE_ROUND}).has_value());
        // Keeps each client end open while its connection waits in the queue.
        clients.push_back(std::move(pair.client));
    }
    queue->close();
    std::vector<std::uint64_t> seen;
    const server::HelperConnectionHandler handler = [&](UniqueFd, const SharedHelperContext& context,
                                                        std::string_view) -> quillvane_support::Result<void> {
        // Reads the depth the worker recorded before calling the handler; 99 would mean the state
        // could not be read.
        seen.push_back(state::with_capture_state(context->state, [](CaptureState& s) {
                           return s.trace_lane_stats.queue_depth;
                       }).value_or(99));
        return {};
    };
    server::run_helper_class_worker(server::HelperLane::TRACE_ROUND, 0, *queue, context_, handler);
    // After taking each connection the worker records how many remain: 2, then 1, then 0.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 1, 0}));

    // A poisoned state skips the update; the connection is still served.
    poison();
    // On a poisoned state this update is skipped; it does not throw.
    server::record_trace_lane_stats(context_->state, {1, 40, false});
    auto second = std::make_shared<server::HelperClassQueue>(1);
    auto pair = test_support::make_socket_pair();
    ASSERT_TRUE(second->try_send({"IPC_PING\n", std::move(pair.server), server::HelperLane::TRACE_ROUND}).has_value());
    second->close();
    // With the real handler, the prefetched IPC_PING is still served through the poisoned state.
    server::run_helper_class_worker(server::HelperLane::TRACE_ROUND, 0, *second, context_,
                                    active_probes::handle_connection_with_prefetched_command);
    EXPECT_EQ(test_support::read_until_closed(pair.client.get()), "PONG\n");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
