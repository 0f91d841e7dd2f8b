/*
 * Runs traceroute rounds to an address through the vorrel engine and turns the engine's hop state
 * into MtrHopSample records. Before each attempt, execute_trace_round_to_address draws an initial
 * sequence from a process-wide cursor for its protocol and derives the port pair. When the
 * environment supplies a ProbeIdentityRegistry, it also claims an identity that no round in flight
 * to the same target holds, keeping the claim until the attempt ends. trace_round_builder turns
 * input and identity into an engine configuration, and the run is retried on would-block errors.
 * hop_sample, validate_hops and apply_target_reached_cutoff then shape the result; the cursors are
 * atomic and the registry is guarded by its mutex.
 */
#include "quillvane_platform_network/trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"
#include "vorrel-core/clock.hpp"
#include "vorrel-core/net/platform/unix/platform.hpp"
#include "vorrel-core/strategy/state.hpp"

namespace quillvane_platform_network::trace {

using quillvane_platform_api::TraceRoundProfile;
using quillvane_platform_api::helper_trace::TraceProbeMode;
using quillvane_support::error;
using quillvane_support::IpAddress;
using quillvane_support::Result;
namespace vc = vorrel_core;

namespace {

// The UDP probe ports run from 33434 to 33534, 101 ports, and both destination and source ports
// are kept inside this range.
constexpr std::uint16_t UDP_PORT_BASE = 33434;
constexpr std::uint16_t UDP_PORT_LAST = 33534;
// Multiplier of the port hash in trace_port_direction.
constexpr std::uint32_t UDP_PORT_HASH_PRIME = 16777619;

// Divides the count by 1e6, so a count of 2,500,000 gives 2.5.
double duration_ms(vc::Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Saturates instead of wrapping: 70000 becomes 65535.
std::uint16_t capped_u16(std::uint64_t value) {
    return static_cast<std::uint16_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint16_t>::max()));
}

vc::Protocol engine_protocol(TraceProbeMode mode) {
    switch (mode) {
        case TraceProbeMode::Udp: return vc::Protocol::Udp;
        case TraceProbeMode::Tcp: return vc::Protocol::Tcp;
        case TraceProbeMode::Icmp: return vc::Protocol::Icmp;
    }
    // This return covers values outside the enum's named ones.
    return vc::Protocol::Icmp;
}

// Each protocol draws from its own shared cursor, so TCP, UDP and ICMP sequences advance
// independently.
InitialSequenceCursor& sequence_cursor(vc::Protocol protocol) {
    switch (protocol) {
        case vc::Protocol::Tcp: return TRACE_TCP_INITIAL_SEQUENCE_CURSOR;
        case vc::Protocol::Udp: return TRACE_UDP_INITIAL_SEQUENCE_CURSOR;
        case vc::Protocol::Icmp: return TRACE_ICMP_INITIAL_SEQUENCE_CURSOR;
    }
    return TRACE_ICMP_INITIAL_SEQUENCE_CURSOR;
}

// The fields every log line of a round starts with.
std::string round_fields(const TraceRoundInput& input, const IpAddress& target, vc::Protocol protocol) {
    // interface=None matches the builder, which sets no interface.
    return fmt::format("target={} target_port={} protocol={} privilege={} interface=None profile={}",
                       target.text().view(), input.target_port, vc::to_string(protocol),
                       vc::to_string(input.privileged ? vc::PrivilegeMode::Privileged : vc::PrivilegeMode::Unprivileged),
                       quillvane_platform_api::debug_name(input.round_profile));
}

}  // namespace

// TCP sequences start in 36000..36999.
InitialSequenceCursor TRACE_TCP_INITIAL_SEQUENCE_CURSOR{36000, 1000};
// UDP sequences cover 33434..64511, that is 33434 + 31078 - 1.
InitialSequenceCursor TRACE_UDP_INITIAL_SEQUENCE_CURSOR{33434, 31078};
InitialSequenceCursor TRACE_ICMP_INITIAL_SEQUENCE_CURSOR{TRACE_ICMP_SEQUENCE_FIRST, TRACE_ICMP_SEQUENCE_SPAN};

// Atomically advances the shared counter by STEP and maps the old value into [base_, base_ +
// span_). The 16-bit subtraction wraps, so a counter below the base still lands in range. With
// base 36000 and span 1000, a counter of 37005 gives 36005, and a counter of 100 gives offset
// 29636 and so 36636. Each fetch_add returns its caller a distinct old value.
std::uint16_t InitialSequenceCursor::next() {
    const std::uint16_t before = cursor_.fetch_add(STEP, std::memory_order_relaxed);
    const std::uint16_t offset = static_cast<std::uint16_t>(before - base_);
    return static_cast<std::uint16_t>(base_ + offset % span_);
}

ProbeIdentityRegistry TRACE_PROBE_IDENTITY_REGISTRY;

// A claim releases its hold once; a moved-from claim has no registry and releases nothing.
ProbeIdentityRegistry::Claim::~Claim() {
    if (registry_) registry_->release(id_);
}

// Releases this claim's own hold before taking over the other's. The other is left with no
// registry, so only one of them releases the id.
ProbeIdentityRegistry::Claim& ProbeIdentityRegistry::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (registry_) registry_->release(id_);
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
        identity_ = other.identity_;
    }
    return *this;
}

// Called with the mutex held. Two probes collide only within one space: the same protocol, target
// and port pair.
std::optional<RoundIdentity> ProbeIdentityRegistry::find_free(const RoundIdentityRequest& request) const {
    const auto same_space = [&](const Held& h, const vc::PortDirection& ports) {
        return h.protocol == request.protocol && h.target == request.target && h.port_direction == ports;
    };
    if (request.protocol == vc::Protocol::Udp && request.target.is_v6()) {
        // Both ports are fixed here: the pair alone tells a round's probes apart.
        const vc::PortDirection& wanted = request.port_direction;
        // For IPv6 UDP every held round owns the whole sequence space of its port pair, so only
        // the ports can differ. The search starts at the wanted destination, or at 33434 when that
        // is outside the range, and walks all 101 destinations with the source one above. The
        // wanted pair is kept as is only on the first try, and only when it already fixes both
        // ports. Example: wanted destination 33534 gives first 100; the next try is destination
        // 33434 with source 33435.
        const std::uint16_t count = UDP_PORT_LAST - UDP_PORT_BASE + 1;
        const std::uint16_t first = wanted.second.value >= UDP_PORT_BASE && wanted.second.value <= UDP_PORT_LAST
                                        ? static_cast<std::uint16_t>(wanted.second.value - UDP_PORT_BASE)
                                        : 0;
        for (std::uint16_t i = 0; i < count; ++i) {
            vc::PortDirection ports = wanted;
            if (i > 0 || wanted.kind != vc::PortDirection::Kind::FixedBoth) {
                const std::uint16_t dest = static_cast<std::uint16_t>(UDP_PORT_BASE + (first + i) % count);
                const std::uint16_t src = dest == UDP_PORT_LAST ? UDP_PORT_BASE : static_cast<std::uint16_t>(dest + 1);
                ports = vc::PortDirection::fixed_both(vc::Port(src), vc::Port(dest));
            }
            const bool taken =
                std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return same_space(h, ports); });
            if (!taken) return RoundIdentity{request.drawn_sequence, ports, request.probes};
        }
        // All 101 pairs are held, so there is no identity.
        return std::nullopt;
    }
    // Otherwise a round holds [start, start + probes) of the sequence space; a zero span or probe
    // count is treated as 1.
    const std::uint32_t base = request.sequence_base;
    const std::uint32_t span = std::max<std::uint32_t>(request.sequence_span, 1);
    const std::uint32_t length = static_cast<std::uint32_t>(std::max<std::size_t>(request.probes, 1));
    // The earliest free start at or after the drawn one is the drawn one itself, the end of a
    // held range, or the start of the cursor's range after wrapping.
    std::vector<std::uint32_t> starts{request.drawn_sequence, base};
    for (const Held& h : held_) {
        if (same_space(h, request.port_direction)) starts.push_back(h.end);
    }
    // Candidates are ordered by how far past the drawn sequence they are, going round the cursor's
    // range. Example: base 36000, span 1000, drawn 36500 and a held range ending at 36531. This
    // gives distance 0 for 36500, 31 for 36531 and 500 for 36000, so they are tried in that order.
    const std::uint32_t drawn = (request.drawn_sequence + span - base) % span;
    const auto after_drawn = [&](std::uint32_t start) { return ((start + span - base) % span + span - drawn) % span; };
    std::sort(starts.begin(), starts.end(),
              [&](std::uint32_t a, std::uint32_t b) { return after_drawn(a) < after_drawn(b); });
    for (const std::uint32_t start : starts) {
        // A start outside the cursor's range, or whose probes would pass sequence 65535, is
        // skipped. The first start that overlaps no held range of the same space wins.
        if (start < base || start >= base + span || start + length > 65536) continue;
        const bool overlaps = std::any_of(held_.begin(), held_.end(), [&](const Held& h) {
            return same_space(h, request.port_direction) && start < h.end && h.first < start + length;
        });
        if (!overlaps) return RoundIdentity{static_cast<std::uint16_t>(start), request.port_direction, request.probes};
    }
    return std::nullopt;
}

// Records the identity as held; callers hold the mutex. IPv6 UDP claims the whole sequence space
// 0..65535 of its port pair, matching find_free, while other rounds claim [initial, initial +
// probes). Each claim gets a new id, which its Claim passes back to release.
ProbeIdentityRegistry::Claim ProbeIdentityRegistry::hold(const RoundIdentityRequest& request,
                                                          const RoundIdentity& identity) {
    const bool whole_space = request.protocol == vc::Protocol::Udp && request.target.is_v6();
    const std::uint32_t first = whole_space ? 0 : identity.initial_sequence;
    const std::uint32_t end =
        whole_space ? 65536 : first + static_cast<std::uint32_t>(std::max<std::size_t>(identity.probes, 1));
    const std::uint64_t id = next_id_++;
    held_.push_back(Held{id, request.protocol, request.target, identity.port_direction, first, end});
    return Claim(this, id, identity);
}

// Takes an identity only if one is free now, without waiting.
std::optional<ProbeIdentityRegistry::Claim> ProbeIdentityRegistry::try_claim(const RoundIdentityRequest& request) {
    const std::lock_guard lock(mutex_);
    const auto identity = find_free(request);
    if (!identity) return std::nullopt;
    return hold(request, *identity);
}

// Waits up to patience for a free identity. Each wake, whether from a release, a timeout or
// spuriously, leads to another find_free before the deadline is tested, so a release at the
// deadline is still used. When abandoned is given, the wait is cut into CLAIM_WATCH_INTERVAL
// slices. abandoned then runs with the mutex unlocked, so a slow check does not block releases,
// and a true result ends the claim with no identity.
std::optional<ProbeIdentityRegistry::Claim> ProbeIdentityRegistry::claim(const RoundIdentityRequest& request,
                                                                         std::chrono::milliseconds patience,
                                                                         const std::function<bool()>& abandoned) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (const auto identity = find_free(request)) return hold(request, *identity);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // Nothing wakes this wait when the client goes, so it wakes itself to look.
        const auto until = abandoned ? std::min(deadline, now + CLAIM_WATCH_INTERVAL) : deadline;
        (void)released_.wait_until(lock, until);
        if (abandoned) {
            lock.unlock();
            const bool gone = abandoned();
            lock.lock();
            if (gone) return std::nullopt;
        }
    }
}

std::size_t ProbeIdentityRegistry::held() const {
    const std::lock_guard lock(mutex_);
    return held_.size();
}

// Erases the held entry with this id, if any. It then wakes every waiter after the lock is
// dropped, so they can take the mutex at once.
void ProbeIdentityRegistry::release(std::uint64_t id) {
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(held_, [id](const Held& h) { return h.id == id; });
    }
    released_.notify_all();
}

std::size_t round_probe_budget(vc::Protocol protocol, std::uint8_t max_ttl) {
    // One probe per TTL; a TCP round also replaces probes whose source port is taken (a
    // connection of an earlier round may linger on it), within a bounded allowance.
    const std::size_t ttls = max_ttl == 0 ? 1 : max_ttl;
    // Example: TCP with max_ttl 30 gives min(MAX_PROBES, 76), and other protocols give 30. max_ttl
    // 0 counts as 1.
    if (protocol != vc::Protocol::Tcp) return ttls;
    return std::min<std::size_t>(vc::strategy::state::MAX_PROBES, 2 * ttls + 16);
}

// Each call advances the shared cursor of its protocol.
std::uint16_t next_tcp_trace_initial_sequence() { return TRACE_TCP_INITIAL_SEQUENCE_CURSOR.next(); }
std::uint16_t next_udp_trace_initial_sequence() { return TRACE_UDP_INITIAL_SEQUENCE_CURSOR.next(); }
std::uint16_t next_icmp_trace_initial_sequence() { return TRACE_ICMP_INITIAL_SEQUENCE_CURSOR.next(); }

// ICMP uses no ports, and TCP fixes only the destination, with port 0 becoming 1. UDP fixes both:
// a requested port inside 33434..33534 becomes the destination. Otherwise the target port and
// address bytes hash to one of the 101 ports, so the same target and port always get the same
// destination. The source is the destination plus one, with 33534 wrapping to 33434, so the two
// differ and stay in range.
vc::PortDirection trace_port_direction(vc::Protocol protocol, const IpAddress& target, std::uint16_t target_port,
                                       std::optional<std::uint16_t> udp_target_port) {
    switch (protocol) {
        case vc::Protocol::Icmp: return vc::PortDirection::none();
        case vc::Protocol::Tcp: return vc::PortDirection::fixed_dest(vc::Port(target_port == 0 ? 1 : target_port));
        case vc::Protocol::Udp: break;
    }
    std::uint16_t destination = 0;
    if (udp_target_port && *udp_target_port >= UDP_PORT_BASE && *udp_target_port <= UDP_PORT_LAST) {
        destination = *udp_target_port;
    } else {
        std::uint32_t h = target_port;
        for (std::uint8_t byte : target.bytes()) h = h * UDP_PORT_HASH_PRIME + byte;
        destination = static_cast<std::uint16_t>(UDP_PORT_BASE + h % (UDP_PORT_LAST - UDP_PORT_BASE + 1));
    }
    const std::uint16_t source = destination == UDP_PORT_LAST ? UDP_PORT_BASE : static_cast<std::uint16_t>(destination + 1);
    return vc::PortDirection::fixed_both(vc::Port(source), vc::Port(destination));
}

// Returns the MPLS flag first and the interface-information flag second. Every extension that is
// not an MPLS label stack is read as an UnknownExtension. Class number 2 sets the flag the caller
// stores as RFC 5837 interface information.
std::pair<bool, bool> hop_extension_flags(const std::optional<vc::probe::Extensions>& extensions) {
    bool mpls = false;
    bool interface_info = false;
    if (!extensions) return {mpls, interface_info};
    for (const vc::probe::Extension& extension : extensions->extensions) {
        if (std::holds_alternative<vc::probe::MplsLabelStack>(extension)) {
            mpls = true;
        } else if (std::get<vc::probe::UnknownExtension>(extension).class_num == 2) {
            interface_info = true;
        }
    }
    return {mpls, interface_info};
}

// Drops non-finite and non-positive samples and sorts the rest; equal values both count. Example:
// {0, 5, NaN, 3, 3} gives 3 and 3. A single usable sample leaves the second empty.
std::pair<std::optional<double>, std::optional<double>> min_and_second_lowest_rtt_ms(
    std::span<const double> samples_ms) {
    std::vector<double> usable;
    usable.reserve(samples_ms.size());
    for (double sample : samples_ms) {
        if (std::isfinite(sample) && sample > 0) usable.push_back(sample);
    }
    std::sort(usable.begin(), usable.end());
    std::pair<std::optional<double>, std::optional<double>> lowest;
    if (!usable.empty()) lowest.first = usable[0];
    if (usable.size() > 1) lowest.second = usable[1];
    return lowest;
}

// Builds one hop's record, or nothing when no sent probe is left after subtracting failed sends.
// The subtraction is clamped, so more failures than sends give 0.
std::optional<MtrHopSample> hop_sample(const vc::state::Hop& hop, const HopNamer& name_hop, std::size_t& budget) {
    const std::uint64_t sent = hop.sent_count - std::min(hop.failed_count, hop.sent_count);
    if (sent == 0) return std::nullopt;
    const std::uint64_t received = hop.received_count;
    const std::uint64_t timed = hop.rtt_sample_count;

    MtrHopSample sample;
    sample.hop_index = hop.ttl.value;
    // The address is the one with the highest answer count.
    const std::pair<IpAddress, std::uint64_t>* most = nullptr;
    for (const auto& entry : hop.addresses) {
        if (!most || entry.second >= most->second) most = &entry;  // a tie goes to the later one
    }
    if (most) sample.address = most->first.to_string();
    // A name is looked up only for an answered hop that has an address and a namer. budget is the
    // caller's, passed by reference, so every lookup draws on the same budget.
    if (sample.address && received > 0 && name_hop) sample.hostname = name_hop(*sample.address, budget);

    // Loss counts only sends that did not fail: 10 sent and 7 received give 30.
    sample.loss_pct = (static_cast<double>(sent) - static_cast<double>(received)) * 100.0 / static_cast<double>(sent);
    sample.reachable = received > 0;
    // Mean latency divides the summed RTT by the timed sample count. Jitter is the sample standard
    // deviation from rtt_m2 over n - 1, raised to the engine's mean jitter when that is not NaN.
    sample.latency_ms = timed == 0 ? 0.0 : duration_ms(hop.rtt_total) / static_cast<double>(timed);
    const double deviation = timed < 2 ? 0.0 : std::sqrt(hop.rtt_m2 / static_cast<double>(timed - 1));
    sample.jitter_ms = std::isnan(hop.jitter_mean_ms) ? deviation : std::max(deviation, hop.jitter_mean_ms);
    // Zero durations are left out of the list. min, second lowest and timing_samples_count
    // therefore use only nonzero samples.
    for (vc::Duration rtt : hop.rtt_samples) {
        if (rtt != vc::Duration::zero()) sample.successful_rtt_samples_ms.push_back(duration_ms(rtt));
    }
    std::tie(sample.min_rtt_ms, sample.second_lowest_rtt_ms) =
        min_and_second_lowest_rtt_ms(sample.successful_rtt_samples_ms);
    // Counts saturate at 65535.
    sample.sent_count = capped_u16(sent);
    sample.received_count = capped_u16(received);
    sample.timing_samples_count = capped_u16(sample.successful_rtt_samples_ms.size());
    std::tie(sample.has_mpls_extension, sample.has_rfc5837_interface_info) = hop_extension_flags(hop.extensions);
    return sample;
}

// Sorts by hop index, keeping the engine's order for equal indexes. It then cuts after the first
// hop whose trimmed address parses equal to the target, or whose trimmed hostname equals the
// target's text. With no such hop, every sample stays.
std::vector<MtrHopSample> apply_target_reached_cutoff(std::vector<MtrHopSample> samples, const IpAddress& target) {
    std::stable_sort(samples.begin(), samples.end(),
                     [](const MtrHopSample& a, const MtrHopSample& b) { return a.hop_index < b.hop_index; });
    const std::string target_text = target.to_string();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const MtrHopSample& sample = samples[i];
        bool reached = false;
        if (sample.address) {
            const auto address = IpAddress::parse(quillvane_support::trim(*sample.address));
            reached = address && *address == target;
        }
        if (!reached && sample.hostname) reached = quillvane_support::trim(*sample.hostname) == target_text;
        if (reached) {
            samples.resize(i + 1);
            break;
        }
    }
    return samples;
}

// Fails only when there are no samples and the run was not awaited or complete, or it failed. An
// empty list from a finished run without failure passes.
Result<void> validate_hops(const vc::RunProbeFlags& flags, std::span<const MtrHopSample> samples) {
    if (!samples.empty() || (flags.awaited_or_complete && !flags.failed)) return {};
    return error("vorrel run produced no hops");
}

// Retryable only for an IO error whose kind is WouldBlock or whose OS error is EAGAIN; other
// failures are final.
bool vorrel_run_error_retryable_would_block(const vc::error::Error& failure) {
    const vc::IoError* io = failure.io_error();
    if (!io) return false;
    return io->kind() == vc::error::ErrorKind::std(vc::error::StdKind::WouldBlock) || io->os_error == EAGAIN;
}

// Builds without the registry: the given sequence is used as drawn, with the derived ports and
// probe budget.
vc::Builder trace_round_builder(const TraceRoundInput& input, const IpAddress& target, std::uint16_t initial_sequence) {
    const vc::Protocol protocol = engine_protocol(input.probe_mode);
    return trace_round_builder(
        input, target,
        RoundIdentity{initial_sequence, trace_port_direction(protocol, target, input.target_port, input.udp_target_port),
                      round_probe_budget(protocol, input.hop_limit)});
}

// hop_limit 0 counts as 1, and max_inflight equals max_ttl so every TTL of a round can be in
// flight. ICMP rounds get a fixed trace identifier and payload pattern; other protocols get 0. UDP
// uses the Dublin multipath strategy and the rest use Paris. Probes are clamped to 1..MAX_PROBES,
// a FallbackFast round lasts at most 3 s and others 6 s, and a TTL plan is passed on when given.
vc::Builder trace_round_builder(const TraceRoundInput& input, const IpAddress& target, const RoundIdentity& identity) {
    const vc::Protocol protocol = engine_protocol(input.probe_mode);
    const std::uint8_t max_ttl = input.hop_limit == 0 ? 1 : input.hop_limit;
    const bool icmp = protocol == vc::Protocol::Icmp;
    vc::Builder builder(target);
    builder.protocol(protocol)
        .privilege_mode(input.privileged ? vc::PrivilegeMode::Privileged : vc::PrivilegeMode::Unprivileged)
        .interface(std::nullopt)
        .target_scope_id(0)
        .port_direction(identity.port_direction)
        .initial_sequence(vc::Sequence(identity.initial_sequence))
        .max_round_probes(std::clamp<std::size_t>(identity.probes, 1, vc::strategy::state::MAX_PROBES))
        .trace_identifier(vc::TraceId(icmp ? 0x5953 : 0))
        .payload_pattern(vc::PayloadPattern(icmp ? 0xA5 : 0))
        .multipath_strategy(protocol == vc::Protocol::Udp ? vc::MultipathStrategy::Dublin : vc::MultipathStrategy::Paris)
        .icmp_extension_parse_mode(vc::IcmpExtensionParseMode::Enabled)
        .first_ttl(vc::TimeToLive(1))
        .max_ttl(vc::TimeToLive(max_ttl))
        .max_inflight(vc::MaxInflight(max_ttl))
        .read_timeout(std::chrono::milliseconds(10))
        .tcp_connect_timeout(std::chrono::seconds(5))
        .grace_duration(std::chrono::seconds(2))
        .min_round_duration(std::chrono::milliseconds(100))
        .max_round_duration(input.round_profile == TraceRoundProfile::FallbackFast ? std::chrono::seconds(3)
                                                                                   : std::chrono::seconds(6))
        .max_rounds(vc::MaxRounds(input.rounds));
    if (input.ttl_plan) builder.ttl_plan(*input.ttl_plan);
    return builder;
}

// One run on the Unix platform with the system clock; the platform and clock live only for this
// call.
vc::Expected<void> run_on_system_sockets(const vc::Tracer& tracer, vc::RunProbeFlags& flags) {
    vc::net::platform::unix::PlatformImpl platform;
    const vc::clock::SystemClock clock;
    return tracer.run_with(flags, platform, clock);
}

// Runs attempts until one succeeds or fails for good. Each attempt draws a new sequence, claims an
// identity when a registry is given, then builds and runs the engine. On a would-block error it
// pauses and starts again. The claim is destroyed, and so released, when the attempt's iteration
// ends or returns.
Result<TraceProbeEvidence> execute_trace_round_to_address(const TraceRoundInput& input, const IpAddress& target,
                                                          std::size_t& budget,
                                                          const TraceRoundEnvironment& environment) {
    // Lines go to the environment's log when one is set, otherwise to the diagnostic output.
    const auto log = [&environment](const std::string& line) {
        if (environment.log) {
            environment.log(line);
        } else {
            quillvane_support::write_diagnostic_line(line);
        }
    };
    const vc::Protocol protocol = engine_protocol(input.probe_mode);
    const std::string fields = round_fields(input, target, protocol);
    InitialSequenceCursor& cursor = sequence_cursor(protocol);
    for (unsigned retries = 0;;) {
        RoundIdentityRequest request;
        request.protocol = protocol;
        request.target = target;
        request.port_direction = trace_port_direction(protocol, target, input.target_port, input.udp_target_port);
        request.drawn_sequence = cursor.next();
        request.sequence_base = cursor.base();
        request.sequence_span = cursor.span();
        request.probes = round_probe_budget(protocol, input.hop_limit);
        // Held until this attempt has ended: its probes' answers may come until then.
        std::optional<ProbeIdentityRegistry::Claim> claim =
            environment.identities
                ? environment.identities->claim(request, ROUND_IDENTITY_PATIENCE, environment.client_gone)
                : std::nullopt;
        // Without a registry, no claim is tried and the drawn identity is used. With one, a failed
        // claim is reported as the client gone when client_gone says so, otherwise as every
        // identity being held.
        if (environment.identities && !claim) {
            if (environment.client_gone && environment.client_gone()) {
                log(fmt::format("quillvane_platform_network trace round not run: {} error={}", fields,
                                ROUND_CLIENT_GONE));
                return error(std::string(ROUND_CLIENT_GONE));
            }
            return error(
                fmt::format("probe identities for {} are all held by rounds in flight", target.text().view()));
        }
        const RoundIdentity identity =
            claim ? claim->identity() : RoundIdentity{request.drawn_sequence, request.port_direction, request.probes};
        vc::Builder builder = trace_round_builder(input, target, identity);
        if (environment.adjust_engine) environment.adjust_engine(builder);
        auto tracer = builder.build();
        if (!tracer) {
            const std::string why = tracer.error().to_string();
            log(fmt::format("quillvane_platform_network vorrel build failed: {} error={}", fields,
                            quillvane_support::escape_outside_text(why)));
            return error(fmt::format("vorrel build failed: {}", why));
        }
        // Timing diagnostics are thread-local: they are reset before the run and taken after it on
        // the same thread, so they cover this attempt only.
        vc::clock::reset_thread_local_trace_timing_diagnostics();
        vc::RunProbeFlags flags;
        auto run = environment.run_engine(*tracer, flags);
        if (!run) {
            const std::string why = run.error().to_string();
            // Only would-block failures are retried, at most MAX_WOULD_BLOCK_RETRIES times over
            // the whole call, since retries is not reset between attempts.
            if (retries < MAX_WOULD_BLOCK_RETRIES && vorrel_run_error_retryable_would_block(run.error())) {
                ++retries;
                log(fmt::format(
                    "quillvane_platform_network vorrel run retrying after transient backpressure: {} retry={}/{} error={}",
                    fields, retries, MAX_WOULD_BLOCK_RETRIES, quillvane_support::escape_outside_text(why)));
                // environment.pause, when set, replaces the sleep.
                if (environment.pause) {
                    environment.pause(WOULD_BLOCK_RETRY_PAUSE);
                } else {
                    std::this_thread::sleep_for(WOULD_BLOCK_RETRY_PAUSE);
                }
                continue;
            }
            log(fmt::format("quillvane_platform_network vorrel run failed: {} error={}", fields,
                            quillvane_support::escape_outside_text(why)));
            return error(fmt::format("vorrel run failed: {}", why));
        }

        TraceProbeEvidence evidence;
        evidence.resolved_target_ip = target;
        evidence.local_source_ip = tracer->source_addr();
        const vc::state::State snapshot = tracer->snapshot();
        std::vector<MtrHopSample> samples;
        // With a TTL plan, hops at TTLs outside it are skipped; hops with nothing sent give no
        // sample.
        for (const vc::state::Hop& hop : snapshot.hops()) {
            if (input.ttl_plan &&
                std::find(input.ttl_plan->begin(), input.ttl_plan->end(), hop.ttl.value) == input.ttl_plan->end()) {
                continue;
            }
            if (auto sample = hop_sample(hop, environment.name_hop, budget)) samples.push_back(std::move(*sample));
        }
        std::stable_sort(samples.begin(), samples.end(),
                         [](const MtrHopSample& a, const MtrHopSample& b) { return a.hop_index < b.hop_index; });
        // Validation runs on the uncut list; on failure, no timing diagnostics are taken.
        if (auto valid = validate_hops(flags, samples); !valid) return error(valid.error());
        evidence.timing_diagnostics = vc::clock::take_thread_local_trace_timing_diagnostics();
        // The cut at the hop that reached the target comes after the timing diagnostics are taken.
        evidence.hops = apply_target_reached_cutoff(std::move(samples), target);
        return evidence;
    }
}

}  // namespace quillvane_platform_network::trace
