// The capture state: the one store of what the helper learns from packets and of how its
// capture is going (local addresses and their throughput, collector status, restarts,
// checkpoints, the armed speed-test window). One instance lives behind one poisonable mutex
// for the life of the process; every operation here runs with that mutex held by its caller
// and never takes it, blocks or waits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "quillvane_capture/dns_names.hpp"
#include "quillvane_capture/packet.hpp"
#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture/speed_test.hpp"
#include "quillvane_capture/stats.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture_control.hpp"
#include "quillvane_capture_helper/helper_runtime/state/flow_evidence.hpp"
#include "quillvane_capture_helper/helper_runtime/state/flow_labels.hpp"
#include "quillvane_capture_helper/helper_runtime/state/hostname_classifications.hpp"
#include "quillvane_capture_helper/helper_runtime/state/packet_flows.hpp"
#include "quillvane_domain/capture_restart_reason.hpp"
#include "quillvane_label/ndpi.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_support/channel.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/poison_mutex.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::state {

namespace protocol = quillvane_capture::protocol;
namespace speed_test = quillvane_capture::speed_test;

// The message with which start-up ends when the state mutex is found poisoned.
inline constexpr std::string_view POISONED_LOCK_MESSAGE = "poisoned lock: another task failed inside";
// The capture failure recorded by the capture side when it finds the state mutex poisoned.
inline constexpr std::string_view CAPTURE_STATE_LOCK_POISONED = "capture state lock poisoned";

// At most this many expected local addresses are kept.
inline constexpr std::size_t MAX_EXPECTED_LOCAL_IPS = 16;
// At most this many local addresses have throughput counters.
inline constexpr std::size_t MAX_THROUGHPUT_LOCAL_IPS = 64;
// Checkpoint requests go to the native worker at most once per this interval.
inline constexpr std::uint64_t CHECKPOINT_REQUEST_INTERVAL_NS = 1'000'000'000;
// How long after its end a speed-test window may still be read (and blocks a new one).
inline constexpr std::uint64_t SPEED_TEST_READ_GRACE_MS = 5000;
// The largest difference between the window's expected and the actual wall clock at a read.
inline constexpr std::uint64_t SPEED_TEST_MAX_CLOCK_DRIFT_MS = 50;

// Which collector status record an update touches.
enum class CaptureCollectorKind { Packet, Text };

// "packet" or "text".
std::string_view collector_kind_key(CaptureCollectorKind kind);

// Byte counters of one local address.
struct LocalIpThroughput {
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;

    friend bool operator==(const LocalIpThroughput&, const LocalIpThroughput&) = default;
};

// The answer of the reverse-DNS worker for one request text.
struct ReverseDnsLookupResult {
    std::string ip;
    std::optional<std::string> hostname;
    std::uint64_t completed_at_ms = 0;
    bool command_failed = false;

    friend bool operator==(const ReverseDnsLookupResult&, const ReverseDnsLookupResult&) = default;
};

// A reverse-DNS answer kept per address; `completed_at_ms` is the request time while the
// answer is outstanding, and `retry_delay_ms` is 0 for a name.
struct ReverseDnsCacheEntry {
    std::optional<std::string> hostname;
    std::uint64_t completed_at_ms = 0;
    std::uint64_t retry_delay_ms = 0;

    friend bool operator==(const ReverseDnsCacheEntry&, const ReverseDnsCacheEntry&) = default;
};

// What the name lookup of the reverse-DNS worker gives for one address: the name, and
// whether one of the lookup tools failed to give a result.
using ReverseDnsOutcome = collector::ReverseDnsOutcome;

// The blocking lookup the reverse-DNS worker runs for each request; called only on the
// worker's thread, never under the state mutex.
using ReverseDnsResolver = std::function<ReverseDnsOutcome(std::string_view ip)>;

// A resolver that knows no names (and reports no failure).
ReverseDnsOutcome resolve_no_name(std::string_view ip);

// What the packet path hands on to the flow evidence update for one accepted observation.
// The address texts are borrowed from the observation for the call.
struct FlowObservationInput {
    std::uint32_t packets = 1;
    std::uint32_t bytes = 0;
    std::string_view local_ip;
    std::string_view remote_ip;
    // 0 TCP, 1 UDP, 2 ICMP and ICMPv6, 3 any other protocol.
    std::uint8_t l4_class = 3;
    std::uint8_t protocol = 0;
    // Ports of TCP and UDP; 0 for other protocols.
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    // The flow's label from packet inspection, borrowed from the packet flow table or the
    // endpoint label cache for the call; null when no label is known for the packet.
    const classification::PacketFlowClassification* classification = nullptr;

    friend bool operator==(const FlowObservationInput&, const FlowObservationInput&) = default;
};

// The classifier's answer for one host name of a flow: its label and confidence kind.
struct HostnameLabel {
    std::string label;
    std::uint8_t confidence_kind = 10;
};

// Classifies a flow to (`host`, `port`) by one candidate host name; none when nothing
// matches. When empty, the state asks its nDPI classifier, if it has one.
using HostnameClassifier =
    std::function<std::optional<HostnameLabel>(std::string_view host, std::uint16_t port, std::string_view candidate)>;

// The clocks and the machine facilities the state reads, injected so that tests control
// them. Monotonic instants are kept as nanoseconds of `monotonic_ns`.
struct StateEnvironment {
    quillvane_support::MillisClock wall_ms = quillvane_support::now_ms;
    std::function<std::uint64_t()> monotonic_ns = quillvane_support::monotonic_ns;
    collector::LocalAddressReader local_addresses = collector::collect_local_interface_addresses;
    ReverseDnsResolver reverse_dns = collector::resolve_reverse_dns_name_system;
    HostnameClassifier hostname_classifier;
};

// The state side of a checkpoint request: the reply as the state knows it now, the session
// it was asked for, and the completion receiver when this call sent a request.
struct CheckpointRequestOutcome {
    protocol::CaptureCheckpointReply reply;
    std::uint64_t session_id = 0;
    std::optional<native_capture::CheckpointTicket> ticket;
};

using quillvane_label::ndpi::NDpiClassifier;

// Where the evidence update last found the evidence flow of an observation and its TLS
// server name, under the generations of their tables then. Not part of any value: it compares equal to every other.
struct EvidenceLinks {
    CachedFlowEvidence* entry = nullptr;
    std::uint64_t entry_generation = 0;
    // The flow's TLS server name entry, or none, under the name table's generation then.
    const evidence::TlsServerNameEntry* tls = nullptr;
    std::uint64_t tls_generation = 0;

    friend bool operator==(const EvidenceLinks&, const EvidenceLinks&) { return true; }
};

// What the packet path derives from an observation's address texts, ports and protocol
// and the local addresses alone, kept per distinct observation so that the packets of a
// flow share one derivation (on-device tests, normalised texts, the evidence endpoint and
// the hash of the evidence key) and compare their key texts instead of deriving them again.
struct ObservationFacts {
    // The local address set the facts were derived under.
    std::uint64_t local_addresses_generation = 0;
    bool source_on_device = false;
    bool destination_on_device = false;
    // The rest only when exactly one side is on the device: the normalised texts of both
    // sides, the evidence endpoint text of the remote side (empty with the remote text), the
    // evidence update's own on-device test of the normalised remote text, whether that text
    // is an IP address, the hash of the evidence key, and the packet flow's key.
    std::string local_host;
    std::string remote_host;
    std::string endpoint;
    bool remote_host_on_device = false;
    bool remote_is_ip = false;
    std::size_t evidence_key_hash = 0;
    // The packet flow key's side texts ("address:port" of source and destination, in key
    // order) and its hash.
    std::string packet_flow_lower;
    std::string packet_flow_higher;
    std::size_t packet_flow_key_hash = 0;
    // Kept by the evidence update.
    mutable EvidenceLinks links;

    friend bool operator==(const ObservationFacts&, const ObservationFacts&) = default;
};

// The key of the facts: the observation's texts, ports and protocol. Borrowed.
struct ObservationKeyView {
    std::string_view src_ip;
    std::string_view dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t protocol = 0;

    friend bool operator==(const ObservationKeyView&, const ObservationKeyView&) = default;
    template <class H>
    friend H AbslHashValue(H state, const ObservationKeyView& key) {
        return H::combine(std::move(state), absl::string_view(key.src_ip.data(), key.src_ip.size()),
                          absl::string_view(key.dst_ip.data(), key.dst_ip.size()), key.src_port, key.dst_port,
                          key.protocol);
    }
};

struct ObservationKey {
    std::string src_ip;
    std::string dst_ip;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
    std::uint8_t protocol = 0;

    static ObservationKey from_view(const ObservationKeyView& view) {
        return {std::string(view.src_ip), std::string(view.dst_ip), view.src_port, view.dst_port, view.protocol};
    }
    ObservationKeyView view() const { return {src_ip, dst_ip, src_port, dst_port, protocol}; }
};

// At most this many observations keep their facts; a new one beyond it starts over.
inline constexpr std::size_t OBSERVATION_FACTS_MAX = 16384;

// In nodes of their own: growing moves pointers only, and facts keep their address.
using ObservationFactsMap =
    absl::node_hash_map<ObservationKey, ObservationFacts,
                        packet_flows::ViewHash<ObservationKey, ObservationKeyView>,
                        packet_flows::ViewEq<ObservationKey, ObservationKeyView>>;

class CaptureState;
using SharedCaptureState = std::shared_ptr<quillvane_support::PoisonableMutex<CaptureState>>;

using LocalAddressSet = collector::LocalAddressSet;
// Keyed, seeded hashing of texts that looks up by view.
using quillvane_capture::dns::TextEq;
using quillvane_capture::dns::TextHash;
using ThroughputMap = absl::flat_hash_map<std::string, LocalIpThroughput>;

class CaptureState {
public:
    // Builds the state: reads the wall clock and the interface addresses once, makes the
    // capture instance identifier and starts the reverse-DNS worker thread. Throws
    // std::system_error when the thread cannot be started; `with_ndpi_classifier` turns that
    // into its error.
    explicit CaptureState(StateEnvironment environment = {}, std::optional<NDpiClassifier> classifier = std::nullopt);
    // Closes both channels of the reverse-DNS worker, which then ends, and waits for it.
    ~CaptureState();
    CaptureState(const CaptureState&) = delete;
    CaptureState& operator=(const CaptureState&) = delete;

    // The one shared state of the process, holding the nDPI classifier if there is one; the
    // error is "failed to spawn thread" when the reverse-DNS worker cannot be started.
    static quillvane_support::Result<SharedCaptureState> with_ndpi_classifier(std::optional<NDpiClassifier> classifier,
                                                                              StateEnvironment environment = {});
    static quillvane_support::Result<SharedCaptureState> with_ndpi_classifier(StateEnvironment environment = {}) {
        return with_ndpi_classifier(std::nullopt, std::move(environment));
    }

    // ---- packet path ----

    // Takes one flow observation of a parsed frame: counts its bytes for the local address's
    // throughput and the speed-test window, drops it unless exactly one side is on this
    // device, drops the helper's own traffic, labels it from the endpoint label cache or by
    // nDPI inspection of its packet flow within the flow's budget, and hands it to the flow
    // evidence update.
    void observe_packet_flow_ref(const quillvane_capture::packet::PacketFlowObservation& observation);

    // Remembers a label for an infrastructure endpoint when it is safe to share, then cuts
    // the cache back to its limit.
    void remember_packet_endpoint_classification(const packet_flows::PacketEndpointClassificationKeyView& key,
                                                 const classification::PacketFlowClassification& label,
                                                 std::uint64_t now_ms);
    // Drops the least recently used endpoint labels until at most 3072 remain.
    void prune_packet_endpoint_classification_cache_to();
    // Drops the least recently seen packet flows until at most `target` remain, counting them.
    void prune_packet_flow_overflow_to(std::size_t target);
    // Adds the time since `start` (monotonic nanoseconds) to the nDPI packet call timing.
    void record_packet_ndpi_classification_timing(std::optional<std::uint64_t> start);

    // ---- the frame clock ----

    // While one frame is taken in (from `begin_frame` to `end_frame`, under one hold of the
    // mutex), every step of it that asks for "now" gets one reading of each clock, taken when
    // first asked for; `wall_ms`, when given, is a reading the caller took under this hold.
    // Timed steps of the diagnostics still read the clocks themselves.
    void begin_frame(std::optional<std::uint64_t> wall_ms = std::nullopt);
    void end_frame();
    // Wall-clock milliseconds now: the frame's reading within a frame, a new one outside.
    std::uint64_t wall_now_ms();
    // Monotonic-clock milliseconds now, the same way.
    std::uint64_t monotonic_now_ms();

    // ---- flow evidence ----

    // Makes one accepted observation evidence: gathers the flow's names (TLS server name
    // table, its label's names, DNS answers, reverse DNS, asking the worker for names it
    // lacks), classifies it by its host names, decides its label and records its activity
    // and confidence. `label_reused` says the input's label is the flow's unchanged one.
    void observe_flow_with_classification_at(const FlowObservationInput& input, std::uint64_t now_ms,
                                             bool label_reused);
    // Derives an entry's label again from its current name signals.
    void refresh_flow_classification_from_hostname_signal(const evidence::FlowEvidenceKeyView& key,
                                                          std::uint64_t now_ms);
    // The classification of a flow by its host names, from the cache when it holds the key.
    std::optional<classification::HostnameClassification> cached_or_classify_flow_from_hostname_signal(
        const hostname::HostnameClassificationKeyView& key, std::uint64_t now_ms);
    // The classification of a flow by its candidate host names (at most three classifier
    // calls, stopping at the first match); none without a classifier.
    std::optional<classification::HostnameClassification> classify_hostname_signals(
        const hostname::HostnameClassificationKeyView& key);

    // The evidence keys filed under exactly this remote IP text, in no order.
    std::vector<FlowEvidenceKey> flow_keys_for_remote_ip(std::string_view ip) const;
    void remove_flow_key_from_remote_ip_index(const FlowEvidenceKey& key);

    // ---- names ----

    // A DNS answer: records the name for the address and merges it into the address's flows.
    void observe_dns_answer_mapping(std::string_view hostname, std::string_view ip);
    // A TLS server name from a ClientHello of the flow it opened.
    void observe_tls_server_name_mapping(std::string_view server_name, std::string_view src_ip,
                                         std::uint16_t src_port, std::string_view dst_ip, std::uint16_t dst_port);
    // The same for the server name of the frame whose flow observation is `observation`: the
    // sides, texts and key come from the observation's facts when they are the mapping's own.
    void observe_frame_tls_server_name(const quillvane_capture::packet::PacketTlsServerNameMapping& mapping,
                                       const quillvane_capture::packet::PacketFlowObservation& observation);
    // Takes in every answer of the reverse-DNS worker that is ready, without waiting.
    void drain_reverse_dns_results();

    // After a catalog change: forgets every hostname classification, the shared ones and
    // each flow's own, since they depend on the catalog.
    void invalidate_service_catalog_caches();

    // The identity class of a host name under the active catalog, cached per catalog version.
    std::uint8_t identity_class(std::string_view name);

    // ---- the evidence pull ----

    // The evidence rows of the flows of the `expected` local addresses (all flows when none
    // of them is usable), after the state's housekeeping: reverse-DNS answers taken in, name
    // tables and caches aged, idle, on-device and own-enrichment flows removed. Rows that
    // describe the same endpoint, names, label and local address are merged; the result is
    // ordered by endpoint, local address, port, protocol, label, names and last-seen time.
    std::vector<protocol::HelperEvidenceRecord> pull_app_evidences(std::span<const std::string> expected);

    // ---- collector status ----

    void record_capture_collector_starting(CaptureCollectorKind kind, std::uint64_t now_ms);
    void record_capture_collector_running(CaptureCollectorKind kind, std::uint64_t now_ms);
    void record_capture_collector_restarting(CaptureCollectorKind kind, std::string error,
                                             std::uint32_t consecutive_failures, std::uint64_t retry_delay_secs,
                                             std::uint64_t now_ms);
    // The native capture failed to start or one of its runs ended: not running, no
    // checkpoint outstanding or kept, no speed-test window, packet collector restarting.
    void stop_native_packet_capture(std::string error, std::uint32_t consecutive_failures,
                                    std::uint64_t retry_delay_secs, std::uint64_t now_ms);

    // ---- status and throughput ----

    protocol::HelperCaptureStatusRecord capture_status() const;
    protocol::HelperInterfaceThroughputSnapshot interface_throughput_snapshot() const;

    // ---- local addresses and restarts ----

    // Applies a fresh interface read and the application's expected addresses; a read
    // without any usable (parsing, non-loopback) address keeps the previous sets.
    void apply_local_addresses(std::uint64_t now_ms, const LocalAddressSet& discovered,
                               std::span<const std::string> expected);
    // Whether `effective_local_ips` holds an address that parses and is not loopback; kept
    // with the set, since the frame ingest asks for every frame.
    bool has_usable_local_address() const;
    // Stores the normalised expected addresses and asks for a restart when they changed;
    // gives the packet-command child to signal, if any.
    std::optional<std::uint32_t> request_packet_capture_restart_for_expected_local_ips(
        std::span<const std::string> expected);
    // Records a restart request (the generation counts restarts, not requests), wakes the
    // native worker, and gives the packet-command child the caller must send SIGTERM to
    // after releasing the state mutex.
    std::optional<std::uint32_t> request_packet_capture_restart_with_reason(
        quillvane_domain::HelperPacketCaptureRestartReason reason);

    // ---- capture sessions ----

    // The native worker begins a capture run; gives the run's capture session id.
    std::uint64_t begin_native_capture_session();
    // The native capture is open: when no restart has become pending meanwhile, marks it
    // running and the packet collector running, and gives true; false leaves everything as
    // it was (the run ends as a requested restart).
    bool mark_native_capture_open(std::uint64_t now_ms);
    // A packet-command child was started: records its process id and begins a capture
    // session; gives the session id.
    std::uint64_t begin_packet_command_capture_session(std::uint32_t child_pid);
    // The packet-command child `child_pid` ended: when it is the recorded child, forgets it
    // and drops the speed-test window, and gives true when a restart was pending (which is
    // then taken up). Another process id changes nothing and gives false.
    bool finish_packet_command_capture(std::uint32_t child_pid);
    // Keeps the handle of the native worker that the accept loop started.
    void attach_native_capture_control(native_capture::NativeCaptureControl control);

    // ---- checkpoints ----

    // Sends a checkpoint request to the native worker when one is due (at most one per
    // second, none while one is outstanding) and gives the reply as known now; none unless
    // the native capture runs, no restart is pending and the worker's handle is held.
    std::optional<CheckpointRequestOutcome> request_native_capture_checkpoint();
    // The worker's answer for `session_id`; an answer for another session is dropped.
    void complete_native_capture_checkpoint(std::uint64_t session_id,
                                            std::optional<native_capture::NativeCheckpoint> checkpoint);
    // The checkpoint reply from the kept checkpoint, the instance id and the pending flag.
    protocol::CaptureCheckpointReply checkpoint_reply() const;

    // ---- speed test ----

    // Arms a window; false when no packet source runs, the previous window may still be
    // read, or the request is refused.
    bool arm_speed_test_capture(const speed_test::WindowRequest& request,
                                std::vector<speed_test::OnLinkNetwork> on_link, std::uint64_t now_ms);
    void cancel_speed_test_capture(std::uint64_t id);
    // The bytes of window `id` when it is read within its read interval and the clocks
    // agree; none otherwise (the window stays armed when read too early).
    std::optional<speed_test::WindowBytes> finish_speed_test_capture(std::uint64_t id);

    // ---- the store ----

    // Packet flows with their nDPI inspection, and labels per infrastructure endpoint.
    packet_flows::PacketFlowMap packet_flows;
    std::uint64_t packet_flows_pruned_at_ms = 0;
    packet_flows::PacketEndpointClassificationTable packet_endpoint_classifications;

    // Flows and their evidence.
    evidence::FlowEvidenceTable flow_evidence;
    absl::flat_hash_map<std::string, evidence::FlowEvidenceKeySet, TextHash, TextEq> remote_ip_flow_keys;

    // Names.
    quillvane_capture::dns::AddressDnsNames dns_names;
    evidence::TlsServerNameMap tls_server_names;
    hostname::HostnameClassifications hostname_classifications;
    std::optional<NDpiClassifier> ndpi_classifier;
    absl::flat_hash_map<std::string, ReverseDnsCacheEntry, TextHash, TextEq> reverse_dns_cache;
    absl::flat_hash_set<std::string, TextHash, TextEq> reverse_dns_pending;
    std::shared_ptr<quillvane_support::Channel<std::string>> reverse_dns_requests;
    std::shared_ptr<quillvane_support::Channel<ReverseDnsLookupResult>> reverse_dns_results;

    // Local addresses and throughput. `effective_local_ips` is written only by the
    // constructor and `apply_local_addresses`, which keep `has_usable_local_address` and the
    // generation of the observation facts with it.
    LocalAddressSet discovered_local_ips;
    LocalAddressSet effective_local_ips;
    LocalAddressSet expected_local_ips;
    ThroughputMap local_ip_throughput;
    std::uint64_t local_addresses_refreshed_at_ms = 0;

    // Capture control. Monotonic instants are nanoseconds of the injected monotonic clock.
    protocol::CaptureCollectorStatusRecord packet_collector_status;
    protocol::CaptureCollectorStatusRecord text_collector_status;
    std::optional<native_capture::NativeCaptureControl> native_capture_control;
    std::optional<native_capture::NativeCheckpoint> latest_native_checkpoint;
    std::optional<std::uint64_t> last_checkpoint_request_at;
    bool checkpoint_request_pending = false;
    bool native_capture_running = false;
    bool native_restart_in_progress = false;
    bool packet_restart_pending = false;
    std::uint64_t packet_restart_generation = 0;
    std::optional<std::string> last_packet_restart_reason;
    std::optional<std::uint32_t> packet_capture_child_pid;
    std::uint64_t capture_session_id = 0;
    std::optional<std::uint64_t> capture_session_started_at;
    std::optional<speed_test::CaptureWindow> speed_test_window;
    std::uint64_t speed_test_armed_at = 0;
    std::string capture_instance_id;

    // Statistics of the helper's own work, and the switch of its timing diagnostics.
    quillvane_capture::stats::TraceLaneStats trace_lane_stats;
    quillvane_capture::stats::IcmpLaneStats icmp_lane_stats;
    quillvane_capture::stats::HelperCommandStats command_stats;
    quillvane_capture::stats::PacketCaptureStats packet_capture_stats;
    quillvane_capture::stats::ReverseDnsStats reverse_dns_stats;
    quillvane_capture::stats::EvidencePullStats evidence_pull_stats;
    quillvane_capture::stats::HelperTimingStats timing_stats;
    quillvane_capture::stats::TimingDiagnosticsSwitch timing_diagnostics;

    const StateEnvironment& environment() const { return environment_; }

private:
    friend struct CaptureStateInspector;

    // The start of a timed step on the state's clocks: none unless diagnostics are on and
    // not expired (an expired switch turns itself off).
    std::optional<std::uint64_t> begin_timing();
    void finish_timing(quillvane_capture::stats::TimedOperation operation, std::optional<std::uint64_t> start);
    void observe_packet_flow_steps(const quillvane_capture::packet::PacketFlowObservation& observation);
    // The packet path after the exclusions: the periodic prune, the endpoint label cache,
    // the packet flow's inspection, then the evidence update.
    void label_and_record_packet_flow(const quillvane_capture::packet::PacketFlowObservation& observation,
                                      FlowObservationInput& input, const ObservationFacts& facts);
    void prune_packet_flows_periodically(std::uint64_t now_ms);
    // Whether an evidence flow of the cached endpoint, seen within the label's idle time
    // before `now_ms`, carries another label than `cached`; `other_label` says whether any of
    // them (of any age) does.
    bool endpoint_label_contradicted(const packet_flows::PacketEndpointClassificationKeyView& key,
                                     std::string_view endpoint, const packet_flows::PacketEndpointClassification& cached,
                                     std::uint64_t now_ms, bool& other_label) const;
    // Called after `entry` was given a label: the endpoint label cache's entry of its
    // endpoint, if it holds another label, must go through the evidence flows again.
    void note_evidence_label(const CachedFlowEvidence& entry);
    // The active matcher catalog; the handle is kept and taken again only after the active
    // catalog was replaced. The reference is valid until the next call.
    const quillvane_service_catalog::ServiceCatalog& matcher_catalog();
    // Whether any hostname classifier is at hand: the injected one or nDPI.
    bool has_hostname_classifier() const;
    // The label of a flow to (`host`, `port`) by one candidate host name, from the injected
    // classifier when there is one, else from nDPI.
    std::optional<HostnameLabel> classify_hostname_candidate(std::string_view host, std::uint16_t port,
                                                             std::string_view candidate);
    // The facts of an observation, from the kept ones when they were derived under the
    // current local addresses. The reference is valid until the next call.
    const ObservationFacts& observation_facts(const quillvane_capture::packet::PacketFlowObservation& observation);
    ObservationFacts derive_observation_facts(const quillvane_capture::packet::PacketFlowObservation& observation) const;
    // The evidence update of the packet path, with the facts of its observation.
    void observe_packet_flow_evidence(const FlowObservationInput& input, std::uint64_t now_ms, bool label_reused,
                                      const ObservationFacts& facts);
    // `facts`: those of the observation the input was made from, when there is one.
    void observe_flow_evidence_steps(const FlowObservationInput& input, std::uint64_t now_ms, bool label_reused,
                                     const ObservationFacts* facts);
    // Whether the update memo of `e` holds now, `tls` being the flow's TLS server name entry
    // now and `remote` its normalised remote host. After answers came or went it holds when
    // the remote host's answer is still the one the flow's classification was made with (the
    // memo then takes the table as it is now).
    bool update_memo_holds(CachedFlowEvidence& e, const evidence::TlsServerNameEntry* tls, std::uint64_t now,
                           std::string_view remote);
    // Keeps in `e` what its update just read, at `now`.
    void remember_update_memo(CachedFlowEvidence& e, const evidence::TlsServerNameEntry* tls, std::uint64_t now,
                              std::string_view remote);
    // Makes the outcome of the flow's last full update again at `now` for a packet of
    // `bytes`: false, changing nothing, when the flow's classification has left the shared
    // cache (the full update files it again).
    bool repeat_memoised_update(CachedFlowEvidence& e, std::uint64_t now, std::uint32_t bytes, bool remote_is_ip);
    // What `wants_reverse_dns` found of an address when it said no after looking it up: whether
    // a lookup of it is pending, and its answer. Valid until the reverse-DNS tables next change.
    struct ReverseDnsSeen {
        bool looked_up = false;
        bool pending = false;
        const ReverseDnsCacheEntry* answer = nullptr;
    };
    // Whether this update may use or ask for reverse DNS of `ip`.
    bool wants_reverse_dns(std::string_view ip, const CachedFlowEvidence* entry, std::uint64_t now,
                           ReverseDnsSeen* seen = nullptr);
    // The reverse name of `ip` for an update, sending a lookup when one is due.
    // The view borrows the reverse-DNS cache until it next changes.
    std::optional<std::string_view> reverse_dns_name_for(std::string_view ip, std::uint64_t now);
    void send_reverse_dns_request(std::string_view ip, std::uint64_t now);
    void release_reverse_dns_channels();
    // Removes the answers with the oldest stamps (ties by address text) until `keep` are
    // left; their addresses leave the pending set too.
    void cut_reverse_dns_cache_to(std::size_t keep);
    // Files a server name for the flow of `key`: merged into its evidence flow, if there is
    // one, and filed in the table.
    void take_tls_server_name(const evidence::FlowEvidenceKeyView& key, std::size_t key_hash, std::string_view name,
                              std::uint64_t now);
    // Files a TLS server name, making room first when a new flow finds the table full.
    void file_tls_server_name(const evidence::FlowEvidenceKeyView& key, std::size_t key_hash,
                              std::string_view server_name, std::uint64_t now_ms);
    std::uint64_t monotonic_ms() const;
    void stop_reverse_dns_worker();
    // Steps shared by both packet sources when they begin a capture.
    std::uint64_t begin_capture_session();
    protocol::CaptureCollectorStatusRecord& collector_status(CaptureCollectorKind kind);

    // How readily an evidence flow takes the name of a DNS answer for its remote address:
    // it does exactly when the name's strength is greater. None for a flow named by a TLS
    // server name of the table, which keeps its DNS name.
    std::optional<int> dns_answer_resistance(const CachedFlowEvidence& entry);
    // A new evidence flow filed under `address`: the address's floor goes down to it.
    void lower_dns_answer_floor(std::string_view address, const CachedFlowEvidence& entry);

    StateEnvironment environment_;
    // Per remote address whose flows were given the name of a DNS answer: a floor under the
    // resistance of every one of its flows, under one catalog version. A flow's resistance
    // only grows while it lives, so an answer no stronger than the floor changes none of the
    // address's flows, and they are not gone through. Kept while the address has flows.
    struct DnsAnswerFloor {
        int floor = 0;
        std::uint64_t catalog_version = 0;
    };
    absl::flat_hash_map<std::string, DnsAnswerFloor, TextHash, TextEq> dns_answer_floors_;
    bool usable_local_address_ = false;
    // Raised whenever `effective_local_ips` is set; facts of another generation are stale.
    std::uint64_t local_addresses_generation_ = 0;
    // Raised by whatever may change many evidence flows at once (a pull, a catalog change,
    // new local addresses): every flow's update memo of an earlier revision is stale.
    std::uint64_t evidence_memo_revision_ = 1;
    ObservationFactsMap observation_facts_;
    // Where recent observations' facts sit in the map, one slot per mix of the ports, the
    // protocol and the addresses' last characters: the packets of many concurrent flows
    // find their facts without hashing their texts. Valid until the map is cleared (facts are
    // never erased one by one, and growing the map does not move them).
    struct RecentFacts {
        const ObservationKey* key = nullptr;
        ObservationFacts* facts = nullptr;
    };
    static constexpr std::size_t RECENT_FACTS_SLOTS = 256;
    std::array<RecentFacts, RECENT_FACTS_SLOTS> recent_facts_{};
    bool in_frame_ = false;
    std::optional<std::uint64_t> frame_wall_ms_;
    std::optional<std::uint64_t> frame_monotonic_ms_;
    std::thread reverse_dns_worker_;
    hostname::IdentityClassCache identity_classes_;
    quillvane_service_catalog::ServiceCatalogHandle matcher_catalog_;
    std::uint64_t matcher_catalog_generation_ = 0;
};

// ---- the shared state ----

using CaptureStateGuard = quillvane_support::PoisonableMutex<CaptureState>::Guard;

// Holds the state mutex; when it is poisoned the lock is let go and the error is
// `poisoned_message` (start-up passes POISONED_LOCK_MESSAGE, the capture side
// CAPTURE_STATE_LOCK_POISONED).
std::expected<CaptureStateGuard, std::string> lock_capture_state(const SharedCaptureState& shared,
                                                                 std::string_view poisoned_message);

// Runs `action` on the state under its mutex and gives its result; none, without running
// it, when the mutex is poisoned (a void action gives whether it ran). An exception that
// leaves `action` poisons the mutex and goes on to the caller.
template <class Action>
auto with_capture_state(const SharedCaptureState& shared, Action&& action) {
    using Value = std::invoke_result_t<Action, CaptureState&>;
    auto guard = shared->lock();
    if constexpr (std::is_void_v<Value>) {
        if (!guard) return false;
        std::forward<Action>(action)(**guard);
        return true;
    } else {
        if (!guard) return std::optional<Value>{};
        return std::optional<Value>{std::forward<Action>(action)(**guard)};
    }
}

// The capture status for a reply; the status of a helper whose capture never started when
// the mutex is poisoned.
protocol::HelperCaptureStatusRecord capture_status_or_default(const SharedCaptureState& shared);

// ---- helpers on address and endpoint texts ----

// True when `text` (normalised, an IPv4-mapped prefix dropped) is "localhost", a loopback
// address (any of 127.0.0.0/8, or ::1), or is in `set`.
bool is_on_device_address_with_set(std::string_view text, const LocalAddressSet& set);

struct RemoteEndpointParts {
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t protocol = 0;

    friend bool operator==(const RemoteEndpointParts&, const RemoteEndpointParts&) = default;
};

// The remote side of an observation whose other side is on the device: its normalised
// host, its port (TCP and UDP) and its protocol (ICMPv6 counted as ICMP); none when both or
// neither side is on the device or the host is empty.
std::optional<RemoteEndpointParts> packet_remote_endpoint_parts(
    const quillvane_capture::packet::PacketFlowObservation& observation, bool source_on_device,
    bool destination_on_device);

// The evidence endpoint text: "host:port", "host:port (UDP)", "host:ICMP" or
// "host:IPPROTO-n", with an IPv6 host in brackets.
std::string format_evidence_endpoint(std::string_view host, std::uint16_t port, std::uint8_t l4_class,
                                     std::uint8_t protocol);
// The same text, appended to `out` without allocating for any ordinary host.
void format_evidence_endpoint_to(fmt::memory_buffer& out, std::string_view host, std::uint16_t port,
                                 std::uint8_t l4_class, std::uint8_t protocol);
// "address:port" of one side of a packet flow, written into `out`.
std::string_view packet_flow_side_text(fmt::memory_buffer& out, std::string_view ip, std::uint16_t port);
// The normalised host of an evidence endpoint text.
std::string endpoint_host(std::string_view endpoint);
// The normalised host of an evidence endpoint text when it is an IP address.
std::optional<std::string> flow_key_remote_ip(std::string_view endpoint);

// 0 TCP, 1 UDP, 2 ICMP and ICMPv6, 3 any other protocol.
std::uint8_t l4_class_of(std::uint8_t protocol);
// The protocol of an evidence key: 6, 17 and 1 by class, the protocol itself for class 3.
std::uint8_t evidence_key_protocol(std::uint8_t l4_class, std::uint8_t protocol);

// `text` as `packet::normalize_host` gives it, without copying when it is already in that
// form (the common case: address texts of our own formatter); `scratch` holds a copy
// otherwise.
std::string_view normalized_host(std::string_view text, std::string& scratch);

// Up to 16 canonical texts of the given addresses (trimmed; unparsable and loopback texts
// dropped; the smallest texts kept).
LocalAddressSet normalize_expected_local_addresses(std::span<const std::string> texts);
// The canonical text of an address that has throughput counters; none for an unparsable or
// loopback text.
std::optional<std::string> interface_throughput_local_ip(std::string_view text);
// The addresses that get throughput counters: the expected ones first, then the rest of the
// effective set, each group sorted, at most 64.
std::vector<std::string> interface_throughput_local_ips(const LocalAddressSet& effective,
                                                        std::span<const std::string> expected);

// "pid-wall_ns-sequence".
std::string format_capture_instance_id(std::uint32_t pid, std::uint64_t wall_ns, std::uint64_t sequence);
// The identifier of a new capture instance of this process; each call takes the next
// value of the process-wide sequence, which starts at 1.
std::string new_capture_instance_id();

}  // namespace quillvane_capture_helper::helper_runtime::state

namespace quillvane_capture_helper::helper_runtime {
using state::CaptureState;
using state::SharedCaptureState;
}  // namespace quillvane_capture_helper::helper_runtime
