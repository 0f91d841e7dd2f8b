/*
 * Starts the helper. It parses options, secures the socket directory, checks the built-in service
 * catalog, and builds the shared capture state with an optional nDPI classifier. It then records
 * and spawns the configured capture sources, binds the socket, and builds the five lane queues
 * with their workers before handing everything to the accept loop. The descriptor from
 * prepare_helper_socket_path must be passed to bind_helper_socket, which creates the socket by
 * name relative to it. The state exists before any collector or worker starts, and the queues
 * exist before the senders and workers that share them.
 */
#include "quillvane_capture_helper/helper_runtime/server/server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_collectors.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"
#include "quillvane_capture_helper/helper_runtime/server/accept_loop.hpp"
#include "quillvane_capture_helper/helper_runtime/server/ndpi_start.hpp"
#include "quillvane_capture_helper/helper_runtime/server/options.hpp"
#include "quillvane_capture_helper/helper_runtime/server/socket_io.hpp"
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_capture_helper/process_support.hpp"
#include "quillvane_platform_macos/peer_identity.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"
#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::server {

using quillvane_support::diag;
using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

bool socket_directory_is_protected(uid_t owner, gid_t group, mode_t mode, uid_t helper_uid) {
    // The owner must be root or the helper's user. A group write bit counts against the directory
    // only when its group is not root's.
    if (owner != 0 && owner != helper_uid) {
        return false;
    }
    const bool others_may_write = (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && group != 0);
    // Example: mode 0775 with group 20 is refused, but 01775 (sticky) is accepted. Mode 0775 with
    // group 0 is accepted, since others cannot write.
    return !others_may_write || (mode & S_ISVTX) != 0;
}

Result<SocketDirectory> prepare_helper_socket_path(const std::string& path) {
    const std::filesystem::path socket_path(path);
    const std::filesystem::path parent = socket_path.parent_path();
    // A bare name such as `helper.sock` has an empty parent, so nothing is created and the working
    // directory is used.
    if (!parent.empty()) {
        std::error_code failure;
        std::filesystem::create_directories(parent, failure);
        if (failure) {
            return error(fmt::format("failed to create socket parent directory: {}", failure.message()));
        }
    }
    const std::string directory_path = parent.empty() ? std::string(".") : parent.string();
    // The O_PATH descriptor serves only as an anchor for the *at calls and fchdir below. O_CLOEXEC
    // closes it across exec.
    SocketDirectory directory{UniqueFd(::open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                              socket_path.filename().string()};
    if (!directory.fd) {
        return error(fmt::format("failed to create socket parent directory: {}", socket_io::system_error_text(errno)));
    }
    // Anyone who may rename entries of the directory could put a symbolic link where the
    // socket is about to be, or move the socket away and another file into its place.
    struct stat facts {};
    // fstat goes through the descriptor, so the check applies to the very directory that was
    // opened, even if the path is renamed afterwards.
    if (::fstat(directory.fd.get(), &facts) != 0) {
        return error(fmt::format("unsafe socket directory '{}': {}", directory_path, socket_io::system_error_text(errno)));
    }
    if (!socket_directory_is_protected(facts.st_uid, facts.st_gid, facts.st_mode, ::geteuid())) {
        // An owner mismatch is named first. Otherwise the refusal must be the write-without-sticky
        // case.
        return error(fmt::format("unsafe socket directory '{}': {}", directory_path,
                                 facts.st_uid != 0 && facts.st_uid != ::geteuid()
                                     ? fmt::format("owned by user {}", facts.st_uid)
                                     : std::string("writable by other users without the sticky bit")));
    }
    struct stat existing {};
    // Any file type at the name is removed, not only an old socket. unlinkat removes the entry
    // itself, never a link's target, and with flag 0 it refuses a directory, which ends start-up
    // with the removal error.
    if (::fstatat(directory.fd.get(), directory.name.c_str(), &existing, 0) == 0 &&
        ::unlinkat(directory.fd.get(), directory.name.c_str(), 0) != 0) {
        return error(fmt::format("failed to remove existing socket: {}", socket_io::system_error_text(errno)));
    }
    return directory;
}

Result<UniqueFd> bind_helper_socket(const std::string& path, const SocketDirectory& directory) {
    // Failures name the full `path` as given, though only the bare name is bound.
    auto failed = [&path](std::string_view cause) {
        return error(fmt::format("failed to bind helper socket at '{}': {}", path, cause));
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The full path is at least as long as the name, so the name always fits with room for the
    // terminating NUL that the zeroed address supplies. A path like "/tmp/" has an empty name and
    // is refused here.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos ||
        directory.name.empty()) {
        return failed("path must be shorter than SUN_LEN and not empty");
    }
    std::memcpy(address.sun_path, directory.name.data(), directory.name.size());
    // The socket is made by its name inside the directory, on a thread whose working
    // directory and umask are its own: no path is resolved again, and the file exists with
    // mode 0666 from the start.
    Result<UniqueFd> bound = failed("not attempted");
    try {
        std::thread([&] {
            // unshare(CLONE_FS) gives this thread alone its working directory and umask, so the
            // fchdir and umask calls here leave the rest of the process untouched.
            if (::unshare(CLONE_FS) != 0 || ::fchdir(directory.fd.get()) != 0) {
                bound = failed(socket_io::system_error_text(errno));
                return;
            }
            ::umask(0111);
            UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!listener) {
                bound = failed(socket_io::system_error_text(errno));
                return;
            }
            // bind resolves the bare name against the thread's working directory, which is the
            // opened directory, so no path component is looked up again.
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener.get(), SOMAXCONN) != 0) {
                bound = failed(socket_io::system_error_text(errno));
                return;
            }
            // A default ACL of the directory may have given the socket another mode.
            if (auto permissions = apply_socket_permissions(directory.fd.get(), directory.name); !permissions) {
                bound = error(permissions.error());
                return;
            }
            bound = std::move(listener);
        }).join();
    } catch (const std::system_error& failure) {
        // Only a failure to start the thread lands here. Failures inside the thread are carried in
        // `bound`.
        return failed(failure.code().message());
    }
    return bound;
}

namespace {

// Makes a non-blocking socket pair. End 1 goes to the senders behind a mutex and end 0 to the
// flow-evidence workers, so neither side blocks when the pair is full or empty.
Result<std::array<UniqueFd, 2>> make_flow_wake_pair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return error(fmt::format("failed to create flow wake pair: {}", socket_io::system_error_text(errno)));
    }
    // Both ends are wrapped before being configured, so either early return below closes both.
    std::array<UniqueFd, 2> pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (auto reader = socket_io::set_nonblocking(pair[0].get(), true); !reader) {
        return error(fmt::format("failed to configure flow wake reader: {}", reader.error()));
    }
    if (auto writer = socket_io::set_nonblocking(pair[1].get(), true); !writer) {
        return error(fmt::format("failed to configure flow wake writer: {}", writer.error()));
    }
    return pair;
}

}  // namespace

Result<void> verify_active_service_catalog() {
    namespace catalog = quillvane_service_catalog;
    // Checked here so that a built-in catalog that fails its checks ends start-up with its
    // message, rather than ending the process at its first use under the state mutex.
    auto initial = catalog::active_catalog_set::build_initial_catalog(catalog::active_catalog_set::TrustedCatalogSource{
        std::string(catalog::builtin_catalog_text()), std::string(catalog::builtin_catalog_signature_text()),
        catalog::builtin_public_key()});
    if (!initial) {
        return error(initial.error());
    }
    (void)catalog::active_matcher_catalog();
    return {};
}

Result<void> record_capture_sources_starting(const HelperConfig& config, const SharedCaptureState& shared,
                                             const quillvane_support::MillisClock& wall_ms) {
    if (config.no_capture) {
        return {};
    }
    // The text record goes through with_capture_state, whose failure is ignored. The packet record
    // below locks directly and turns a failed lock into start-up's error.
    if (config.capture_command) {
        (void)state::with_capture_state(shared, [&wall_ms](CaptureState& state) {
            state.record_capture_collector_starting(state::CaptureCollectorKind::Text, wall_ms());
        });
    }
    auto guard = state::lock_capture_state(shared, state::POISONED_LOCK_MESSAGE);
    if (!guard) {
        return error(guard.error());
    }
    (**guard).record_capture_collector_starting(state::CaptureCollectorKind::Packet, wall_ms());
    return {};
}

void start_capture_collectors(const HelperConfig& config, const SharedCaptureState& shared) {
    if (config.no_capture) return;
    // The packet-command collector is spawned only with an explicit command. Without one, packets
    // are left to the accept loop's native start.
    if (config.capture_command) collector::spawn_capture_collector(*config.capture_command, shared);
    if (config.capture_packet_command) collector::spawn_packet_capture_collector(*config.capture_packet_command, shared);
}

// Example: no flags gives true, while --capture-packet-command or --no-capture gives false.
bool native_capture_due(const HelperConfig& config) { return !config.no_capture && !config.capture_packet_command; }

quillvane_support::Result<void> start_native_capture(const SharedCaptureState& shared,
                                                     native_capture::NativeCaptureEnvironment environment) {
    // The lock is held across spawn, so no thread sees the state between the worker starting and
    // its control being attached. If spawn fails, the state is left unchanged.
    auto guard = state::lock_capture_state(shared, state::CAPTURE_STATE_LOCK_POISONED);
    if (!guard) return error(guard.error());
    auto control = native_capture::spawn(shared, std::move(environment));
    if (!control) return error(control.error());
    (**guard).attach_native_capture_control(std::move(*control));
    return {};
}

void record_native_start_failure(const SharedCaptureState& shared, const NativeStartFailure& failure) {
    (void)state::with_capture_state(shared, [&failure](CaptureState& state) {
        // The failure count and delay go into the status along with the message, so the status can
        // show when the next try is due.
        state.stop_native_packet_capture(failure.message, failure.failures, failure.retry_delay_secs, failure.now_ms);
    });
}

void record_trace_lane_stats(const SharedCaptureState& shared, const TraceLaneStatsUpdate& update) {
    (void)state::with_capture_state(shared, [&update](CaptureState& state) {
        // Each update is either a refusal or an enqueue, and both carry the queue depth and worker
        // count seen at that moment.
        if (update.rejected) {
            state.trace_lane_stats.record_reject(update.queue_depth, update.worker_count);
        } else {
            state.trace_lane_stats.record_enqueue(update.queue_depth, update.worker_count);
        }
    });
}

std::string run(std::span<const std::string> args) {
    auto parsed = parse_helper_args(args);
    if (!parsed) {
        // Parse errors return before any file system, state or socket change.
        return parsed.error();
    }
    if (std::holds_alternative<ShowHelperUsage>(*parsed)) {
        const std::string usage = helper_usage_text();
        // The usage is flushed explicitly because _exit skips stdio flushing and atexit handlers.
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
    auto context = std::make_shared<HelperRuntimeContext>();
    // `config` refers into the shared context, so it stays valid as long as the context does.
    context->config = std::get<HelperConfig>(std::move(*parsed));
    const HelperConfig& config = context->config;

    // The directory is secured and any old entry removed before the state, collectors or workers
    // exist, so a bad path ends start-up before anything is spawned.
    auto socket_directory = prepare_helper_socket_path(config.socket_path);
    if (!socket_directory) {
        return socket_directory.error();
    }
    if (auto catalog = verify_active_service_catalog(); !catalog) {
        return catalog.error();
    }
    // An nDPI failure yields only an empty classifier. The error checked next comes from building
    // the state itself.
    auto shared_state = CaptureState::with_ndpi_classifier(collector::init_ndpi_classifier(config.ndpi_lib));
    if (!shared_state) {
        return shared_state.error();
    }
    context->state = *shared_state;
    if (auto reservation = quillvane_capture::exclusions::read_own_port_reservation_diagnostic()) {
        diag("{}", *reservation);
    }
    // Wall-clock milliseconds are used here, unlike the monotonic time of the native start
    // schedule.
    if (auto starting = record_capture_sources_starting(config, context->state, quillvane_support::now_ms);
        !starting) {
        return starting.error();
    }
    // The records come before the spawns, so each source already shows as starting when its
    // collector begins.
    start_capture_collectors(config, context->state);
    // Only the schedule is chosen here. The native worker is started by the accept loop through
    // the start_native hook, and NativeStartSchedule spaces retries after failures.
    const NativeStartSchedule schedule = native_capture_due(config) ? NativeStartSchedule::due_now()
                                                                     : NativeStartSchedule::not_due();

    auto listener = bind_helper_socket(config.socket_path, *socket_directory);
    if (!listener) {
        return listener.error();
    }
    UniqueFd spare(helper_fd_reserve());
    diag("quillvane_capture_helper listening at {}", quillvane_support::escape_outside_text(config.socket_path));

    // The capacities are fixed in lanes.hpp: 16, 4, 2, 13000 and 2560 entries.
    auto control_fast = std::make_shared<HelperClassQueue>(CONTROL_FAST_QUEUE_CAPACITY);
    auto flow_evidence = std::make_shared<HelperClassQueue>(FLOW_EVIDENCE_QUEUE_CAPACITY);
    // A failure here returns before any worker exists.
    auto wake_pair = make_flow_wake_pair();
    if (!wake_pair) {
        return wake_pair.error();
    }
    auto access_demarcation = std::make_shared<HelperClassQueue>(ACCESS_DEMARCATION_QUEUE_CAPACITY);
    auto icmp_probe = std::make_shared<HelperClassQueue>(ICMP_PROBE_QUEUE_CAPACITY);
    auto trace_round = std::make_shared<HelperClassQueue>(TRACE_ROUND_QUEUE_CAPACITY);

    SharedHelperContext shared = context;
    // The scaler shares this counter, starting at the 40 baseline workers, along with the
    // 80-worker cap. Its callback spawns one more trace worker at the given index on the same
    // queue.
    auto trace_workers = std::make_shared<std::atomic<std::size_t>>(TRACE_ROUND_BASELINE_WORKERS);
    HelperClassQueueSenders senders{
        {control_fast, flow_evidence, access_demarcation, icmp_probe, trace_round},
        std::make_shared<quillvane_support::PoisonableMutex<UniqueFd>>(std::move((*wake_pair)[1])),
        TraceLaneScaler(trace_workers, TRACE_ROUND_MAX_WORKERS,
                        [trace_round, shared](std::size_t index) {
                            // The callback captures the queue and context by value, so both
                            // outlive run's locals for as long as the scaler keeps the callback.
                            spawn_helper_class_worker(HelperLane::TRACE_ROUND, index, trace_round, shared);
                        }),
        shared,
    };

    // The control and access lanes get one worker each. The flow lane's workers also take the wake
    // pair's reading end, ICMP probes go to spawn_helper_icmp_reactor, and the trace lane starts
    // with its 40 baseline workers.
    spawn_helper_class_workers(HelperLane::CONTROL_FAST, 1, control_fast, shared);
    spawn_flow_evidence_workers(flow_evidence, std::move((*wake_pair)[0]), shared);
    spawn_helper_class_workers(HelperLane::ACCESS_DEMARCATION, 1, access_demarcation, shared);
    spawn_helper_icmp_reactor(icmp_probe, shared);
    spawn_helper_class_workers(HelperLane::TRACE_ROUND, TRACE_ROUND_BASELINE_WORKERS, trace_round, shared);
    // The layout line is logged only after every lane has its workers.
    diag("{}", helper_lane_layout_line());

    AcceptLoopHooks hooks;
    hooks.authorize = [](int fd, access_policy::PeerTokenCache& cache) {
        return access_policy::helper_peer_authorization_with(fd, cache);
    };
    hooks.peer_token = [](int fd) { return quillvane_platform_macos::peer_identity::peer_audit_token(fd); };
    // Each state hook captures the shared state by value, so the hooks stay usable for as long as
    // the accept loop holds them.
    hooks.record_trace_stats = [state = context->state](const TraceLaneStatsUpdate& update) {
        record_trace_lane_stats(state, update);
    };
    // The native start is given a default-constructed NativeCaptureEnvironment.
    hooks.start_native = [state = context->state] { return start_native_capture(state, {}); };
    hooks.native_start_failed = [state = context->state](const NativeStartFailure& failure) {
        record_native_start_failure(state, failure);
    };
    // The listener, spare descriptor and hooks move into the accept loop, and run returns whatever
    // error text the loop returns.
    return run_accept_loop(std::move(*listener), senders, std::move(spare), schedule, std::move(hooks));
}

}  // namespace quillvane_capture_helper::helper_runtime::server
