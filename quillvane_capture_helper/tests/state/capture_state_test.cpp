/*
 * Exercises CaptureState, the helper's capture bookkeeping, through its public calls and a small
 * inspector declared in the state's namespace. The areas covered are construction from an injected
 * environment of clocks, local addresses and a reverse-DNS resolver; endpoint and address text
 * helpers; expected local addresses and packet-capture restarts; capture sessions and collector
 * status; native-worker checkpoints; speed-test windows; the packet path that counts throughput
 * and hands observations to flow evidence; and the shared, mutex-guarded state after poisoning.
 * Each fixture builds a fresh state over TestClocks, so time moves only when a test moves it. Many
 * cases depend on a set order of begin-session, mark-open, request and complete calls.
 */
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture/tests/support/frame_builder.hpp"

namespace quillvane_capture_helper::helper_runtime::state {

// Whether the packet path handed an observation to the flow evidence update.
struct CaptureStateInspector {
    // The only sign used is a non-empty evidence map. Callers clear it first with
    // forget_flow_input; otherwise an entry left by an earlier observation would make every later
    // check true.
    static bool handed_off(const CaptureState& state) { return !state.flow_evidence.empty(); }
    // Clears the evidence and the remote-IP key index together, so each case starts with neither
    // holding anything from an earlier observation.
    static void forget_flow_input(CaptureState& state) {
        state.flow_evidence.clear();
        state.remote_ip_flow_keys.clear();
    }
};

}  // namespace quillvane_capture_helper::helper_runtime::state

namespace {

namespace state = quillvane_capture_helper::helper_runtime::state;
namespace native_capture = quillvane_capture_helper::helper_runtime::native_capture;
namespace speed_test = quillvane_capture::speed_test;
namespace protocol = quillvane_capture::protocol;
namespace fb = quillvane_capture::test;
using quillvane_capture::packet::PacketFlowObservation;
using quillvane_domain::HelperPacketCaptureRestartReason;
using state::CaptureState;
using state::CaptureStateInspector;
using state::LocalAddressSet;

// Converts the millisecond steps tests take into monotonic nanoseconds. For example, the 1'250 ms
// checkpoint deadline becomes 1'250'000'000 ns.
constexpr std::uint64_t NS_PER_MS = 1'000'000;  // nanoseconds per millisecond
// Saturation tests set counters one below this value and expect them to stop here rather than wrap
// to zero.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// Fixed wall start. Refresh times, reverse-DNS stamps and evidence times are checked against it
// plus exactly the milliseconds a test advanced.
constexpr std::uint64_t STATE_WALL_START_MS = 1'700'000'000'000;

// Clocks that move only when a test moves them. Atomic: the reverse-DNS worker reads the
// wall clock on its own thread.
struct TestClocks {
    std::atomic<std::uint64_t> wall_ms{STATE_WALL_START_MS};
    // Starts at 5000 ms expressed in nanoseconds, unrelated to the wall value. Only differences
    // and deadlines on it matter.
    std::atomic<std::uint64_t> monotonic_ns{5'000 * NS_PER_MS};

    // Moves both clocks by `ms`.
    void advance_ms(std::uint64_t ms) {
        wall_ms += ms;
        // Keeps both clocks in step, so advancing 1000 ms also moves monotonic_ns by
        // 1'000'000'000. The speed-test drift cases then step wall_ms alone to pull the two apart.
        monotonic_ns += ms * NS_PER_MS;
    }
};

const LocalAddressSet MACHINE_ADDRESSES = {"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};

// The clock lambdas capture the TestClocks by reference, so the clocks must outlive every state
// built from this environment. The address set is captured by value and returned unchanged on each
// call.
state::StateEnvironment environment_for(TestClocks& clocks, LocalAddressSet addresses = MACHINE_ADDRESSES,
                                        state::ReverseDnsResolver resolver = state::resolve_no_name) {
    state::StateEnvironment environment;
    environment.wall_ms = [&clocks] { return clocks.wall_ms.load(); };
    environment.monotonic_ns = [&clocks] { return clocks.monotonic_ns.load(); };
    environment.local_addresses = [addresses] { return addresses; };
    environment.reverse_dns = std::move(resolver);
    return environment;
}

class CaptureStateTest : public ::testing::Test {
protected:
    TestClocks clocks;
    // Declared after clocks, and members are built in declaration order, so the clocks exist
    // before the state's environment starts reading them in the constructor.
    CaptureState state{environment_for(clocks)};

    // The handle of a native worker, and the worker's ends to look at what it was sent.
    native_capture::CaptureOwner attach_native_worker() {
        auto channels = native_capture::make_native_capture_channels();
        EXPECT_TRUE(channels.has_value());
        state.attach_native_capture_control(channels->first);
        return std::move(channels->second);
    }

    // The native worker's capture is open and reading.
    void run_native_capture() {
        // The session must begin before the open is marked. The open is accepted only if no
        // restart was requested in between, and it is what sets the running flag that checkpoint
        // requests and speed-test arming look at.
        state.begin_native_capture_session();
        ASSERT_TRUE(state.mark_native_capture_open(clocks.wall_ms));
    }
};

// Wake bytes waiting on the worker's end of the control pair (drained).
std::size_t drain_wake_bytes(const native_capture::CaptureOwner& owner) {
    std::size_t total = 0;
    std::uint8_t buffer[128];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return -1 instead of blocking, ending the loop. The
        // sum counts the wakes the state sent since the last drain, and each byte must be the wake
        // byte.
        ssize_t n = ::recv(owner.control.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return total;
        for (ssize_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], native_capture::CONTROL_WAKE_BYTE);
        total += static_cast<std::size_t>(n);
    }
}

// Builds owned strings from literals so expected lists compare directly with the state's
// std::vector<std::string> results.
std::vector<std::string> texts(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// ---- construction ----

TEST_F(CaptureStateTest, ConstructionReadsAddressesOnceAndStartsEmpty) {
    EXPECT_EQ(state.discovered_local_ips, MACHINE_ADDRESSES);
    EXPECT_EQ(state.effective_local_ips, MACHINE_ADDRESSES);
    EXPECT_TRUE(state.expected_local_ips.empty());
    EXPECT_EQ(state.local_addresses_refreshed_at_ms, STATE_WALL_START_MS);

    // A fresh state reports session 0, no elapsed time and zeroed counters for just the two
    // non-loopback addresses, in text order.
    auto snapshot = state.interface_throughput_snapshot();
    EXPECT_EQ(snapshot.capture_instance_id, state.capture_instance_id);
    EXPECT_EQ(snapshot.capture_session_id, 0u);
    EXPECT_EQ(snapshot.capture_elapsed_ms, 0u);
    EXPECT_EQ(snapshot.local_ip_counters,
              (std::vector<protocol::HelperLocalIpThroughputCounters>{{"192.0.2.2", 0, 0}, {"2001:db8::2", 0, 0}}));

    auto status = state.capture_status();
    EXPECT_EQ(status.packet, protocol::CaptureCollectorStatusRecord{});
    EXPECT_EQ(status.text, protocol::CaptureCollectorStatusRecord{});
    EXPECT_EQ(status.packet.state, "disabled");
    EXPECT_EQ(status.effective_local_ips, texts({"127.0.0.1", "192.0.2.2", "2001:db8::2", "::1", "localhost"}));
    EXPECT_FALSE(status.expected_local_ips_present);
    EXPECT_EQ(status.packet_restart_generation, 0u);
    EXPECT_FALSE(status.packet_restart_pending);
    EXPECT_EQ(status.last_packet_restart_reason, std::nullopt);
    EXPECT_FALSE(state.native_capture_control.has_value());
    EXPECT_FALSE(state.speed_test_window.has_value());

    namespace stats = quillvane_capture::stats;
    EXPECT_EQ(state.trace_lane_stats, stats::TraceLaneStats{});
    EXPECT_EQ(state.packet_capture_stats, stats::PacketCaptureStats{});
    EXPECT_EQ(state.timing_stats, stats::HelperTimingStats{});
    EXPECT_FALSE(state.timing_diagnostics.enabled);
}

TEST(CaptureInstanceId, PidWallNanosecondsAndSequence) {
    // Pid, wall nanoseconds and sequence are joined by hyphens in plain decimal. The second line
    // shows zeros stay single digits and U64_MAX prints in full without wrapping.
    EXPECT_EQ(state::format_capture_instance_id(4242, 1700000000123456789ull, 1), "4242-1700000000123456789-1");
    EXPECT_EQ(state::format_capture_instance_id(0, 0, U64_MAX), "0-0-18446744073709551615");

    // Each state of the process takes the next sequence number.
    TestClocks clocks;
    CaptureState first(environment_for(clocks));
    CaptureState second(environment_for(clocks));
    // The sequence is the text after the last hyphen and the pid the text before the first. Two
    // states built one after the other must differ by exactly one.
    auto sequence_of = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    auto pid_of = [](const std::string& id) { return id.substr(0, id.find('-')); };
    EXPECT_EQ(sequence_of(second.capture_instance_id), sequence_of(first.capture_instance_id) + 1);
    EXPECT_EQ(pid_of(first.capture_instance_id), std::to_string(::getpid()));
}

TEST(CaptureStateConstruction, ReverseDnsWorkerAnswersEachRequestInOrder) {
    TestClocks clocks;
    // Three behaviours: a name with false, a thrown exception, and no name with true. Together
    // they show how the worker turns each into a result.
    auto resolver = [](std::string_view ip) -> state::ReverseDnsOutcome {
        if (ip == "192.0.2.80") return {"www.example.net", false};
        if (ip == "192.0.2.81") throw std::runtime_error("lookup tool vanished");
        return {std::nullopt, true};
    };
    auto shared = CaptureState::with_ndpi_classifier(environment_for(clocks, MACHINE_ADDRESSES, resolver));
    ASSERT_TRUE(shared.has_value()) << shared.error();
    auto guard = (*shared)->lock();
    ASSERT_TRUE(guard.has_value());
    auto requests = (*guard)->reverse_dns_requests;
    auto results = (*guard)->reverse_dns_results;
    // Requests travel on the state's own queue, and the results come back on a second queue, one
    // per request.
    for (const char* ip : {"192.0.2.80", "192.0.2.81", "192.0.2.82"}) ASSERT_TRUE(requests->try_send(ip));

    std::vector<state::ReverseDnsLookupResult> got;
    for (int i = 0; i < 3; ++i) {
        auto result = results->recv_timeout(std::chrono::seconds(5));
        ASSERT_TRUE(result.has_value());
        got.push_back(*result);
    }
    // Results arrive in send order. The throwing lookup yields the same result as a lookup that
    // found nothing, and each result carries the unmoved wall clock.
    EXPECT_EQ(got, (std::vector<state::ReverseDnsLookupResult>{
                       {"192.0.2.80", "www.example.net", STATE_WALL_START_MS, false},
                       {"192.0.2.81", std::nullopt, STATE_WALL_START_MS, true},
                       {"192.0.2.82", std::nullopt, STATE_WALL_START_MS, true},
                   }));
}

TEST(CaptureStateConstruction, FailedAddressReadLetsTheWorkerGo) {
    TestClocks clocks;
    auto environment = environment_for(clocks);
    environment.local_addresses = []() -> LocalAddressSet { throw std::runtime_error("no interfaces"); };
    // The exception from reading local addresses leaves the constructor, so no state is built when
    // the first address read fails.
    EXPECT_THROW(CaptureState{std::move(environment)}, std::runtime_error);
}

// ---- texts of addresses and endpoints ----

TEST(EndpointTexts, FormatAndReadBack) {
    struct Case {
        const char* host;
        std::uint16_t port;
        std::uint8_t l4_class;
        std::uint8_t protocol;
        const char* endpoint;
        const char* host_back;
        std::optional<std::string> remote_ip;
    };
    // l4_class picks the suffix: 0 gives host:port, 1 adds " (UDP)", 2 replaces the port with
    // ICMP, 3 with IPPROTO- and the protocol number. IPv6 hosts are bracketed once, even when
    // given with brackets. Only literal IPs, not names, give a remote IP back.
    const Case cases[] = {
        {"192.0.2.7", 443, 0, 6, "192.0.2.7:443", "192.0.2.7", "192.0.2.7"},
        {"2001:db8::5", 443, 0, 6, "[2001:db8::5]:443", "2001:db8::5", "2001:db8::5"},
        {"192.0.2.53", 53, 1, 17, "192.0.2.53:53 (UDP)", "192.0.2.53", "192.0.2.53"},
        {"2001:db8::1", 0, 2, 58, "[2001:db8::1]:ICMP", "2001:db8::1", "2001:db8::1"},
        {"192.0.2.9", 0, 3, 47, "192.0.2.9:IPPROTO-47", "192.0.2.9", "192.0.2.9"},
        {"[2001:db8::9]", 80, 0, 6, "[2001:db8::9]:80", "2001:db8::9", "2001:db8::9"},
        {"example.net", 443, 0, 6, "example.net:443", "example.net", std::nullopt},
        {"::ffff:192.0.2.1", 7, 1, 17, "[::ffff:192.0.2.1]:7 (UDP)", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(state::format_evidence_endpoint(c.host, c.port, c.l4_class, c.protocol), c.endpoint);
        EXPECT_EQ(state::endpoint_host(c.endpoint), c.host_back);
        EXPECT_EQ(state::flow_key_remote_ip(c.endpoint), c.remote_ip);
    }
}

TEST(EndpointTexts, HostOfUnusualTexts) {
    // Without a colon the whole text is the host, so "ICMP" gives "icmp". With one, it is the text
    // before the last colon. The lowercase "(udp)" is not stripped, so "host:53 (udp)" still
    // splits at its colon.
    const std::pair<const char*, const char*> cases[] = {
        {"  EXAMPLE.net:443  ", "example.net"},
        {"host:53 (udp)", "host"},  // the marker is case-sensitive
        {"192.0.2.53:53 (UDP) ", "192.0.2.53"},
        {":ICMP", ""},
        {"ICMP", "icmp"},
        {"a:ICMP", "a"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[", ""},
        {"[2001:db8::1", "[2001:db8:"},  // no closing bracket: everything before the last colon
        {"no-port", "no-port"},
        {"", ""},
    };
    for (const auto& [endpoint, host] : cases) {
        SCOPED_TRACE(endpoint);
        // Expected hosts pass through normalize_host too, so the comparison already includes its
        // trimming and lowercasing of the expected side.
        EXPECT_EQ(state::endpoint_host(endpoint), quillvane_capture::packet::normalize_host(host));
    }
}

TEST(OnDeviceAddresses, LoopbackNamesMappedAddressesAndTheSet) {
    const LocalAddressSet set = {"192.0.2.1", "2001:db8::2"};
    // On-device means any 127.x.y.z (also in ::ffff: form), ::1, localhost in any case, or a set
    // member. IPv4 members also match in mapped form, and brackets and surrounding spaces are
    // ignored. Malformed or partial addresses are off-device.
    const std::pair<const char*, bool> cases[] = {
        {"::ffff:127.0.0.1", true}, {"[::1]", true},           {"LOCALHOST", true},     {"127.0.0.1", true},
        {"192.0.2.1", true},        {"::ffff:192.0.2.1", true}, {" [2001:DB8::2] ", true}, {"192.0.2.10", false},
        {"", false},                {"[]", false},             {"::ffff:192.0.2.10", false},
        // The whole loopback prefix, which the set lists no text of.
        {"127.0.0.53", true}, {"127.255.255.254", true}, {"::ffff:127.0.0.53", true}, {" 127.0.0.2 ", true},
        {"127.0.0", false}, {"127.0.0.53.example", false}, {"128.0.0.1", false}, {"::127.0.0.53", false},
        {"::2", false},
    };
    for (const auto& [text, on_device] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(state::is_on_device_address_with_set(text, set), on_device);
    }
    // With an empty set a real address no longer counts, so membership, not a built-in list,
    // decides for non-loopback addresses.
    EXPECT_FALSE(state::is_on_device_address_with_set("192.0.2.1", {}));
}

TEST(RemoteEndpointParts, FollowTheOnDeviceSide) {
    auto observation = [](std::uint8_t protocol) {
        PacketFlowObservation obs;
        obs.src_ip = "192.0.2.2";
        obs.dst_ip = "[2001:DB8::5]";
        obs.src_port = 5000;
        obs.dst_port = 443;
        obs.protocol = protocol;
        return obs;
    };
    using Parts = state::RemoteEndpointParts;
    // The flags say which side is on the device, and the other side is returned. ICMPv6 (58) is
    // reported as protocol 1 with port 0, other protocols keep their number with port 0. Both or
    // neither on the device, or a blank remote text, give nothing.
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(6), true, false), (Parts{"2001:db8::5", 443, 6}));
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(17), false, true), (Parts{"192.0.2.2", 5000, 17}));
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(58), true, false), (Parts{"2001:db8::5", 0, 1}));
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(47), true, false), (Parts{"2001:db8::5", 0, 47}));
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(6), true, true), std::nullopt);
    EXPECT_EQ(state::packet_remote_endpoint_parts(observation(6), false, false), std::nullopt);
    auto blank = observation(6);
    blank.dst_ip = " [] ";
    EXPECT_EQ(state::packet_remote_endpoint_parts(blank, true, false), std::nullopt);
}

// ---- address normalisation ----

TEST(ExpectedLocalAddresses, Normalisation) {
    EXPECT_EQ(state::normalize_expected_local_addresses(texts({"10.0.0.5", "10.0.0.5", "127.0.0.1"})),
              (LocalAddressSet{"10.0.0.5"}));
    EXPECT_EQ(state::normalize_expected_local_addresses(
                  texts({"fe80::1%en0", " 2001:DB8:0:0::1 ", "[2001:db8::2]", "10.0.0.05", "::1", "::ffff:127.0.0.1",
                         "192.0.2.1:80", "not an address", ""})),
              (LocalAddressSet{"2001:db8::1", "::ffff:127.0.0.1"}));

    // 17 distinct addresses keep the 16 smallest texts: "10.0.0.10" .. "10.0.0.26" sort as
    // texts, so the largest, "10.0.0.26", goes.
    std::vector<std::string> many;
    for (int i = 26; i >= 10; --i) many.push_back("10.0.0." + std::to_string(i));
    // Inserted from 26 down to 10, so the cut follows text order, not input order.
    auto kept = state::normalize_expected_local_addresses(many);
    EXPECT_EQ(kept.size(), 16u);
    EXPECT_FALSE(kept.contains("10.0.0.26"));
    EXPECT_TRUE(kept.contains("10.0.0.10"));
}

TEST(ThroughputAddresses, ExpectedFirstThenEffectiveAtMost64) {
    EXPECT_EQ(state::interface_throughput_local_ip(" 2001:DB8::1 "), "2001:db8::1");
    EXPECT_EQ(state::interface_throughput_local_ip("127.8.8.8"), std::nullopt);
    EXPECT_EQ(state::interface_throughput_local_ip("localhost"), std::nullopt);

    const LocalAddressSet effective = {"localhost", "::1", "198.51.100.1", "10.0.0.9", "192.0.2.1"};
    EXPECT_EQ(state::interface_throughput_local_ips(effective, texts({"192.0.2.1", "203.0.113.4", "203.0.113.4"})),
              texts({"192.0.2.1", "203.0.113.4", "10.0.0.9", "198.51.100.1"}));

    LocalAddressSet large;
    for (int i = 0; i < 70; ++i) large.insert("10.1.0." + std::to_string(i));
    auto listed = state::interface_throughput_local_ips(large, texts({"203.0.113.1"}));
    ASSERT_EQ(listed.size(), 64u);
    EXPECT_EQ(listed.front(), "203.0.113.1");
    EXPECT_EQ(listed[1], "10.1.0.0");
}

// ---- local addresses ----

TEST_F(CaptureStateTest, ApplyLocalAddressesKeepsCountersOfKeptAddresses) {
    state.local_ip_throughput["192.0.2.2"] = {100, 200};
    state.local_ip_throughput["2001:db8::2"] = {1, 2};

    // Only loopback: nothing but the refresh time changes.
    clocks.advance_ms(10);
    // A fresh set holding only loopback entries is ignored apart from the refresh time. The
    // discovered set and both counters are left as they were, and the expected list passed here
    // has no effect.
    state.apply_local_addresses(clocks.wall_ms, {"127.0.0.1", "::1", "localhost"}, texts({"203.0.113.9"}));
    EXPECT_EQ(state.local_addresses_refreshed_at_ms, STATE_WALL_START_MS + 10);
    EXPECT_EQ(state.discovered_local_ips, MACHINE_ADDRESSES);
    EXPECT_EQ(state.local_ip_throughput.size(), 2u);

    const LocalAddressSet fresh = {"127.0.0.1", "192.0.2.2", "198.51.100.3", "garbage"};
    state.apply_local_addresses(clocks.wall_ms, fresh, texts({"203.0.113.9", "127.0.0.1"}));
    EXPECT_EQ(state.discovered_local_ips, fresh);
    EXPECT_EQ(state.effective_local_ips,
              (LocalAddressSet{"127.0.0.1", "192.0.2.2", "198.51.100.3", "garbage", "203.0.113.9"}));
    // The expected set itself is not changed by applying addresses.
    EXPECT_TRUE(state.expected_local_ips.empty());
    // The kept address keeps its 100/200. 2001:db8::2 loses its counter with the address. New real
    // addresses start at zero, and "garbage" and loopback get none.
    auto counters = state.interface_throughput_snapshot().local_ip_counters;
    EXPECT_EQ(counters, (std::vector<protocol::HelperLocalIpThroughputCounters>{
                            {"192.0.2.2", 100, 200}, {"198.51.100.3", 0, 0}, {"203.0.113.9", 0, 0}}));
}

TEST_F(CaptureStateTest, ExpectedAddressesPresentOnlyWhenAllAreDiscovered) {
    struct Case {
        std::vector<std::string> expected;
        bool present;
    };
    const Case cases[] = {
        {{}, false},
        {{"192.0.2.2"}, true},
        {{"192.0.2.2", "2001:db8::2"}, true},
        {{"192.0.2.2", "192.0.2.99"}, false},
    };
    for (const auto& c : cases) {
        // Each call replaces the expected set. Present needs a non-empty set whose every member
        // was discovered, and the status echoes the set in sorted order.
        state.request_packet_capture_restart_for_expected_local_ips(c.expected);
        auto status = state.capture_status();
        EXPECT_EQ(status.expected_local_ips_present, c.present) << ::testing::PrintToString(c.expected);
        auto sorted = c.expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(status.expected_local_ips, sorted);
    }
}

// ---- restarts ----

TEST_F(CaptureStateTest, RestartGenerationCountsRestartsNotRequests) {
    auto owner = attach_native_worker();
    // A recorded packet-command child makes each accepted request return that pid. Without one,
    // requests return nothing, as the reasons test shows.
    state.packet_capture_child_pid = 777;

    // The same expected set twice asks once.
    EXPECT_EQ(state.request_packet_capture_restart_for_expected_local_ips(texts({"192.0.2.2"})), 777u);
    // Trimming and deduplication give the same set as before, so the request is no change: no pid,
    // no wake byte, no new generation.
    EXPECT_EQ(state.request_packet_capture_restart_for_expected_local_ips(texts({" 192.0.2.2", "192.0.2.2"})),
              std::nullopt);
    EXPECT_EQ(state.packet_restart_generation, 1u);
    EXPECT_EQ(state.last_packet_restart_reason, "expected_local_ips_changed");
    EXPECT_EQ(drain_wake_bytes(owner), 1u);

    // A changed set while the first restart is still pending: the reason is replaced, the
    // generation is not raised.
    EXPECT_EQ(state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged),
              777u);
    EXPECT_EQ(state.request_packet_capture_restart_for_expected_local_ips(texts({"2001:db8::2"})), 777u);
    EXPECT_EQ(state.packet_restart_generation, 1u);
    EXPECT_EQ(state.last_packet_restart_reason, "expected_local_ips_changed");
    EXPECT_EQ(drain_wake_bytes(owner), 2u);

    // Once a capture session has taken the restart up, the next change raises it again; an
    // empty list after a non-empty one is a change too.
    state.begin_native_capture_session();
    EXPECT_EQ(state.request_packet_capture_restart_for_expected_local_ips({}), 777u);
    EXPECT_EQ(state.packet_restart_generation, 2u);
    EXPECT_TRUE(state.expected_local_ips.empty());
}

TEST_F(CaptureStateTest, RestartReasonsInOrderOfRequests) {
    const std::pair<HelperPacketCaptureRestartReason, const char*> reasons[] = {
        {HelperPacketCaptureRestartReason::TopologyChanged, "topology_changed"},
        {HelperPacketCaptureRestartReason::StructuralNoEgress, "structural_no_egress"},
        {HelperPacketCaptureRestartReason::CaptureMismatch, "capture_mismatch"},
        {HelperPacketCaptureRestartReason::ExpectedLocalIpsChanged, "expected_local_ips_changed"},
    };
    std::uint64_t generation = 0;
    std::optional<std::uint32_t> child;  // none at first: the request only marks the state
    for (const auto& [reason, token] : reasons) {
        // Asked twice per reason: the second call finds the restart pending and does not raise the
        // generation. The return is the child recorded by the previous round, or nothing on the
        // first.
        EXPECT_EQ(state.request_packet_capture_restart_with_reason(reason), child);
        EXPECT_EQ(state.request_packet_capture_restart_with_reason(reason), child);
        ++generation;
        auto status = state.capture_status();
        EXPECT_EQ(status.packet_restart_generation, generation);
        EXPECT_TRUE(status.packet_restart_pending);
        EXPECT_EQ(status.last_packet_restart_reason, token);
        child = static_cast<std::uint32_t>(100 + generation);
        // A packet-command session start takes the restart up, so the next reason raises the
        // generation again. Children 101, 102 and so on follow the generation.
        state.begin_packet_command_capture_session(*child);
        EXPECT_FALSE(state.capture_status().packet_restart_pending);
    }
}

TEST_F(CaptureStateTest, RestartGenerationSaturates) {
    state.packet_restart_generation = U64_MAX - 1;
    // Raising from one below the maximum reaches the maximum. After a session start the next
    // request would pass it, and the status shows it held there.
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    EXPECT_EQ(state.packet_restart_generation, U64_MAX);
    state.begin_native_capture_session();
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    EXPECT_EQ(state.capture_status().packet_restart_generation, U64_MAX);
}

TEST_F(CaptureStateTest, NativeRestartStaysPendingUntilTheNewCaptureIsOpen) {
    attach_native_worker();
    run_native_capture();
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::CaptureMismatch);
    state.stop_native_packet_capture("packet capture restart requested", 0, 0, clocks.wall_ms);

    // After the session start the plain pending flag is clear, but the native restart stays in
    // progress. The status still reports pending until the new capture opens, and keeps the latest
    // reason.
    state.begin_native_capture_session();
    EXPECT_FALSE(state.packet_restart_pending);
    EXPECT_TRUE(state.native_restart_in_progress);
    auto status = state.capture_status();
    EXPECT_TRUE(status.packet_restart_pending);
    EXPECT_EQ(status.packet_restart_generation, 1u);
    EXPECT_EQ(status.last_packet_restart_reason, "capture_mismatch");

    // Another request while the capture opens: the run ends without being marked running,
    // and the next run start keeps the restart in progress.
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    EXPECT_EQ(state.packet_restart_generation, 2u);
    // A request after the session start refuses the open, so the run never becomes running, and
    // the generation rises to 2. The next session start keeps the restart in progress until an
    // open succeeds.
    EXPECT_FALSE(state.mark_native_capture_open(clocks.wall_ms));
    EXPECT_FALSE(state.native_capture_running);
    state.begin_native_capture_session();
    EXPECT_TRUE(state.mark_native_capture_open(clocks.wall_ms + 5));
    EXPECT_FALSE(state.native_restart_in_progress);
    EXPECT_TRUE(state.native_capture_running);
    status = state.capture_status();
    EXPECT_FALSE(status.packet_restart_pending);
    EXPECT_EQ(status.packet.state, "running");
    // A successful open stamps the packet collector running at the wall time passed in, here 5 ms
    // past the clock, not the clock itself.
    EXPECT_EQ(status.packet.updated_at_ms, clocks.wall_ms + 5);
}

// ---- capture sessions and collector status ----

TEST_F(CaptureStateTest, CaptureSessionStartResetsThroughputAndWindow) {
    state.local_ip_throughput["192.0.2.2"] = {10, 20};
    state.packet_capture_child_pid = 55;
    clocks.advance_ms(3);
    ASSERT_TRUE(state.arm_speed_test_capture(
        {9, clocks.wall_ms + 1000, false, {*quillvane_support::SocketAddress::parse("192.0.2.2:31800")},
         *quillvane_support::SocketAddress::parse("198.51.100.10:443")},
        {}, clocks.wall_ms));
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);

    // Returns the new session id, 1 after 0. It records child 56 and drops the armed window and
    // the pending restart.
    EXPECT_EQ(state.begin_packet_command_capture_session(56), 1u);
    EXPECT_EQ(state.packet_capture_child_pid, 56u);
    EXPECT_FALSE(state.speed_test_window.has_value());
    EXPECT_FALSE(state.packet_restart_pending);
    EXPECT_FALSE(state.native_restart_in_progress);  // only the native worker sets it

    clocks.advance_ms(1234);
    auto snapshot = state.interface_throughput_snapshot();
    EXPECT_EQ(snapshot.capture_session_id, 1u);
    EXPECT_EQ(snapshot.capture_elapsed_ms, 1234u);
    // The kept address's counters are zeroed rather than removed, and elapsed time runs from the
    // session start, giving 1234 after advancing 1234 ms.
    EXPECT_EQ(snapshot.local_ip_counters[0], (protocol::HelperLocalIpThroughputCounters{"192.0.2.2", 0, 0}));
    EXPECT_EQ(snapshot.local_ip_counters.size(), 2u);

    state.capture_session_id = U64_MAX;
    // A session id already at the maximum is returned unchanged instead of wrapping to 0.
    EXPECT_EQ(state.begin_native_capture_session(), U64_MAX);
}

TEST_F(CaptureStateTest, PacketCommandChildEnd) {
    state.begin_packet_command_capture_session(300);
    // Another child's end changes nothing.
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    // A pid other than the recorded one is ignored entirely: child and pending restart both stay.
    EXPECT_FALSE(state.finish_packet_command_capture(301));
    EXPECT_EQ(state.packet_capture_child_pid, 300u);
    EXPECT_TRUE(state.packet_restart_pending);
    // The recorded child ends after the requested restart: the request is taken up.
    EXPECT_TRUE(state.finish_packet_command_capture(300));
    EXPECT_EQ(state.packet_capture_child_pid, std::nullopt);
    EXPECT_FALSE(state.packet_restart_pending);
    // An end without a request.
    state.begin_packet_command_capture_session(302);
    // The recorded child is cleared on its end even without a request, but the call returns false.
    EXPECT_FALSE(state.finish_packet_command_capture(302));
    EXPECT_EQ(state.packet_capture_child_pid, std::nullopt);
}

TEST_F(CaptureStateTest, CollectorRecords) {
    using Kind = state::CaptureCollectorKind;
    EXPECT_EQ(state::collector_kind_key(Kind::Packet), "packet");
    EXPECT_EQ(state::collector_kind_key(Kind::Text), "text");

    state.record_capture_collector_restarting(Kind::Text, "text capture command exited", 3, 4, 10);
    // The numbers and reason are stored in the order passed, with the last one as the update time.
    // The packet collector is untouched.
    EXPECT_EQ(state.capture_status().text,
              (protocol::CaptureCollectorStatusRecord{"restarting", 3, "text capture command exited", 4, 10}));
    EXPECT_EQ(state.capture_status().packet.state, "disabled");
    state.record_capture_collector_running(Kind::Text, 11);
    // Running clears the restarting count, the reason and the other number, leaving only the state
    // and time.
    EXPECT_EQ(state.capture_status().text, (protocol::CaptureCollectorStatusRecord{"running", 0, {}, {}, 11}));
    state.record_capture_collector_restarting(Kind::Packet, "boom", 1, 1, 12);
    state.record_capture_collector_starting(Kind::Packet, 13);
    EXPECT_EQ(state.capture_status().packet, protocol::CaptureCollectorStatusRecord::starting(13));
    EXPECT_EQ(state.capture_status().packet.state, "starting");
}

TEST_F(CaptureStateTest, StopNativeCaptureClearsRunAndRecordsRestarting) {
    auto owner = attach_native_worker();
    run_native_capture();
    ASSERT_TRUE(state.request_native_capture_checkpoint().has_value());
    state.complete_native_capture_checkpoint(state.capture_session_id, native_capture::NativeCheckpoint{});
    ASSERT_TRUE(state.arm_speed_test_capture(
        {9, clocks.wall_ms + 1000, false, {*quillvane_support::SocketAddress::parse("192.0.2.2:31800")},
         *quillvane_support::SocketAddress::parse("198.51.100.10:443")},
        {}, clocks.wall_ms));
    clocks.advance_ms(2000);
    (void)owner.requests->try_recv();
    state.request_native_capture_checkpoint();
    ASSERT_TRUE(state.checkpoint_request_pending);

    // Stopping clears the running flag, the pending and latest checkpoints and the speed-test
    // window, and records the packet collector as restarting with the values passed.
    state.stop_native_packet_capture("capture or control descriptor closed", 2, 2, 99);
    EXPECT_FALSE(state.native_capture_running);
    EXPECT_FALSE(state.checkpoint_request_pending);
    EXPECT_FALSE(state.latest_native_checkpoint.has_value());
    EXPECT_FALSE(state.speed_test_window.has_value());
    EXPECT_EQ(state.capture_status().packet,
              (protocol::CaptureCollectorStatusRecord{"restarting", 2, "capture or control descriptor closed", 2, 99}));
    // With the run stopped, a checkpoint request gets no reply at all, not even a pending one.
    EXPECT_EQ(state.request_native_capture_checkpoint(), std::nullopt);
}

// ---- checkpoints ----

TEST_F(CaptureStateTest, CheckpointOnlyWhileTheNativeCaptureRuns) {
    // A reply needs an attached worker, a running capture and no pending restart. Each refusal
    // here leaves the worker's queue empty.
    EXPECT_FALSE(state.request_native_capture_checkpoint().has_value());  // no worker
    auto owner = attach_native_worker();
    EXPECT_FALSE(state.request_native_capture_checkpoint().has_value());  // not running
    run_native_capture();
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    EXPECT_FALSE(state.request_native_capture_checkpoint().has_value());  // restart pending
    EXPECT_EQ(owner.requests->len(), 0u);
}

TEST_F(CaptureStateTest, CheckpointRequestsArePacedAndAnswered) {
    auto owner = attach_native_worker();
    run_native_capture();
    const std::uint64_t session = state.capture_session_id;

    auto first = state.request_native_capture_checkpoint();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->ticket.has_value());
    EXPECT_EQ(first->session_id, session);
    EXPECT_EQ(first->ticket->session_id, session);
    EXPECT_TRUE(first->reply.pending);
    EXPECT_EQ(first->reply.capture_instance_id, state.capture_instance_id);
    EXPECT_FALSE(first->reply.coverage.has_value());
    EXPECT_EQ(drain_wake_bytes(owner), 1u);

    // The worker takes the request: it asks for this session, with a deadline 1.25 s on.
    auto request = owner.requests->try_recv();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->token, session);
    // The deadline is 1'250 ms past the monotonic clock at the request: 5000 ms start plus 1250
    // gives 6'250'000'000 ns.
    EXPECT_EQ(request->deadline_ns, clocks.monotonic_ns + 1'250 * NS_PER_MS);

    // While it is outstanding nothing more is sent.
    clocks.advance_ms(5000);
    // Even 5000 ms later, an outstanding request blocks another. The call answers with a pending
    // reply and no ticket.
    auto second = state.request_native_capture_checkpoint();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->ticket.has_value());
    EXPECT_TRUE(second->reply.pending);
    EXPECT_EQ(owner.requests->len(), 0u);

    // The answer is kept and signalled.
    auto setups = std::make_shared<const protocol::CaptureSetupReport>(protocol::CaptureSetupReport{7, 8, {}});
    protocol::CaptureCoverage coverage;
    coverage.capture_session_id = session;
    coverage.applied_records = 42;
    state.complete_native_capture_checkpoint(session, native_capture::NativeCheckpoint{coverage, setups});
    // The state's acceptance and the completion signal are separate steps. The test performs both,
    // then waits on the first ticket's completion.
    request->completion.send();
    EXPECT_TRUE(first->ticket->completion->recv_timeout(std::chrono::seconds(1)).has_value());
    EXPECT_FALSE(state.checkpoint_request_pending);
    auto reply = state.checkpoint_reply();
    EXPECT_FALSE(reply.pending);
    EXPECT_EQ(reply.coverage, coverage);
    EXPECT_EQ(reply.tcp_setups, setups);

    // The previous request went out 5000 ms ago: the next one is due at once.
    auto third = state.request_native_capture_checkpoint();
    ASSERT_TRUE(third && third->ticket);
    EXPECT_EQ(third->reply.coverage, coverage);
    (void)owner.requests->try_recv();
    // A completion with no checkpoint clears the stored one instead of keeping the older answer.
    state.complete_native_capture_checkpoint(session, std::nullopt);
    EXPECT_FALSE(state.latest_native_checkpoint.has_value());

    // Less than a second after it, with the request completed: nothing sent, not pending.
    clocks.advance_ms(999);
    auto fourth = state.request_native_capture_checkpoint();
    ASSERT_TRUE(fourth.has_value());
    EXPECT_FALSE(fourth->ticket.has_value());
    EXPECT_FALSE(fourth->reply.pending);
    // A whole second after it: sent.
    clocks.advance_ms(1);
    auto fifth = state.request_native_capture_checkpoint();
    ASSERT_TRUE(fifth && fifth->ticket);
}

TEST_F(CaptureStateTest, CheckpointAcceptanceRule) {
    auto owner = attach_native_worker();
    run_native_capture();
    const std::uint64_t session = state.capture_session_id;
    protocol::CaptureCoverage coverage;
    coverage.capture_session_id = session;
    const native_capture::NativeCheckpoint kept{coverage, nullptr};

    ASSERT_TRUE(state.request_native_capture_checkpoint());
    state.complete_native_capture_checkpoint(session, kept);
    ASSERT_TRUE(state.latest_native_checkpoint.has_value());

    // An answer for another session is dropped and changes nothing.
    clocks.advance_ms(1000);
    (void)owner.requests->try_recv();
    ASSERT_TRUE(state.request_native_capture_checkpoint()->ticket);
    protocol::CaptureCoverage other = coverage;
    other.applied_records = 99;
    // A checkpoint for another session id is ignored. The request stays pending and the stored
    // coverage keeps its 0 applied records.
    state.complete_native_capture_checkpoint(session + 1, native_capture::NativeCheckpoint{other, nullptr});
    EXPECT_TRUE(state.checkpoint_request_pending);
    EXPECT_EQ(state.latest_native_checkpoint->coverage, coverage);

    // An answer that arrives while a restart is pending is not kept.
    state.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    // Under a pending restart the answer still ends the request, but the stored checkpoint is
    // cleared, not replaced.
    state.complete_native_capture_checkpoint(session, native_capture::NativeCheckpoint{other, nullptr});
    EXPECT_FALSE(state.checkpoint_request_pending);
    EXPECT_FALSE(state.latest_native_checkpoint.has_value());
}

TEST_F(CaptureStateTest, CheckpointRequestRefusedWhenTheQueueIsFull) {
    auto owner = attach_native_worker();
    run_native_capture();
    ASSERT_TRUE(state.request_native_capture_checkpoint()->ticket);
    // The worker has not taken the request yet, but the state was told it completed.
    state.complete_native_capture_checkpoint(state.capture_session_id, std::nullopt);
    clocks.advance_ms(1000);
    const auto asked_at = state.last_checkpoint_request_at;
    drain_wake_bytes(owner);

    // The queue refuses the new request. The reply has no ticket and is not pending, the last
    // request time does not move, and no wake byte is sent, so the next call may try again.
    auto refused = state.request_native_capture_checkpoint();
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->ticket.has_value());
    EXPECT_FALSE(refused->reply.pending);
    EXPECT_FALSE(state.checkpoint_request_pending);
    EXPECT_EQ(state.last_checkpoint_request_at, asked_at);
    EXPECT_EQ(drain_wake_bytes(owner), 0u);
    // A new native run asks again at once.
    (void)owner.requests->try_recv();
    // Once the worker has read the old request and a new run has opened, a request gets a ticket
    // at once.
    state.begin_native_capture_session();
    ASSERT_TRUE(state.mark_native_capture_open(clocks.wall_ms));
    EXPECT_TRUE(state.request_native_capture_checkpoint()->ticket);
}

TEST(NativeCaptureControl, RequestDroppedUnansweredClosesItsCompletion) {
    auto channels = native_capture::make_native_capture_channels();
    ASSERT_TRUE(channels.has_value()) << channels.error();
    auto& [control, owner] = *channels;
    // The worker's control descriptor is close-on-exec and non-blocking, so reads such as
    // drain_wake_bytes return instead of waiting.
    EXPECT_NE(::fcntl(owner.control.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(owner.control.get(), F_GETFL) & O_NONBLOCK, 0);

    auto ticket = control.request_checkpoint(3, 10);
    ASSERT_TRUE(ticket.has_value());
    // While one request is held, a second is refused, whatever its arguments.
    EXPECT_FALSE(control.request_checkpoint(3, 10).has_value());  // one request at a time
    // The request is taken off the queue and destroyed without sending its completion. The
    // ticket's wait then ends at once with Closed rather than running out its second.
    owner.requests->try_recv().reset();
    auto waited = ticket->completion->recv_timeout(std::chrono::seconds(1));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error(), quillvane_support::RecvFailure::Closed);
    EXPECT_EQ(drain_wake_bytes(owner), 1u);

    // Closed on the worker's side: no request goes out.
    owner.requests->close();
    // After the worker closes its request queue, nothing is sent and no ticket is returned.
    EXPECT_FALSE(control.request_checkpoint(4, 10).has_value());
}

// ---- speed test ----

speed_test::WindowRequest window_request(std::uint64_t id, std::uint64_t starts_ms) {
    // A download test: its bytes are the server's packets to the test's local port.
    return {id, starts_ms, false, {*quillvane_support::SocketAddress::parse("192.0.2.2:31800")},
            *quillvane_support::SocketAddress::parse("198.51.100.10:443")};
}

class SpeedTestControlTest : public CaptureStateTest {
protected:
    // Records child 4000 before each test, so a packet source counts as running and arming can
    // succeed.
    void SetUp() override { state.begin_packet_command_capture_session(4000); }

    // Arms window `id` starting 1000 ms from now: its end lies 6000 ms after arming.
    void arm(std::uint64_t id) {
        ASSERT_TRUE(state.arm_speed_test_capture(window_request(id, clocks.wall_ms + 1000), {}, clocks.wall_ms));
    }
};

TEST_F(SpeedTestControlTest, ArmingNeedsARunningPacketSource) {
    state.packet_capture_child_pid.reset();
    // With no child and no native run, arming is refused. A running native capture alone is
    // enough.
    EXPECT_FALSE(state.arm_speed_test_capture(window_request(1, clocks.wall_ms), {}, clocks.wall_ms));
    state.native_capture_running = true;
    EXPECT_TRUE(state.arm_speed_test_capture(window_request(1, clocks.wall_ms), {}, clocks.wall_ms));
}

TEST_F(SpeedTestControlTest, ArmingWaitsFiveSecondsAfterTheWindowEnd) {
    arm(1);
    // 10999 ms after arming is 4999 ms past the window's end. The old window blocks a new one and
    // stays armed.
    clocks.advance_ms(6000 + 4999);
    EXPECT_FALSE(state.arm_speed_test_capture(window_request(2, clocks.wall_ms + 10), {}, clocks.wall_ms));
    EXPECT_EQ(state.speed_test_window->id(), 1u);
    clocks.advance_ms(1);
    // A refused request now drops the stale window.
    EXPECT_FALSE(state.arm_speed_test_capture(window_request(2, clocks.wall_ms + 6001), {}, clocks.wall_ms));
    EXPECT_FALSE(state.speed_test_window.has_value());
    EXPECT_TRUE(state.arm_speed_test_capture(window_request(3, clocks.wall_ms), {}, clocks.wall_ms));
    EXPECT_EQ(state.speed_test_window->id(), 3u);
}

TEST_F(SpeedTestControlTest, ReadInterval) {
    struct Case {
        const char* name;
        std::uint64_t read_after_ms;     // on both clocks
        std::int64_t wall_drift_ms;       // the wall clock's extra step
        std::uint64_t id;
        bool bytes;
        bool still_armed;
    };
    const Case cases[] = {
        {"1 ms before the end", 5999, 0, 1, false, true},
        {"at the end", 6000, 0, 1, true, false},
        {"last moment", 10999, 0, 1, true, false},
        {"5000 ms after the end", 11000, 0, 1, false, true},
        {"another id", 6000, 0, 2, false, true},
        {"wall clock 50 ms ahead", 6000, 50, 1, true, false},
        {"wall clock 50 ms behind", 6000, -50, 1, true, false},
        {"wall clock 51 ms ahead", 6000, 51, 1, false, false},
        {"wall clock 51 ms behind", 6000, -51, 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.speed_test_window.reset();
        arm(1);
        clocks.advance_ms(c.read_after_ms);
        // Adding a negative drift cast to uint64_t wraps modulo 2^64, so -50 subtracts 50 from the
        // wall clock without signed arithmetic.
        clocks.wall_ms += static_cast<std::uint64_t>(c.wall_drift_ms);
        auto bytes = state.finish_speed_test_capture(c.id);
        EXPECT_EQ(bytes.has_value(), c.bytes);
        EXPECT_EQ(state.speed_test_window.has_value(), c.still_armed);
    }
}

TEST_F(SpeedTestControlTest, CancelDropsOnlyTheGivenWindow) {
    arm(8);
    // An id that does not match leaves the armed window in place. Only the armed id cancels.
    state.cancel_speed_test_capture(7);
    EXPECT_TRUE(state.speed_test_window.has_value());
    state.cancel_speed_test_capture(8);
    EXPECT_FALSE(state.speed_test_window.has_value());
    // A new window can be armed at once after a cancel.
    arm(9);
}

// ---- the packet path ----

struct PacketCase {
    const char* name;
    fb::Bytes packet;
    const char* src;
    const char* dst;
    std::uint16_t src_port;
    std::uint16_t dst_port;
    std::uint8_t protocol;
    bool handed_off;
    std::uint64_t rx_192;  // throughput of 192.0.2.2 after the packet
    std::uint64_t tx_192;
};

fb::Bytes fill(std::size_t n, std::uint8_t value = 0xA5) { return fb::Bytes(n, value); }

// ICMP header: type, zero code, two zero checksum bytes, identifier, sequence 1, then the payload.
fb::Bytes icmp(std::uint8_t type, std::uint16_t identifier, const fb::Bytes& payload) {
    fb::Bytes out{type, 0, 0, 0};
    fb::put16(out, identifier);
    fb::put16(out, 1);
    fb::append(out, payload);
    return out;
}

TEST_F(CaptureStateTest, PacketPathDecidesSidesCountsAndDropsOwnTraffic) {
    const fb::V4 local{192, 0, 2, 2};
    const fb::V4 remote{198, 51, 100, 10};
    const fb::Bytes tcp_out = fb::ipv4(local, remote, 6, fb::tcp(50000, 443, fill(10, 0)));
    const fb::Bytes tcp_in = fb::ipv4(remote, local, 6, fb::tcp(443, 50000, fill(30, 0)));
    const fb::Bytes speed_test_out = fb::ipv4(local, remote, 6, fb::tcp(31800, 443, fill(10, 0)));
    const fb::Bytes trace_tcp_out = fb::ipv4(local, remote, 6, fb::tcp(37254, 80, {}));
    const fb::Bytes trace_udp_out = fb::ipv4(local, remote, 17, fb::udp(33435, 33434, fill(4, 0)));
    const fb::Bytes ordinary_udp = fb::ipv4(local, remote, 17, fb::udp(33435, 53, fill(4, 0)));
    const fb::Bytes trace_echo = fb::ipv4(local, remote, 1, icmp(8, 0x5953, fill(16)));
    const fb::Bytes ping = fb::ipv4(local, remote, 1, icmp(8, 0x1234, fill(16, 0)));
    const fb::Bytes time_exceeded = fb::ipv4(remote, local, 1, icmp(11, 0, fb::ipv4(local, remote, 17, fb::udp(50000, 53, {}))));
    const fb::Bytes unreachable = fb::ipv4(remote, local, 1, icmp(3, 0, fb::ipv4(local, remote, 6, fb::tcp(50000, 443, {}))));
    const fb::Bytes gre = fb::ipv4(local, remote, 47, fill(8, 0));

    const auto out = tcp_out.size(), in = tcp_in.size();
    const PacketCase cases[] = {
        {"outbound tcp", tcp_out, "192.0.2.2", "198.51.100.10", 50000, 443, 6, true, 0, out},
        {"inbound tcp", tcp_in, "198.51.100.10", "192.0.2.2", 443, 50000, 6, true, in, out},
        {"both on the device", tcp_out, "192.0.2.2", "127.0.0.1", 50000, 443, 6, false, in, out},
        {"both remote", tcp_out, "198.51.100.9", "198.51.100.10", 50000, 443, 6, false, in, out},
        {"mapped local text: no counter, still evidence", tcp_out, "::ffff:192.0.2.2", "198.51.100.10", 50000, 443, 6,
         true, in, out},
        {"speed-test connection: counted, not evidence", speed_test_out, "192.0.2.2", "198.51.100.10", 31800, 443, 6,
         false, in, out + speed_test_out.size()},
        {"trace tcp probe", trace_tcp_out, "192.0.2.2", "198.51.100.10", 37254, 80, 6, false, in,
         out + speed_test_out.size() + trace_tcp_out.size()},
    };
    std::uint64_t rx = 0, tx = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStateInspector::forget_flow_input(state);
        // The length field is the packet size plus 14, but the expected counters grow by the
        // packet's byte size alone. So throughput counts the bytes viewed, not the length field.
        PacketFlowObservation obs{c.src, c.dst, fb::view(c.packet), 1000, static_cast<std::uint32_t>(c.packet.size() + 14),
                                  c.src_port, c.dst_port, c.protocol};
        state.observe_packet_flow_ref(obs);
        EXPECT_EQ(CaptureStateInspector::handed_off(state), c.handed_off);
        rx = c.rx_192;
        tx = c.tx_192;
        EXPECT_EQ(state.local_ip_throughput["192.0.2.2"], (state::LocalIpThroughput{rx, tx}));
    }

    // The rest only for whether they reach the evidence.
    const struct {
        const char* name;
        const fb::Bytes& packet;
        bool outbound;
        std::uint16_t local_port, remote_port;
        std::uint8_t protocol;
        bool handed_off;
    } more[] = {
        {"trace udp probe", trace_udp_out, true, 33435, 33434, 17, false},
        {"ordinary udp", ordinary_udp, true, 33435, 53, 17, true},
        {"trace echo", trace_echo, true, 0, 0, 1, false},
        {"ordinary ping", ping, true, 0, 0, 1, true},
        {"time exceeded", time_exceeded, false, 0, 0, 1, false},
        {"unreachable", unreachable, false, 0, 0, 1, false},
        {"gre", gre, true, 0, 0, 47, true},
    };
    for (const auto& c : more) {
        SCOPED_TRACE(c.name);
        CaptureStateInspector::forget_flow_input(state);
        const char* src = c.outbound ? "192.0.2.2" : "198.51.100.10";
        const char* dst = c.outbound ? "198.51.100.10" : "192.0.2.2";
        const std::uint16_t src_port = c.outbound ? c.local_port : c.remote_port;
        const std::uint16_t dst_port = c.outbound ? c.remote_port : c.local_port;
        state.observe_packet_flow_ref({src, dst, fb::view(c.packet), 1000, 99, src_port, dst_port, c.protocol});
        EXPECT_EQ(CaptureStateInspector::handed_off(state), c.handed_off);
    }
}

// Packets of many concurrent flows, both directions, in turns, give each flow the evidence
// the same packets give flow after flow; also after the local addresses changed, which makes
// every kept derivation from the packets' texts stale. (Test builds also check each kept
// derivation against a fresh one.)
TEST(PacketPathFacts, InterleavedFlowsGiveTheEvidenceOfFlowsOneByOne) {
    constexpr std::uint16_t FLOWS = 1500;
    struct Packet {
        std::string src, dst;
        fb::Bytes bytes;
        std::uint16_t src_port, dst_port;
    };
    std::vector<std::vector<Packet>> flows(FLOWS);
    for (std::uint16_t f = 0; f < FLOWS; ++f) {
        const fb::V4 remote{198, 51, static_cast<std::uint8_t>(100 + f / 250), static_cast<std::uint8_t>(1 + f % 250)};
        const std::string remote_text = fmt::format("198.51.{}.{}", 100 + f / 250, 1 + f % 250);
        const auto port = static_cast<std::uint16_t>(20000 + f);
        for (int round = 0; round < 3; ++round) {
            flows[f].push_back({"192.0.2.2", remote_text, fb::ipv4(fb::CLIENT4, remote, 6, fb::tcp(port, 443, fb::Bytes(10, 0))),
                                port, 443});
            flows[f].push_back({remote_text, "192.0.2.2", fb::ipv4(remote, fb::CLIENT4, 6, fb::tcp(443, port, fb::Bytes(30, 0))),
                                443, port});
        }
    }
    auto feed = [](CaptureState& state, const Packet& p) {
        state.observe_packet_flow_ref(
            {p.src, p.dst, fb::view(p.bytes), 1000, static_cast<std::uint32_t>(p.bytes.size()), p.src_port, p.dst_port, 6});
    };
    // Packets per flow key, from the evidence.
    auto packets_per_flow = [](const CaptureState& state) {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [key, entry] : state.flow_evidence) {
            // Evidence keys are flattened to endpoint plus local port, summing packets over all
            // activity buckets. Both states must match key by key.
            for (const auto& bucket : entry.activity.buckets()) out[key.endpoint + "/" + std::to_string(*key.local_port)] += bucket.packets;
        }
        return out;
    };
    TestClocks clocks_a, clocks_b;
    CaptureState interleaved{environment_for(clocks_a)};
    CaptureState one_by_one{environment_for(clocks_b)};
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t step = 0; step < flows[0].size(); ++step) {
            for (const auto& flow : flows) feed(interleaved, flow[step]);
        }
        for (const auto& flow : flows) {
            for (const auto& packet : flow) feed(one_by_one, packet);
        }
        const auto expected = packets_per_flow(one_by_one);
        ASSERT_EQ(expected.size(), FLOWS);
        EXPECT_EQ(packets_per_flow(interleaved), expected);
        // Each flow sends 3 rounds of two packets, 6 per pass, so after the second pass every flow
        // has 12.
        EXPECT_EQ(expected.begin()->second, 6u * (pass + 1));
        for (auto* state : {&interleaved, &one_by_one}) {
            state->apply_local_addresses(STATE_WALL_START_MS + 1, {"127.0.0.1", "::1", "localhost", "192.0.2.2", "192.0.2.3"}, {});
        }
    }
}

TEST_F(CaptureStateTest, HandedOffObservationCarriesTheLocalAndRemoteSides) {
    const fb::V6 local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const fb::Bytes inbound = fb::ipv6(fb::SERVER6, local, 17, fb::udp(53, 40000, fill(20, 0)));
    clocks.wall_ms = STATE_WALL_START_MS + 77;
    state.observe_packet_flow_ref({"2001:db8:1::10", "2001:db8::2", fb::view(inbound), 5, 321, 53, 40000, 17});
    ASSERT_EQ(state.flow_evidence.size(), 1u);
    {
        const auto& [key, entry] = *state.flow_evidence.begin();
        // ICMP-free UDP keys carry the local IP, the local port, the formatted remote endpoint and
        // the protocol.
        EXPECT_EQ(key, (quillvane_capture_helper::helper_runtime::FlowEvidenceKey{"2001:db8::2", 40000,
                                                                                 "[2001:db8:1::10]:53 (UDP)", 17}));
        // The evidence gets wall-clock time, not the packet's.
        EXPECT_EQ(entry.last_seen_ms, STATE_WALL_START_MS + 77);
        // The activity holds the observation's 321, its length field, while the throughput below
        // holds the packet's byte size.
        EXPECT_EQ(entry.activity.totals(STATE_WALL_START_MS + 77).bytes_5s, 321u);
    }
    EXPECT_EQ(state.local_ip_throughput["2001:db8::2"].rx_bytes, inbound.size());

    // Ports only for TCP and UDP.
    const fb::Bytes ping = fb::ipv6(local, fb::SERVER6, 58, icmp(128, 0x1234, fill(8, 0)));
    // ICMPv6 is keyed as protocol 1 with no local port, although the observation gave port 128.
    state.observe_packet_flow_ref({"2001:db8::2", "2001:db8:1::10", fb::view(ping), 5, 48, 128, 0, 58});
    ASSERT_EQ(state.flow_evidence.size(), 2u);
    EXPECT_TRUE(state.flow_evidence.contains(
        quillvane_capture_helper::helper_runtime::FlowEvidenceKey{"2001:db8::2", std::nullopt, "[2001:db8:1::10]:ICMP", 1}));
}

// The packets of one observation share what was derived from its texts, until the local
// addresses change: then the next packet is judged under the new set.
TEST_F(CaptureStateTest, RepeatedObservationsFollowTheLocalAddresses) {
    const fb::Bytes packet = fb::ipv4({192, 0, 2, 2}, {192, 0, 2, 77}, 6, fb::tcp(50000, 443, fill(10, 0)));
    const PacketFlowObservation obs{"192.0.2.2", "192.0.2.77", fb::view(packet), 1000, 54, 50000, 443, 6};
    auto local_side = [&]() -> std::string {
        CaptureStateInspector::forget_flow_input(state);
        state.observe_packet_flow_ref(obs);
        return state.flow_evidence.empty() ? "" : state.flow_evidence.begin()->first.local_ip;
    };
    EXPECT_EQ(local_side(), "192.0.2.2");
    EXPECT_EQ(local_side(), "192.0.2.2");
    // Once the remote also becomes local, both sides are on the device and nothing is handed off.
    state.apply_local_addresses(clocks.wall_ms, {"127.0.0.1", "192.0.2.2", "192.0.2.77"}, {});
    EXPECT_EQ(local_side(), "");  // both sides on the device
    state.apply_local_addresses(clocks.wall_ms, {"127.0.0.1", "192.0.2.77"}, {});
    EXPECT_EQ(local_side(), "192.0.2.77");
    EXPECT_EQ(state.flow_evidence.begin()->first.endpoint, "192.0.2.2:50000");
}

TEST(CaptureStateTiming, EveryObservationIsTimedWhileDiagnosticsAreOn) {
    TestClocks clocks;
    auto environment = environment_for(clocks);
    // Every reading of the monotonic clock moves it 7 microseconds on.
    environment.monotonic_ns = [&clocks] { return clocks.monotonic_ns += 7'000; };
    CaptureState state(std::move(environment));
    const fb::Bytes packet = fb::ipv4({192, 0, 2, 2}, {198, 51, 100, 10}, 6, fb::tcp(50000, 443, {}));
    auto observe = [&](const char* src, const char* dst, std::uint16_t src_port) {
        state.observe_packet_flow_ref({src, dst, fb::view(packet), 0, 40, src_port, 443, 6});
    };
    const auto& counters = state.timing_stats.packet_flow_observe;

    observe("192.0.2.2", "198.51.100.10", 50000);
    // With diagnostics off, observing reads no timing into the counters.
    EXPECT_EQ(counters, quillvane_capture::stats::TimingCounters{});

    state.timing_diagnostics.set(true, 1000, clocks.wall_ms);
    observe("192.0.2.2", "198.51.100.10", 50000);  // evidence
    observe("192.0.2.2", "127.0.0.1", 50000);      // both on the device
    observe("198.51.100.9", "198.51.100.10", 50000);  // both remote
    observe("192.0.2.2", "198.51.100.10", 31800);  // own traffic
    // The evidence observation also reads the clock for its evidence update (start, the DNS
    // name table's time, end): 28 microseconds; the three dropped ones 7 each.
    EXPECT_EQ(counters, (quillvane_capture::stats::TimingCounters{4, 49, 28}));
    EXPECT_EQ(state.timing_stats.flow_evidence_update, (quillvane_capture::stats::TimingCounters{1, 14, 14}));
    EXPECT_EQ(state.timing_stats.packet_ndpi_classification, quillvane_capture::stats::TimingCounters{});

    // At the expiry the switch turns itself off and nothing more is measured.
    clocks.wall_ms += 1000;
    observe("192.0.2.2", "198.51.100.10", 50000);
    EXPECT_EQ(counters.count, 4u);
    EXPECT_FALSE(state.timing_diagnostics.enabled);
    EXPECT_EQ(state.timing_diagnostics.expires_at_ms, std::nullopt);
}

TEST_F(CaptureStateTest, ThroughputSaturates) {
    const fb::Bytes packet = fb::ipv4({192, 0, 2, 2}, {198, 51, 100, 10}, 6, fb::tcp(50000, 443, {}));
    state.local_ip_throughput["192.0.2.2"].tx_bytes = U64_MAX - 1;
    // The packet adds its 40 bytes, but the counter stops at the maximum instead of wrapping.
    state.observe_packet_flow_ref({"192.0.2.2", "198.51.100.10", fb::view(packet), 0, 40, 50000, 443, 6});
    EXPECT_EQ(state.local_ip_throughput["192.0.2.2"].tx_bytes, U64_MAX);
}

TEST_F(SpeedTestControlTest, WindowSeesOwnTrafficUntilFiveSecondsAfterItsEnd) {
    const fb::V4 local{192, 0, 2, 2};
    const fb::V4 server{198, 51, 100, 10};
    const std::uint64_t armed = clocks.wall_ms;
    arm(5);  // the span runs from armed + 1000 to armed + 6000
    const fb::Bytes test_in = fb::ipv4(server, local, 6, fb::tcp(443, 31800, fill(100, 0)));
    // The window judges by the packet's own timestamp, here 2000 ms after arming, not by the
    // clocks. Its bytes are counted into the window and kept from the evidence.
    state.observe_packet_flow_ref({"198.51.100.10", "192.0.2.2", fb::view(test_in), armed + 2000, 1,
                                   443, 31800, 6});
    EXPECT_FALSE(CaptureStateInspector::handed_off(state));
    EXPECT_EQ(state.speed_test_window->snapshot().test_bytes, test_in.size());

    // A packet stamped 5000 ms after the end drops the window.
    state.observe_packet_flow_ref({"198.51.100.10", "192.0.2.2", fb::view(test_in), armed + 10999, 1,
                                   443, 31800, 6});
    ASSERT_TRUE(state.speed_test_window.has_value());
    // A packet stamped 11000 ms after arming, 5000 past the window's end, drops the window. One
    // stamped 1 ms earlier does not.
    state.observe_packet_flow_ref({"198.51.100.10", "192.0.2.2", fb::view(test_in), armed + 11000, 1,
                                   443, 31800, 6});
    EXPECT_FALSE(state.speed_test_window.has_value());
}

TEST_F(SpeedTestControlTest, ReadBytesOfArmedWindow) {
    const std::uint64_t armed = clocks.wall_ms;
    arm(6);
    const fb::Bytes test_in = fb::ipv4({198, 51, 100, 10}, {192, 0, 2, 2}, 6, fb::tcp(443, 31800, fill(60, 0)));
    // Stamped 1 ms before the window's end, so it counts. The read at the end returns exactly that
    // packet's size.
    state.observe_packet_flow_ref({"198.51.100.10", "192.0.2.2", fb::view(test_in), armed + 5999, 1, 443, 31800, 6});
    clocks.advance_ms(6000);
    auto bytes = state.finish_speed_test_capture(6);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->test_bytes, test_in.size());
    EXPECT_FALSE(state.finish_speed_test_capture(6).has_value());  // used up
}

// ---- the shared state and its poisoned mutex ----

TEST(SharedCaptureState, PoisonedMutexAnswersWithDefaults) {
    TestClocks clocks;
    auto made = CaptureState::with_ndpi_classifier(environment_for(clocks));
    ASSERT_TRUE(made.has_value()) << made.error();
    const state::SharedCaptureState shared = *made;

    // Before: every path works on the state.
    EXPECT_EQ(state::capture_status_or_default(shared).discovered_local_ips.size(), MACHINE_ADDRESSES.size());
    // For an action that returns nothing, the call reports whether it ran. For one that returns a
    // value, it gives an optional, as further on.
    EXPECT_TRUE(state::with_capture_state(shared, [](CaptureState& s) {
        s.request_packet_capture_restart_with_reason(HelperPacketCaptureRestartReason::TopologyChanged);
    }));
    EXPECT_TRUE(state::lock_capture_state(shared, state::POISONED_LOCK_MESSAGE).has_value());

    // A thread fails inside a held lock.
    EXPECT_THROW(state::with_capture_state(shared,
                                           [](CaptureState& s) -> bool {
                                               s.packet_restart_generation = 99;
                                               throw std::runtime_error("failed inside");
                                           }),
                 std::runtime_error);
    ASSERT_TRUE(shared->is_poisoned());

    // Each message constant chooses the error text returned for the poisoned lock.
    auto startup = state::lock_capture_state(shared, state::POISONED_LOCK_MESSAGE);
    ASSERT_FALSE(startup.has_value());
    EXPECT_EQ(startup.error(), "poisoned lock: another task failed inside");
    auto capture = state::lock_capture_state(shared, state::CAPTURE_STATE_LOCK_POISONED);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error(), "capture state lock poisoned");

    // Commands still answer: the status of a helper whose capture never started; actions
    // on the state do not run.
    EXPECT_EQ(state::capture_status_or_default(shared), protocol::HelperCaptureStatusRecord::make_default());
    bool ran = false;
    EXPECT_FALSE(state::with_capture_state(shared, [&](CaptureState&) { ran = true; }));
    EXPECT_EQ(state::with_capture_state(shared, [&](CaptureState& s) { return s.arm_speed_test_capture(
                                                     window_request(1, clocks.wall_ms), {}, clocks.wall_ms); }),
              std::nullopt);
    EXPECT_FALSE(ran);
    // The lock was let go each time: the mutex can still be taken.
    auto guard = shared->lock();
    EXPECT_FALSE(guard.has_value());
}

}  // namespace
