// The packet path with an nDPI classifier made of in-process stand-in functions: packet flows
// made, inspected within their budget, frozen and pruned; the endpoint label cache; and what
// happens without nDPI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_label/tests/stand_in/ndpi_stand_in.hpp"

namespace {

namespace state = quillvane_capture_helper::helper_runtime::state;
namespace packet_flows = quillvane_capture_helper::helper_runtime::packet_flows;
namespace stand_in = quillvane_label::ndpi::stand_in;
namespace fb = quillvane_capture::test;
using quillvane_capture::packet::ParsedPacketFrame;
using quillvane_capture_helper::helper_runtime::CachedFlowEvidence;
using quillvane_capture_helper::helper_runtime::FlowEvidenceKey;
using quillvane_label::ndpi::NDpiClassifier;
using state::CaptureState;

constexpr std::uint64_t TABLE_START_MS = 1'700'000'000'000;
const fb::V4 TABLE_CLIENT = fb::CLIENT4;  // 192.0.2.2, on the device
const fb::V4 TABLE_SERVER = fb::SERVER4;  // 198.51.100.10

stand_in::Control& flow_table_control() {
    static stand_in::Control control;
    return control;
}
using FlowTableFake = stand_in::StandIn<flow_table_control>;

constexpr std::uint16_t PROTO_TLS = 91;
constexpr std::uint16_t PROTO_YOUTUBE = 124;

class PacketFlowTableTest : public ::testing::Test {
protected:
    std::atomic<std::uint64_t> wall_ms{TABLE_START_MS};
    stand_in::Control& control = flow_table_control();
    std::unique_ptr<CaptureState> state_ptr;

    void SetUp() override {
        control = stand_in::Control{};
        control.flow_size = 64;
        control.name(PROTO_TLS, "TLS");
        control.name(PROTO_YOUTUBE, "YouTube");
        make_state(true);
    }

    void make_state(bool with_ndpi) {
        state_ptr.reset();
        state::StateEnvironment environment;
        environment.wall_ms = [this] { return wall_ms.load(); };
        environment.monotonic_ns = [this] { return wall_ms.load() * 1'000'000; };
        environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2"}; };
        environment.reverse_dns = state::resolve_no_name;
        std::optional<NDpiClassifier> classifier;
        if (with_ndpi) classifier = *NDpiClassifier::from_functions(FlowTableFake::functions());
        state_ptr = std::make_unique<CaptureState>(std::move(environment), std::move(classifier));
    }
    CaptureState& st() { return *state_ptr; }

    // nDPI's answer from now on: the record's application protocol and whether detection is
    // complete (kind 8 then, else 5).
    void answer(std::uint16_t app, bool complete, const char* info = nullptr) {
        control.packet_record = {};
        control.packet_record.app_protocol = app;
        control.packet_record.detection_state = complete ? 2 : 0;
        control.flow_info = info;
    }

    // One packet at packet time `at` (the wall clock is set to it too).
    void observe(const fb::Bytes& packet, std::uint64_t at) {
        wall_ms = at;
        auto parsed = ParsedPacketFrame::from_l3(fb::view(packet), packet.size());
        ASSERT_TRUE(parsed.has_value());
        st().observe_packet_flow_ref(parsed->flow_observation(at));
    }
    static fb::Bytes out(std::uint8_t protocol, std::uint16_t local_port, const fb::V4& remote, std::uint16_t port) {
        return fb::ipv4(TABLE_CLIENT, remote, protocol,
                        protocol == 6 ? fb::tcp(local_port, port, {}) : fb::udp(local_port, port, {}));
    }
    static fb::Bytes in(std::uint8_t protocol, std::uint16_t local_port, const fb::V4& remote, std::uint16_t port) {
        return fb::ipv4(remote, TABLE_CLIENT, protocol,
                        protocol == 6 ? fb::tcp(port, local_port, {}) : fb::udp(port, local_port, {}));
    }
    const CachedFlowEvidence* evidence(std::uint16_t local_port, std::string endpoint, std::uint8_t protocol) {
        auto it = st().flow_evidence.find(FlowEvidenceKey{"192.0.2.2", local_port, std::move(endpoint), protocol});
        return it == st().flow_evidence.end() ? nullptr : &it->second;
    }
};

TEST_F(PacketFlowTableTest, FlowIsInspectedWithinItsBudgetFrozenOnceNamedAndFreedWhenIdle) {
    const auto& counters = st().packet_capture_stats;
    answer(PROTO_TLS, false);
    // Both directions of the flow, every 10 ms: 50 packets inspected, then a wait.
    std::uint64_t at = TABLE_START_MS;
    for (int i = 0; i < 60; ++i, at += 10) observe(i % 2 ? in(6, 50000, TABLE_SERVER, 443) : out(6, 50000, TABLE_SERVER, 443), at);
    EXPECT_EQ(st().packet_flows.size(), 1u);
    EXPECT_EQ(counters.packet_ndpi_flow_created, 1u);
    EXPECT_EQ(counters.packet_ndpi_attempt_full_feed, 50u);
    EXPECT_EQ(counters.packet_ndpi_skip_backoff_wait, 10u);
    EXPECT_EQ(control.packets, 50u);
    EXPECT_TRUE(control.flow_was_zeroed);
    const auto* e = evidence(50000, "198.51.100.10:443", 6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ndpi_service, "TLS");
    EXPECT_EQ(e->current_kind(), 5);

    // 250 ms after the last inspected packet a burst is granted; nDPI now names the service
    // by deep inspection, and the flow freezes: no more nDPI calls.
    answer(PROTO_YOUTUBE, true);
    const std::uint64_t last_inspected = TABLE_START_MS + 490;
    observe(out(6, 50000, TABLE_SERVER, 443), last_inspected + 250);
    EXPECT_EQ(counters.packet_ndpi_attempt_backoff_grant, 1u);
    EXPECT_EQ(control.packets, 51u);
    for (int i = 0; i < 5; ++i) observe(in(6, 50000, TABLE_SERVER, 443), last_inspected + 260 + i);
    EXPECT_EQ(counters.packet_ndpi_skip_frozen, 5u);
    EXPECT_EQ(control.packets, 51u);
    e = evidence(50000, "198.51.100.10:443", 6);
    EXPECT_EQ(e->ndpi_service, "YouTube");
    EXPECT_EQ(e->current_kind(), 8);

    // Idle: kept at exactly 120000 ms, dropped (and its nDPI flow freed) at the next
    // periodic prune after that, which waits 1000 ms of packet time from the previous one.
    const std::uint64_t last_seen = last_inspected + 264;
    const fb::V4 other{198, 51, 100, 77};
    observe(out(6, 50001, other, 443), last_seen + 120000);
    EXPECT_EQ(st().packet_flows.size(), 2u);
    observe(out(6, 50001, other, 443), last_seen + 120999);
    EXPECT_EQ(st().packet_flows.size(), 2u);  // idle, but no prune is due yet
    EXPECT_EQ(control.flows_freed, 0u);
    observe(out(6, 50001, other, 443), last_seen + 121000);
    EXPECT_EQ(st().packet_flows.size(), 1u);
    EXPECT_EQ(counters.packet_ndpi_flow_pruned, 1u);
    EXPECT_EQ(control.flows_freed, 1u);
    EXPECT_EQ(st().packet_flows_pruned_at_ms, last_seen + 121000);
}

TEST_F(PacketFlowTableTest, NewFlowAtAFullTableCutsItBackTo6144) {
    answer(PROTO_TLS, false);
    for (std::size_t full : {8191u, 8192u}) {
        SCOPED_TRACE(full);
        make_state(true);
        control.flows_freed = 0;
        auto classifier = *NDpiClassifier::from_functions(FlowTableFake::functions());
        for (std::size_t i = 0; i < full; ++i) {
            packet_flows::PacketFlowEntry entry;
            entry.state.last_seen_ms = TABLE_START_MS + i;
            entry.ndpi_flow = *classifier.new_packet_flow();
            st().packet_flows.emplace(packet_flows::PacketFlowKey{fmt::format("10.0.{}.{}:1", i >> 8, i & 0xFF), "192.0.2.2:1", 6},
                                      std::move(entry));
        }
        st().packet_flows_pruned_at_ms = TABLE_START_MS + 10000;  // no periodic prune due
        observe(out(6, 50000, TABLE_SERVER, 443), TABLE_START_MS + 10000);
        const bool cut = full == 8192;
        EXPECT_EQ(st().packet_flows.size(), cut ? 6145u : full + 1);
        EXPECT_EQ(st().packet_capture_stats.packet_ndpi_flow_overflow_pruned, cut ? 2048u : 0u);
        EXPECT_EQ(control.flows_freed, cut ? 2048u : 0u);
        // The least recently seen go first.
        EXPECT_EQ(st().packet_flows.contains(packet_flows::PacketFlowKey{"10.0.7.255:1", "192.0.2.2:1", 6}), !cut);
        EXPECT_TRUE(st().packet_flows.contains(packet_flows::PacketFlowKey{"10.0.8.0:1", "192.0.2.2:1", 6}));
    }
}

TEST_F(PacketFlowTableTest, WithoutNdpiNoPacketFlowIsMadeAndNoLabelGiven) {
    make_state(false);
    observe(out(6, 50000, TABLE_SERVER, 443), TABLE_START_MS);
    observe(in(6, 50000, TABLE_SERVER, 443), TABLE_START_MS + 5);
    EXPECT_TRUE(st().packet_flows.empty());
    EXPECT_EQ(st().packet_capture_stats.packet_ndpi_flow_created, 0u);
    const auto* e = evidence(50000, "198.51.100.10:443", 6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ndpi_service, std::nullopt);
    EXPECT_EQ(e->activity.totals(TABLE_START_MS + 5).packets_5s, 2u);
}

TEST_F(PacketFlowTableTest, InfrastructureEndpointsShareTheirLabel) {
    const fb::V4 resolver{198, 51, 100, 53};
    struct Case {
        const char* name;
        std::uint8_t protocol;
        std::uint16_t port;
        const char* info;  // a hostname hint from nDPI
        bool shared;
    } cases[] = {
        {"NTP over UDP", 17, 123, nullptr, true},
        {"DNS over PROTO_TLS", 6, 853, nullptr, true},
        {"UDP 853 is no DNS over PROTO_TLS", 17, 853, nullptr, false},
        {"HTTPS", 6, 443, nullptr, false},
        {"a label with a hostname hint names one flow only", 17, 123, "time.example.org", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_state(true);
        control.packets = 0;
        answer(PROTO_YOUTUBE, true, c.info);
        observe(out(c.protocol, 40000, resolver, c.port), TABLE_START_MS);
        observe(out(c.protocol, 40001, resolver, c.port), TABLE_START_MS + 10);
        EXPECT_EQ(st().packet_flows.size(), c.shared ? 1u : 2u);
        EXPECT_EQ(control.packets, c.shared ? 1u : 2u);
        EXPECT_EQ(st().packet_endpoint_classifications.size(), c.shared ? 1u : 0u);
        const std::string endpoint = state::format_evidence_endpoint("198.51.100.53", c.port, c.protocol == 6 ? 0 : 1, c.protocol);
        const auto* second = evidence(40001, endpoint, c.protocol);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->ndpi_service, "YouTube");
    }
}

TEST_F(PacketFlowTableTest, EndpointLabelGoesWhenStaleOrContradicted) {
    const fb::V4 resolver{198, 51, 100, 53};
    const std::string endpoint = "198.51.100.53:123 (UDP)";
    const packet_flows::PacketEndpointClassificationKey key{"198.51.100.53", 123, 17};
    auto flow_of = [&](std::uint16_t local_port) -> CachedFlowEvidence& {
        auto it = st().flow_evidence.find(FlowEvidenceKey{"192.0.2.2", local_port, endpoint, 17});
        EXPECT_NE(it, st().flow_evidence.end());
        return it->second;
    };
    // A flow of the endpoint that nDPI named otherwise, then one whose label is shared.
    answer(PROTO_TLS, false);
    observe(out(17, 39999, resolver, 123), TABLE_START_MS - 60001);
    answer(PROTO_YOUTUBE, true);
    observe(out(17, 40000, resolver, 123), TABLE_START_MS);
    ASSERT_TRUE(st().packet_endpoint_classifications.contains(key));
    EXPECT_EQ(control.packets, 2u);

    // A hit refreshes the stamp. Neither an evidence flow without a label nor one with
    // another label seen more than 120000 ms ago contradicts it.
    flow_of(40000).ndpi_service.reset();
    observe(out(17, 40001, resolver, 123), TABLE_START_MS + 60000);
    EXPECT_EQ(control.packets, 2u);
    EXPECT_EQ(st().packet_endpoint_classifications.at(key).stamp_ms, TABLE_START_MS + 60000);

    // Stale after 120000 ms without use: the next flow goes to nDPI again.
    const std::uint64_t t1 = TABLE_START_MS + 180001;
    observe(out(17, 40002, resolver, 123), t1);
    EXPECT_EQ(control.packets, 3u);
    ASSERT_TRUE(st().packet_endpoint_classifications.contains(key));
    observe(out(17, 40003, resolver, 123), t1 + 60000);
    EXPECT_EQ(control.packets, 3u);
}

TEST_F(PacketFlowTableTest, EndpointLabelGoesOnceAFlowOfItsEndpointIsNamedOtherwise) {
    // DNS over TLS: each flow names its server in its ClientHello, and a flow whose server
    // name nDPI gives another service takes that label over the shared one.
    constexpr std::uint16_t PROTO_OTHER = 200;
    control.name(PROTO_OTHER, "SomethingElse");
    control.host_subprotocol_id = PROTO_OTHER;
    const fb::V4 resolver{198, 51, 100, 53};
    const packet_flows::PacketEndpointClassificationKey key{"198.51.100.53", 853, 6};
    answer(PROTO_YOUTUBE, true);
    observe(out(6, 50000, resolver, 853), TABLE_START_MS);
    observe(out(6, 50001, resolver, 853), TABLE_START_MS + 10);
    ASSERT_TRUE(st().packet_endpoint_classifications.contains(key));
    EXPECT_EQ(control.packets, 1u);

    // The label is used for a new flow that names its server...
    st().observe_tls_server_name_mapping("dot.example.net", "192.0.2.2", 50002, "198.51.100.53", 853);
    observe(out(6, 50002, resolver, 853), TABLE_START_MS + 20);
    EXPECT_EQ(control.packets, 1u);
    const auto* named = evidence(50002, "198.51.100.53:853", 6);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->ndpi_service, "SomethingElse");
    // ...and that flow, seen lately, drops it: the next flow goes to nDPI.
    answer(PROTO_TLS, false);  // nDPI's new answer is not one to share
    observe(out(6, 50003, resolver, 853), TABLE_START_MS + 30);
    EXPECT_EQ(control.packets, 2u);
    EXPECT_FALSE(st().packet_endpoint_classifications.contains(key));
}

TEST_F(PacketFlowTableTest, EvidencePullAgesAndCapsEndpointLabels) {
    auto label = [](std::uint64_t stamp) {
        return packet_flows::PacketEndpointClassification{{"YouTube", 0, 8, std::nullopt, std::nullopt}, stamp};
    };
    for (std::uint16_t i = 0; i < 4097; ++i) {
        st().packet_endpoint_classifications.emplace(
            packet_flows::PacketEndpointClassificationKey{fmt::format("10.1.{}.{}", i >> 8, i & 0xFF), 53, 17},
            label(TABLE_START_MS - 1000 + i));
    }
    st().packet_endpoint_classifications.emplace(packet_flows::PacketEndpointClassificationKey{"10.2.0.1", 53, 17},
                                                 label(TABLE_START_MS - 120001));
    st().packet_endpoint_classifications.emplace(packet_flows::PacketEndpointClassificationKey{"10.2.0.2", 53, 17},
                                                 label(TABLE_START_MS - 120000));
    (void)st().pull_app_evidences({});
    const auto& cache = st().packet_endpoint_classifications;
    EXPECT_EQ(cache.size(), 3072u);
    EXPECT_FALSE(cache.contains(packet_flows::PacketEndpointClassificationKey{"10.2.0.1", 53, 17}));
    // The oldest go at the cut; the newest stay.
    EXPECT_FALSE(cache.contains(packet_flows::PacketEndpointClassificationKey{"10.2.0.2", 53, 17}));
    EXPECT_TRUE(cache.contains(packet_flows::PacketEndpointClassificationKey{"10.1.16.0", 53, 17}));
}

TEST(PacketEndpointClassificationTableOrder, EvictsTheLeastRecentlyUsedUnderMixedChanges) {
    // Stamps are packet times: they grow with hits, and may also move back.
    packet_flows::PacketEndpointClassificationTable table;
    std::map<unsigned, std::uint64_t> model;
    auto key_of = [](unsigned k) { return packet_flows::PacketEndpointClassificationKey{fmt::format("10.9.{}.{}", k >> 8, k & 0xFF), 53, 17}; };
    auto label_at = [](std::uint64_t stamp) {
        return packet_flows::PacketEndpointClassification{{"YouTube", 0, 8, std::nullopt, std::nullopt}, stamp};
    };
    std::uint32_t seed = 4242;
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    std::uint64_t now = 100000;
    for (int step = 0; step < 20000; ++step) {
        const unsigned k = next(300);
        now += next(3);  // equal stamps happen
        const std::uint64_t back = now - next(60);
        auto it = table.find(key_of(k));
        switch (next(7)) {
            case 0:
            case 1:  // a new label, or a replaced one (possibly at an earlier packet time)
                if (it == table.end()) {
                    table.emplace(key_of(k), label_at(now));
                    model[k] = now;
                } else {
                    table.assign(it, label_at(back));
                    model[k] = back;
                }
                break;
            case 2:  // a hit, at a later or an earlier packet time
                if (it != table.end()) {
                    const std::uint64_t at = next(2) ? now : back;
                    table.touch(it, at);
                    model[k] = at;
                }
                break;
            case 3:  // dropped at a lookup: stale or contradicted
                if (it != table.end()) {
                    table.erase(it);
                    model.erase(k);
                }
                break;
            case 4: {  // a sweep of stale labels
                const std::uint64_t before = now - 200;
                EXPECT_EQ(table.erase_if([before](const auto& item) { return item.second.stamp_ms < before; }),
                          std::erase_if(model, [before](const auto& item) { return item.second < before; }));
                break;
            }
            default: {
                EXPECT_EQ(table.evict_least_recently_used(), !model.empty());
                if (model.empty()) break;
                std::uint64_t oldest = UINT64_MAX;
                for (const auto& [i, stamp] : model) oldest = std::min(oldest, stamp);
                unsigned gone = 0;
                std::size_t missing = 0;
                for (const auto& [i, stamp] : model) {
                    if (!table.contains(key_of(i))) {
                        gone = i;
                        ++missing;
                    }
                }
                ASSERT_EQ(missing, 1u) << step;
                EXPECT_EQ(model[gone], oldest) << step;
                model.erase(gone);
            }
        }
        ASSERT_EQ(table.size(), model.size()) << step;
        for (const auto& [i, stamp] : model) ASSERT_EQ(table.at(key_of(i)).stamp_ms, stamp) << step;
        EXPECT_LE(table.order_records(), 2 * table.size() + 64 + 1) << step;
    }
}

}  // namespace
