// One trace round on the trace engine: the engine settings of a round, the initial-sequence
// cursors whose probes the capture side recognises as the helper's own, the run with its
// bounded retry after would-block errors, and the turning of the engine's hops into hop
// samples, named from the hop reverse-DNS cache without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane_platform_api/helper_trace.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/state.hpp"
#include "vorrel-core/tracer.hpp"

namespace quillvane_platform_network::trace {

using quillvane_platform_api::MtrHopSample;
using quillvane_platform_api::helper_trace::TraceProbeEvidence;
using quillvane_platform_api::helper_trace::TraceRoundInput;

// A round may queue at most this many new hop-name lookups.
inline constexpr std::size_t REVERSE_DNS_BUDGET_PER_ROUND = 12;
// Retries of a run that failed with a would-block error, and the pause before each.
inline constexpr unsigned MAX_WOULD_BLOCK_RETRIES = 2;
inline constexpr std::chrono::milliseconds WOULD_BLOCK_RETRY_PAUSE{25};

// The initial sequence numbers of one protocol's rounds: each draw advances the cursor by 512
// (wrapping at 65536) and folds the value before the advance into [base, base + span).
class InitialSequenceCursor {
public:
    static constexpr std::uint16_t STEP = 512;
    constexpr InitialSequenceCursor(std::uint16_t base, std::uint16_t span) : base_(base), span_(span), cursor_(base) {}
    std::uint16_t next();
    std::uint16_t base() const { return base_; }
    std::uint16_t span() const { return span_; }

private:
    std::uint16_t base_;
    std::uint16_t span_;
    std::atomic<std::uint16_t> cursor_;
};

// The sequence numbers of ICMP rounds. Their echo requests carry the identifier of the helper's
// echo probes, and a router that quotes only the 28 bytes of the IPv4 minimum quotes no payload
// to tell the two apart: every number a round's probe carries lies from FIRST to LAST (the
// cursor's range, then up to the longest round's probes from its last initial sequence), and the
// helper's other echo requests keep below FIRST.
inline constexpr std::uint16_t TRACE_ICMP_SEQUENCE_FIRST = 33434;
inline constexpr std::uint16_t TRACE_ICMP_SEQUENCE_SPAN = 31078;
// One probe per TTL, and a round's hop limit is at most 255.
inline constexpr std::size_t TRACE_ICMP_ROUND_PROBES_AT_MOST = 255;
inline constexpr std::uint32_t TRACE_ICMP_SEQUENCE_LAST =
    std::uint32_t{TRACE_ICMP_SEQUENCE_FIRST} + TRACE_ICMP_SEQUENCE_SPAN - 1 + TRACE_ICMP_ROUND_PROBES_AT_MOST - 1;
// A round's numbers never wrap past 65535 into those below FIRST.
static_assert(TRACE_ICMP_SEQUENCE_LAST <= 0xFFFF);

// TCP: 36000 to 36999 (a probe's sequence number is its source port); UDP and ICMP, each its
// own: 33434 to 64511.
extern InitialSequenceCursor TRACE_TCP_INITIAL_SEQUENCE_CURSOR;
extern InitialSequenceCursor TRACE_UDP_INITIAL_SEQUENCE_CURSOR;
extern InitialSequenceCursor TRACE_ICMP_INITIAL_SEQUENCE_CURSOR;

std::uint16_t next_tcp_trace_initial_sequence();
std::uint16_t next_udp_trace_initial_sequence();
std::uint16_t next_icmp_trace_initial_sequence();

// What tells one round's probes apart from those of every other round on the wire, beside the
// protocol and the target: the ports and the sequence numbers from `initial_sequence` up to
// `initial_sequence` + `probes` - 1.
struct RoundIdentity {
    std::uint16_t initial_sequence = 0;
    vorrel_core::PortDirection port_direction;
    // Probes the round may issue; TCP reissues after a taken source port included.
    std::size_t probes = 0;
};

// What a round asks of the registry: its protocol, target and ports by the port rule, the
// initial sequence its cursor drew and that cursor's range, and how many probes it may issue.
struct RoundIdentityRequest {
    vorrel_core::Protocol protocol = vorrel_core::Protocol::Icmp;
    quillvane_support::IpAddress target;
    vorrel_core::PortDirection port_direction;
    std::uint16_t drawn_sequence = 0;
    std::uint16_t sequence_base = 0;
    std::uint16_t sequence_span = 0;
    std::size_t probes = 0;
};

// The probe identities held by the rounds in flight. A round holds its identity from before its
// first probe until it has ended, so that no answer to one round's probe ever fits a probe of
// another: no round in flight of the same protocol, target and ports is given a sequence number
// that another one holds. UDP over IPv6 carries only a probe's offset from its round's first
// sequence (in the UDP length), so there a round holds its whole port pair.
class ProbeIdentityRegistry {
public:
    // A held identity; given back when dropped.
    class Claim {
    public:
        Claim(Claim&& other) noexcept
            : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_), identity_(other.identity_) {}
        Claim& operator=(Claim&& other) noexcept;
        ~Claim();
        const RoundIdentity& identity() const { return identity_; }

    private:
        friend class ProbeIdentityRegistry;
        Claim(ProbeIdentityRegistry* registry, std::uint64_t id, RoundIdentity identity)
            : registry_(registry), id_(id), identity_(identity) {}
        ProbeIdentityRegistry* registry_;
        std::uint64_t id_;
        RoundIdentity identity_;
    };

    // An identity no round in flight holds, or none. The sequence range is the first free one
    // from the drawn sequence on (within the cursor's range, wrapping to its start); for UDP over
    // IPv6 the first free port pair from the requested one on, by the UDP port rule's cycle.
    std::optional<Claim> try_claim(const RoundIdentityRequest& request);
    // As `try_claim`, waiting up to `patience` for rounds in flight to give identities back. When
    // `abandoned` is given it is asked, without the registry's lock, at least every
    // CLAIM_WATCH_INTERVAL while the call waits; once it answers true the wait ends with none.
    std::optional<Claim> claim(const RoundIdentityRequest& request, std::chrono::milliseconds patience,
                               const std::function<bool()>& abandoned = {});
    // Identities held now.
    std::size_t held() const;

private:
    struct Held {
        std::uint64_t id;
        vorrel_core::Protocol protocol;
        quillvane_support::IpAddress target;
        vorrel_core::PortDirection port_direction;
        std::uint32_t first;  // sequence range [first, end)
        std::uint32_t end;
    };
    // Both with the mutex held.
    std::optional<RoundIdentity> find_free(const RoundIdentityRequest& request) const;
    Claim hold(const RoundIdentityRequest& request, const RoundIdentity& identity);
    void release(std::uint64_t id);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<Held> held_;
    std::uint64_t next_id_ = 1;
};

// The identities of the helper's trace rounds.
extern ProbeIdentityRegistry TRACE_PROBE_IDENTITY_REGISTRY;

// How long a round waits at most for an identity held by rounds in flight.
inline constexpr std::chrono::milliseconds ROUND_IDENTITY_PATIENCE{15000};
// How often a round waiting for an identity looks whether its client is still there.
inline constexpr std::chrono::milliseconds CLAIM_WATCH_INTERVAL{100};
// Beyond one probe per TTL, the probes a TCP round may issue after taken source ports.
std::size_t round_probe_budget(vorrel_core::Protocol protocol, std::uint8_t max_ttl);

// UDP: both ports fixed, the destination in 33434..33534 (the requested UDP port when it lies
// there, else one derived from the target and `target_port`) and the source its cyclic
// successor; TCP: the destination `target_port` (1 for 0); ICMP: none.
vorrel_core::PortDirection trace_port_direction(vorrel_core::Protocol protocol,
                                                const quillvane_support::IpAddress& target,
                                                std::uint16_t target_port,
                                                std::optional<std::uint16_t> udp_target_port);

// Whether some extension is an MPLS label stack, and whether some is interface information
// (class 2).
std::pair<bool, bool> hop_extension_flags(const std::optional<vorrel_core::probe::Extensions>& extensions);

// The smallest and second smallest of the finite values above 0 (equal when the two smallest
// are), each absent when there are too few.
std::pair<std::optional<double>, std::optional<double>> min_and_second_lowest_rtt_ms(
    std::span<const double> samples_ms);

// Gives the host name of a hop's responder when one is known already, without waiting; may
// queue a lookup, lowering the round's budget.
using HopNamer = std::function<std::optional<std::string>(std::string_view address_text, std::size_t& budget)>;

// The sample of one engine hop; none when the hop has no probe that went out.
std::optional<MtrHopSample> hop_sample(const vorrel_core::state::Hop& hop, const HopNamer& name_hop,
                                       std::size_t& budget);

// Sorted by hop index; everything after the first sample that names the target (its address,
// or its host name equal to the target's text) is dropped.
std::vector<MtrHopSample> apply_target_reached_cutoff(std::vector<MtrHopSample> samples,
                                                      const quillvane_support::IpAddress& target);

// An empty list passes only when some probe was awaited or answered and none failed to send:
// else "vorrel run produced no hops".
quillvane_support::Result<void> validate_hops(const vorrel_core::RunProbeFlags& flags,
                                              std::span<const MtrHopSample> samples);

// A run error that carries a would-block (EAGAIN) socket error.
bool vorrel_run_error_retryable_would_block(const vorrel_core::error::Error& error);

// The engine settings of one attempt of a round to `target`, with the identity its round holds.
vorrel_core::Builder trace_round_builder(const TraceRoundInput& input, const quillvane_support::IpAddress& target,
                                         const RoundIdentity& identity);
// The same with the port rule's ports and the round's probe budget.
vorrel_core::Builder trace_round_builder(const TraceRoundInput& input, const quillvane_support::IpAddress& target,
                                         std::uint16_t initial_sequence);

// Runs a built tracer once on the calling thread.
using TraceEngineRunner =
    std::function<vorrel_core::Expected<void>(const vorrel_core::Tracer&, vorrel_core::RunProbeFlags&)>;

// The engine on the system's sockets and its time line.
vorrel_core::Expected<void> run_on_system_sockets(const vorrel_core::Tracer& tracer, vorrel_core::RunProbeFlags& flags);

// The error of a round whose client went away while it waited for a probe identity.
inline constexpr std::string_view ROUND_CLIENT_GONE =
    "client closed the connection while the round waited for a probe identity";

struct TraceRoundEnvironment {
    TraceEngineRunner run_engine = run_on_system_sockets;
    // None: hops stay unnamed.
    HopNamer name_hop;
    // None: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> pause;
    // Writes one diagnostic line (without its newline); none: standard error.
    std::function<void(std::string_view)> log;
    // Where the round holds its probe identity while it runs.
    ProbeIdentityRegistry* identities = &TRACE_PROBE_IDENTITY_REGISTRY;
    // Whether the client that asked for the round has gone; none: it is taken to stay. A round
    // that waits for a probe identity ends unserved once its client has gone.
    std::function<bool()> client_gone;
    // None: the round's own engine settings; else applied to them before each build (tests
    // shorten the round's waits).
    std::function<void(vorrel_core::Builder&)> adjust_engine;
};

// One round to `target`: each attempt holds a probe identity no other round in flight holds
// (waiting up to ROUND_IDENTITY_PATIENCE for one) until it has ended; at most three attempts (a
// would-block run error is retried twice after a 25 ms pause); the hops converted, ordered, checked and cut after the target; the
// calling thread's receive-timing counters of the successful attempt. Errors: "vorrel build
// failed: {}", "vorrel run failed: {}", "vorrel run produced no hops", "probe identities for {}
// are all held by rounds in flight", ROUND_CLIENT_GONE.
quillvane_support::Result<TraceProbeEvidence> execute_trace_round_to_address(const TraceRoundInput& input,
                                                                             const quillvane_support::IpAddress& target,
                                                                             std::size_t& budget,
                                                                             const TraceRoundEnvironment& environment);

}  // namespace quillvane_platform_network::trace
