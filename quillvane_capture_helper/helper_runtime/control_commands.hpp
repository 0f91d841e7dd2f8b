// The commands of the CONTROL_FAST lane other than IPC_PING: statistics, version, catalog
// replacement, the timing-diagnostics switch and the speed-test window. Each serves one
// command line on a connection: it writes its one reply line and succeeds, or gives the
// error text with which the connection is closed without a reply. None of them ends with an
// error because the state mutex is poisoned; each then answers without the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quillvane_capture/speed_test.hpp"
#include "quillvane_capture/stats.hpp"
#include "quillvane_capture_helper/helper_runtime/context.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::control_commands {

// The one refusal of the speed-test commands.
inline constexpr std::string_view SPEED_TEST_UNAVAILABLE = "ERR speed test capture unavailable";

// The statistics reply from one locked read of the state, its timing switch judged at
// `now_ms`.
quillvane_capture::stats::HelperStatsEnvelope helper_stats_snapshot(const CaptureState& state, std::uint64_t now_ms);

// The statistics reply of the shared state: the zeroed envelope when the mutex is poisoned.
quillvane_capture::stats::HelperStatsEnvelope helper_stats_envelope(const SharedCaptureState& state);

// Switches the state's timing diagnostics on (for `ttl_ms`, or the default ten minutes) or
// off, at the state's wall clock.
void set_timing_diagnostics_enabled(CaptureState& state, bool enabled, std::optional<std::uint64_t> ttl_ms);

// Drops what the state derived from the previous active catalog.
void invalidate_service_catalog_caches(CaptureState& state);

// The on-link networks of the interface that carries `local`, from the context's interface
// enumeration (none when it fails). Runs without the state mutex.
std::vector<quillvane_capture::speed_test::OnLinkNetwork> speed_test_on_link_networks(
    const HelperRuntimeContext& context, const quillvane_support::IpAddress& local);

quillvane_support::Result<void> pull_helper_stats(int fd, const HelperRuntimeContext& context);
quillvane_support::Result<void> pull_helper_version(int fd, const HelperRuntimeContext& context);
quillvane_support::Result<void> set_service_catalog(int fd, const HelperRuntimeContext& context,
                                                    std::string_view payload);
quillvane_support::Result<void> set_helper_timing_diagnostics(int fd, const HelperRuntimeContext& context,
                                                              std::string_view payload);
quillvane_support::Result<void> arm_speed_test_capture(int fd, const HelperRuntimeContext& context,
                                                       std::string_view payload);
quillvane_support::Result<void> read_speed_test_capture(int fd, const HelperRuntimeContext& context,
                                                        std::string_view payload);
quillvane_support::Result<void> cancel_speed_test_capture(int fd, const HelperRuntimeContext& context,
                                                          std::string_view payload);

}  // namespace quillvane_capture_helper::helper_runtime::control_commands
