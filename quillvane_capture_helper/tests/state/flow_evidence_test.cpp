// Flow evidence driven through the capture state with parsed frames: names from DNS answers,
// TLS server names and reverse DNS, labels, activity, confidence, the cap and the index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

#include <fmt/format.h>

namespace {

namespace state = quillvane_capture_helper::helper_runtime::state;
namespace fb = quillvane_capture::test;
using quillvane_capture::packet::ParsedPacketFrame;
using quillvane_capture_helper::helper_runtime::CachedFlowEvidence;
using quillvane_capture_helper::helper_runtime::FlowEvidenceKey;
using quillvane_capture_helper::helper_runtime::classification::PacketFlowClassification;
using state::CaptureState;

constexpr std::uint64_t WALL_START_MS = 1'700'000'000'000;
constexpr std::uint64_t MS = 1'000'000;
// The local side of every frame built here; it is one of the addresses the state is told are on
// the device, so flows from it are keyed by local address and port.
const fb::V4 CLIENT = fb::CLIENT4;      // 192.0.2.2, on the device
const fb::V4 SERVER = fb::SERVER4;      // 198.51.100.10
// Source of the DNS answers built below; the name scenarios give it an empty reverse answer so its
// own nameless flow neither blocks a lookup nor gets a name.
const fb::V4 RESOLVER{198, 51, 100, 53};

// Wall and monotonic clocks that only move together, so a step of 1000 ms adds 1000 to the wall
// clock and 1'000'000'000 to the monotonic clock.
struct Clocks {
    std::atomic<std::uint64_t> wall_ms{WALL_START_MS};
    std::atomic<std::uint64_t> monotonic_ns{5'000 * MS};
    void advance_ms(std::uint64_t ms) {
        wall_ms += ms;
        // MS converts milliseconds to nanoseconds here: 1000 ms times 1'000'000 gives
        // 1'000'000'000 ns.
        monotonic_ns += ms * MS;
    }
};

// A reverse-DNS resolver whose answers the test sets per address; an address without an
// answer waits until the gate opens (so its lookup stays pending).
struct FakeResolver {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Keyed with std::less<> so resolve can look up a string_view without building a string; a
    // stored nullopt is an answer with no name, which returns at once rather than waiting.
    std::map<std::string, std::optional<std::string>, std::less<>> answers;
    // Counts every call, including calls still blocked on the gate.
    std::atomic<int> calls{0};

    // Blocks until the address has an answer or the gate is open; an answered address returns its
    // name with false in the second field, an open gate with no answer returns a default outcome.
    state::ReverseDnsOutcome resolve(std::string_view ip) {
        ++calls;
        std::unique_lock lock(mutex);
        // The predicate is checked again on every wakeup, so a spurious wakeup cannot return
        // before an answer or the gate exists.
        opened.wait(lock, [&] { return open || answers.contains(ip); });
        auto it = answers.find(ip);
        if (it == answers.end()) return {};
        return {it->second, false};
    }
    // Opens the gate for good (until reset_state closes it again) and wakes every blocked lookup,
    // so no worker is left waiting inside resolve when its state goes away.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

fb::Bytes dns_answer(const fb::V4& answered) {
    const fb::Bytes question = fb::dns_name("www.example.com");
    return fb::ipv4(RESOLVER, CLIENT, 17,
                    fb::udp(53, 40000, fb::dns_message(question, {{{0xC0, 0x0C}, 1, 1, fb::a_data(answered)}})));
}
// A TCP segment from the client's `local_port` to port 443 of SERVER; with the empty default
// payload it only opens or continues a flow.
fb::Bytes tcp_out(std::uint16_t local_port, const fb::Bytes& payload = {}) {
    return fb::ipv4(CLIENT, SERVER, 6, fb::tcp(local_port, 443, payload));
}
// A ClientHello whose only extension is the server name, sent from port 50000, so the name it
// carries belongs to the flow of HTTPS_KEY.
fb::Bytes hello(std::string_view name) {
    fb::ClientHelloSpec spec;
    spec.extensions = {fb::sni(name)};
    return tcp_out(50000, fb::client_hello(spec));
}

class FlowEvidenceTest : public ::testing::Test {
protected:
    // Declared before state_ptr so they are built first: make_state's callbacks read them through
    // `this`.
    Clocks clocks;
    FakeResolver resolver;
    std::vector<std::pair<std::string, std::string>> classifier_calls;
    std::map<std::string, state::HostnameLabel, std::less<>> classifier_answers;
    // Initialised last, after the members its callbacks use.
    std::unique_ptr<CaptureState> state_ptr = make_state(false);

    // Opens the resolver gate before the state is destroyed, so a lookup still waiting on it can
    // return.
    ~FlowEvidenceTest() override {
        resolver.release();
        state_ptr.reset();
    }

    CaptureState& state() { return *state_ptr; }
    // Tears down the old state with the gate open, then closes the gate for the new one;
    // resolver.answers and classifier_answers carry over, only the recorded classifier calls are
    // cleared.
    void reset_state(bool with_classifier = false) {
        resolver.release();
        state_ptr.reset();
        resolver.open = false;
        classifier_calls.clear();
        state_ptr = make_state(with_classifier);
    }

    // Builds a state whose clocks, local addresses and reverse DNS all come from this fixture; the
    // classifier is installed only when asked for.
    std::unique_ptr<CaptureState> make_state(bool with_classifier) {
        state::StateEnvironment environment;
        environment.wall_ms = [this] { return clocks.wall_ms.load(); };
        environment.monotonic_ns = [this] { return clocks.monotonic_ns.load(); };
        // These two addresses decide which side of a flow is local: a remote equal to either of
        // them is treated as on the device.
        environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "2001:db8::2"}; };
        environment.reverse_dns = [this](std::string_view ip) { return resolver.resolve(ip); };
        if (with_classifier) {
            // Records each call as (host, candidate) and labels by candidate alone; the port
            // argument is ignored.
            environment.hostname_classifier = [this](std::string_view host, std::uint16_t,
                                                     std::string_view candidate) -> std::optional<state::HostnameLabel> {
                classifier_calls.emplace_back(std::string(host), std::string(candidate));
                auto it = classifier_answers.find(candidate);
                if (it == classifier_answers.end()) return std::nullopt;
                return it->second;
            };
        }
        return std::make_unique<CaptureState>(std::move(environment));
    }

    // What the frame ingest does with one frame: its DNS answers, its TLS server name, then
    // its flow observation.
    void ingest(const fb::Bytes& frame, std::uint64_t packet_ms = 1000) {
        // The frame starts at its IP header; a frame that does not parse fails the test here
        // rather than later.
        auto parsed = ParsedPacketFrame::from_l3(fb::view(frame), frame.size());
        ASSERT_TRUE(parsed.has_value());
        for (const auto& answer : parsed->dns_answer_mappings()) state().observe_dns_answer_mapping(answer.hostname, answer.ip);
        if (auto tls = parsed->tls_server_name_mapping()) {
            state().observe_tls_server_name_mapping(tls->server_name, tls->src_ip, tls->src_port, tls->dst_ip, tls->dst_port);
        }
        // Runs after the names are filed, which is why a ClientHello names the very flow it opens;
        // packet_ms is passed, but the tests find last_seen_ms equal to the wall clock instead.
        state().observe_packet_flow_ref(parsed->flow_observation(packet_ms));
    }

    // Returns null for a missing flow; the tests look the entry up again after each ingest rather
    // than keeping an old pointer.
    const CachedFlowEvidence* entry(const FlowEvidenceKey& key) {
        auto it = state().flow_evidence.find(key);
        return it == state().flow_evidence.end() ? nullptr : &it->second;
    }

    // Waits until the worker has answered `n` lookups.
    void wait_for_results(std::size_t n) {
        // Polls the results channel for up to about 2000 ms in 1 ms sleeps; answers count there
        // until drained, which the next observed packet does.
        for (int i = 0; i < 2000 && state().reverse_dns_results->len() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(state().reverse_dns_results->len(), n);
    }
};

// Key of the client's port 50000 flow to SERVER:443 over TCP (protocol 6); the endpoint is the
// remote written as address:port.
const FlowEvidenceKey HTTPS_KEY{"192.0.2.2", 50000, "198.51.100.10:443", 6};

// One frame, with how far both clocks move before it is ingested.
struct NameStep {
    fb::Bytes frame;
    std::uint64_t advance_ms = 0;
};

// Expected name fields of one flow; across these tests a source of 0 goes with a name from a DNS
// answer or the TLS table, 1 with reverse DNS, and 2 with no name.
struct NameScenario {
    const char* name;
    std::vector<NameStep> steps;
    FlowEvidenceKey key;
    std::optional<std::string> dns_name;
    std::uint8_t dns_source;
    std::optional<std::string> tls_sni;
    std::uint8_t tls_source;
};

TEST_F(FlowEvidenceTest, NamesReachTheirFlows) {
    // A UDP flow has the same local side and remote address as HTTPS_KEY but its own key, because
    // its endpoint text carries " (UDP)" and its protocol is 17.
    const FlowEvidenceKey udp_key{"192.0.2.2", 50000, "198.51.100.10:443 (UDP)", 17};
    const NameScenario scenarios[] = {
        {"a DNS answer then the flow", {{dns_answer(SERVER)}, {tcp_out(50000)}}, HTTPS_KEY, "www.example.com", 0,
         std::nullopt, 2},
        {"the flow then a DNS answer", {{tcp_out(50000)}, {dns_answer(SERVER)}}, HTTPS_KEY, "www.example.com", 0,
         std::nullopt, 2},
        {"a ClientHello names the flow it opens", {{hello("Video.Example.NET")}}, HTTPS_KEY, std::nullopt, 2,
         "video.example.net", 0},
        {"a TLS name on a later segment", {{tcp_out(50000)}, {hello("video.example.net")}}, HTTPS_KEY, std::nullopt, 2,
         "video.example.net", 0},
        {"a TLS name filed exactly 900000 ms before still counts",
         {{hello("video.example.net")}, {tcp_out(50001)}, {tcp_out(50000), 900000}}, HTTPS_KEY, std::nullopt, 2,
         "video.example.net", 0},
        {"a TLS name of a TCP flow is not used for UDP",
         {{hello("video.example.net")}, {fb::ipv4(CLIENT, SERVER, 17, fb::udp(50000, 443, {}))}}, udp_key,
         std::nullopt, 2, std::nullopt, 2},
        {"a DNS answer keeps away from a flow named by the TLS table",
         {{hello("video.example.net")}, {dns_answer(SERVER)}}, HTTPS_KEY, std::nullopt, 2, "video.example.net", 0},
    };
    // Each scenario starts from a fresh state; the reverse answers set below persist across
    // resets.
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        reset_state();
        // A stored empty answer makes the lookup return at once with no name, so any name found
        // comes from a DNS answer or the TLS table.
        resolver.answers["198.51.100.10"] = std::nullopt;  // reverse DNS knows nothing
        resolver.answers["198.51.100.53"] = std::nullopt;
        for (const auto& step : s.steps) {
            clocks.advance_ms(step.advance_ms);
            ingest(step.frame);
        }
        const auto* e = entry(s.key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->dns_name, s.dns_name);
        EXPECT_EQ(e->dns_name_source, s.dns_source);
        EXPECT_EQ(e->tls_sni, s.tls_sni);
        EXPECT_EQ(e->tls_sni_source, s.tls_source);
        EXPECT_EQ(e->ndpi_service, std::nullopt);  // no classifier, no reverse name
        // Equal to the wall clock after all steps, including the 900000 ms step, not the packet
        // time ingest passes.
        EXPECT_EQ(e->last_seen_ms, clocks.wall_ms.load());
    }
}

TEST_F(FlowEvidenceTest, DnsAnswerNameReachesEveryFlowOfItsAddressThatTakesIt) {
    // Names of identity class 0, 1 and 2; a flow takes an answer's name only when it ranks
    // better than the flow's own, so answers that change nothing skip the address's flows.
    resolver.answers["198.51.100.10"] = std::nullopt;  // reverse DNS knows nothing
    resolver.answers["198.51.100.53"] = std::nullopt;
    // Builds an answer mapping `name` to SERVER, so every flow to that address can take the name.
    auto answer = [](const std::string& name) {
        return fb::ipv4(RESOLVER, CLIENT, 17,
                        fb::udp(53, 40000, fb::dns_message(fb::dns_name(name), {{{0xC0, 0x0C}, 1, 1, fb::a_data(SERVER)}})));
    };
    using Names = std::vector<std::optional<std::string>>;
    const struct {
        const char* name;
        fb::Bytes frame;
        std::uint64_t advance_ms;
        Names expected;  // the DNS names of the flows from local ports 50000, 50001, 50002
    } steps[] = {
        {"two flows", tcp_out(50001), 0, {std::nullopt, std::nullopt, std::nullopt}},
        {"a generic provider's name", answer("swcdn.apple.com"), 0, {"swcdn.apple.com", "swcdn.apple.com", std::nullopt}},
        {"the same again", answer("swcdn.apple.com"), 0, {"swcdn.apple.com", "swcdn.apple.com", std::nullopt}},
        {"a name of its own service", answer("wpad"), 0, {"wpad", "wpad", std::nullopt}},
        {"a weaker name again", answer("swcdn.apple.com"), 0, {"wpad", "wpad", std::nullopt}},
        {"a new flow once the names have aged out", tcp_out(50002), 900001, {"wpad", "wpad", std::nullopt}},
        {"the weaker name names the new flow only", answer("swcdn.apple.com"), 0, {"wpad", "wpad", "swcdn.apple.com"}},
        {"a more specific name names all", answer("github.com"), 0, {"github.com", "github.com", "github.com"}},
    };
    // The flow from port 50000 exists before the steps; the first step adds 50001, and 50002
    // appears only after the 900001 ms jump.
    ingest(tcp_out(50000));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clocks.advance_ms(step.advance_ms);
        ingest(step.frame);
        Names names;
        for (std::uint16_t port : {50000, 50001, 50002}) {
            // A port with no flow yet reads as nameless, which keeps all three columns of the
            // expectation comparable.
            const auto* e = entry(FlowEvidenceKey{"192.0.2.2", port, "198.51.100.10:443", 6});
            names.push_back(e != nullptr ? e->dns_name : std::nullopt);
        }
        EXPECT_EQ(names, step.expected);
    }
}

TEST_F(FlowEvidenceTest, TlsNameFiledMoreThanFifteenMinutesAgoIsIgnored) {
    resolver.answers["198.51.100.10"] = std::nullopt;
    // Files the name with the ClientHello's flow at the first wall time.
    ingest(hello("video.example.net"));
    // Evidence and the remote-address index are both cleared so the flow is rebuilt from the TLS
    // table alone, and the index does not keep keys of removed flows.
    state().flow_evidence.clear();
    state().remote_ip_flow_keys.clear();
    // One millisecond past the 900000 ms that still counts in the name scenarios.
    clocks.advance_ms(900001);
    ingest(tcp_out(50000));
    ASSERT_NE(entry(HTTPS_KEY), nullptr);
    EXPECT_EQ(entry(HTTPS_KEY)->tls_sni, std::nullopt);
}

struct KeyScenario {
    const char* name;
    fb::Bytes frame;
    std::optional<FlowEvidenceKey> key;  // none: no evidence at all
};

TEST_F(FlowEvidenceTest, KeysOfObservations) {
    const fb::V6 local6 = fb::CLIENT6;
    // An ICMPv6 message (next header 58) from the device's IPv6 address; its key shows it filed
    // under protocol 1 with no local port.
    auto echo6 = fb::ipv6(local6, fb::SERVER6, 58, fb::Bytes{128, 0, 0, 0, 0x12, 0x34, 0, 1});
    const KeyScenario scenarios[] = {
        {"tcp", tcp_out(50000), HTTPS_KEY},
        {"udp from local port 0", fb::ipv4(CLIENT, SERVER, 17, fb::udp(0, 53, {})),
         FlowEvidenceKey{"192.0.2.2", std::nullopt, "198.51.100.10:53 (UDP)", 17}},
        {"icmpv6 counts as icmp", echo6, FlowEvidenceKey{"2001:db8::2", std::nullopt, "[2001:db8:1::10]:ICMP", 1}},
        {"other protocol", fb::ipv4(CLIENT, SERVER, 47, fb::Bytes(8, 0)),
         FlowEvidenceKey{"192.0.2.2", std::nullopt, "198.51.100.10:IPPROTO-47", 47}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        reset_state();
        // With the gate open and no stored answer, lookups return at once with no name.
        resolver.release();  // reverse lookups find nothing
        ingest(s.frame);
        ASSERT_EQ(state().flow_evidence.size(), 1u);
        const auto& [key, e] = *state().flow_evidence.begin();
        // UDP from local port 0 gets no local port in its key; endpoint texts carry the remote
        // port, " (UDP)", ":ICMP" or ":IPPROTO-" with the protocol number, and IPv6 addresses in
        // brackets.
        EXPECT_EQ(key, *s.key);
        EXPECT_EQ(e.endpoint, s.key->endpoint);
        EXPECT_EQ(e.l4_proto, s.key->protocol);
        // Filed under the remote address.
        auto ip = state::flow_key_remote_ip(key.endpoint);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(state().flow_keys_for_remote_ip(*ip), std::vector<FlowEvidenceKey>{key});
    }
}

// An observation that skips frame parsing: 100 bytes over TCP (l4_class 0, protocol 6) to port
// 443; `label` is only pointed to, so it must outlive the call.
state::FlowObservationInput tcp_input(std::string_view remote, std::uint16_t local_port = 50000,
                                      const PacketFlowClassification* label = nullptr) {
    state::FlowObservationInput input;
    input.bytes = 100;
    input.local_ip = "192.0.2.2";
    input.remote_ip = remote;
    input.l4_class = 0;
    input.protocol = 6;
    input.local_port = local_port;
    input.remote_port = 443;
    input.classification = label;
    return input;
}

TEST_F(FlowEvidenceTest, RemoteOnTheDeviceMakesNoEvidence) {
    resolver.release();
    // Each is the device itself, loopback, a v4-mapped form of either, a bracketed local IPv6, or
    // blank; a remote matched in any of these forms, in any letter case, leaves no evidence.
    for (const char* remote : {"192.0.2.2", "::1", "LOCALHOST", "127.0.0.1", "::ffff:127.0.0.1", "::ffff:192.0.2.2",
                               "[2001:db8::2]", "", " "}) {
        SCOPED_TRACE(remote);
        state().observe_flow_with_classification_at(tcp_input(remote), WALL_START_MS, false);
        EXPECT_TRUE(state().flow_evidence.empty());
    }
}

// The label's text, source and kind, with its last two fields unset.
PacketFlowClassification label_of(std::string text, std::uint8_t kind, std::uint8_t source = 0) {
    return PacketFlowClassification{std::move(text), source, kind, std::nullopt, std::nullopt};
}

struct LabelStep {
    std::optional<PacketFlowClassification> label;
    // Passed as the last argument of observe_flow_with_classification_at, the fast path for a
    // label already applied.
    bool reused;
};

struct LabelScenario {
    const char* name;
    std::vector<LabelStep> steps;
    std::optional<std::string> service;
    std::uint8_t source;
    std::uint8_t current_kind;
};

// In each scenario current_kind follows the latest label's kind, even when that label's text is
// not taken.
TEST_F(FlowEvidenceTest, LabelReplacementRules) {
    const LabelScenario scenarios[] = {
        {"first label is taken", {{label_of("TLS", 5), false}}, "TLS", 0, 5},
        {"kind of equal weight replaces (NBPF over cached DPI)",
         {{label_of("QUIC", 6), false}, {label_of("Zoom", 3), false}}, "Zoom", 0, 3},
        {"weaker label is not taken but its kind is sampled",
         {{label_of("QUIC", 6), false}, {label_of("Zoom", 5), false}}, "QUIC", 0, 5},
        {"stronger label replaces", {{label_of("TLS", 5), false}, {label_of("Netflix", 8), false}}, "Netflix", 0, 8},
        {"a reused label on the fast path only samples its kind",
         {{label_of("Netflix", 8), false}, {label_of("Netflix", 8), true}}, "Netflix", 0, 8},
        {"no label keeps the label", {{label_of("TLS", 5), false}, {std::nullopt, false}}, "TLS", 0, 5},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        reset_state();
        resolver.release();
        std::uint64_t now = WALL_START_MS;
        for (const auto& step : s.steps) {
            // A step without a label passes a null pointer, which must leave the stored label as
            // it is.
            state().observe_flow_with_classification_at(tcp_input("198.51.100.10", 50000, step.label ? &*step.label : nullptr), now, step.reused);
            // Steps one second apart put each in its own confidence sample and activity bucket.
            now += 1000;  // one confidence sample per second
        }
        const auto* e = entry(HTTPS_KEY);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ndpi_service, s.service);
        EXPECT_EQ(e->ndpi_source, s.source);
        EXPECT_EQ(e->current_kind(), s.current_kind);
        // Reads at the last step's time; every step is within 30 s, so the packet count equals the
        // number of steps.
        EXPECT_EQ(e->activity.totals(now - 1000).packets_30s, s.steps.size());
    }
}

TEST_F(FlowEvidenceTest, FastPathTouchesOnlyTimeActivityAndConfidence) {
    resolver.release();
    // Gives the flow a DNS-answer name first, so there are names and a classification state that
    // the fast path must leave alone.
    ingest(dns_answer(SERVER));
    const auto label = label_of("Netflix", 8);
    state().observe_flow_with_classification_at(tcp_input("198.51.100.10", 50000, &label), WALL_START_MS, false);
    // A copy, since the later observations change the entry this would otherwise point into.
    const CachedFlowEvidence before = *entry(HTTPS_KEY);
    ASSERT_EQ(before.dns_name_source, 0);
    const auto classifications = state().hostname_classifications.size();

    // The fast path two seconds later adds a second confidence sample and activity bucket and
    // moves last-seen, while names and the shared classification count stay put.
    state().observe_flow_with_classification_at(tcp_input("198.51.100.10", 50000, &label), WALL_START_MS + 2000, true);
    const auto* e = entry(HTTPS_KEY);
    EXPECT_EQ(e->last_seen_ms, WALL_START_MS + 2000);
    EXPECT_EQ(e->confidence.samples().size(), 2u);
    EXPECT_EQ(e->activity.buckets().size(), 2u);
    EXPECT_EQ(e->dns_name, before.dns_name);
    EXPECT_EQ(e->hostname_classification, before.hostname_classification);
    EXPECT_EQ(state().hostname_classifications.size(), classifications);
    // A time that goes back never moves last-seen back.
    state().observe_flow_with_classification_at(tcp_input("198.51.100.10", 50000, &label), WALL_START_MS, true);
    EXPECT_EQ(entry(HTTPS_KEY)->last_seen_ms, WALL_START_MS + 2000);
}

TEST_F(FlowEvidenceTest, HostnameClassificationLabelsAFlowOncePerNameCombination) {
    reset_state(true);
    resolver.release();
    classifier_answers["www.example.com"] = {"ExampleVideo", 8};
    // The answer's own flow from the resolver is observed too, but it has no name and so nothing
    // to classify.
    ingest(dns_answer(SERVER));
    ingest(tcp_out(50000));
    ingest(tcp_out(50001));
    ingest(tcp_out(50000));
    const auto* e = entry(HTTPS_KEY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ndpi_service, "ExampleVideo");
    EXPECT_EQ(e->ndpi_source, 0);
    EXPECT_EQ(e->current_kind(), 8);
    ASSERT_TRUE(e->hostname_classification.has_value());
    // A candidate from a DNS answer has kind 2 here; the TLS name's candidate below has kind 0.
    EXPECT_EQ(e->hostname_classification->classification->candidate_kind, 2);
    // One classifier call for the two flows to the named address (the resolver's own flow
    // has no name and nothing to try).
    EXPECT_EQ(classifier_calls, (std::vector<std::pair<std::string, std::string>>{{"198.51.100.10", "www.example.com"}}));
    EXPECT_EQ(state().packet_capture_stats.hostname_classification_attempts, 1u);

    // A TLS server name from the table is tried first and wins over the DNS name's label.
    classifier_answers["video.example.net"] = {"ExampleStreaming", 8};
    // The ClientHello files a TLS name for flow 50000 and observes that flow in one ingest, so the
    // new candidate is classified at once.
    ingest(hello("video.example.net"));
    e = entry(HTTPS_KEY);
    EXPECT_EQ(e->ndpi_service, "ExampleStreaming");
    EXPECT_EQ(e->hostname_classification->classification->candidate_kind, 0);

    // A catalog change forgets every classification; the next packet classifies again.
    state().invalidate_service_catalog_caches();
    EXPECT_EQ(state().hostname_classifications.size(), 0u);
    for (const auto& [key, flow] : state().flow_evidence) EXPECT_EQ(flow.hostname_classification, std::nullopt);
    classifier_calls.clear();
    ingest(tcp_out(50000));
    EXPECT_EQ(classifier_calls,
              (std::vector<std::pair<std::string, std::string>>{{"198.51.100.10", "video.example.net"}}));
}

// Packets without a label of a named flow repeat its last full update while nothing that
// update read has changed (every test build also makes the full update and compares); each
// change of what it read reaches the next packet.
TEST_F(FlowEvidenceTest, RepeatedPacketsOfANamedFlowFollowEveryChangeOfItsNames) {
    // The classifier answers three names, so every change below shows up as a different label.
    reset_state(true);
    resolver.release();
    classifier_answers["www.example.com"] = {"ExampleVideo", 8};
    classifier_answers["github.com"] = {"ExampleCode", 8};
    classifier_answers["video.example.net"] = {"ExampleStreaming", 8};
    auto answer = [](const std::string& name, const fb::V4& address) {
        return fb::ipv4(RESOLVER, CLIENT, 17,
                        fb::udp(53, 40000, fb::dns_message(fb::dns_name(name), {{{0xC0, 0x0C}, 1, 1, fb::a_data(address)}})));
    };
    const struct {
        const char* name;
        std::optional<fb::Bytes> change;
        std::uint64_t advance_ms;
        bool catalog_change;
        std::optional<std::string> label;
    } steps[] = {
        {"named by its answer", std::nullopt, 0, false, "ExampleVideo"},
        {"an answer for another address", answer("github.com", fb::V4{198, 51, 100, 99}), 0, false, "ExampleVideo"},
        {"a better answer for its address", answer("github.com", SERVER), 0, false, "ExampleCode"},
        {"a second later", std::nullopt, 1000, false, "ExampleCode"},
        {"a catalog change", std::nullopt, 0, true, "ExampleCode"},
        {"its TLS server name", hello("video.example.net"), 0, false, "ExampleStreaming"},
        {"its answers aged out", std::nullopt, 900001, false, "ExampleStreaming"},
    };
    // Names SERVER before the steps; the first step checks the label it gives.
    ingest(dns_answer(SERVER));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clocks.advance_ms(step.advance_ms);
        // A change is ingested before the repeated packets, so the first packet after it must
        // notice that what the memo read has changed.
        if (step.change) ingest(*step.change);
        // A catalog change keeps the label the same, but the classification has to be worked out
        // again rather than read from the memo.
        if (step.catalog_change) state().invalidate_service_catalog_caches();
        // Three packets: the first after a change redoes the full update, and the later ones may
        // repeat it; all must end with the step's label.
        for (int packet = 0; packet < 3; ++packet) ingest(tcp_out(50000));
        const auto* e = entry(HTTPS_KEY);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ndpi_service, step.label);
        // The memo stays valid after every step, including after aging out and catalog changes.
        EXPECT_TRUE(e->update_memo.valid);
    }
}

TEST_F(FlowEvidenceTest, OnePacketFlowKeepsItsShortHostnameLabelIntact) {
    // Labels short enough to live inside the string object itself ("YouTube") are the ones
    // a read through a moved-from classification would spoil.
    reset_state(true);
    resolver.release();
    classifier_answers["www.example.com"] = {"YouTube", 8};
    ingest(dns_answer(SERVER));
    // The first packet creates the entry and labels it in the same update.
    ingest(tcp_out(50000));
    ASSERT_NE(entry(HTTPS_KEY), nullptr);
    EXPECT_EQ(entry(HTTPS_KEY)->ndpi_service, "YouTube");
    // A second packet of a new flow to the same address takes the path of an existing entry.
    ingest(tcp_out(50000));
    EXPECT_EQ(entry(HTTPS_KEY)->ndpi_service, "YouTube");
}

TEST_F(FlowEvidenceTest, ProtocolOnlyLabelGivesWayToTheServiceOfItsDnsName) {
    // A DNS-name classification naming a service replaces a bare protocol label on every kind
    // of flow, however the endpoint text of the flow is written.
    struct Case {
        const char* name;
        std::uint8_t l4_class;
        std::uint8_t protocol;
        std::uint16_t remote_port;
        const char* label;
    } cases[] = {
        {"tcp", 0, 6, 443, "TLS"},
        {"udp", 1, 17, 443, "QUIC"},
        {"icmp", 2, 1, 0, "ICMP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state(true);
        resolver.release();
        // The name's classification has kind 5, while the packet label below has kind 8; the named
        // service still replaces the protocol label.
        classifier_answers["www.example.com"] = {"ExampleVideo", 5};
        ingest(dns_answer(SERVER));
        const auto label = label_of(c.label, 8);
        state::FlowObservationInput input = tcp_input("198.51.100.10", 50000, &label);
        input.l4_class = c.l4_class;
        input.protocol = c.protocol;
        input.remote_port = c.remote_port;
        // ICMP flows carry no local port, matching the key built below.
        if (c.l4_class == 2) input.local_port = 0;
        state().observe_flow_with_classification_at(input, WALL_START_MS, false);
        // The endpoint text comes from the state's own formatter, so each kind of flow is looked
        // up under exactly the key it was filed by.
        const std::string endpoint = state::format_evidence_endpoint("198.51.100.10", c.remote_port, c.l4_class, c.protocol);
        const FlowEvidenceKey key{"192.0.2.2", c.l4_class == 2 ? std::nullopt : std::optional<std::uint16_t>(50000),
                                  endpoint, c.l4_class == 0 ? 6 : c.l4_class == 1 ? 17 : 1};
        ASSERT_NE(entry(key), nullptr);
        EXPECT_EQ(entry(key)->ndpi_service, "ExampleVideo");
    }
}

TEST_F(FlowEvidenceTest, ReverseDnsNamesAndLabelsANamelessFlowUntilADnsAnswerArrives) {
    // A stored name lets the lookup return without waiting on the gate.
    resolver.answers["198.51.100.10"] = "host-10.example.org";
    ingest(tcp_out(50000));
    EXPECT_EQ(state().reverse_dns_stats.lookup_enqueued, 1u);
    EXPECT_TRUE(state().reverse_dns_pending.contains("198.51.100.10"));
    // Nameless while the lookup is pending: back for it after 1000 ms.
    EXPECT_EQ(entry(HTTPS_KEY)->reverse_dns_retry_at_ms, WALL_START_MS + 1000);
    // The answer sits in the results channel until the next observed packet drains it.
    wait_for_results(1);

    clocks.advance_ms(1000);
    // A second later the packet drains the answer and gives the flow the reverse name as source 1
    // and as a label of kind 2.
    ingest(tcp_out(50000));
    const auto* e = entry(HTTPS_KEY);
    EXPECT_EQ(e->dns_name, "host-10.example.org");
    EXPECT_EQ(e->dns_name_source, 1);
    EXPECT_EQ(e->ndpi_service, "host-10.example.org");
    EXPECT_EQ(e->ndpi_source, 1);
    EXPECT_EQ(e->current_kind(), 2);
    EXPECT_EQ(state().reverse_dns_stats.completed_with_hostname, 1u);
    EXPECT_FALSE(state().reverse_dns_pending.contains("198.51.100.10"));

    // A DNS answer replaces the reverse name; with nothing classifying the new names the
    // reverse-DNS label goes and its confidence with it.
    ingest(dns_answer(SERVER));
    e = entry(HTTPS_KEY);
    EXPECT_EQ(e->dns_name, "www.example.com");
    EXPECT_EQ(e->dns_name_source, 0);
    EXPECT_EQ(e->ndpi_service, std::nullopt);
    EXPECT_EQ(e->ndpi_source, 2);
    EXPECT_TRUE(e->confidence.empty());
}

TEST_F(FlowEvidenceTest, NegativeReverseAnswerHoldsOffForItsDelay) {
    struct Case {
        std::uint64_t retry_delay_ms;
        std::uint64_t age_ms;
        bool asks;
    } cases[] = {{0, 1000, false}, {0, 1001, true}, {4000, 4000, false}, {4000, 4001, true}, {90000, 60001, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.retry_delay_ms << " " << c.age_ms);
        reset_state();
        // The entry's fields are the cached name (none), when it was stored, and its retry delay.
        state().reverse_dns_cache["198.51.100.10"] = {std::nullopt, WALL_START_MS, c.retry_delay_ms};
        state().observe_flow_with_classification_at(tcp_input("198.51.100.10"), WALL_START_MS + c.age_ms, false);
        // Each case either enqueues one lookup or counts one negative hit and one suppressed
        // retry; never both.
        EXPECT_EQ(state().reverse_dns_stats.lookup_enqueued, c.asks ? 1u : 0u);
        EXPECT_EQ(state().reverse_dns_stats.negative_cache_hits, c.asks ? 0u : 1u);
        EXPECT_EQ(state().reverse_dns_stats.shared_negative_retry_suppressed, c.asks ? 0u : 1u);
    }
}

TEST_F(FlowEvidenceTest, StalePositiveNameServesWhileItsRefreshIsPending) {
    // Old by one millisecond more than an hour: asked again, and still naming the flow.
    state().reverse_dns_cache["198.51.100.10"] = {"old-name.example.org", WALL_START_MS - 3600001, 0};
    state().observe_flow_with_classification_at(tcp_input("198.51.100.10"), WALL_START_MS, false);
    EXPECT_EQ(state().reverse_dns_stats.lookup_enqueued, 1u);
    // A stale name is not counted as a positive hit, although it still names and labels the flow.
    EXPECT_EQ(state().reverse_dns_stats.positive_cache_hits, 0u);
    const auto* e = entry(HTTPS_KEY);
    EXPECT_EQ(e->dns_name, "old-name.example.org");
    EXPECT_EQ(e->ndpi_service, "old-name.example.org");
    EXPECT_EQ(e->ndpi_source, 1);
    EXPECT_EQ(e->reverse_dns_retry_at_ms, WALL_START_MS + 1000);  // pending
}

TEST_F(FlowEvidenceTest, EmptyAnswersDoubleTheRetryDelayUpToAMinute) {
    auto& st = state();
    // Each empty answer doubles the delay starting at 1000; 32000 doubled would be 64000, which is
    // held at 60000.
    const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (std::uint64_t delay : expected) {
        ASSERT_TRUE(st.reverse_dns_results->try_send({"198.51.100.10", std::nullopt, WALL_START_MS, false}));
        st.drain_reverse_dns_results();
        EXPECT_EQ(st.reverse_dns_cache["198.51.100.10"].retry_delay_ms, delay);
    }
    // An address answered with an address text is an empty answer; a failed tool is counted.
    ASSERT_TRUE(st.reverse_dns_results->try_send({"[198.51.100.11]", "192.0.2.9", WALL_START_MS, true}));
    st.drain_reverse_dns_results();
    EXPECT_EQ(st.reverse_dns_cache["198.51.100.11"], (state::ReverseDnsCacheEntry{std::nullopt, WALL_START_MS, 1000}));
    // Eight empty answers from the loop and one from the address text.
    EXPECT_EQ(st.reverse_dns_stats.completed_empty, 9u);
    EXPECT_EQ(st.reverse_dns_stats.command_timeout_or_failure, 1u);
    // A name resets the delay.
    ASSERT_TRUE(st.reverse_dns_results->try_send({"198.51.100.10", "Host.Example.ORG", WALL_START_MS, false}));
    st.drain_reverse_dns_results();
    EXPECT_EQ(st.reverse_dns_cache["198.51.100.10"],
              (state::ReverseDnsCacheEntry{"host.example.org", WALL_START_MS, 0}));
}

TEST_F(FlowEvidenceTest, PendingLookupsAreCapped) {
    // With 255 lookups pending one more is allowed; with 256 the new lookup is suppressed and
    // counted.
    for (std::size_t pending : {255u, 256u}) {
        SCOPED_TRACE(pending);
        reset_state();
        // Only the pending set is filled; nothing else about these addresses is stored.
        for (std::size_t i = 0; i < pending; ++i) state().reverse_dns_pending.insert("203.0.113." + std::to_string(i));
        state().observe_flow_with_classification_at(tcp_input("198.51.100.10"), WALL_START_MS, false);
        EXPECT_EQ(state().reverse_dns_stats.lookup_enqueued, pending == 255 ? 1u : 0u);
        EXPECT_EQ(state().reverse_dns_stats.pending_cap_suppressed, pending == 255 ? 0u : 1u);
    }
}

TEST_F(FlowEvidenceTest, WorkerGoneIsCountedOnceAndStopsRequests) {
    // The first flow's request fails on the closed channel; that drops both channels, so the
    // second flow makes no attempt and nothing more is counted.
    state().reverse_dns_requests->close();
    state().observe_flow_with_classification_at(tcp_input("198.51.100.10"), WALL_START_MS, false);
    state().observe_flow_with_classification_at(tcp_input("198.51.100.11"), WALL_START_MS, false);
    EXPECT_EQ(state().reverse_dns_stats.command_timeout_or_failure, 1u);
    EXPECT_EQ(state().reverse_dns_requests, nullptr);
    EXPECT_EQ(state().reverse_dns_results, nullptr);
    // Evidence is still kept for both flows, whatever happens to their lookups.
    EXPECT_EQ(state().flow_evidence.size(), 2u);
}

TEST_F(FlowEvidenceTest, HostNamedRemoteNeverAsksForReverseDns) {
    // A host name as remote is lower-cased in the endpoint and never looked up.
    state().observe_flow_with_classification_at(tcp_input("Example.NET"), WALL_START_MS, false);
    const FlowEvidenceKey key{"192.0.2.2", 50000, "example.net:443", 6};
    ASSERT_NE(entry(key), nullptr);
    EXPECT_EQ(entry(key)->reverse_dns_retry_at_ms, 0u);
    EXPECT_EQ(state().reverse_dns_stats, quillvane_capture::stats::ReverseDnsStats{});
    // No address can be read from a host name, so the index stays empty.
    EXPECT_TRUE(state().remote_ip_flow_keys.empty());
}

// Without pulls the TLS server name table stops at 16000 flows: a name for a new flow then
// first drops the 4000 filed longest ago. Up to the cap nothing is dropped.
TEST_F(FlowEvidenceTest, TlsServerNameTableIsCappedBetweenPulls) {
    auto& st = state();
    auto key = [](std::uint16_t port) { return FlowEvidenceKey{"192.0.2.2", port, "198.51.100.10:443", 6}; };
    // Each filing is one millisecond after the last, so the ports' filing order is their age
    // order.
    auto file = [&](std::uint16_t port) {
        clocks.advance_ms(1);
        st.observe_tls_server_name_mapping("video.example.net", "192.0.2.2", port, "198.51.100.10", 443);
    };
    for (std::uint16_t port = 1; port <= 16000; ++port) file(port);
    EXPECT_EQ(st.tls_server_names.size(), 16000u);
    // Refiling port 1 makes it the newest entry, so the 4000 dropped below are ports 2 to 4001.
    file(1);  // a newer name for a flow already filed makes no room
    EXPECT_EQ(st.tls_server_names.size(), 16000u);
    file(16001);
    // 16000 less the 4000 oldest, plus the new name: 12001.
    EXPECT_EQ(st.tls_server_names.size(), 12001u);
    for (std::uint16_t port : {2, 3, 4001}) EXPECT_FALSE(st.tls_server_names.contains(key(port))) << port;
    for (std::uint16_t port : {1, 4002, 16000, 16001}) EXPECT_TRUE(st.tls_server_names.contains(key(port))) << port;
}

// Without pulls the reverse-DNS cache is cut back to 2048 answers, as a pull does, once a
// new answer or lookup takes it past 8192; up to 8192 nothing is dropped.
TEST_F(FlowEvidenceTest, ReverseDnsCacheIsCutBackBetweenPulls) {
    struct Case {
        const char* way;
        std::size_t held;
        std::size_t after;
    } cases[] = {
        {"lookup", 8191, 8192}, {"lookup", 8192, 2048}, {"answer", 8191, 8192}, {"answer", 8192, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.way << " " << c.held);
        reset_state();
        auto& st = state();
        // Gives a distinct address for each i below 65536, e.g. i = 257 gives 10.0.1.1.
        auto ip_of = [](std::size_t i) { return fmt::format("10.0.{}.{}", i / 256, i % 256); };
        for (std::size_t i = 0; i < c.held; ++i) {
            // Stored times rise with i, so ip_of(0) is the oldest answer and ip_of(held - 1) the
            // newest.
            st.reverse_dns_cache[ip_of(i)] = state::ReverseDnsCacheEntry{"n.example", WALL_START_MS - 20000 + i, 0};
        }
        // Pending lookups at the oldest and newest addresses show that a cut drops the pending
        // mark of an answer it drops.
        st.reverse_dns_pending.insert(ip_of(0));
        st.reverse_dns_pending.insert(ip_of(c.held - 1));
        // A lookup also adds the new address to the cache, so both ways take the cache one past
        // what it held.
        if (std::string_view(c.way) == "lookup") {
            st.observe_flow_with_classification_at(tcp_input("198.51.100.99"), WALL_START_MS, false);
            EXPECT_EQ(st.reverse_dns_stats.lookup_enqueued, 1u);
        } else {
            ASSERT_TRUE(st.reverse_dns_results->try_send({"198.51.100.99", "new.example", WALL_START_MS, false}));
            st.drain_reverse_dns_results();
        }
        // 8191 plus one is 8192, which is kept; 8192 plus one passes 8192 and is cut back to the
        // 2048 newest.
        EXPECT_EQ(st.reverse_dns_cache.size(), c.after);
        EXPECT_TRUE(st.reverse_dns_cache.contains("198.51.100.99"));
        EXPECT_TRUE(st.reverse_dns_cache.contains(ip_of(c.held - 1)));
        const bool cut = c.after < c.held;
        EXPECT_EQ(st.reverse_dns_cache.contains(ip_of(0)), !cut);
        EXPECT_EQ(st.reverse_dns_pending.contains(ip_of(0)), !cut);
        EXPECT_TRUE(st.reverse_dns_pending.contains(ip_of(c.held - 1)));
    }
}

TEST_F(FlowEvidenceTest, CapDropsTheLeastRecentlySeenFlowAndItsIndexEntry) {
    resolver.release();
    // Each flow already has a DNS-answer name, so no reverse lookups are made.
    auto& st = state();
    // 4097 flows, one past the 4096 kept.
    for (std::uint32_t i = 0; i < 4097; ++i) {
        const std::string remote = fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
        st.dns_names.observe(remote, "svc.example.com", 5000);
        // Flow 0 is seen at +5 and flow i at i + 10, so flow 0 is the least recently seen when the
        // 4097th arrives.
        st.observe_flow_with_classification_at(tcp_input(remote), WALL_START_MS + (i == 0 ? 5 : i + 10), false);
    }
    EXPECT_EQ(st.flow_evidence.size(), 4096u);
    EXPECT_TRUE(st.flow_evidence.contains(FlowEvidenceKey{"192.0.2.2", 50000, "10.0.0.1:443", 6}));
    EXPECT_FALSE(st.flow_evidence.contains(FlowEvidenceKey{"192.0.2.2", 50000, "10.0.0.0:443", 6}));
    EXPECT_FALSE(st.remote_ip_flow_keys.contains("10.0.0.0"));
    EXPECT_EQ(st.remote_ip_flow_keys.size(), 4096u);
}

}  // namespace

namespace table_order {

using quillvane_capture_helper::helper_runtime::evidence::FlowEvidenceTable;

// The local port carries the model's index, so an evicted key's port says which model entry it
// was.
FlowEvidenceKey key_of(unsigned i) { return FlowEvidenceKey{"192.0.2.2", static_cast<std::uint16_t>(i), "198.51.100.10:443", 6}; }
CachedFlowEvidence seen_at(std::uint64_t ms) {
    CachedFlowEvidence e;
    e.last_seen_ms = ms;
    return e;
}

// The table against a plain model under a long mixed run of insertions, re-insertions, later
// sightings, removals by key and evictions: every eviction takes an entry of the smallest
// last-seen time, and the order's records stay within a constant factor of the entries.
TEST(FlowEvidenceTableOrder, EvictsTheLeastRecentlySeenUnderMixedChanges) {
    // Checked against a map from index to last-seen time; any change the table makes must be
    // matched there.
    FlowEvidenceTable table;
    std::map<unsigned, std::uint64_t> model;
    std::uint32_t seed = 12345;
    // A fixed seed gives the same run every time, so a failing step number can be replayed.
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    std::uint64_t now = 1000;
    for (int step = 0; step < 20000; ++step) {
        const unsigned k = next(300);
        // Time grows by 0 to 2 per step, so several entries often share a last-seen time.
        now += next(3);  // equal times happen
        switch (next(6)) {
            case 0:
            case 1:  // a new flow, or nothing new for a known one
                // emplace leaves an existing entry as it is, so the model changes only when an
                // entry was added.
                if (table.emplace(key_of(k), seen_at(now)).second) model[k] = now;
                break;
            case 2:  // seen again: the time only grows
                if (auto it = table.find(key_of(k)); it != table.end()) {
                    it->second.last_seen_ms = std::max(it->second.last_seen_ms, now);
                    model[k] = it->second.last_seen_ms;
                }
                break;
            case 3:  // removed by key, as an evidence pull does
                EXPECT_EQ(table.erase(key_of(k)), model.erase(k));
                break;
            // Replacing may move an entry's time back, and the eviction order must follow that
            // smaller time.
            case 4: {  // replaced, possibly with an earlier time
                const std::uint64_t at = now - next(50);
                table.insert_or_assign(key_of(k), seen_at(at));
                model[k] = at;
                break;
            }
            default: {
                // When several entries share the smallest time, any of them may go; the check only
                // needs the evicted one's time to equal the smallest.
                auto gone = table.evict_least_recently_seen();
                if (model.empty()) {
                    EXPECT_EQ(gone, std::nullopt);
                    break;
                }
                ASSERT_TRUE(gone.has_value());
                std::uint64_t oldest = UINT64_MAX;
                for (const auto& [i, ms] : model) oldest = std::min(oldest, ms);
                const unsigned port = *gone->local_port;
                ASSERT_TRUE(model.contains(port)) << step;
                EXPECT_EQ(model[port], oldest) << step;
                model.erase(port);
                EXPECT_FALSE(table.contains(*gone));
            }
        }
        ASSERT_EQ(table.size(), model.size()) << step;
        // Records of entries that were replaced, seen again or removed must not outgrow twice the
        // entries plus a small constant.
        EXPECT_LE(table.order_records(), 2 * table.size() + 64 + 1) << step;
    }
    // Below the cap flows come and go by key only (idle ones leave at a pull): the records
    // of the removed ones must not pile up.
    for (unsigned i = 0; i < 5000; ++i) {
        table.emplace(key_of(1000 + i), seen_at(now + i));
        table.erase(key_of(1000 + i));
    }
    EXPECT_LE(table.order_records(), 2 * table.size() + 64 + 1);
    table.clear();
    // Once cleared there is nothing left to evict, and the result is nullopt rather than a key.
    EXPECT_EQ(table.evict_least_recently_seen(), std::nullopt);
}

}  // namespace table_order
