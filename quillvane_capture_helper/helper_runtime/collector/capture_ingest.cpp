#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "quillvane_support/address.hpp"
#include "quillvane_support/clock.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

namespace packet = quillvane_capture::packet;
using quillvane_support::saturating_add;
using quillvane_support::saturating_sub;

namespace {

// Whether the state's addresses are due for a refresh at `now_ms`. The address set is only
// looked at once the shorter interval has passed, so the per-frame check stays cheap.
bool local_address_refresh_due(const CaptureState& state, std::uint64_t now_ms) {
    const std::uint64_t elapsed = saturating_sub(now_ms, state.local_addresses_refreshed_at_ms);
    if (elapsed < LOCAL_ADDRESS_RETRY_INTERVAL_MS) return false;
    if (elapsed >= LOCAL_ADDRESS_REFRESH_INTERVAL_MS) return true;
    return !state.has_usable_local_address();
}

// Called with the mutex held through `guard`: when a refresh is due, lets the mutex go,
// reads the addresses, takes the mutex again and applies them if still due. Gives false
// when the mutex was found poisoned on the way (the guard is then empty). `held_now` gets
// the wall-clock reading when the mutex was held throughout, so the frame can use it.
bool refresh_if_due_holding(std::optional<state::CaptureStateGuard>& guard, const SharedCaptureState& shared,
                            std::optional<std::uint64_t>* held_now = nullptr) {
    CaptureState& state = **guard;
    const std::uint64_t now = state.environment().wall_ms();
    if (!local_address_refresh_due(state, now)) {
        if (held_now != nullptr) *held_now = now;
        return true;
    }
    // The environment is fixed at construction, so its reader may run without the mutex.
    const auto& reader = state.environment().local_addresses;
    guard.reset();
    LocalAddressSet discovered = reader();
    auto again = shared->lock();
    if (!again) return false;
    guard.emplace(std::move(*again));
    if (local_address_refresh_due(**guard, now)) (*guard)->apply_local_addresses(now, discovered, {});
    return true;
}

// The three views of a frame that the state takes, made before the mutex is held.
struct FrameHandOff {
    packet::PacketFlowObservation observation;
    std::vector<packet::PacketDnsAnswerMapping> answers;
    std::optional<packet::PacketTlsServerNameMapping> server_name;
};

FrameHandOff hand_off_of(const packet::ParsedPacketFrame& frame, std::uint64_t time_ms) {
    return {frame.flow_observation(time_ms), frame.dns_answer_mappings(), frame.tls_server_name_mapping()};
}

// The steps of one frame share one reading of each clock.
struct FrameScope {
    FrameScope(CaptureState& state, std::optional<std::uint64_t> wall_ms) : state(state) { state.begin_frame(wall_ms); }
    ~FrameScope() { state.end_frame(); }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;
    CaptureState& state;
};

void hand_to_state(CaptureState& state, const FrameHandOff& hand_off, std::optional<std::uint64_t> wall_ms) {
    const FrameScope frame(state, wall_ms);
    auto& stats = state.packet_capture_stats;
    stats.frames_seen = saturating_add(stats.frames_seen, 1);
    stats.flow_observations_emitted = saturating_add(stats.flow_observations_emitted, 1);
    stats.dns_answer_mappings_emitted = saturating_add(stats.dns_answer_mappings_emitted, hand_off.answers.size());
    if (hand_off.server_name) stats.tls_sni_mappings_emitted = saturating_add(stats.tls_sni_mappings_emitted, 1);
    for (const auto& answer : hand_off.answers) state.observe_dns_answer_mapping(answer.hostname, answer.ip);
    if (hand_off.server_name) state.observe_frame_tls_server_name(*hand_off.server_name, hand_off.observation);
    state.observe_packet_flow_ref(hand_off.observation);
}

}  // namespace

void refresh_capture_local_addresses_if_due(const SharedCaptureState& shared) {
    auto locked = shared->lock();
    if (!locked) return;
    std::optional<state::CaptureStateGuard> guard(std::move(*locked));
    (void)refresh_if_due_holding(guard, shared);
}

bool ingest_parsed_capture_frame(const packet::ParsedPacketFrame& frame, std::uint64_t time_ms,
                                 const SharedCaptureState& shared) {
    const FrameHandOff hand_off = hand_off_of(frame, time_ms);
    auto guard = shared->lock();
    if (!guard) return false;
    hand_to_state(**guard, hand_off, std::nullopt);
    return true;
}

void ingest_packet_capture_frame(std::int32_t linktype, quillvane_support::ByteView frame, std::uint64_t captured_len,
                                 std::uint64_t time_ms, const SharedCaptureState& shared) {
    const auto parsed = packet::ParsedPacketFrame::from_linktype(linktype, frame.sub(0, captured_len));
    std::optional<FrameHandOff> hand_off;
    if (parsed) hand_off = hand_off_of(*parsed, time_ms);

    // One hold of the mutex per frame: the refresh check first (it lets the mutex go only
    // when a refresh is due), then the frame itself.
    auto locked = shared->lock();
    if (!locked) return;
    std::optional<state::CaptureStateGuard> guard(std::move(*locked));
    std::optional<std::uint64_t> now;
    if (!refresh_if_due_holding(guard, shared, &now)) return;
    CaptureState& state = **guard;
    if (hand_off) {
        hand_to_state(state, *hand_off, now);
    } else {
        auto& stats = state.packet_capture_stats;
        stats.frames_seen = saturating_add(stats.frames_seen, 1);
        stats.frames_unparsed = saturating_add(stats.frames_unparsed, 1);
    }
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
