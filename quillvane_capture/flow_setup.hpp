// TCP and TLS setup tracking: follows the opening of TCP connections and of the TLS session
// riding on them, segment by segment, and reports for a chosen moment how far each attempt
// got. It also remembers when it lost track (pruned entries, unattributable packets, a full
// table), so a report can say from which moment its list of attempts is complete. Times are
// the caller's millisecond stamps; differences saturate at 0; sequence arithmetic wraps.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillvane_capture/flow_records.hpp"
#include "quillvane_capture/packet.hpp"
#include "quillvane_capture/tls_hello_prefix.hpp"

namespace quillvane_capture::flow {

inline constexpr std::uint8_t TCP_FIN = 0x01;
inline constexpr std::uint8_t TCP_SYN = 0x02;
inline constexpr std::uint8_t TCP_RST = 0x04;
inline constexpr std::uint8_t TCP_ACK = 0x10;
// The flags the state machine looks at.
inline constexpr std::uint8_t TCP_CONTROL_MASK = TCP_FIN | TCP_SYN | TCP_RST | TCP_ACK;

// An undecided attempt is followed this long after its start.
inline constexpr std::uint64_t SETUP_OPEN_WINDOW_MS = 120000;
// A decided attempt is reported at most this long after its start ...
inline constexpr std::uint64_t SETUP_DECIDED_WINDOW_MS = 130000;
// ... and at most this long after its decision.
inline constexpr std::uint64_t SETUP_DECIDED_HOLD_MS = 10000;
// A ClientHello split over segments must be complete this long after its first segment.
inline constexpr std::uint64_t PARTIAL_HELLO_WINDOW_MS = 2000;
// Attempts replaced on their path stay this long in the closed map.
inline constexpr std::uint64_t CLOSED_SETUP_KEEP_MS = 10000;
inline constexpr std::uint64_t SETUP_HOUSEKEEPING_INTERVAL_MS = 1000;

// The TCP facts of one segment.
struct TcpControl {
    std::uint32_t sequence = 0;
    std::uint32_t acknowledgment = 0;
    std::uint32_t payload_len = 0;
    std::uint8_t flags = 0;

    std::uint8_t masked() const { return flags & TCP_CONTROL_MASK; }

    // The facts of a TCP frame with a transport header whose header lies within both the
    // captured bytes and the declared IP length `declared_ip_len`; none otherwise.
    static std::optional<TcpControl> from_frame(const packet::ParsedPacketFrame& frame, std::uint64_t declared_ip_len);

    friend bool operator==(const TcpControl&, const TcpControl&) = default;
};

// The first bytes of a ClientHello that spans several segments.
struct PartialTlsHello {
    tls_hello_prefix::ClientHelloPrefix prefix;
    std::uint64_t first_ms = 0;
    std::uint64_t last_ms = 0;
    std::uint32_t sequence = 0;        // of the hello's first byte
    std::uint32_t length = 0;          // hello bytes so far
    std::uint32_t acknowledgment = 0;  // of the hello's segments
};

// The TLS session on an attempt, from its ClientHello on.
struct TlsSetup {
    std::optional<std::uint64_t> peer_reset;
    std::string server_name;
    std::uint64_t started_ms = 0;
    std::uint64_t changed_ms = 0;
    TlsSetupStatus status = TlsSetupStatus::WaitingForPeer;
    std::uint32_t hello_sequence = 0;
    std::uint32_t hello_length = 0;
    std::uint32_t hello_acknowledgment = 0;

    // True when the segment is the ClientHello sent again: same sequence, acknowledgment and
    // length, and its payload names the same server.
    bool observe(const TcpControl& control, const packet::ParsedPacketFrame& frame) const;
};

// One connection attempt, started by a SYN of the initiator.
class TcpSetup {
public:
    // A new attempt for a segment of the initiator whose flags are exactly SYN; none for any
    // other segment.
    static std::optional<TcpSetup> start(bool from_responder, const TcpControl& control, std::uint64_t now_ms);

    // The TCP handshake's next step by this segment.
    void observe(bool from_responder, const TcpControl& control, std::uint64_t now_ms);
    // The ClientHello capture and the TLS session's next step by this segment.
    void observe_tls(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                     std::uint64_t now_ms);
    void record_tls_hello(std::string server_name, std::uint32_t sequence, std::uint32_t length,
                          std::uint32_t acknowledgment, std::uint64_t now_ms);
    void mark_ambiguous(std::uint64_t at_ms);

    // What a report says about the attempt as of `at_ms`; none before its start.
    std::optional<TcpSetupEvidence> evidence_through(std::uint64_t at_ms) const;
    std::optional<TlsSetupEvidence> tls_evidence_through(std::uint64_t at_ms) const;
    // Whether the attempt is still worth keeping and reporting as of `at_ms`.
    bool retained_through(std::uint64_t at_ms) const;
    // The latest change the attempt has seen as of `at_ms`.
    std::uint64_t latest_through(std::uint64_t at_ms) const;

    // Drops a split ClientHello that began more than the hello window before `now_ms`.
    void expire_partial_hello(std::uint64_t now_ms);

    std::uint64_t started_ms() const { return started_ms_; }
    std::uint64_t changed_ms() const { return changed_ms_; }
    std::uint32_t initial_sequence() const { return initial_sequence_; }
    TcpSetupStatus status() const { return status_; }
    const TlsSetup* tls() const { return tls_.get(); }
    bool has_partial_hello() const { return partial_hello_ != nullptr; }

private:
    struct PeerAnswer {
        TcpSetupStatus status = TcpSetupStatus::PeerReplied;
        std::uint64_t at_ms = 0;
    };

    // The acknowledgment (or sequence) lies within the SYN's space.
    bool within_syn(std::uint32_t value) const;
    bool repeats_handshake(bool from_responder, const TcpControl& control) const;
    void set_status(TcpSetupStatus status, std::uint64_t now_ms);
    void set_tls_status(TlsSetupStatus status, std::uint64_t now_ms);
    void start_tls_capture(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                           std::uint64_t now_ms);
    void continue_hello(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                        std::uint64_t now_ms);
    void observe_tls_session(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                             std::uint64_t now_ms);

    std::optional<std::uint64_t> retransmitted_;
    std::uint64_t started_ms_ = 0;
    std::uint64_t changed_ms_ = 0;
    std::uint32_t initial_sequence_ = 0;
    TcpSetupStatus status_ = TcpSetupStatus::WaitingForPeer;
    std::optional<PeerAnswer> peer_answer_;
    // Its payload length is the SYN payload allowance.
    TcpControl syn_;
    std::uint64_t last_retransmission_ = 0;
    std::unique_ptr<PartialTlsHello> partial_hello_;
    std::unique_ptr<TlsSetup> tls_;
    bool syn_ack_seen_ = false;
    TcpControl syn_ack_;
    bool tls_decided_ = false;
};

// What `TcpSetupTable::observe_frame` did with a segment.
enum class SetupObservation : std::uint8_t {
    Observed = 0,    // observed, or nothing to do
    Inserted = 1,    // a new attempt was inserted
    Overflowed = 2,  // a new attempt was inserted and the table overflowed and was emptied
    NotTcp = 3,      // not a usable TCP segment
};

template <class K>
struct TcpSetupRow {
    K path;
    TcpSetupEvidence evidence;
    std::optional<TlsSetupEvidence> tls;
};

template <class K>
struct TcpSetupReport {
    std::uint64_t from_ms = 0;
    std::optional<std::uint64_t> complete_from_ms;
    std::vector<TcpSetupRow<K>> rows;
};

// The attempts of one capture, at most one live attempt per path, generic over the path key
// K (hashable with absl's per-process keyed hash, totally ordered for the report).
template <class K>
class TcpSetupTable {
public:
    explicit TcpSetupTable(std::size_t limit) : limit_(limit) {}

    SetupObservation observe_frame(const K& path, bool from_responder, const packet::ParsedPacketFrame& frame,
                                   std::uint64_t declared_ip_len, std::uint64_t now_ms);

    // The attempts that started in [from_ms, through_ms], were retained as of through_ms and
    // pass `filter(path, evidence)`, ordered by path, start and initial sequence; none when
    // the window ends before its start or more than `max_rows` attempts qualify.
    template <class Filter>
    std::optional<TcpSetupReport<K>> report(std::uint64_t from_ms, std::uint64_t through_ms, std::size_t max_rows,
                                            Filter&& filter) const;

    // Traffic may have been missed altogether up to this moment.
    std::optional<std::uint64_t> blind_through_ms;
    // Some attempts may be missing from a report up to this moment.
    std::optional<std::uint64_t> incomplete_through_ms;

    void raise_blind_through(std::uint64_t at_ms) { raise(blind_through_ms, at_ms); }
    void raise_incomplete_through(std::uint64_t at_ms) { raise(incomplete_through_ms, at_ms); }

    // Every path of a live or closed attempt (a path may come twice).
    template <class Visit>
    void for_each_path(Visit&& visit) const {
        for (const auto& [path, setup] : live_) visit(path);
        for (const auto& [key, closed] : closed_) visit(key.first);
    }

    std::size_t live_size() const { return live_.size(); }
    std::size_t closed_size() const { return closed_.size(); }
    const TcpSetup* live_setup(const K& path) const {
        auto it = live_.find(path);
        return it == live_.end() ? nullptr : &it->second;
    }

private:
    struct ClosedSetup {
        std::uint64_t closed_ms = 0;
        TcpSetup setup;
    };
    using ClosedKey = std::pair<K, std::uint32_t>;

    static void raise(std::optional<std::uint64_t>& mark, std::uint64_t at_ms) {
        mark = mark ? std::max(*mark, at_ms) : at_ms;
    }
    void housekeeping(std::uint64_t now_ms);

    std::size_t limit_;
    std::uint64_t next_housekeeping_ms_ = 0;
    absl::flat_hash_map<K, TcpSetup> live_;
    absl::flat_hash_map<ClosedKey, ClosedSetup> closed_;
};

template <class K>
void TcpSetupTable<K>::housekeeping(std::uint64_t now_ms) {
    for (auto it = live_.begin(); it != live_.end();) {
        it->second.expire_partial_hello(now_ms);
        if (it->second.retained_through(now_ms)) {
            ++it;
            continue;
        }
        raise(incomplete_through_ms, it->second.latest_through(UINT64_MAX));
        live_.erase(it++);
    }
    for (auto it = closed_.begin(); it != closed_.end();) {
        if (now_ms <= it->second.closed_ms || now_ms - it->second.closed_ms <= CLOSED_SETUP_KEEP_MS) {
            ++it;
            continue;
        }
        raise(incomplete_through_ms, it->second.setup.latest_through(UINT64_MAX));
        closed_.erase(it++);
    }
    next_housekeeping_ms_ = now_ms > UINT64_MAX - SETUP_HOUSEKEEPING_INTERVAL_MS
                                ? UINT64_MAX
                                : now_ms + SETUP_HOUSEKEEPING_INTERVAL_MS;
}

template <class K>
SetupObservation TcpSetupTable<K>::observe_frame(const K& path, bool from_responder,
                                                 const packet::ParsedPacketFrame& frame, std::uint64_t declared_ip_len,
                                                 std::uint64_t now_ms) {
    const auto control = TcpControl::from_frame(frame, declared_ip_len);
    if (!control) return SetupObservation::NotTcp;
    if (now_ms >= next_housekeeping_ms_) housekeeping(now_ms);

    auto started = TcpSetup::start(from_responder, *control, now_ms);
    auto live = live_.find(path);
    if (!started || (live != live_.end() && (now_ms < live->second.changed_ms() ||
                                             control->sequence == live->second.initial_sequence()))) {
        if (live != live_.end()) {
            live->second.observe(from_responder, *control, now_ms);
            live->second.observe_tls(from_responder, *control, frame, now_ms);
        }
        return SetupObservation::Observed;
    }
    if (live != live_.end()) {
        live->second.mark_ambiguous(now_ms);
        if (closed_.contains(ClosedKey{path, control->sequence})) return SetupObservation::Observed;
        ClosedKey key{path, live->second.initial_sequence()};
        closed_.insert_or_assign(std::move(key), ClosedSetup{now_ms, std::move(live->second)});
        live->second = std::move(*started);
    } else {
        live_.emplace(path, std::move(*started));
    }
    if (live_.size() + closed_.size() > limit_) {
        live_.clear();
        closed_.clear();
        raise(blind_through_ms, now_ms);
        return SetupObservation::Overflowed;
    }
    return SetupObservation::Inserted;
}

template <class K>
template <class Filter>
std::optional<TcpSetupReport<K>> TcpSetupTable<K>::report(std::uint64_t from_ms, std::uint64_t through_ms,
                                                          std::size_t max_rows, Filter&& filter) const {
    std::uint64_t from = from_ms;
    if (blind_through_ms) {
        const std::uint64_t after_blind = *blind_through_ms == UINT64_MAX ? UINT64_MAX : *blind_through_ms + 1;
        from = std::max(from, after_blind);
    }
    if (through_ms < from) return std::nullopt;

    TcpSetupReport<K> report;
    report.from_ms = from;
    std::optional<std::uint64_t> mark = incomplete_through_ms;
    auto consider = [&](const K& path, const TcpSetup& setup) -> bool {
        auto evidence = setup.evidence_through(through_ms);
        if (!evidence) return true;
        if (setup.started_ms() >= from && setup.retained_through(through_ms) && filter(path, *evidence)) {
            if (report.rows.size() >= max_rows) return false;
            report.rows.push_back(TcpSetupRow<K>{path, *evidence, setup.tls_evidence_through(through_ms)});
        } else {
            raise(mark, setup.latest_through(through_ms));
        }
        return true;
    };
    for (const auto& [path, setup] : live_) {
        if (!consider(path, setup)) return std::nullopt;
    }
    for (const auto& [key, closed] : closed_) {
        if (!consider(key.first, closed.setup)) return std::nullopt;
    }
    std::sort(report.rows.begin(), report.rows.end(), [](const TcpSetupRow<K>& a, const TcpSetupRow<K>& b) {
        if (a.path < b.path) return true;
        if (b.path < a.path) return false;
        if (a.evidence.started_ms != b.evidence.started_ms) return a.evidence.started_ms < b.evidence.started_ms;
        return a.evidence.initial_sequence < b.evidence.initial_sequence;
    });
    std::uint64_t complete_from = from;
    if (mark) {
        const std::uint64_t after_mark = *mark == UINT64_MAX ? UINT64_MAX : *mark + 1;
        complete_from = std::max(complete_from, after_mark);
    }
    if (complete_from <= through_ms) report.complete_from_ms = complete_from;
    return report;
}

}  // namespace quillvane_capture::flow
