/*
 * Keeps the running account of one native capture run: each delivered record is validated,
 * stamped, decoded and ingested into the shared capture state, batches are delivered through that
 * callback, and a sample drains every record the kernel reported before it began. A sample pairs a
 * wall and a monotonic reading before and after the drain and is withheld whenever the clocks
 * disagree, records were dropped meanwhile, a restart is pending or the deadline passes. Counter
 * regressions and lock poisoning are errors, while conditions that only spoil this sample give no
 * sample.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/capture_progress.hpp"

#include <cerrno>
#include <exception>

#include <fmt/format.h>

namespace quillvane_capture_helper::helper_runtime::native_capture {

using quillvane_support::error;
using quillvane_support::Result;

namespace {

// Converts monotonic nanoseconds into the milliseconds used for record stamps and poll slices.
constexpr std::uint64_t NS_PER_MS = 1'000'000;


// The wall-clock gap and the monotonic gap (in whole milliseconds) differ by more than the
// clocks may drift apart.
bool clocks_disagree(const CaptureClock& before, const CaptureClock& after) {
    // Callers check that both clocks moved forward first, so neither unsigned gap can wrap.
    // Example: wall gap 1000 ms, monotonic gap 700 ms, difference 300 > 240, so they disagree.
    const std::uint64_t wall_gap = after.wall_ms - before.wall_ms;
    const std::uint64_t monotonic_gap = (after.monotonic_ns - before.monotonic_ns) / NS_PER_MS;
    const std::uint64_t difference = wall_gap > monotonic_gap ? wall_gap - monotonic_gap : monotonic_gap - wall_gap;
    return difference > CLOCK_MAX_DISAGREEMENT_MS;
}

}  // namespace

// Returns the number of ready descriptors, 0 on timeout, or the errno, including EINTR, which the
// drain loop tolerates.
std::expected<int, int> system_poll(std::span<pollfd> fds, int timeout_ms) {
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) return std::unexpected(errno);
    return ready;
}

Result<std::optional<CaptureClock>> CaptureClock::sample(const CaptureRunEnvironment& env) {
    auto first = env.monotonic_ns();
    if (!first) return error(first.error());
    const std::uint64_t wall = env.wall_ms();
    auto second = env.monotonic_ns();
    if (!second) return error(second.error());
    // The wall reading is trusted only if the two monotonic readings around it are in order and at
    // most 5 ms apart; the first monotonic reading is paired with it.
    if (*second < *first || *second - *first > CLOCK_PAIR_MAX_SPREAD_NS) return std::optional<CaptureClock>{};
    return std::optional<CaptureClock>{CaptureClock{wall, *first}};
}

// Example: 1000 received and 30 dropped gives 970 records that should reach the callback.
Result<std::uint64_t> received_watermark(std::uint64_t received, std::uint64_t dropped) {
    if (dropped > received) return error("packet capture drop count exceeded receive count");
    return received - dropped;
}

DecodeResult RecordReceiver::decode(quillvane_support::ByteView bytes) {
    switch (link_type_) {
        // SLL2 records need the interface-name table and the batch's monotonic time; any link type
        // other than these three decodes as malformed and counts as a frame failure.
        case packet_capture::LINKTYPE_LINUX_SLL2: return decode_sll2(bytes, progress_.interface_names, now_ms_);
        case quillvane_capture::packet::LINKTYPE_PKTAP:
        case quillvane_capture::packet::LINKTYPE_PKTAP_ALT: return decode_pktap(bytes);
        default: return DecodeResult::malformed();
    }
}

void RecordReceiver::record(const packet_capture::RecordHeader& header, quillvane_support::ByteView bytes) {
    CaptureProgress& p = progress_;
    // Counted before any check so applied_records matches the callback count the drain compares
    // against the kernel watermark.
    p.applied_records = quillvane_support::saturating_add(p.applied_records, 1);

    // The seconds bound keeps seconds * 1000 + 999 within 64 bits; a zero-length, oversized or
    // longer-than-wire record is rejected the same way.
    const bool valid_time = header.seconds >= 0 && header.microseconds >= 0 && header.microseconds <= 999999 &&
                            static_cast<std::uint64_t>(header.seconds) <= (UINT64_MAX - 999) / 1000;
    if (!valid_time || header.captured_len > RECORD_MAX_CAPTURED || header.captured_len == 0 || bytes.empty() ||
        header.captured_len > header.wire_len) {
        ++p.incomplete_records;
        ++frame_failures_;
        return;
    }
    // Example: 1700 s and 250999 µs give 1700250 ms; sub-millisecond parts are dropped.
    std::uint64_t stamp_ms =
        static_cast<std::uint64_t>(header.seconds) * 1000 + static_cast<std::uint64_t>(header.microseconds) / 1000;
    const bool truncated = header.captured_len < header.wire_len;
    // A record that came out of order across processors is taken at the latest stamp.
    if (p.last_record_ms && stamp_ms < *p.last_record_ms && link_type_ == packet_capture::LINKTYPE_LINUX_SLL2 &&
        *p.last_record_ms - stamp_ms <= RECORD_REORDER_TOLERANCE_MS) {
        stamp_ms = *p.last_record_ms;
    }
    if (p.last_record_ms) {
        const bool stepped_back = stamp_ms < *p.last_record_ms;
        if (truncated || stepped_back) ++p.incomplete_records;
        if (stepped_back) {
            // A real step back restarts the setup capture, since its earlier observations belong
            // to the previous clock.
            p.setup = SetupCapture();
            ++p.stamp_steps_back;
        }
    } else if (truncated) {
        ++p.incomplete_records;
    }
    p.last_record_ms = stamp_ms;

    // Only the captured bytes are decoded; a Skipped record leaves no further trace beyond the
    // counts above.
    DecodeResult decoded = decode(bytes.first(header.captured_len));
    if (decoded.status == DecodeStatus::Skipped) return;
    if (decoded.status == DecodeStatus::Malformed) {
        ++p.incomplete_records;
        ++frame_failures_;
        return;
    }
    const NativePacket& packet = decoded.packet;
    std::uint64_t egress = 0;
    if (!packet.complete) ++p.incomplete_records;
    // A truncated record is still ingested but neither feeds the setup capture nor counts as
    // egress.
    if (!truncated) {
        if (packet.complete && packet.interface && packet.inbound == false) egress = 1;
        p.setup.observe(packet, stamp_ms);
    }
    // Egress counts only when ingest succeeds; a failed ingest, such as a poisoned state mutex,
    // marks the record incomplete instead.
    if (env_.ingest(packet.frame, stamp_ms, shared_)) {
        p.observed_egress_records += egress;
    } else {
        ++p.incomplete_records;
    }
}

Result<std::size_t> apply(CaptureProgress& progress, packet_capture::CaptureSource& source,
                          const SharedCaptureState& shared, const CaptureRunEnvironment& env) {
    // Local addresses are refreshed before the batch so records in it are classified against
    // current addresses.
    if (env.refresh_local_addresses) env.refresh_local_addresses(shared);
    auto now = env.monotonic_ns();
    // If the monotonic clock fails the receiver gets 0 ms as its current time rather than failing
    // the batch.
    RecordReceiver receiver(progress, source.link_type(), shared, env, now ? *now / NS_PER_MS : 0);
    Result<std::size_t> count = error("");
    try {
        count = source.dispatch(receiver);
    } catch (const std::exception& fault) {
        return error(fmt::format("packet capture callback failed: {}", fault.what()));
    }
    if (!count) return error(count.error());
    // Unparsed frames are added to the shared statistics once per batch rather than per record.
    if (receiver.frame_failures() > 0) {
        const bool recorded = state::with_capture_state(shared, [&](CaptureState& state) {
            state.packet_capture_stats.record_unparsed_frames(receiver.frame_failures());
        });
        if (!recorded) return error(std::string(state::CAPTURE_STATE_LOCK_POISONED));
    }
    // A full batch tells the caller more records are probably already waiting.
    progress.batch_full = *count == packet_capture::DISPATCH_BATCH;
    return *count;
}

Result<std::optional<CaptureSample>> sample(CaptureProgress& progress, packet_capture::CaptureSource& source,
                                           const SharedCaptureState& shared, std::uint64_t deadline_ns,
                                           const CaptureRunEnvironment& env) {
    using Sampled = std::optional<CaptureSample>;
    auto passed = [&]() -> Result<bool> {
        auto now = env.monotonic_ns();
        if (!now) return error(now.error());
        return *now >= deadline_ns;
    };
    // A deadline already passed gives no sample; a failing monotonic clock is an error.
    if (auto done = passed(); !done || *done) return done ? Result<Sampled>(Sampled{}) : error(done.error());

    // The start pair is read before the kernel counters so that every record counted in before
    // happened no later than the start.
    auto m1 = env.monotonic_ns();
    if (!m1) return error(m1.error());
    const std::uint64_t w1 = env.wall_ms();
    auto m2 = env.monotonic_ns();
    if (!m2) return error(m2.error());
    if (*m2 < *m1 || *m2 - *m1 > CLOCK_PAIR_MAX_SPREAD_NS) return Sampled{};

    auto before = source.counters();
    // Unreadable counters spoil only this sample; counters below the checkpoint base are an error.
    if (!before) return Sampled{};
    if (const auto& base = progress.checkpoint_base;
        base && (before->received < base->received || before->dropped < base->dropped ||
                 before->interface_dropped < base->interface_dropped)) {
        return error("packet capture counters regressed");
    }
    auto watermark = received_watermark(before->received, before->dropped);
    if (!watermark) return error(watermark.error());

    // Drains until the callback has seen as many records as the kernel produced net of drops,
    // stopping early on a pending restart or the deadline.
    while (progress.applied_records < *watermark) {
        auto pending = state::with_capture_state(shared, [](CaptureState& state) { return state.packet_restart_pending; });
        if (!pending) return error(std::string(state::CAPTURE_STATE_LOCK_POISONED));
        if (*pending) return Sampled{};
        auto now = env.monotonic_ns();
        if (!now) return error(now.error());
        if (*now >= deadline_ns) return Sampled{};
        auto count = apply(progress, source, shared, env);
        if (!count) return error(count.error());
        if (*count == 0) {
            // Nothing was delivered, so wait for readability instead of spinning: with 12 ms left
            // the slice is 12 ms, with 80 ms left it is 25 ms.
            const std::uint64_t left_ms = (deadline_ns - *now) / NS_PER_MS;
            const int slice = static_cast<int>(std::min<std::uint64_t>(DRAIN_POLL_SLICE_MS, left_ms));
            pollfd entry{source.as_fd(), POLLIN, 0};
            auto polled = env.poll(std::span<pollfd>(&entry, 1), slice);
            if (!polled && polled.error() != EINTR) {
                return error(std::system_category().message(polled.error()));
            }
        }
    }

    auto after = source.counters();
    if (!after) return Sampled{};
    if (after->dropped < before->dropped || after->received < before->received ||
        after->interface_dropped < before->interface_dropped) {
        return error("packet capture counters regressed during drain");
    }
    auto produced = received_watermark(after->received, after->dropped);
    if (!produced) return error(produced.error());
    // The callback cannot have applied more records than the kernel ever produced.
    if (*produced < progress.applied_records) return error("packet capture callback count exceeded producer count");

    auto pair = CaptureClock::sample(env);
    if (!pair) return error(pair.error());
    // An unusable end pair also clears the checkpoint base, so the next sample is not compared
    // against it.
    if (!*pair) {
        progress.checkpoint_base.reset();
        return Sampled{};
    }
    const CaptureClock start{w1, *m1};
    const CaptureClock through = **pair;
    // Either clock going back or the two drifting more than 240 ms apart means the clocks changed,
    // so the base and setup capture both start again.
    if (through.monotonic_ns < start.monotonic_ns || through.wall_ms < start.wall_ms || clocks_disagree(start, through)) {
        progress.checkpoint_base.reset();
        progress.setup = SetupCapture();
        return Sampled{};
    }
    if (auto done = passed(); !done || *done) return done ? Result<Sampled>(Sampled{}) : error(done.error());
    // Any drop during the drain means some records between start and through were lost, so this
    // window cannot be vouched for.
    if (after->dropped != before->dropped || after->interface_dropped != before->interface_dropped) return Sampled{};

    CaptureSample result;
    result.through = through;
    result.start = start;
    result.watermark = *watermark;
    result.incomplete_records = progress.incomplete_records;
    // The counters are taken from after the drain, while the watermark is the one computed before
    // it.
    result.received = after->received;
    result.dropped = after->dropped;
    result.interface_dropped = after->interface_dropped;
    return Sampled{result};
}

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
