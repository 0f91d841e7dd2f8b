/*
 * Holds the capture state that the helper's threads share under a mutex. Each packet observation
 * is placed as inbound or outbound against the effective local address set, counted into
 * per-local-IP throughput and any armed speed-test window, filtered of excluded and self-generated
 * flows, and passed on for labelling. Facts derived for each observation are cached by key and go
 * stale when the local-address generation rises; a small direct-mapped slot table sits in front of
 * that cache. The state also tracks collector status, capture sessions, restart requests, native
 * checkpoints and speed-test windows. It owns a reverse-DNS worker thread fed through two
 * channels, and the file ends with helpers that build and parse endpoint texts.
 */
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::state {

namespace packet = quillvane_capture::packet;
namespace exclusions = quillvane_capture::exclusions;
using quillvane_support::IpAddress;
using quillvane_support::saturating_add;
using quillvane_support::saturating_sub;

namespace {

// Converts monotonic nanoseconds to milliseconds, e.g. 3'500'000'000 ns / NS_PER_MS = 3500 ms.
constexpr std::uint64_t NS_PER_MS = 1'000'000;

// Process-wide sequence of capture instances; the first instance takes 1.
std::atomic<std::uint64_t> INSTANCE_SEQUENCE{1};

// Serves reverse-DNS requests one at a time, in order, until the request channel is closed.
// A result the state no longer takes is dropped.
void run_reverse_dns_worker(std::shared_ptr<quillvane_support::Channel<std::string>> requests,
                            std::shared_ptr<quillvane_support::Channel<ReverseDnsLookupResult>> results,
                            ReverseDnsResolver resolve, quillvane_support::MillisClock wall_ms) {
    // An empty recv result means the request channel was closed, and that is how
    // stop_reverse_dns_worker ends this loop.
    while (auto ip = requests->recv()) {
        ReverseDnsOutcome outcome;
        try {
            outcome = resolve(*ip);
        } catch (const std::exception&) {
            // A lookup that throws counts as a lookup whose tools gave no result; the worker
            // lives on for the next request.
            outcome = ReverseDnsOutcome{std::nullopt, true};
        }
        (void)results->try_send(
            ReverseDnsLookupResult{std::move(*ip), std::move(outcome.hostname), wall_ms(), outcome.command_failed});
    }
}

std::vector<std::string> sorted_texts(const LocalAddressSet& set) {
    // The set's texts are copied and sorted, so status records list them in one order whatever the
    // set's iteration order.
    std::vector<std::string> texts(set.begin(), set.end());
    std::sort(texts.begin(), texts.end());
    return texts;
}

bool has_usable_address(const LocalAddressSet& set) {
    // Texts that fail to parse count as unusable, and so do loopback addresses. An empty set
    // therefore has no usable address.
    return std::any_of(set.begin(), set.end(), [](const std::string& text) {
        auto ip = IpAddress::parse(text);
        return ip && !ip->is_loopback();
    });
}

void sort_unique(std::vector<std::string>& texts) {
    std::sort(texts.begin(), texts.end());
    // std::unique folds only adjacent duplicates, so the sort has to come first.
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace

std::string_view collector_kind_key(CaptureCollectorKind kind) {
    // Every kind other than Packet maps to "text".
    return kind == CaptureCollectorKind::Packet ? "packet" : "text";
}

// A resolver that returns a default outcome for every address.
ReverseDnsOutcome resolve_no_name(std::string_view) { return {}; }

// ---- construction ----

CaptureState::CaptureState(StateEnvironment environment, std::optional<NDpiClassifier> classifier)
    : ndpi_classifier(std::move(classifier)), environment_(std::move(environment)) {
    local_addresses_refreshed_at_ms = environment_.wall_ms();
    reverse_dns_requests = std::make_shared<quillvane_support::Channel<std::string>>();
    reverse_dns_results = std::make_shared<quillvane_support::Channel<ReverseDnsLookupResult>>();
    // The thread gets its own copies of both channel pointers, the resolver and the clock. A
    // thread that cannot start throws std::system_error, which with_ndpi_classifier turns into an
    // error.
    reverse_dns_worker_ = std::thread(run_reverse_dns_worker, reverse_dns_requests, reverse_dns_results,
                                      environment_.reverse_dns, environment_.wall_ms);
    (void)::pthread_setname_np(reverse_dns_worker_.native_handle(), "qv-evidence-dns");

    try {
        // Discovered and effective addresses start out equal, because no expected addresses exist
        // yet.
        effective_local_ips = environment_.local_addresses();
        discovered_local_ips = effective_local_ips;
        usable_local_address_ = has_usable_address(effective_local_ips);
        // Every change to effective_local_ips raises this generation, which marks cached
        // observation facts as stale.
        ++local_addresses_generation_;
        // Throughput counters start at zero for each listed local IP; no expected addresses are
        // passed.
        for (auto& ip : interface_throughput_local_ips(effective_local_ips, {})) {
            local_ip_throughput.emplace(std::move(ip), LocalIpThroughput{});
        }
        capture_instance_id = new_capture_instance_id();
    } catch (...) {
        // The destructor does not run for a state that was never made: let the worker go.
        stop_reverse_dns_worker();
        throw;
    }
}

void CaptureState::invalidate_service_catalog_caches() {
    // Raising the revision, clearing the hostname classifications and resetting each flow's
    // classification together leave no catalog-derived result behind.
    ++evidence_memo_revision_;
    hostname_classifications.clear();
    for (auto& [key, flow] : flow_evidence) flow.hostname_classification.reset();
}

void CaptureState::stop_reverse_dns_worker() {
    // Closing both channels first makes the worker's recv come back empty, so the join below can
    // finish. The join runs only while the thread is joinable, so a second call does not join
    // again.
    if (reverse_dns_requests) reverse_dns_requests->close();
    if (reverse_dns_results) reverse_dns_results->close();
    if (reverse_dns_worker_.joinable()) reverse_dns_worker_.join();
}

CaptureState::~CaptureState() { stop_reverse_dns_worker(); }

quillvane_support::Result<SharedCaptureState> CaptureState::with_ndpi_classifier(
    std::optional<NDpiClassifier> classifier, StateEnvironment environment) {
    try {
        // The state is built inside a PoisonableMutex behind a shared_ptr. Only a system_error,
        // such as a failed thread start, becomes an error result; every other exception
        // propagates.
        return std::make_shared<quillvane_support::PoisonableMutex<CaptureState>>(std::move(environment),
                                                                                  std::move(classifier));
    } catch (const std::system_error&) {
        return quillvane_support::error("failed to spawn thread");
    }
}

// ---- the frame clock ----

void CaptureState::begin_frame(std::optional<std::uint64_t> wall_ms) {
    // Inside a frame, the first read of each clock is kept and reused, so every step of one frame
    // sees a single time. A wall time passed in is used as is; the monotonic time is read on first
    // use.
    in_frame_ = true;
    frame_wall_ms_ = wall_ms;
    frame_monotonic_ms_.reset();
}

void CaptureState::end_frame() {
    in_frame_ = false;
    frame_wall_ms_.reset();
    frame_monotonic_ms_.reset();
}

std::uint64_t CaptureState::wall_now_ms() {
    // Outside a frame, each call reads the clock afresh.
    if (!in_frame_) return environment_.wall_ms();
    if (!frame_wall_ms_) frame_wall_ms_ = environment_.wall_ms();
    return *frame_wall_ms_;
}

std::uint64_t CaptureState::monotonic_now_ms() {
    if (!in_frame_) return monotonic_ms();
    if (!frame_monotonic_ms_) frame_monotonic_ms_ = monotonic_ms();
    return *frame_monotonic_ms_;
}

// ---- packet path ----

std::optional<std::uint64_t> CaptureState::begin_timing() {
    return timing_diagnostics.begin(environment_.wall_ms, environment_.monotonic_ns);
}

void CaptureState::finish_timing(quillvane_capture::stats::TimedOperation operation,
                                 std::optional<std::uint64_t> start) {
    // Without a start value, nothing is recorded.
    if (start) quillvane_capture::stats::finish_timing(timing_stats, operation, start, environment_.monotonic_ns());
}

void CaptureState::observe_packet_flow_ref(const packet::PacketFlowObservation& observation) {
    // The whole observation step is timed as PacketFlowObserve.
    const auto start = begin_timing();
    observe_packet_flow_steps(observation);
    finish_timing(quillvane_capture::stats::TimedOperation::PacketFlowObserve, start);
}

ObservationFacts CaptureState::derive_observation_facts(const packet::PacketFlowObservation& observation) const {
    ObservationFacts facts;
    facts.local_addresses_generation = local_addresses_generation_;
    facts.source_on_device = is_on_device_address_with_set(observation.src_ip, effective_local_ips);
    facts.destination_on_device = is_on_device_address_with_set(observation.dst_ip, effective_local_ips);
    // When both sides are on the device, or neither is, the flow has no single local end, so only
    // the two on-device flags are filled in.
    if (facts.source_on_device == facts.destination_on_device) return facts;
    const bool outbound = facts.source_on_device;
    facts.local_host = packet::normalize_host(outbound ? observation.src_ip : observation.dst_ip);
    facts.remote_host = packet::normalize_host(outbound ? observation.dst_ip : observation.src_ip);
    // An empty normalised remote host leaves the endpoint and the hashes unset.
    if (facts.remote_host.empty()) return facts;
    facts.remote_host_on_device = is_on_device_address_with_set(facts.remote_host, effective_local_ips);
    facts.remote_is_ip = IpAddress::parse(facts.remote_host).has_value();
    // Only TCP (6) and UDP (17) carry ports. For other protocols both ports read 0, and the key's
    // local port is absent.
    const bool ported = observation.protocol == 6 || observation.protocol == 17;
    const std::uint16_t local_port = !ported ? 0 : outbound ? observation.src_port : observation.dst_port;
    const std::uint16_t remote_port = !ported ? 0 : outbound ? observation.dst_port : observation.src_port;
    facts.endpoint = format_evidence_endpoint(facts.remote_host, remote_port, l4_class_of(observation.protocol),
                                              observation.protocol);
    // The hash is computed over a view holding the same parts as a stored evidence key; a local
    // port of zero is treated as absent.
    facts.evidence_key_hash = evidence::FlowEvidenceKeyHash{}(evidence::FlowEvidenceKeyView{
        facts.local_host, ported && local_port != 0 ? std::optional<std::uint16_t>(local_port) : std::nullopt,
        facts.endpoint, evidence_key_protocol(l4_class_of(observation.protocol), observation.protocol)});
    fmt::memory_buffer source;
    fmt::memory_buffer destination;
    // The side texts are formatted into the two local buffers, and the key's parts are copied into
    // strings before those buffers go away.
    const auto flow_key = packet_flows::packet_flow_key(
        packet_flow_side_text(source, observation.src_ip, observation.src_port),
        packet_flow_side_text(destination, observation.dst_ip, observation.dst_port), observation.protocol);
    facts.packet_flow_lower = std::string(flow_key.lower);
    facts.packet_flow_higher = std::string(flow_key.higher);
    facts.packet_flow_key_hash =
        packet_flows::ViewHash<packet_flows::PacketFlowKey, packet_flows::PacketFlowKeyView>{}(flow_key);
    return facts;
}

namespace {

// The recent-facts slot of an observation: its ports and protocol tell most concurrent
// flows apart, the last characters of its address texts most of the rest.
std::size_t recent_facts_slot(const ObservationKeyView& key, std::size_t slots) {
    std::uint32_t mix = static_cast<std::uint32_t>(key.src_port) * 0x9E3779B1u ^
                        static_cast<std::uint32_t>(key.dst_port) * 0x85EBCA77u ^ key.protocol;
    if (!key.src_ip.empty()) mix ^= static_cast<std::uint32_t>(static_cast<unsigned char>(key.src_ip.back())) * 0xC2B2AE3Du;
    if (!key.dst_ip.empty()) mix ^= static_cast<std::uint32_t>(static_cast<unsigned char>(key.dst_ip.back())) * 0x27D4EB2Fu;
    // The mask needs slots to be a power of two. Example with 8 slots: a mix of 0x00120005 folds
    // to 0x00120005 ^ 0x0012 = 0x00120017, and & 7 gives slot 7.
    return (mix ^ (mix >> 16)) & (slots - 1);
}

}  // namespace

// Returns the facts for an observation from a two-level cache: first a direct-mapped slot of
// recent entries, then the map itself. The reference returned points at the map's entry.
const ObservationFacts& CaptureState::observation_facts(const packet::PacketFlowObservation& observation) {
    const ObservationKeyView key{observation.src_ip, observation.dst_ip, observation.src_port, observation.dst_port,
                                 observation.protocol};
    const std::size_t slot = recent_facts_slot(key, RECENT_FACTS_SLOTS);
    // A slot hit needs all five key parts to match and the facts to carry the current address
    // generation. A different key in the slot, or stale facts, falls through to the map.
    const RecentFacts recent = recent_facts_[slot];
    // Ports first: most other observations differ there already.
    if (recent.key != nullptr && recent.key->src_port == key.src_port && recent.key->dst_port == key.dst_port &&
        recent.key->protocol == key.protocol && recent.key->src_ip == key.src_ip && recent.key->dst_ip == key.dst_ip &&
        recent.facts->local_addresses_generation == local_addresses_generation_) {
        // Every test build checks that the entry is the map's own, and its facts fresh.
        assert(observation_facts_.find(key) != observation_facts_.end() &&
               &observation_facts_.find(key)->second == recent.facts);
        assert(*recent.facts == derive_observation_facts(observation));
        return *recent.facts;
    }
    // Every path that returns a map entry stores it in this slot, so the next observation with the
    // same key hits the slot.
    auto remember = [this, slot](ObservationFactsMap::iterator it) -> const ObservationFacts& {
        recent_facts_[slot] = RecentFacts{&it->first, &it->second};
        return it->second;
    };
    // The map is searched with the non-owning view key, so nothing is allocated on a lookup.
    auto it = observation_facts_.find(key);
    if (it != observation_facts_.end() && it->second.local_addresses_generation == local_addresses_generation_) {
        // Every test build checks the kept facts against a fresh derivation.
        assert(it->second == derive_observation_facts(observation));
        return remember(it);
    }
    ObservationFacts facts = derive_observation_facts(observation);
    // A stale entry is overwritten in place, keeping its key.
    if (it != observation_facts_.end()) {
        it->second = std::move(facts);
        return remember(it);
    }
    // At OBSERVATION_FACTS_MAX entries the whole cache is dropped rather than one entry evicted.
    // The slots are reset with it, so none of them points into the emptied map.
    if (observation_facts_.size() >= OBSERVATION_FACTS_MAX) {
        observation_facts_.clear();
        recent_facts_ = {};
    }
    // The view key is turned into an owning key only when a new entry is stored.
    const auto added = observation_facts_.emplace(ObservationKey::from_view(key), std::move(facts)).first;
    return remember(added);
}

void CaptureState::observe_packet_flow_steps(const packet::PacketFlowObservation& observation) {
    // Nothing below asks for other facts, so the reference holds for the whole step.
    const ObservationFacts& facts = observation_facts(observation);
    const bool source_on_device = facts.source_on_device;
    const bool destination_on_device = facts.destination_on_device;
    // Flows with both ends on the device, or neither end, are neither counted nor recorded.
    if (source_on_device == destination_on_device) return;
    const bool outbound = source_on_device;
    const std::string_view local_ip = outbound ? observation.src_ip : observation.dst_ip;
    const std::string_view remote_ip = outbound ? observation.dst_ip : observation.src_ip;

    const std::uint64_t ip_len = packet::captured_ip_packet_len(observation.ip_packet);

    // The window and the throughput see the helper's own traffic too: the speed test's
    // connections are exactly what the window measures.
    if (speed_test_window) {
        // By packet time, a window whose end offset plus the read grace has passed since arming is
        // dropped here. Example: armed at 1000 ms with end offset 5000 and grace G, a packet at
        // 6000+G ms resets it.
        const std::uint64_t since_armed = saturating_sub(observation.timestamp_ms, speed_test_window->armed_ms());
        if (since_armed >= saturating_add(speed_test_window->end_offset_ms(), SPEED_TEST_READ_GRACE_MS)) {
            speed_test_window.reset();
        } else {
            speed_test_window->observe(observation, outbound, ip_len);
        }
    }
    // Only local IPs already listed in local_ip_throughput are counted. The lookup uses an
    // absl::string_view, so no string is built per packet, and the counters saturate instead of
    // wrapping.
    if (auto it = local_ip_throughput.find(absl::string_view(local_ip.data(), local_ip.size())); it != local_ip_throughput.end()) {
        auto& counter = outbound ? it->second.tx_bytes : it->second.rx_bytes;
        counter = saturating_add(counter, ip_len);
    }

    // The exclusion checks run after the counting above, so excluded traffic still shows in
    // throughput and in the speed-test window but yields no flow evidence.
    if (exclusions::is_transit_hop_icmp_time_exceeded_flow(observation.ip_packet, observation.protocol)) return;
    if (!exclusions::is_monitorable_icmp_endpoint_flow(observation.ip_packet, observation.protocol)) return;
    if (exclusions::is_self_generated_icmp_probe_flow(observation.ip_packet, observation.protocol, source_on_device,
                                                      destination_on_device)) {
        return;
    }
    if (exclusions::is_self_generated_probe_flow(source_on_device, destination_on_device, observation.src_port,
                                                 observation.dst_port, observation.protocol)) {
        return;
    }

    const bool ported = observation.protocol == 6 || observation.protocol == 17;
    FlowObservationInput input;
    // Each observation adds one packet with its captured length. Ports are set only for TCP and
    // UDP.
    input.packets = 1;
    input.bytes = observation.captured_len;
    input.local_ip = local_ip;
    input.remote_ip = remote_ip;
    input.l4_class = l4_class_of(observation.protocol);
    input.protocol = observation.protocol;
    if (ported) {
        input.local_port = outbound ? observation.src_port : observation.dst_port;
        input.remote_port = outbound ? observation.dst_port : observation.src_port;
    }
    label_and_record_packet_flow(observation, input, facts);
}

// ---- collector status ----

protocol::CaptureCollectorStatusRecord& CaptureState::collector_status(CaptureCollectorKind kind) {
    // Every kind other than Packet selects the text record. The reference lets callers change the
    // stored record in place.
    return kind == CaptureCollectorKind::Packet ? packet_collector_status : text_collector_status;
}

void CaptureState::record_capture_collector_starting(CaptureCollectorKind kind, std::uint64_t now_ms) {
    // Entering the starting state replaces the whole record.
    collector_status(kind) = protocol::CaptureCollectorStatusRecord::starting(now_ms);
}

void CaptureState::record_capture_collector_running(CaptureCollectorKind kind, std::uint64_t now_ms) {
    auto& record = collector_status(kind);
    // Entering the running state clears the failure count, last error and retry delay left by
    // earlier restarts, and keeps the record's other fields.
    record.state = std::string(protocol::COLLECTOR_STATE_RUNNING);
    record.consecutive_failures = 0;
    record.last_error.reset();
    record.next_retry_delay_secs.reset();
    record.updated_at_ms = now_ms;
}

void CaptureState::record_capture_collector_restarting(CaptureCollectorKind kind, std::string error,
                                                       std::uint32_t consecutive_failures,
                                                       std::uint64_t retry_delay_secs, std::uint64_t now_ms) {
    auto& record = collector_status(kind);
    record.state = std::string(protocol::COLLECTOR_STATE_RESTARTING);
    record.last_error = std::move(error);
    record.consecutive_failures = consecutive_failures;
    record.next_retry_delay_secs = retry_delay_secs;
    record.updated_at_ms = now_ms;
}

void CaptureState::stop_native_packet_capture(std::string error, std::uint32_t consecutive_failures,
                                              std::uint64_t retry_delay_secs, std::uint64_t now_ms) {
    // Stopping drops the running flag, any pending or kept checkpoint and any speed-test window,
    // then marks the packet collector as restarting with the given details.
    native_capture_running = false;
    checkpoint_request_pending = false;
    latest_native_checkpoint.reset();
    speed_test_window.reset();
    record_capture_collector_restarting(CaptureCollectorKind::Packet, std::move(error), consecutive_failures,
                                        retry_delay_secs, now_ms);
}

// ---- status and throughput ----

protocol::HelperCaptureStatusRecord CaptureState::capture_status() const {
    protocol::HelperCaptureStatusRecord status;
    status.packet = packet_collector_status;
    status.text = text_collector_status;
    status.effective_local_ips = sorted_texts(effective_local_ips);
    status.discovered_local_ips = sorted_texts(discovered_local_ips);
    status.expected_local_ips = sorted_texts(expected_local_ips);
    // True only when at least one address is expected and every expected address was actually
    // discovered. An empty expected set gives false.
    status.expected_local_ips_present =
        !expected_local_ips.empty() &&
        std::all_of(expected_local_ips.begin(), expected_local_ips.end(),
                    [&](const std::string& ip) { return discovered_local_ips.contains(ip); });
    status.packet_restart_generation = packet_restart_generation;
    // A restart is reported as pending from the request until the native capture opens again.
    status.packet_restart_pending = packet_restart_pending || native_restart_in_progress;
    status.last_packet_restart_reason = last_packet_restart_reason;
    return status;
}

protocol::HelperInterfaceThroughputSnapshot CaptureState::interface_throughput_snapshot() const {
    protocol::HelperInterfaceThroughputSnapshot snapshot;
    snapshot.capture_instance_id = capture_instance_id;
    snapshot.capture_session_id = capture_session_id;
    if (capture_session_started_at) {
        // Elapsed time is monotonic nanoseconds since the session began, floored to milliseconds;
        // e.g. 2'750'000'000 ns gives 2750. It stays unset before the first session.
        snapshot.capture_elapsed_ms = saturating_sub(environment_.monotonic_ns(), *capture_session_started_at) / NS_PER_MS;
    }
    snapshot.local_ip_counters.reserve(local_ip_throughput.size());
    for (const auto& [ip, counters] : local_ip_throughput) {
        snapshot.local_ip_counters.push_back({ip, counters.rx_bytes, counters.tx_bytes});
    }
    // The counters are sorted by address text, so the snapshot's order does not depend on the
    // map's iteration order.
    std::sort(snapshot.local_ip_counters.begin(), snapshot.local_ip_counters.end(),
              [](const auto& a, const auto& b) { return a.local_ip < b.local_ip; });
    return snapshot;
}

// ---- local addresses and restarts ----

void CaptureState::apply_local_addresses(std::uint64_t now_ms, const LocalAddressSet& discovered,
                                         std::span<const std::string> expected) {
    local_addresses_refreshed_at_ms = now_ms;
    // A discovery with no usable address changes only the refresh time, and the previous address
    // sets stay as they were.
    if (!has_usable_address(discovered)) return;

    discovered_local_ips = discovered;
    effective_local_ips = discovered;
    // Expected addresses are added on top of the discovered ones, so the effective set always
    // holds the discovered set.
    for (const auto& ip : normalize_expected_local_addresses(expected)) effective_local_ips.insert(ip);
    usable_local_address_ = has_usable_address(effective_local_ips);
    // Both counters rise, so cached observation facts and evidence memos made under the old set
    // count as stale.
    ++local_addresses_generation_;
    ++evidence_memo_revision_;

    const auto listed = interface_throughput_local_ips(effective_local_ips, expected);
    // Counters for IPs no longer listed are dropped. try_emplace keeps the counts of IPs still
    // listed and adds zeroed counters for new ones.
    absl::erase_if(local_ip_throughput, [&](const auto& entry) {
        return std::find(listed.begin(), listed.end(), entry.first) == listed.end();
    });
    for (const auto& ip : listed) local_ip_throughput.try_emplace(ip);
}

bool CaptureState::has_usable_local_address() const {
    assert(usable_local_address_ == has_usable_address(effective_local_ips) &&
           "effective_local_ips changed outside apply_local_addresses");
    return usable_local_address_;
}

std::optional<std::uint32_t> CaptureState::request_packet_capture_restart_for_expected_local_ips(
    std::span<const std::string> expected) {
    auto normalized = normalize_expected_local_addresses(expected);
    // A request that normalises to the current expected set changes nothing and returns no pid, so
    // repeated identical requests never restart capture.
    if (normalized == expected_local_ips) return std::nullopt;
    expected_local_ips = std::move(normalized);
    return request_packet_capture_restart_with_reason(
        quillvane_domain::HelperPacketCaptureRestartReason::ExpectedLocalIpsChanged);
}

std::optional<std::uint32_t> CaptureState::request_packet_capture_restart_with_reason(
    quillvane_domain::HelperPacketCaptureRestartReason reason) {
    // The generation rises only on the first request of a pending restart. Example: three requests
    // before the capture restarts raise it once, and each request overwrites the reason.
    if (!packet_restart_pending) packet_restart_generation = saturating_add(packet_restart_generation, 1);
    last_packet_restart_reason = std::string(reason.token());
    packet_restart_pending = true;
    // An attached native capture is woken. The pid of a running command capture, if there is one,
    // is returned.
    if (native_capture_control) native_capture_control->wake();
    return packet_capture_child_pid;
}

// ---- capture sessions ----

std::uint64_t CaptureState::begin_capture_session() {
    // A new session clears any speed-test window and the pending restart, advances the session id
    // and zeroes every throughput counter.
    speed_test_window.reset();
    packet_restart_pending = false;
    capture_session_id = saturating_add(capture_session_id, 1);
    capture_session_started_at = environment_.monotonic_ns();
    for (auto& [ip, counters] : local_ip_throughput) counters = LocalIpThroughput{};
    return capture_session_id;
}

std::uint64_t CaptureState::begin_native_capture_session() {
    // A session begun while a restart is pending marks that restart as in progress, so
    // capture_status keeps reporting it as pending until mark_native_capture_open succeeds.
    if (packet_restart_pending) native_restart_in_progress = true;
    last_checkpoint_request_at.reset();
    return begin_capture_session();
}

bool CaptureState::mark_native_capture_open(std::uint64_t now_ms) {
    // Returns false, leaving capture marked as not running, when a restart was requested after
    // this session began.
    if (packet_restart_pending) return false;
    native_capture_running = true;
    native_restart_in_progress = false;
    record_capture_collector_running(CaptureCollectorKind::Packet, now_ms);
    return true;
}

std::uint64_t CaptureState::begin_packet_command_capture_session(std::uint32_t child_pid) {
    packet_capture_child_pid = child_pid;
    return begin_capture_session();
}

bool CaptureState::finish_packet_command_capture(std::uint32_t child_pid) {
    // Only the child pid this state recorded can finish a capture; any other pid changes nothing.
    // Returns true only when a restart was pending, and clears it.
    if (packet_capture_child_pid != child_pid) return false;
    packet_capture_child_pid.reset();
    speed_test_window.reset();
    if (!packet_restart_pending) return false;
    packet_restart_pending = false;
    return true;
}

void CaptureState::attach_native_capture_control(native_capture::NativeCaptureControl control) {
    native_capture_control = std::move(control);
}

// ---- checkpoints ----

std::optional<CheckpointRequestOutcome> CaptureState::request_native_capture_checkpoint() {
    // No checkpoint is requested unless native capture is running, no restart is pending and a
    // control is attached.
    if (!native_capture_running || packet_restart_pending || !native_capture_control) return std::nullopt;

    std::optional<native_capture::CheckpointTicket> ticket;
    const std::uint64_t now = environment_.monotonic_ns();
    // A new request is due when none was made before, or when at least
    // CHECKPOINT_REQUEST_INTERVAL_NS has passed since the last one.
    const bool due = !last_checkpoint_request_at ||
                     saturating_sub(now, *last_checkpoint_request_at) >= CHECKPOINT_REQUEST_INTERVAL_NS;
    if (!checkpoint_request_pending && due) {
        ticket = native_capture_control->request_checkpoint(capture_session_id, now);
        // The time and the pending flag change only when the control hands back a ticket, so a
        // refused request is tried again on the next call.
        if (ticket) {
            last_checkpoint_request_at = now;
            checkpoint_request_pending = true;
        }
    }
    // The reply is built after any new request, so pending reads true as soon as a ticket has been
    // issued.
    return CheckpointRequestOutcome{checkpoint_reply(), capture_session_id, std::move(ticket)};
}

void CaptureState::complete_native_capture_checkpoint(std::uint64_t session_id,
                                                      std::optional<native_capture::NativeCheckpoint> checkpoint) {
    // A completion for an earlier session is ignored, so a late answer cannot overwrite the
    // current session's checkpoint.
    if (session_id != capture_session_id) return;
    checkpoint_request_pending = false;
    // While a restart is pending, the result is thrown away and the kept checkpoint is cleared.
    if (packet_restart_pending) checkpoint.reset();
    latest_native_checkpoint = std::move(checkpoint);
}

protocol::CaptureCheckpointReply CaptureState::checkpoint_reply() const {
    protocol::CaptureCheckpointReply reply;
    reply.capture_instance_id = capture_instance_id;
    reply.pending = checkpoint_request_pending;
    if (latest_native_checkpoint) {
        reply.coverage = latest_native_checkpoint->coverage;
        reply.tcp_setups = latest_native_checkpoint->setups;
    }
    return reply;
}

// ---- speed test ----

bool CaptureState::arm_speed_test_capture(const speed_test::WindowRequest& request,
                                          std::vector<speed_test::OnLinkNetwork> on_link, std::uint64_t now_ms) {
    // Arming needs a running capture: either a command child or native capture.
    if (!packet_capture_child_pid && !native_capture_running) return false;
    const std::uint64_t now = environment_.monotonic_ns();
    // A live window blocks a new one until its end offset plus the read grace has passed since
    // arming; after that, the new window replaces it.
    if (speed_test_window) {
        const std::uint64_t elapsed_ms = saturating_sub(now, speed_test_armed_at) / NS_PER_MS;
        if (elapsed_ms < saturating_add(speed_test_window->end_offset_ms(), SPEED_TEST_READ_GRACE_MS)) return false;
    }
    auto window = speed_test::CaptureWindow::create(request, now_ms, std::move(on_link));
    // A request the window rejects also clears any older window.
    if (!window) {
        speed_test_window.reset();
        return false;
    }
    speed_test_armed_at = now;
    speed_test_window = std::move(window);
    return true;
}

void CaptureState::cancel_speed_test_capture(std::uint64_t id) {
    if (speed_test_window && speed_test_window->id() == id) speed_test_window.reset();
}

std::optional<speed_test::WindowBytes> CaptureState::finish_speed_test_capture(std::uint64_t id) {
    if (!speed_test_window || speed_test_window->id() != id) return std::nullopt;
    const std::uint64_t elapsed_ms = saturating_sub(environment_.monotonic_ns(), speed_test_armed_at) / NS_PER_MS;
    const std::uint64_t end = speed_test_window->end_offset_ms();
    // The window can be read only from its end offset up to, but not including, end plus grace
    // after arming. Example: end 10000 and grace 2000 accept 10000 to 11999 ms. Outside that range
    // nothing is returned and the window stays armed.
    if (elapsed_ms < end || elapsed_ms >= saturating_add(end, SPEED_TEST_READ_GRACE_MS)) return std::nullopt;

    speed_test::CaptureWindow window = std::move(*speed_test_window);
    speed_test_window.reset();
    // Wall time at arming plus monotonic elapsed time is compared with the wall clock now. A
    // difference above SPEED_TEST_MAX_CLOCK_DRIFT_MS returns nothing, and the window has already
    // been reset by then.
    const std::uint64_t expected_wall = saturating_add(window.armed_ms(), elapsed_ms);
    const std::uint64_t actual_wall = environment_.wall_ms();
    const std::uint64_t drift = expected_wall > actual_wall ? expected_wall - actual_wall : actual_wall - expected_wall;
    if (drift > SPEED_TEST_MAX_CLOCK_DRIFT_MS) return std::nullopt;
    return std::move(window).finish();
}

// ---- the shared state ----

std::expected<CaptureStateGuard, std::string> lock_capture_state(const SharedCaptureState& shared,
                                                                 std::string_view poisoned_message) {
    // lock yields an empty value when the mutex is poisoned; the caller's message is returned in
    // that case.
    auto guard = shared->lock();
    if (!guard) return std::unexpected(std::string(poisoned_message));
    return std::move(*guard);
}

protocol::HelperCaptureStatusRecord capture_status_or_default(const SharedCaptureState& shared) {
    auto status = with_capture_state(shared, [](const CaptureState& state) { return state.capture_status(); });
    // A poisoned state yields the default status record rather than an error.
    return status ? std::move(*status) : protocol::HelperCaptureStatusRecord::make_default();
}

// ---- helpers on address and endpoint texts ----

bool is_on_device_address_with_set(std::string_view text, const LocalAddressSet& set) {
    // Runs for every packet: the normalised text is built in a buffer this thread reuses, so
    // the test allocates nothing once the buffer has grown to an address's length.
    thread_local std::string host;
    // The address texts of parsed packets are canonical already (digits, lower-case hex, dots
    // and colons): nothing to trim or lower-case.
    const bool canonical = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':';
    });
    if (canonical) {
        host.assign(text);
    } else {
        // Other texts are trimmed, stripped of any number of surrounding brackets and lower-cased;
        // e.g. " [FE80::1] " becomes "fe80::1".
        std::string_view trimmed = quillvane_support::trim(text);
        while (!trimmed.empty() && trimmed.front() == '[') trimmed.remove_prefix(1);
        while (!trimmed.empty() && trimmed.back() == ']') trimmed.remove_suffix(1);
        host.assign(quillvane_support::trim(trimmed));
        quillvane_support::ascii_lowercase_in_place(host);
    }
    // An empty text, or one that is only whitespace and brackets, is never on the device.
    if (host.empty()) return false;
    if (std::string_view(host).starts_with("::ffff:")) host.erase(0, 7);
    const std::string_view view = host;
    // These loopback names count as on-device even when the set leaves them out.
    if (view == "::1" || view == "localhost" || view == "127.0.0.1") return true;
    // The loopback device holds all of 127.0.0.0/8 (a local stub resolver listens on
    // 127.0.0.53), while the set names only the addresses the interfaces list.
    if (view.starts_with("127.")) {
        if (auto address = IpAddress::parse(view); address && address->is_loopback()) return true;
    }
    return set.contains(host);
}

std::optional<RemoteEndpointParts> packet_remote_endpoint_parts(const packet::PacketFlowObservation& observation,
                                                                bool source_on_device, bool destination_on_device) {
    // Returns nothing when the flow has no single remote end, or when its remote host normalises
    // to empty.
    if (source_on_device == destination_on_device) return std::nullopt;
    const bool remote_is_destination = source_on_device;
    const std::string_view text = remote_is_destination ? observation.dst_ip : observation.src_ip;
    RemoteEndpointParts parts;
    if (observation.protocol == 6 || observation.protocol == 17) {
        parts.port = remote_is_destination ? observation.dst_port : observation.src_port;
    }
    // ICMP (1) and ICMPv6 (58) share protocol 1 here. The port is taken only for TCP and UDP.
    parts.protocol = (observation.protocol == 1 || observation.protocol == 58) ? 1 : observation.protocol;
    parts.host = packet::normalize_host(text);
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

void format_evidence_endpoint_to(fmt::memory_buffer& out, std::string_view host, std::uint16_t port,
                                 std::uint8_t l4_class, std::uint8_t protocol) {
    // Runs for every packet, twice: plain appends, no format strings.
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[') && !host.ends_with(']');
    // A host with a colon is bracketed unless it already has a bracket at either end. Example:
    // "2001:db8::1" with port 443 and class 0 gives "[2001:db8::1]:443".
    if (bracket) out.push_back('[');
    out.append(host);
    if (bracket) out.push_back(']');
    auto number = [&out](std::string_view prefix, unsigned value) {
        out.append(prefix);
        const fmt::format_int digits(value);
        out.append(std::string_view(digits.data(), digits.size()));
    };
    switch (l4_class) {
        case 0: number(":", port); break;
        case 1:
            number(":", port);
            out.append(std::string_view(" (UDP)"));
            break;
        case 2: out.append(std::string_view(":ICMP")); break;
        default: number(":IPPROTO-", protocol); break;
    }
}

std::string format_evidence_endpoint(std::string_view host, std::uint16_t port, std::uint8_t l4_class,
                                     std::uint8_t protocol) {
    fmt::memory_buffer out;
    format_evidence_endpoint_to(out, host, port, l4_class, protocol);
    return fmt::to_string(out);
}

std::string endpoint_host(std::string_view endpoint) {
    std::string_view text = quillvane_support::trim(endpoint);
    if (text.ends_with(" (UDP)")) {
        text.remove_suffix(6);
        text = quillvane_support::trim_end(text);
    }
    if (text.size() > 4 && text.ends_with(":ICMP")) text.remove_suffix(5);

    std::optional<std::string_view> host;
    if (text.starts_with('[')) {
        if (auto close = text.find("]:", 1); close != std::string_view::npos) {
            host = text.substr(1, close - 1);
        } else if (text.size() > 1 && text.ends_with(']')) {
            host = text.substr(1, text.size() - 2);
        }
    }
    if (!host) {
        auto colon = text.rfind(':');
        // A text with no colon is taken whole as the host.
        host = colon == std::string_view::npos ? text : text.substr(0, colon);
    }
    return packet::normalize_host(*host);
}

std::optional<std::string> flow_key_remote_ip(std::string_view endpoint) {
    std::string host = endpoint_host(endpoint);
    // An endpoint whose host is a name rather than an IP literal gives nothing.
    if (!IpAddress::parse(host)) return std::nullopt;
    return host;
}

std::string_view normalized_host(std::string_view text, std::string& scratch) {
    auto is_ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    // Fast path: a text with no whitespace or bracket at either end, no upper-case ASCII letter
    // and no byte at or above 0x80 is returned as it is, and scratch is left untouched. Otherwise
    // the normalised copy lives in scratch, which must outlive the view returned.
    bool plain = text.empty() || (!is_ascii_space(text.front()) && !is_ascii_space(text.back()) &&
                                  text.front() != '[' && text.back() != ']');
    for (std::size_t i = 0; plain && i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Upper-case letters need lowering; other bytes than ASCII may be Unicode space.
        if ((c >= 'A' && c <= 'Z') || c >= 0x80) plain = false;
    }
    if (plain) return text;
    scratch = packet::normalize_host(text);
    return scratch;
}

// Maps a class back to the protocol stored in evidence keys, so ICMPv6 flows are keyed with ICMP's
// protocol 1.
std::uint8_t evidence_key_protocol(std::uint8_t l4_class, std::uint8_t protocol) {
    switch (l4_class) {
        case 0: return 6;
        case 1: return 17;
        case 2: return 1;
        default: return protocol;
    }
}

// Classes are 0 for TCP, 1 for UDP, 2 for ICMP or ICMPv6 and 3 for anything else.
// format_evidence_endpoint_to and evidence_key_protocol switch on these same values.
std::uint8_t l4_class_of(std::uint8_t protocol) {
    switch (protocol) {
        case 6: return 0;
        case 17: return 1;
        case 1:
        case 58: return 2;
        default: return 3;
    }
}

std::optional<std::string> interface_throughput_local_ip(std::string_view text) {
    // The text is trimmed, parsed and rendered again by IpAddress, so differently written forms of
    // one address give one text. Loopback and unparsable texts give nothing.
    auto ip = IpAddress::parse(quillvane_support::trim(text));
    if (!ip || ip->is_loopback()) return std::nullopt;
    return ip->to_string();
}

LocalAddressSet normalize_expected_local_addresses(std::span<const std::string> texts) {
    std::vector<std::string> canonical;
    for (const auto& text : texts) {
        if (auto ip = interface_throughput_local_ip(text)) canonical.push_back(std::move(*ip));
    }
    sort_unique(canonical);
    // The cap is applied after sorting and deduplication, so it keeps the texts that sort lowest.
    if (canonical.size() > MAX_EXPECTED_LOCAL_IPS) canonical.resize(MAX_EXPECTED_LOCAL_IPS);
    return LocalAddressSet(canonical.begin(), canonical.end());
}

std::vector<std::string> interface_throughput_local_ips(const LocalAddressSet& effective,
                                                        std::span<const std::string> expected) {
    // Expected addresses come first, followed by effective ones that were not expected, each part
    // sorted and deduplicated. The cap trims from the end, so expected addresses outlast the
    // others.
    std::vector<std::string> first;
    for (const auto& text : expected) {
        if (auto ip = interface_throughput_local_ip(text)) first.push_back(std::move(*ip));
    }
    sort_unique(first);

    std::vector<std::string> second;
    for (const auto& text : effective) {
        auto ip = interface_throughput_local_ip(text);
        if (ip && !std::binary_search(first.begin(), first.end(), *ip)) second.push_back(std::move(*ip));
    }
    sort_unique(second);

    first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
    if (first.size() > MAX_THROUGHPUT_LOCAL_IPS) first.resize(MAX_THROUGHPUT_LOCAL_IPS);
    return first;
}

std::string format_capture_instance_id(std::uint32_t pid, std::uint64_t wall_ns, std::uint64_t sequence) {
    // Example: pid 4242, wall_ns 5000 and sequence 3 give "4242-5000-3".
    return fmt::format("{}-{}-{}", pid, wall_ns, sequence);
}

std::string new_capture_instance_id() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // A clock reading before the epoch gives 0 rather than a wrapped value.
    const std::uint64_t wall_ns = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
    // The sequence keeps ids distinct within the process even when the pid and the wall time
    // repeat.
    const std::uint64_t sequence = INSTANCE_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
    return format_capture_instance_id(static_cast<std::uint32_t>(::getpid()), wall_ns, sequence);
}

}  // namespace quillvane_capture_helper::helper_runtime::state
