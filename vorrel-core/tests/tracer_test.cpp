// Builder checks and defaults, the engine's error texts and kinds, and the per-thread
// receive-timing counters.
#include "vorrel-core/tracer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_network.hpp"
#include "vorrel-core/clock.hpp"

using namespace vorrel_core;
using namespace vorrel_core::testing;
using namespace std::chrono_literals;

// Pins every default of a fresh builder and the state of a tracer before any run: no source
// address, no hops, no error, and exactly one flow.
TEST(Builder, DefaultsBuildAnIcmpTracer) {
    Builder b(ip("198.51.100.7"));
    const auto& s = b.settings();
    EXPECT_EQ(s.protocol, Protocol::Icmp);
    EXPECT_EQ(s.privilege_mode, PrivilegeMode::Privileged);
    EXPECT_EQ(s.packet_size.value, 84);
    EXPECT_EQ(s.payload_pattern.value, 0);
    EXPECT_EQ(s.read_timeout, 10ms);
    EXPECT_EQ(s.tcp_connect_timeout, 1s);
    EXPECT_EQ(s.first_ttl.value, 1);
    EXPECT_EQ(s.max_ttl.value, 64);
    EXPECT_EQ(s.grace_duration, 100ms);
    EXPECT_EQ(s.max_inflight.value, 24);
    EXPECT_EQ(s.initial_sequence.value, 33434);
    EXPECT_EQ(s.multipath_strategy, MultipathStrategy::Classic);
    EXPECT_EQ(s.port_direction, PortDirection::none());
    EXPECT_EQ(s.min_round_duration, 1s);
    EXPECT_EQ(s.max_round_duration, 1s);
    EXPECT_EQ(s.max_samples, 256u);
    EXPECT_EQ(s.max_flows, 64u);
    EXPECT_FALSE(s.max_rounds);
    EXPECT_TRUE(s.ttl_plan.empty());

    // Defaults alone must build, which also shows ICMP needs no port direction.
    auto tracer = b.build();
    ASSERT_TRUE(tracer);
    EXPECT_FALSE(tracer->source_addr());
    const auto snapshot = tracer->snapshot();
    EXPECT_TRUE(snapshot.hops().empty());
    EXPECT_FALSE(snapshot.error());
    EXPECT_EQ(snapshot.flows().size(), 1u);
}

// Each case starts from a fresh builder with defaults, so it sees only its own settings. Where
// several settings are wrong, the expected text shows which check fires first: first_ttl 255 with
// max_ttl 255 reports first_ttl. A first_ttl above max_ttl is not rejected.
TEST(Builder, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Builder&)> setup;
        const char* error;  // nullptr: builds
    } cases[] = {
        {"udp without ports", [](Builder& b) { b.protocol(Protocol::Udp); },
         "invalid config: port_direction may not be None for udp protocol"},
        {"tcp without ports", [](Builder& b) { b.protocol(Protocol::Tcp); },
         "invalid config: port_direction may not be None for tcp protocol"},
        {"icmp without ports", [](Builder&) {}, nullptr},
        {"first_ttl 255 wins over max_ttl 255",
         [](Builder& b) { b.first_ttl(TimeToLive(255)).max_ttl(TimeToLive(255)); },
         "invalid config: first_ttl 255 > 254"},
        {"first_ttl 254", [](Builder& b) { b.first_ttl(TimeToLive(254)).max_ttl(TimeToLive(254)); }, nullptr},
        {"first_ttl 0 has no hop", [](Builder& b) { b.first_ttl(TimeToLive(0)); }, "invalid config: first_ttl 0 < 1"},
        {"first_ttl above max_ttl", [](Builder& b) { b.first_ttl(TimeToLive(20)).max_ttl(TimeToLive(10)); }, nullptr},
        {"max_ttl 255", [](Builder& b) { b.max_ttl(TimeToLive(255)); }, "invalid config: max_ttl 255 > 254"},
        {"initial_sequence 64511", [](Builder& b) { b.initial_sequence(Sequence(64511)); }, nullptr},
        {"initial_sequence 64512", [](Builder& b) { b.initial_sequence(Sequence(64512)); },
         "invalid config: initial_sequence 64512 > 64511"},
        {"max_inflight 0 and odd sizes pass",
         [](Builder& b) { b.max_inflight(MaxInflight(0)).packet_size(PacketSize(2)).grace_duration(0s); }, nullptr},
        {"tcp with both ports fixed",
         [](Builder& b) { b.protocol(Protocol::Tcp).port_direction(PortDirection::fixed_both(Port(1), Port(2))); },
         "invalid config: port_direction FixedBoth is not supported for tcp protocol with Classic strategy"},
        {"classic udp with both ports fixed",
         [](Builder& b) { b.protocol(Protocol::Udp).port_direction(PortDirection::fixed_both(Port(1), Port(2))); },
         "invalid config: port_direction FixedBoth is not supported for udp protocol with Classic strategy"},
        {"max_round_probes 0", [](Builder& b) { b.max_round_probes(0); },
         "invalid config: max_round_probes 0 not in 1..512"},
        {"max_round_probes 513", [](Builder& b) { b.max_round_probes(513); },
         "invalid config: max_round_probes 513 not in 1..512"},
        {"max_round_probes 1", [](Builder& b) { b.max_round_probes(1); }, nullptr},
        {"dublin udp with both ports fixed",
         [](Builder& b) {
             b.protocol(Protocol::Udp)
                 .multipath_strategy(MultipathStrategy::Dublin)
                 .port_direction(PortDirection::fixed_both(Port(1), Port(2)));
         },
         nullptr},
    };
    for (const auto& c : cases) {
        Builder b(ip("198.51.100.7"));
        c.setup(b);
        auto built = b.build();
        // Every rejection must carry the exact text and the BadConfig variant.
        if (c.error) {
            ASSERT_FALSE(built) << c.name;
            EXPECT_EQ(built.error().to_string(), c.error) << c.name;
            EXPECT_EQ(built.error().variant(), error::Error::Variant::BadConfig) << c.name;
        } else {
            // The streamed message, including `built.error()`, is evaluated only when the
            // expectation fails.
            EXPECT_TRUE(built) << c.name << ": " << built.error().to_string();
        }
    }
}

// `ttl_plan` drops 0 and collapses repeats, so {0,3,3,200} becomes {3,200}. Each call replaces the
// plan rather than adding to it.
TEST(Builder, TtlPlanIgnoresZeroAndDuplicates) {
    Builder b(ip("198.51.100.7"));
    const std::uint8_t ttls[] = {0, 3, 3, 200};
    b.ttl_plan(ttls);
    TtlPlan expected;
    expected.insert(TimeToLive(3));
    expected.insert(TimeToLive(200));
    EXPECT_EQ(b.settings().ttl_plan, expected);
    // Asking from 4 skips ahead to 200; past the last entry there is no next TTL.
    EXPECT_EQ(b.settings().ttl_plan.next_at_or_after(TimeToLive(4)), TimeToLive(200));
    EXPECT_FALSE(b.settings().ttl_plan.next_at_or_after(TimeToLive(201)));
    const std::uint8_t zeros[] = {0, 0};
    b.ttl_plan(zeros);
    EXPECT_TRUE(b.settings().ttl_plan.empty());
    // An empty list also clears the plan.
    b.ttl_plan(ttls).ttl_plan({});
    EXPECT_TRUE(b.settings().ttl_plan.empty());
    // Passing nullopt clears a set interface name.
    b.interface("en0").interface(std::nullopt);
    EXPECT_FALSE(b.settings().interface_name);
    // `fixed_both` takes the source port first.
    EXPECT_EQ(PortDirection::fixed_both(Port(7), Port(9)).first.value, 7);  // source first
}

// Checks each error's display text and whether it carries a source text. OS messages come from
// `os_error_text`, so expectations follow the platform's wording.
TEST(EngineErrors, TextsAndKinds) {
    const SocketAddress addr(ip("192.0.2.1"), 36000);
    struct Case {
        error::Error error;
        std::string text;
        bool has_source;
    } cases[] = {
        {error::Error::invalid_packet_size(1025), "invalid packet size: 1025", false},
        {error::Error::packet(PacketError::insufficient("UdpPacket", 8, 4)),
         "invalid packet: insufficient buffer for UdpPacket packet, minimum=8, provided=4", true},
        {error::Error::unknown_interface("en9"), "unknown interface: en9", false},
        {error::Error::bad_config("x"), "invalid config: x", false},
        {error::Error::io(IoError::other(EPERM, IoOperation::SetTtl)),
         "IO error: Failed to set TTL: " + os_error_text(EPERM), true},
        {error::Error::probe_failed(IoError::send_to(ENETUNREACH, addr)),
         "Probe failed to send: Sendto error for 192.0.2.1:36000: " + os_error_text(ENETUNREACH), false},
        {error::Error::io(IoError::bind(EADDRINUSE, addr)),
         "IO error: Bind error for 192.0.2.1:36000: " + os_error_text(EADDRINUSE), true},
        {error::Error::io(IoError::connect(ECONNREFUSED, addr)),
         "IO error: Connect error for 192.0.2.1:36000: " + os_error_text(ECONNREFUSED), true},
        {error::Error::insufficient_capacity(), "insufficient buffer capacity", false},
        {error::Error::address_in_use(addr), "address 192.0.2.1:36000 in use", false},
        {error::Error::invalid_source_addr(ip("2001:db8::1")), "source IP address 2001:db8::1 could not be bound",
         false},
        {error::Error::missing_addr(), "missing address from socket call", false},
        {error::Error::other("failed to set source_addr"), "tracer error: failed to set source_addr", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.source_text().has_value(), c.has_source) << c.text;
    }
    // `cases[5]` is the probe_failed case; its I/O error keeps the raw errno.
    EXPECT_EQ(cases[5].error.io_error()->os_error, ENETUNREACH);

    using K = error::ErrorKind;
    // EHOSTUNREACH maps to a dedicated kind that is not equal to the std HostUnreachable kind,
    // while EAGAIN and EADDRINUSE map to std kinds.
    EXPECT_EQ(K::from_errno(EHOSTUNREACH), K::host_unreachable());
    EXPECT_NE(K::from_errno(EHOSTUNREACH), K::std(error::StdKind::HostUnreachable));
    EXPECT_EQ(K::from_errno(ENETUNREACH), K::net_unreachable());
    EXPECT_EQ(K::from_errno(EINPROGRESS), K::in_progress());
    EXPECT_EQ(K::from_errno(EAGAIN), K::std(error::StdKind::WouldBlock));
    EXPECT_EQ(K::from_errno(EADDRINUSE), K::std(error::StdKind::AddrInUse));
    // EINVAL from setting TOS maps to InvalidInput.
    EXPECT_EQ(IoError::other(EINVAL, IoOperation::SetTos).kind(), K::std(error::StdKind::InvalidInput));
    EXPECT_EQ(to_string(IoOperation::SetUnicastHopsV6), "set unicast hops v6");
    EXPECT_EQ(to_string(Protocol::Udp), "Udp");
    EXPECT_EQ(to_string(PrivilegeMode::Privileged), "Privileged");
}

// Records made on one thread must not show up in another thread's take, in either direction.
TEST(TimingDiagnostics, CountersPerThread) {
    using clock::IcmpRecvObservation;
    using R = clock::TimestampFallbackReason;
    // Resets first, since earlier tests on this thread may have left counts.
    clock::reset_thread_local_trace_timing_diagnostics();
    // A skipped observation is recorded too; the other calls pass a context and fallback reason,
    // and only one carries a timestamp.
    clock::record_icmp_recv_timing_diagnostics(IcmpRecvObservation::skipped(), std::nullopt);
    clock::record_icmp_recv_timing_diagnostics(IcmpRecvObservation::of("ipv4:icmp_recv", R::None), clock::now());
    clock::record_icmp_recv_timing_diagnostics(IcmpRecvObservation::of("ipv4:icmp_recv", R::NoCmsg), std::nullopt);
    clock::record_icmp_recv_timing_diagnostics(IcmpRecvObservation::of("ipv6:icmp_recv", R::NoCmsg), std::nullopt);
    clock::record_icmp_recv_timing_diagnostics(IcmpRecvObservation::of("ipv6:icmp_recv", R::UnsupportedOrParseFailure),
                                               std::nullopt);
    clock::record_tcp_completion_observed();

    // Another thread's counters are its own.
    std::thread([] {
        // The worker sees only its own single TCP completion.
        clock::record_tcp_completion_observed();
        EXPECT_EQ(clock::take_thread_local_trace_timing_diagnostics().tcp_completion_observed, 1u);
    }).join();

    const auto taken = clock::take_thread_local_trace_timing_diagnostics();
    // This is the expected total for the five ICMP records and one TCP completion made on this
    // thread; the worker's completion is absent.
    EXPECT_EQ(taken, (clock::TraceTimingDiagnostics{1, 3, 2, 0, 1, 1}));
    // Taking clears the counters, so an immediate second take is all zeros.
    EXPECT_EQ(clock::take_thread_local_trace_timing_diagnostics(), clock::TraceTimingDiagnostics{});
}

// The line starts with a fixed prefix naming context, reason and timestamp source; the suppressed
// count after it is not pinned.
TEST(TimingDiagnostics, FallbackLineText) {
    auto line = clock::maybe_log_timestamp_fallback("ipv4:icmp_recv", clock::TimestampFallbackReason::NoCmsg,
                                                    (1ull << 62) + 123);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("quillvane trace timestamp fallback: context=ipv4:icmp_recv reason=no-cmsg "
                          "source=userspace_monotonic_now suppressed=",
                          0),
              0u);
    // An immediate second call for the same context and reason, with the next value, yields no
    // line.
    EXPECT_FALSE(clock::maybe_log_timestamp_fallback("ipv4:icmp_recv", clock::TimestampFallbackReason::NoCmsg,
                                                     (1ull << 62) + 124));
}

// `from_realtime` moves a wall-clock time onto the engine's clock by its offset from the wall
// clock at the call, so a wall time a few ms off lands that far from `clock::now()`.
TEST(EngineClock, KernelTimesMoveOntoTheEngineTimeLine) {
    const auto wall = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    // One time just in the past and one just ahead.
    const Duration cases[] = {-3ms, 2ms};
    for (Duration offset : cases) {
        const Instant before = clock::now();
        const Instant mapped = clock::from_realtime(wall + offset);
        const Instant after = clock::now();
        // The mapping is relative to the wall clock at the call, which moved on since `wall`.
        EXPECT_GE(mapped, before + offset - 50ms);
        // The upper bound allows 1 ms slack. With offset -3ms, the result must lie between
        // before-53ms and after-2ms.
        EXPECT_LE(mapped, after + offset + 1ms);
    }
    // Successive reads must never go backwards.
    const Instant first = clock::now();
    const Instant second = clock::now();
    EXPECT_LE(first, second);
}
