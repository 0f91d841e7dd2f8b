/*
 * Runs the two capture commands through a shell in endless restart loops, each on its own thread.
 * The packet collector spawns its command, records the child's pid and the running status, and
 * hands the child's stdout to ingest_pcap_stream. It then asks the state whether the stop was
 * requested, which decides between resetting the failure count and backing off. Its wait between
 * runs ends early when a restart request arrives. The text collector reads its command's output in
 * chunks, splits it into lines, and validates, parses and applies each line to the state. Every
 * state update is a short with_capture_state call; a repeated packet error is logged again only
 * every 30 failures.
 */
#include "quillvane_capture_helper/helper_runtime/collector/capture_collectors.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/text_capture.hpp"
#include "quillvane_capture_helper/helper_runtime/server/workers.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

namespace packet_capture = quillvane_platform_macos::packet_capture;
using state::CaptureCollectorKind;

namespace {

// Bytes taken per read from the text child; a line can span several chunks and is joined in
// `line`.
constexpr std::size_t TEXT_READ_BUFFER = 8192;
// The same stream error again is logged only at multiples of this failure count.
constexpr std::uint32_t PERSISTENT_ERROR_LOG_EVERY = 30;

// Without an injected log function, lines go to the process's diagnostic output.
void write_log(const CollectorEnvironment& environment, std::string_view line) {
    if (environment.log) {
        environment.log(line);
    } else {
        quillvane_support::write_diagnostic_line(line);
    }
}

// Runs the command as `<shell> -lc <command>`, so the shell parses the command text, pipes and
// quoting included.
quillvane_support::Result<packet_capture::CaptureChild> start_shell_command(const std::string& command,
                                                         const CollectorEnvironment& environment) {
    return packet_capture::spawn_capture_child({environment.shell, {"-lc", command}, true, true});
}

}  // namespace

// For failures 2, 3 and 4 the shift is 1, 2 and 3, giving 2, 4 and 8. From 5 on the exponent is
// capped at 3, so the delay stays 8 and the shift never grows. Both 0 and 1 give 1.
std::uint64_t capture_retry_delay_secs(std::uint32_t failures) {
    if (failures <= 1) return 1;
    return std::uint64_t{1} << std::min<std::uint32_t>(failures - 1, 3);
}

std::string capture_child_exit_description(packet_capture::CaptureChild& child) {
    // Blocks until the child has exited.
    auto status = child.wait();
    if (!status) return fmt::format("exit_status=unknown wait_error={}", status.error());
    return fmt::format("exit_status={}", packet_capture::describe_wait_status(*status));
}

// Opens a capture session in the state tied to this pid; finish_packet_command_capture later
// receives the same pid.
void record_packet_capture_child_pid(const SharedCaptureState& shared, std::uint32_t pid) {
    (void)state::with_capture_state(shared,
                                    [pid](CaptureState& state) { state.begin_packet_command_capture_session(pid); });
}

void record_capture_collector_running(const SharedCaptureState& shared, CaptureCollectorKind kind) {
    (void)state::with_capture_state(shared, [kind](CaptureState& state) {
        // The timestamp comes from the state's own environment clock, not the collector's.
        state.record_capture_collector_running(kind, state.environment().wall_ms());
    });
}

void record_capture_collector_restarting(const SharedCaptureState& shared, CaptureCollectorKind kind,
                                         std::string error, std::uint32_t consecutive_failures,
                                         std::uint64_t delay_secs) {
    (void)state::with_capture_state(shared, [&](CaptureState& state) {
        state.record_capture_collector_restarting(kind, std::move(error), consecutive_failures, delay_secs,
                                                  state.environment().wall_ms());
    });
}

void sleep_packet_capture_retry_delay(const SharedCaptureState& shared, std::uint64_t delay_secs,
                                      const CollectorEnvironment& environment) {
    // The deadline saturates, so a very large delay cannot wrap around to an earlier time.
    const std::uint64_t deadline = quillvane_support::saturating_add(environment.monotonic_ms(), delay_secs * 1000);
    for (;;) {
        const bool restart = state::with_capture_state(shared, [](CaptureState& state) {
                                 // A restart request is taken only while no packet child is
                                 // recorded, and it is cleared here so that one request ends one
                                 // wait. A state that cannot be taken counts as no request.
                                 if (!state.packet_restart_pending || state.packet_capture_child_pid) return false;
                                 state.packet_restart_pending = false;
                                 return true;
                             }).value_or(false);
        if (restart) return;
        const std::uint64_t now = environment.monotonic_ms();
        // Sleeping in steps of at most RETRY_WAIT_STEP lets a request be noticed within about 250
        // ms; a 4000 ms wait checks the flag about 16 times.
        if (now >= deadline) return;
        environment.sleep(std::min(std::chrono::milliseconds(deadline - now), RETRY_WAIT_STEP));
    }
}

// ---- the packet-command collector ----

PacketCommandCollector::PacketCommandCollector(std::string command, SharedCaptureState shared,
                                               CollectorEnvironment environment)
    : command_(std::move(command)), shared_(std::move(shared)), environment_(std::move(environment)) {}

std::uint64_t PacketCommandCollector::count_failure() {
    // The count saturates at the 32-bit maximum instead of wrapping to 0.
    failures_ = quillvane_support::saturating_add32(failures_, 1);
    return capture_retry_delay_secs(failures_);
}

// The logged delay is recomputed from failures_, so it matches what count_failure last returned.
void PacketCommandCollector::log_restarting(std::string_view text, bool persists) {
    write_log(environment_,
              fmt::format("quillvane_capture_helper packet capture status=restarting {}consecutive_failures={} "
                          "retry_delay_secs={} reason={}",
                          persists ? "parse_error_persists=true " : "", failures_, capture_retry_delay_secs(failures_),
                          quillvane_support::escape_outside_text(text)));
}

std::uint64_t PacketCommandCollector::run_once() {
    auto child = start_shell_command(command_, environment_);
    // A spawn failure counts toward the back-off and is always logged, unlike a repeated stream
    // error below.
    if (!child) {
        const std::uint64_t delay = count_failure();
        const std::string text = fmt::format("failed to spawn packet capture command '{}': {}", command_, child.error());
        record_capture_collector_restarting(shared_, CaptureCollectorKind::Packet, text, failures_, delay);
        log_restarting(text, false);
        return delay;
    }
    // Without a stdout pipe there is nothing to read, so the child is waited for before the retry.
    if (!child->stdout_pipe()) {
        (void)child->wait();
        const std::uint64_t delay = count_failure();
        const std::string text = "packet capture command missing stdout";
        record_capture_collector_restarting(shared_, CaptureCollectorKind::Packet, text, failures_, delay);
        log_restarting(text, false);
        return delay;
    }

    const auto pid = static_cast<std::uint32_t>(child->pid());
    // The pid is recorded before the stream is read; finish_packet_command_capture below gets the
    // same pid to learn whether this run's end was asked for.
    record_packet_capture_child_pid(shared_, pid);
    record_capture_collector_running(shared_, CaptureCollectorKind::Packet);

    // Blocks for the whole run, until the child's output ends or ingesting reports an error.
    auto stream = ingest_pcap_stream(child->take_stdout(), shared_);

    const bool requested = state::with_capture_state(shared_, [pid](CaptureState& state) {
                               return state.finish_packet_command_capture(pid);
                           }).value_or(false);

    std::string text;
    std::uint64_t delay = 0;
    // A stream that ended cleanly resets the count only when the stop was requested and otherwise
    // backs off. In both cases nothing is logged and the remembered error is cleared, so the next
    // error is logged in full.
    if (stream) {
        const std::string description = capture_child_exit_description(*child);
        if (requested) {
            failures_ = 0;
            text = fmt::format("packet capture restart requested: {}", description);
        } else {
            delay = count_failure();
            text = fmt::format("packet capture stream ended: {}", description);
        }
        record_capture_collector_restarting(shared_, CaptureCollectorKind::Packet, text, failures_, delay);
        last_logged_error_.reset();
        return delay;
    }

    // After a stream error the child may still be running; unless the end was requested it is
    // killed before the wait in the exit description.
    if (!requested) child->kill();
    text = fmt::format("{}; {}", stream.error(), capture_child_exit_description(*child));
    if (requested) {
        failures_ = 0;
    } else {
        delay = count_failure();
    }
    record_capture_collector_restarting(shared_, CaptureCollectorKind::Packet, text, failures_, delay);
    if (requested) {
        last_logged_error_.reset();
        return delay;
    }
    // A new error text is logged at once. The same text again is logged only when the failure
    // count is a multiple of 30, such as 30 or 60, and is then marked parse_error_persists=true.
    if (last_logged_error_ != text) {
        log_restarting(text, false);
    } else if (failures_ % PERSISTENT_ERROR_LOG_EVERY == 0) {
        log_restarting(text, true);
    }
    last_logged_error_ = std::move(text);
    return delay;
}

void PacketCommandCollector::run_forever() {
    for (;;) {
        const std::uint64_t delay = run_once();
        sleep_packet_capture_retry_delay(shared_, delay, environment_);
    }
}

// ---- the text collector ----

std::string run_text_capture_once(const std::string& command, const SharedCaptureState& shared,
                                  const CollectorEnvironment& environment) {
    auto child = start_shell_command(command, environment);
    // A spawn failure returns straight away; the caller counts it like any other end of a run.
    if (!child) return fmt::format("failed to spawn capture command '{}': {}", command, child.error());
    if (!child->stdout_pipe()) {
        (void)child->wait();
        return "capture command missing stdout";
    }
    record_capture_collector_running(shared, CaptureCollectorKind::Text);

    // Every read failure kills the child and waits for it before the error text is returned.
    auto failed_read = [&](std::string_view cause) {
        child->kill();
        (void)child->wait();
        return fmt::format("failed to read capture output: {}", cause);
    };

    const int fd = child->stdout_pipe().get();
    char buffer[TEXT_READ_BUFFER];
    std::string line;
    bool ended = false;
    while (!ended) {
        // A read interrupted by EINTR is retried; any other error ends the run.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed_read(std::system_category().message(errno));
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        // A zero-byte read marks the end; the inner loop then runs once more to flush a last line
        // that had no newline.
        ended = got == 0;
        // Each complete line, and at the end the last one without its newline.
        while (!chunk.empty() || (ended && !line.empty())) {
            const std::size_t newline = chunk.find('\n');
            // The newline is part of what is taken. For the chunk "ab\ncd", 3 bytes are taken and
            // handled as a line; "cd" then stays in `line` until the next chunk.
            const std::size_t take = newline == std::string_view::npos ? chunk.size() : newline + 1;
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            // The limit is checked on the length without the newline, before the line is complete,
            // so an overlong line is rejected as soon as it passes the limit.
            if (line.size() - (newline == std::string_view::npos ? 0 : 1) > TEXT_CAPTURE_LINE_LIMIT) {
                return failed_read(fmt::format("line longer than {} bytes", TEXT_CAPTURE_LINE_LIMIT));
            }
            // A partial line waits for more data unless the stream has ended.
            if (newline == std::string_view::npos && !ended) break;
            // The whole line, including its newline, is validated before it is parsed.
            if (!quillvane_support::is_valid_utf8(line)) return failed_read("stream did not contain valid UTF-8");
            const TextCaptureLine parsed = parse_text_capture_line(line);
            line.clear();
            // The refresh check takes and releases the state on its own, before the line is
            // applied under a separate hold.
            refresh_capture_local_addresses_if_due(shared);
            (void)state::with_capture_state(shared, [&parsed](CaptureState& state) {
                apply_text_capture_line(state, parsed);
            });
        }
    }
    // Reaching here means the child closed its output; the pipe is dropped and the exit status is
    // then waited for.
    child->stdout_pipe().reset();
    return fmt::format("capture command exited: {}", capture_child_exit_description(*child));
}

TextCommandCollector::TextCommandCollector(std::string command, SharedCaptureState shared,
                                           CollectorEnvironment environment)
    : command_(std::move(command)), shared_(std::move(shared)), environment_(std::move(environment)) {}

std::uint64_t TextCommandCollector::run_once() {
    // Every run ends with an error text, so each run counts as a failure and the count is never
    // reset. From the fourth run on, the delay stays at 8 seconds.
    std::string text = run_text_capture_once(command_, shared_, environment_);
    failures_ = quillvane_support::saturating_add32(failures_, 1);
    const std::uint64_t delay = capture_retry_delay_secs(failures_);
    const std::string line = fmt::format(
        "quillvane_capture_helper text capture status=restarting consecutive_failures={} retry_delay_secs={} reason={}",
        failures_, delay, quillvane_support::escape_outside_text(text));
    // text is moved into the record only after the log line has been formatted from it.
    record_capture_collector_restarting(shared_, CaptureCollectorKind::Text, std::move(text), failures_, delay);
    write_log(environment_, line);
    return delay;
}

void TextCommandCollector::run_forever() {
    for (;;) {
        const std::uint64_t delay = run_once();
        // A plain sleep: unlike the packet collector's wait, no restart request can shorten it.
        environment_.sleep(std::chrono::milliseconds(delay * 1000));
    }
}

void spawn_capture_collector(std::string command, SharedCaptureState shared) {
    // The command and the state are moved into the thread, which owns them for its whole life.
    server::spawn_helper_thread("qv-text-cmd", [command = std::move(command), shared = std::move(shared)]() mutable {
        TextCommandCollector(std::move(command), std::move(shared), CollectorEnvironment{}).run_forever();
    });
}

void spawn_packet_capture_collector(std::string command, SharedCaptureState shared) {
    server::spawn_helper_thread("qv-packet-cmd", [command = std::move(command), shared = std::move(shared)]() mutable {
        PacketCommandCollector(std::move(command), std::move(shared), CollectorEnvironment{}).run_forever();
    });
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
