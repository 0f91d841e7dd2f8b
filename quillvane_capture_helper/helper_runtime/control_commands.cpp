/*
 * Serves the helper's control commands on a connected socket: the stats and version pulls,
 * service-catalog replacement, the timing-diagnostics switch and the speed-test capture window.
 * Each command reaches the shared capture state only through with_state, which runs one action
 * under the state mutex. A missing state or a poisoned mutex gives an empty result, so a reply can
 * still be written. Replies are written after the lock is released. Write failures become error
 * texts, while a speed-test request that cannot be served is answered with SPEED_TEST_UNAVAILABLE
 * rather than an error.
 */
#include "quillvane_capture_helper/helper_runtime/control_commands.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"

namespace quillvane_capture_helper::helper_runtime::control_commands {

using quillvane_capture::stats::HelperCommand;
using quillvane_capture::stats::HelperStatsEnvelope;
using quillvane_support::error;
using quillvane_support::Result;
namespace protocol = quillvane_capture::protocol;
namespace speed_test = quillvane_capture::speed_test;
namespace stats = quillvane_capture::stats;

namespace {

// Runs `action` on the state under its mutex: none (false for a void action) when the
// mutex is poisoned or the context carries no state.
template <class Action>
auto with_state(const HelperRuntimeContext& context, Action&& action) {
    using Value = std::invoke_result_t<Action, CaptureState&>;
    // Both branches return through one deduced auto type, so with_capture_state must itself give
    // bool for a void action and std::optional<Value> otherwise.
    if (!context.state) {
        if constexpr (std::is_void_v<Value>) {
            return false;
        } else {
            return std::optional<Value>{};
        }
    } else {
        return state::with_capture_state(context.state, std::forward<Action>(action));
    }
}

// A JSON reply: the serialised record in one write, its newline in a second.
Result<void> write_json_reply(int fd, std::string_view body, std::string_view what) {
    // When the body write fails, the newline is never attempted; both failures carry the same
    // `what` prefix.
    if (auto written = socket_io::write_all(fd, body); !written) {
        return error(fmt::format("failed to write {}: {}", what, written.error()));
    }
    if (auto written = socket_io::write_all(fd, "\n"); !written) {
        return error(fmt::format("failed to write {}: {}", what, written.error()));
    }
    return {};
}

// The speed-test commands write their text and then its newline.
Result<void> write_speed_test_reply(int fd, std::string_view text) {
    return write_json_reply(fd, text, "speed test accounting");
}

template <class State>
void set_timing_switch(State& state, bool enabled, std::optional<std::uint64_t> ttl_ms) {
    // Uses the state's own setter when State has one. Otherwise it sets timing_diagnostics
    // directly, stamped with the environment's wall clock.
    if constexpr (requires { state.set_timing_diagnostics_enabled(enabled, ttl_ms); }) {
        state.set_timing_diagnostics_enabled(enabled, ttl_ms);
    } else {
        state.timing_diagnostics.set(enabled, ttl_ms, state.environment().wall_ms());
    }
}

template <class State>
void drop_catalog_caches(State& state) {
    // The hostname classification cache and the per-flow cached classifications are the
    // catalog-derived data; the packet flow table's freeze decisions carry the catalog
    // version and are left alone.
    if constexpr (requires { state.invalidate_service_catalog_caches(); }) {
        state.invalidate_service_catalog_caches();
    } else {
        state.hostname_classifications.clear();
        for (auto& [key, flow] : state.flow_evidence) {
            flow.hostname_classification.reset();
        }
    }
}

}  // namespace

// helper_stats_envelope calls this inside the state lock, passing the environment's wall time as
// `now_ms` for the timing snapshot.
HelperStatsEnvelope helper_stats_snapshot(const CaptureState& state, std::uint64_t now_ms) {
    HelperStatsEnvelope envelope;
    envelope.capture_status = state.capture_status();
    envelope.reverse_dns = state.reverse_dns_stats;
    envelope.packet_capture = state.packet_capture_stats;
    envelope.commands = state.command_stats;
    envelope.evidence_pull = state.evidence_pull_stats;
    envelope.icmp_lane = state.icmp_lane_stats;
    envelope.trace_lane = state.trace_lane_stats;
    envelope.timing = stats::timing_snapshot(state.timing_stats, state.timing_diagnostics, now_ms);
    return envelope;
}

HelperStatsEnvelope helper_stats_envelope(const SharedCaptureState& shared) {
    // No state and a poisoned mutex both yield a default envelope, so the stats pull still
    // answers.
    if (!shared) return {};
    auto snapshot = state::with_capture_state(shared, [](CaptureState& state) {
        return helper_stats_snapshot(state, state.environment().wall_ms());
    });
    return snapshot ? std::move(*snapshot) : HelperStatsEnvelope{};
}

void set_timing_diagnostics_enabled(CaptureState& state, bool enabled, std::optional<std::uint64_t> ttl_ms) {
    set_timing_switch(state, enabled, ttl_ms);
}

void invalidate_service_catalog_caches(CaptureState& state) { drop_catalog_caches(state); }

std::vector<speed_test::OnLinkNetwork> speed_test_on_link_networks(const HelperRuntimeContext& context,
                                                                   const quillvane_support::IpAddress& local) {
    // An unset reader or a failed enumeration gives no on-link networks rather than an error.
    if (!context.interface_addresses) return {};
    auto entries = context.interface_addresses();
    if (!entries) return {};
    return speed_test::select_on_link_networks(*entries, local);
}

Result<void> pull_helper_stats(int fd, const HelperRuntimeContext& context) {
    // Unlike the version, catalog and timing commands, this pull does not count itself in
    // command_stats.
    const HelperStatsEnvelope envelope = helper_stats_envelope(context.state);
    std::string body;
    body.reserve(128);
    envelope.serialize(body);
    return write_json_reply(fd, body, "helper stats payload");
}

Result<void> pull_helper_version(int fd, const HelperRuntimeContext& context) {
    // The command is counted and the native-capture capability read under one lock; without a
    // reachable state the capability reads false.
    const auto capability = with_state(context, [](CaptureState& state) {
        state.command_stats.count(HelperCommand::HelperVersion);
        return state.native_capture_control.has_value();
    });
    const auto envelope = active_probes::helper_release_version_envelope(capability.value_or(false));
    std::string body;
    body.reserve(128);
    protocol::write_json(body, envelope);
    return write_json_reply(fd, body, "helper version payload");
}

Result<void> set_service_catalog(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    auto request = protocol::parse_helper_service_catalog_request(payload);
    if (!request) {
        return error(fmt::format("invalid service catalog request: {}", request.error()));
    }
    // Only schema version 1 is accepted. Parse and schema failures are returned as errors and
    // nothing is written to the socket.
    if (request->schema_version != 1) {
        return error(fmt::format("service catalog request schema mismatch: {}", request->schema_version));
    }
    // The catalog's own lock is taken here; the state mutex must not be held.
    auto replaced = quillvane_service_catalog::replace_authenticated_matcher_snapshot_json(
        request->catalog_json, request->digest, request->signature);
    if (!replaced) {
        return error(replaced.error());
    }
    // The replace call's value tells whether the catalog stayed the same. Caches are dropped only
    // when it changed, and the command is counted only after a successful replace.
    const bool unchanged = *replaced;
    (void)with_state(context, [unchanged](CaptureState& state) {
        state.command_stats.count(HelperCommand::ServiceCatalog);
        if (!unchanged) invalidate_service_catalog_caches(state);
    });
    // The reported version is read from the active catalog after the replacement, not taken from
    // the request.
    const protocol::HelperServiceCatalogResponse response{
        protocol::HELPER_SERVICE_CATALOG_RESPONSE_SCHEMA_VERSION,
        quillvane_service_catalog::active_matcher_catalog()->catalog_version,
    };
    std::string body;
    body.reserve(128);
    protocol::write_json(body, response);
    return write_json_reply(fd, body, "service catalog response");
}

Result<void> set_helper_timing_diagnostics(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    // Parsing has no failure path here, and the reply is OK even when the state is absent or its
    // mutex is poisoned.
    const auto request = stats::parse_timing_diagnostics_request(payload);
    (void)with_state(context, [&request](CaptureState& state) {
        state.command_stats.count(HelperCommand::TimingDiagnostics);
        set_timing_diagnostics_enabled(state, request.enabled, request.ttl_ms);
    });
    if (auto written = socket_io::write_all(fd, "OK\n"); !written) {
        return error(fmt::format("failed to write timing diagnostics response: {}", written.error()));
    }
    return {};
}

Result<void> arm_speed_test_capture(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    auto request = speed_test::read_window_request(payload);
    // A request that does not parse, or that lists no local address, is answered with
    // SPEED_TEST_UNAVAILABLE, not with an error.
    if (!request || request->local.empty()) {
        return write_speed_test_reply(fd, SPEED_TEST_UNAVAILABLE);
    }
    // Interfaces are enumerated before the state lock is taken, and only the first local address
    // selects the on-link networks.
    auto on_link = speed_test_on_link_networks(context, request->local.front().ip());
    const auto armed = with_state(context, [&](CaptureState& state) {
        return state.arm_speed_test_capture(*request, std::move(on_link), state.environment().wall_ms());
    });
    // OK only when the action ran and arming returned true.
    return write_speed_test_reply(fd, armed.value_or(false) ? "OK" : SPEED_TEST_UNAVAILABLE);
}

Result<void> read_speed_test_capture(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    const auto id = stats::parse_command_decimal(payload);
    if (!id) {
        return write_speed_test_reply(fd, SPEED_TEST_UNAVAILABLE);
    }
    // The outer optional is empty when the state could not be reached. The inner value is tested
    // as well, and either being empty gives SPEED_TEST_UNAVAILABLE.
    const auto bytes = with_state(context, [id](CaptureState& state) { return state.finish_speed_test_capture(*id); });
    if (!bytes || !*bytes) {
        return write_speed_test_reply(fd, SPEED_TEST_UNAVAILABLE);
    }
    std::string body;
    body.reserve(128);
    speed_test::write_window_bytes(body, **bytes);
    return write_speed_test_reply(fd, body);
}

Result<void> cancel_speed_test_capture(int fd, const HelperRuntimeContext& context, std::string_view payload) {
    const auto id = stats::parse_command_decimal(payload);
    if (!id) {
        return write_speed_test_reply(fd, SPEED_TEST_UNAVAILABLE);
    }
    // `ran` only says the action executed, so an unknown id is still answered with OK.
    const bool ran = with_state(context, [id](CaptureState& state) { state.cancel_speed_test_capture(*id); });
    return write_speed_test_reply(fd, ran ? "OK" : SPEED_TEST_UNAVAILABLE);
}

}  // namespace quillvane_capture_helper::helper_runtime::control_commands
