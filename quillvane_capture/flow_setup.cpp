/*
 * Follows one TCP connection attempt from its local SYN through the peer's answer and, when the
 * first local data after the handshake is a TLS ClientHello, through the peer's answer to that
 * hello. TcpControl::from_frame reduces each frame to sequence, acknowledgment, payload length and
 * flags; TcpSetup::start opens a setup on a local SYN, and observe and observe_tls then take each
 * later segment with its direction and time. A hello split over segments is collected in a
 * PartialTlsHello until complete, then recorded as a TlsSetup. The *_through queries rebuild what
 * was known at an earlier moment within the open, decided and hold windows.
 */
#include "quillvane_capture/flow_setup.hpp"

namespace quillvane_capture::flow {

namespace {

using tls_hello_prefix::ClientHelloOutcome;
using tls_hello_prefix::ClientHelloPrefix;

// Saturates at zero, so a time before the reference counts as no time elapsed instead of wrapping
// to a huge value.
constexpr std::uint64_t elapsed(std::uint64_t now_ms, std::uint64_t since_ms) {
    return now_ms > since_ms ? now_ms - since_ms : 0;
}

constexpr bool has(std::uint8_t flags, std::uint8_t bit) { return (flags & bit) != 0; }

// The transport payload when it was captured whole (as long as the segment says).
std::optional<quillvane_support::ByteView> whole_payload(const TcpControl& control,
                                                         const packet::ParsedPacketFrame& frame) {
    // A payload cut short by the capture differs in size from payload_len and is refused, so hello
    // parsing never sees truncated bytes.
    if (!frame.transport_payload || frame.transport_payload->size() != control.payload_len) return std::nullopt;
    return frame.transport_payload;
}

}  // namespace

std::optional<TcpControl> TcpControl::from_frame(const packet::ParsedPacketFrame& frame,
                                                 std::uint64_t declared_ip_len) {
    if (frame.protocol != packet::PROTOCOL_TCP || !frame.has_transport_header) return std::nullopt;
    const quillvane_support::ByteView ip = frame.ip_packet;
    const std::uint64_t t = frame.transport_offset;
    // At least 13 bytes past the header start are needed to read the data-offset byte at t + 12.
    if (t >= ip.size() || ip.size() - t <= 12) return std::nullopt;
    const std::uint8_t offset_byte = *ip.u8(t + 12);
    // A data offset below 5 words (0x50) is not a valid TCP header.
    if (offset_byte < 0x50) return std::nullopt;
    // The high nibble counts 32-bit words: 0x50 gives 20 bytes, 0x80 gives 32; checking header_end
    // against the bytes present makes the reads at t + 4 through t + 13 valid.
    const std::uint64_t header_end = t + 4u * (offset_byte >> 4);
    if (header_end > ip.size() || header_end > declared_ip_len) return std::nullopt;
    TcpControl control;
    control.sequence = *ip.u32be(t + 4);
    control.acknowledgment = *ip.u32be(t + 8);
    // The payload length comes from the declared IP length, not the captured bytes: declared 60,
    // transport at 20 and offset 0x50 give 60 - 40 = 20 even when fewer bytes were captured.
    control.payload_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(declared_ip_len - header_end, UINT32_MAX));
    control.flags = *ip.u8(t + 13);
    return control;
}

bool TlsSetup::observe(const TcpControl& control, const packet::ParsedPacketFrame& frame) const {
    // Only an exact repeat of the recorded hello qualifies: ACK set, same sequence, acknowledgment
    // and length.
    if (!has(control.flags, TCP_ACK) || control.sequence != hello_sequence ||
        control.acknowledgment != hello_acknowledgment || control.payload_len != hello_length) {
        return false;
    }
    const auto payload = whole_payload(control, frame);
    if (!payload) return false;
    // A fresh prefix parser reads the repeated payload alone; it must give a complete hello naming
    // the same server, so different bytes at the same position are not taken as a retransmission.
    ClientHelloPrefix prefix;
    const ClientHelloOutcome outcome = prefix.push(*payload);
    return outcome.kind == ClientHelloOutcome::Kind::Found && outcome.server_name == server_name;
}

std::optional<TcpSetup> TcpSetup::start(bool from_responder, const TcpControl& control, std::uint64_t now_ms) {
    // Only a local segment whose masked flags are exactly SYN opens a setup; a SYN-ACK, or
    // anything from the responder, gives none.
    if (from_responder || control.masked() != TCP_SYN) return std::nullopt;
    TcpSetup setup;
    setup.started_ms_ = now_ms;
    setup.changed_ms_ = now_ms;
    setup.initial_sequence_ = control.sequence;
    // The SYN is kept whole so within_syn and repeats_handshake can compare later segments against
    // it.
    setup.syn_ = control;
    return setup;
}

bool TcpSetup::within_syn(std::uint32_t value) const {
    // Unsigned subtraction makes the test wrap-safe: it accepts initial_sequence_ + 1 through
    // initial_sequence_ + 1 + the SYN's payload length. With ISN 1000 and no SYN data only 1001
    // passes; with ISN 0xFFFFFFFF, value 0 passes.
    return static_cast<std::uint32_t>(value - initial_sequence_ - 1u) <= syn_.payload_len;
}

bool TcpSetup::repeats_handshake(bool from_responder, const TcpControl& control) const {
    auto same = [&control](const TcpControl& kept) {
        return control.masked() == kept.masked() && control.sequence == kept.sequence &&
               control.acknowledgment == kept.acknowledgment && control.payload_len == kept.payload_len;
    };
    // A responder segment can repeat only a SYN-ACK already seen; before one is seen nothing from
    // the responder counts as a repeat.
    return from_responder ? (syn_ack_seen_ && same(syn_ack_)) : same(syn_);
}

void TcpSetup::set_status(TcpSetupStatus status, std::uint64_t now_ms) {
    // Every status change also stamps changed_ms_, which the *_through queries use to tell which
    // status was in force at a moment.
    status_ = status;
    changed_ms_ = now_ms;
}

void TcpSetup::set_tls_status(TlsSetupStatus status, std::uint64_t now_ms) {
    // Callers must have a TlsSetup in place; tls_ is dereferenced without a check.
    tls_->status = status;
    tls_->changed_ms = now_ms;
}

void TcpSetup::observe(bool from_responder, const TcpControl& control, std::uint64_t now_ms) {
    // Segments stamped earlier than the last change are dropped, keeping the status history in
    // time order, and nothing changes once the open window from the SYN has passed.
    if (now_ms < changed_ms_ || elapsed(now_ms, started_ms_) > SETUP_OPEN_WINDOW_MS) return;
    const std::uint8_t flags = control.masked();
    const bool ack = has(flags, TCP_ACK);

    if (from_responder) {
        // The ACK flag is set and the acknowledgment lands within the SYN's span.
        const bool acks_syn = ack && within_syn(control.acknowledgment);
        switch (status_) {
            case TcpSetupStatus::WaitingForPeer:
                // A bare SYN from the responder fits none of the expected answers.
                if (flags == TCP_SYN) {
                    set_status(TcpSetupStatus::Ambiguous, now_ms);
                } else if (flags == (TCP_SYN | TCP_ACK) && acks_syn) {
                    set_status(TcpSetupStatus::PeerReplied, now_ms);
                    syn_ack_seen_ = true;
                    syn_ack_ = control;
                    peer_answer_ = PeerAnswer{TcpSetupStatus::PeerReplied, now_ms};
                } else if (flags == (TCP_RST | TCP_ACK) && acks_syn) {
                    set_status(TcpSetupStatus::PeerRefused, now_ms);
                    peer_answer_ = PeerAnswer{TcpSetupStatus::PeerRefused, now_ms};
                } else if (acks_syn) {
                    set_status(TcpSetupStatus::Ambiguous, now_ms);
                }
                return;
            case TcpSetupStatus::PeerReplied:
                // An identical SYN-ACK is a retransmission and is ignored; one acknowledging the
                // SYN with a different sequence or acknowledgment means two differing answers.
                if (flags == (TCP_SYN | TCP_ACK) && acks_syn &&
                    (control.acknowledgment != syn_ack_.acknowledgment || control.sequence != syn_ack_.sequence)) {
                    set_status(TcpSetupStatus::Ambiguous, now_ms);
                } else if (flags == (TCP_RST | TCP_ACK) && acks_syn) {
                    set_status(TcpSetupStatus::Ambiguous, now_ms);
                }
                return;
            case TcpSetupStatus::PeerRefused:
                // After a refusal, anything acknowledging the SYN except another RST-ACK
                // contradicts it.
                if (acks_syn && flags != (TCP_RST | TCP_ACK)) set_status(TcpSetupStatus::Ambiguous, now_ms);
                return;
            // Decided statuses are never changed by the responder.
            default: return;
        }
    }

    switch (status_) {
        case TcpSetupStatus::WaitingForPeer:
            // A local SYN retransmission keeps the status; the largest SYN payload seen widens the
            // span within_syn accepts. Only one later than the original SYN's millisecond counts:
            // the first goes to retransmitted_, the latest to last_retransmission_.
            if (flags == TCP_SYN && control.sequence == initial_sequence_) {
                syn_.payload_len = std::max(syn_.payload_len, control.payload_len);
                if (now_ms > started_ms_) {
                    if (!retransmitted_) retransmitted_ = now_ms;
                    last_retransmission_ = std::max(last_retransmission_, now_ms);
                }
                return;
            }
            // The local side acknowledging with no SYN-ACK seen means the peer's answer was
            // missed.
            if (flags == TCP_ACK && within_syn(control.sequence)) {
                set_status(TcpSetupStatus::Ambiguous, now_ms);
                return;
            }
            break;
        case TcpSetupStatus::PeerReplied:
            // The handshake completes when the local ACK's sequence equals what the SYN-ACK
            // acknowledged and its acknowledgment lies within the SYN-ACK's span; a SYN-ACK at
            // sequence 7000 with no data accepts only acknowledgment 7001.
            if (flags == TCP_ACK && control.sequence == syn_ack_.acknowledgment &&
                static_cast<std::uint32_t>(control.acknowledgment - syn_ack_.sequence - 1u) <= syn_ack_.payload_len) {
                set_status(TcpSetupStatus::Established, now_ms);
                return;
            }
            break;
        case TcpSetupStatus::PeerRefused:
            // The local side acknowledging after a refusal contradicts it.
            if (flags == TCP_ACK && within_syn(control.sequence)) set_status(TcpSetupStatus::Ambiguous, now_ms);
            return;
        default: return;
    }
    // Still waiting for the peer or answered: the local side gave up.
    if (has(flags, TCP_FIN) || has(flags, TCP_RST)) {
        // Reached only from WaitingForPeer and PeerReplied when no case above returned; a FIN or
        // RST inside the SYN's sequence span is the local side ending the attempt, anywhere else
        // it cannot be placed.
        set_status(within_syn(control.sequence) ? TcpSetupStatus::LocallyEnded : TcpSetupStatus::Ambiguous, now_ms);
    }
}

void TcpSetup::observe_tls(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                           std::uint64_t now_ms) {
    // One stage runs per segment: the session of a recorded hello, a hello still being collected,
    // or the attempt to start one, which tls_decided_ allows only once.
    if (tls_) {
        observe_tls_session(from_responder, control, frame, now_ms);
    } else if (partial_hello_) {
        continue_hello(from_responder, control, frame, now_ms);
    } else if (!tls_decided_) {
        start_tls_capture(from_responder, control, frame, now_ms);
    }
}

void TcpSetup::start_tls_capture(bool from_responder, const TcpControl& control,
                                 const packet::ParsedPacketFrame& frame, std::uint64_t now_ms) {
    const std::uint8_t flags = control.masked();
    const bool open = status_ == TcpSetupStatus::WaitingForPeer || status_ == TcpSetupStatus::PeerReplied;
    // Late or out-of-order segments neither start capture nor use up the single attempt; a decided
    // connection is considered only within its hold time after the last change.
    if (now_ms < changed_ms_ || elapsed(now_ms, started_ms_) > SETUP_OPEN_WINDOW_MS ||
        (!open && elapsed(now_ms, changed_ms_) > SETUP_DECIDED_HOLD_MS)) {
        return;
    }
    // Pure ACKs without data, FIN or RST are skipped without deciding, so the handshake's final
    // ACK does not use up the attempt.
    if (control.payload_len == 0 && !has(flags, TCP_FIN) && !has(flags, TCP_RST)) return;
    // From here the first data, FIN or RST segment decides: whether or not it carries a hello, no
    // later segment is examined for one.
    tls_decided_ = true;

    // The hello must be the first local data of an established connection with no data on SYN or
    // SYN-ACK, sent as a pure ACK at exactly the sequence the SYN-ACK acknowledged and
    // acknowledging exactly the SYN-ACK.
    if (from_responder || status_ != TcpSetupStatus::Established || !syn_ack_seen_ || flags != TCP_ACK ||
        syn_.payload_len > 0 || syn_ack_.payload_len > 0 || control.sequence != syn_ack_.acknowledgment ||
        control.acknowledgment != syn_ack_.sequence + 1u) {
        return;
    }
    const auto payload = whole_payload(control, frame);
    // 0x16 is the TLS handshake record type; any other first byte ends the capture.
    if (!payload || payload->empty() || *payload->u8(0) != 0x16) return;

    ClientHelloPrefix prefix;
    ClientHelloOutcome outcome = prefix.push(*payload);
    // A complete hello is recorded at once; one needing more bytes keeps the parser state with its
    // sequence, length and acknowledgment; any other outcome records nothing.
    if (outcome.kind == ClientHelloOutcome::Kind::Found) {
        record_tls_hello(std::move(outcome.server_name), control.sequence, control.payload_len, control.acknowledgment,
                         now_ms);
    } else if (outcome.kind == ClientHelloOutcome::Kind::NeedMore) {
        // first_ms and last_ms both start at now_ms: the first bounds the partial window, the last
        // orders the following segments.
        partial_hello_ = std::make_unique<PartialTlsHello>(
            PartialTlsHello{prefix, now_ms, now_ms, control.sequence, control.payload_len, control.acknowledgment});
    }
}

void TcpSetup::continue_hello(bool from_responder, const TcpControl& control, const packet::ParsedPacketFrame& frame,
                              std::uint64_t now_ms) {
    // The partial hello is taken out first, so every return that does not put it back abandons the
    // collection.
    std::unique_ptr<PartialTlsHello> hello = std::move(partial_hello_);
    const bool open = status_ == TcpSetupStatus::WaitingForPeer || status_ == TcpSetupStatus::PeerReplied;
    const bool in_window = open ? elapsed(now_ms, started_ms_) <= SETUP_OPEN_WINDOW_MS
                                : elapsed(now_ms, started_ms_) <= SETUP_DECIDED_WINDOW_MS &&
                                      elapsed(now_ms, changed_ms_) <= SETUP_DECIDED_HOLD_MS;
    // Outside the applicable window, past PARTIAL_HELLO_WINDOW_MS since the first segment, or
    // earlier than the last accepted segment, the collection ends.
    if (!in_window || elapsed(now_ms, hello->first_ms) > PARTIAL_HELLO_WINDOW_MS || now_ms < hello->last_ms) return;
    // Handshake retransmissions leave the collection untouched.
    if (repeats_handshake(from_responder, control)) {
        partial_hello_ = std::move(hello);
        return;
    }
    // Any segment whose masked flags are not exactly ACK ends the collection.
    if (control.masked() != TCP_ACK) return;

    if (from_responder) {
        // The responder may only acknowledge without data, at the sequence the hello acknowledged
        // and within the bytes sent so far; anything else abandons the hello.
        if (control.payload_len == 0 && control.sequence == hello->acknowledgment &&
            static_cast<std::uint32_t>(control.acknowledgment - hello->sequence) <= hello->length) {
            partial_hello_ = std::move(hello);
        }
        return;
    }
    // Local segments must continue exactly at the end of the collected bytes: a hello at 5001 with
    // 1200 bytes expects 6201.
    if (control.sequence != hello->sequence + hello->length) return;
    // A local pure ACK at that position carries no hello bytes and is tolerated.
    if (control.payload_len == 0) {
        partial_hello_ = std::move(hello);
        return;
    }
    if (control.acknowledgment != hello->acknowledgment) return;
    const auto payload = whole_payload(control, frame);
    if (!payload) return;
    // The length grows by each accepted segment: 1200 plus a 300-byte segment gives 1500, so the
    // hello spans 5001 up to 6501.
    hello->length += control.payload_len;
    hello->last_ms = now_ms;
    ClientHelloOutcome outcome = hello->prefix.push(*payload);
    if (outcome.kind == ClientHelloOutcome::Kind::Found) {
        // The recorded hello starts at the first segment's sequence and covers all collected
        // bytes.
        record_tls_hello(std::move(outcome.server_name), hello->sequence, hello->length, hello->acknowledgment, now_ms);
    } else if (outcome.kind == ClientHelloOutcome::Kind::NeedMore) {
        partial_hello_ = std::move(hello);
    }
}

void TcpSetup::record_tls_hello(std::string server_name, std::uint32_t sequence, std::uint32_t length,
                                std::uint32_t acknowledgment, std::uint64_t now_ms) {
    // started_ms and changed_ms both take the time the hello completed, not the time of its first
    // segment.
    auto tls = std::make_unique<TlsSetup>();
    tls->server_name = std::move(server_name);
    tls->started_ms = now_ms;
    tls->changed_ms = now_ms;
    tls->hello_sequence = sequence;
    tls->hello_length = length;
    tls->hello_acknowledgment = acknowledgment;
    tls_ = std::move(tls);
}

void TcpSetup::observe_tls_session(bool from_responder, const TcpControl& control,
                                   const packet::ParsedPacketFrame& frame, std::uint64_t now_ms) {
    if (repeats_handshake(from_responder, control)) return;
    TlsSetup& tls = *tls_;
    // Segments stamped before the last TLS change are ignored, keeping its history in time order.
    if (now_ms < tls.changed_ms) return;
    const bool waiting = tls.status == TlsSetupStatus::WaitingForPeer;
    // A waiting TLS setup runs on the open window from the SYN; a decided one only until the
    // decided window or its hold time runs out.
    const bool in_window = waiting ? elapsed(now_ms, started_ms_) <= SETUP_OPEN_WINDOW_MS
                                   : elapsed(now_ms, started_ms_) <= SETUP_DECIDED_WINDOW_MS &&
                                         elapsed(now_ms, tls.changed_ms) <= SETUP_DECIDED_HOLD_MS;
    if (!in_window) return;

    const std::uint8_t flags = control.masked();
    const bool ack = has(flags, TCP_ACK);
    const bool syn = has(flags, TCP_SYN);
    const bool rst = has(flags, TCP_RST);
    const bool fin = has(flags, TCP_FIN);
    const bool payload = control.payload_len > 0;
    // hello_end wraps with uint32 arithmetic like the sequence numbers it is compared with.
    const std::uint32_t hello_end = tls.hello_sequence + tls.hello_length;
    // The peer acknowledges the whole hello from the position the hello acknowledged, i.e. a
    // direct reply to it.
    const bool answers_hello =
        ack && control.sequence == tls.hello_acknowledgment && control.acknowledgment == hello_end;

    if (from_responder) {
        // After a reset, data answering the hello contradicts the reset.
        if (tls.status == TlsSetupStatus::PeerReset) {
            if (payload && !syn && !rst && answers_hello) set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
            return;
        }
        if (!waiting) return;
        // A SYN during the TLS phase does not belong to this attempt's exchange.
        if (syn) {
            set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
        } else if (payload && !rst && answers_hello) {
            set_tls_status(TlsSetupStatus::PeerData, now_ms);
        } else if (rst && !payload && answers_hello) {
            set_tls_status(TlsSetupStatus::PeerReset, now_ms);
            // The reset time is kept apart from changed_ms so evidence can still show PeerReset
            // after the status later moves on to Ambiguous.
            tls.peer_reset = now_ms;
        } else if (payload || fin || rst) {
            set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
        }
        return;
    }
    // Local segments matter only while waiting for the peer.
    if (!waiting) return;
    if (syn) {
        set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
    } else if (fin || rst) {
        // The local side closing right after the hello, at hello_end and acknowledging nothing
        // new, ended the attempt itself; any other position is ambiguous.
        const bool after_hello =
            ack && control.sequence == hello_end && control.acknowledgment == tls.hello_acknowledgment;
        set_tls_status(after_hello ? TlsSetupStatus::LocallyEnded : TlsSetupStatus::Ambiguous, now_ms);
    } else if (payload) {
        // Local data other than a retransmission of the hello means the local side went on without
        // an answer being seen.
        if (!tls.observe(control, frame)) set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
    } else if (ack && control.sequence == hello_end &&
               static_cast<std::int32_t>(control.acknowledgment - tls.hello_acknowledgment) > 0) {
        set_tls_status(TlsSetupStatus::Ambiguous, now_ms);
    }
}

void TcpSetup::mark_ambiguous(std::uint64_t at_ms) {
    // Any partial hello is dropped, so no collection continues after the attempt is marked.
    partial_hello_.reset();
    // Only open statuses become Ambiguous; decided ones keep their value.
    if (status_ == TcpSetupStatus::WaitingForPeer || status_ == TcpSetupStatus::PeerReplied) {
        set_status(TcpSetupStatus::Ambiguous, at_ms);
    }
    // A waiting TLS setup becomes Ambiguous only within the open window, and its changed_ms never
    // moves backward here, unlike through set_tls_status.
    if (tls_ && tls_->status == TlsSetupStatus::WaitingForPeer && elapsed(at_ms, started_ms_) <= SETUP_OPEN_WINDOW_MS) {
        tls_->status = TlsSetupStatus::Ambiguous;
        tls_->changed_ms = std::max(tls_->changed_ms, at_ms);
    }
}

void TcpSetup::expire_partial_hello(std::uint64_t now_ms) {
    // Lets a stale partial hello go without waiting for another segment on the flow.
    if (partial_hello_ && elapsed(now_ms, partial_hello_->first_ms) > PARTIAL_HELLO_WINDOW_MS) partial_hello_.reset();
}

std::optional<TcpSetupEvidence> TcpSetup::evidence_through(std::uint64_t at_ms) const {
    // A moment before the SYN has no evidence.
    if (at_ms < started_ms_) return std::nullopt;
    TcpSetupEvidence evidence;
    evidence.initial_sequence = initial_sequence_;
    evidence.started_ms = started_ms_;
    // Only a retransmission that had happened by at_ms is shown, and it is always the first one.
    if (retransmitted_ && *retransmitted_ <= at_ms) evidence.retransmitted_ms = retransmitted_;
    // The current status shows when at_ms is at or after its change; before that, the kept peer
    // answer if it had come; otherwise waiting since the SYN. SYN at 100, SYN-ACK at 150, final
    // ACK at 160: at 155 this gives PeerReplied at 150, at 120 WaitingForPeer at 100.
    if (at_ms >= changed_ms_) {
        evidence.status = status_;
        evidence.changed_ms = changed_ms_;
    } else if (peer_answer_ && peer_answer_->at_ms <= at_ms) {
        evidence.status = peer_answer_->status;
        evidence.changed_ms = peer_answer_->at_ms;
    } else {
        evidence.status = TcpSetupStatus::WaitingForPeer;
        evidence.changed_ms = started_ms_;
    }
    return evidence;
}

std::optional<TlsSetupEvidence> TcpSetup::tls_evidence_through(std::uint64_t at_ms) const {
    // No TLS record, or a moment before the hello completed, gives none.
    if (!tls_ || at_ms < tls_->started_ms) return std::nullopt;
    const std::uint64_t since_start = elapsed(at_ms, started_ms_);
    // A decided TLS status stays visible only within the decided window from the SYN and the hold
    // time after its change.
    auto decided_shown = [&](std::uint64_t change_ms) {
        return since_start <= SETUP_DECIDED_WINDOW_MS && elapsed(at_ms, change_ms) <= SETUP_DECIDED_HOLD_MS;
    };
    TlsSetupEvidence evidence;
    evidence.server_name = tls_->server_name;
    evidence.started_ms = tls_->started_ms;
    if (at_ms >= tls_->changed_ms) {
        // Decided statuses use the decided bounds, waiting uses the open window; outside them the
        // TLS evidence is withheld.
        if (tls_->status != TlsSetupStatus::WaitingForPeer) {
            if (!decided_shown(tls_->changed_ms)) return std::nullopt;
        } else if (since_start > SETUP_OPEN_WINDOW_MS) {
            return std::nullopt;
        }
        evidence.status = tls_->status;
        evidence.changed_ms = tls_->changed_ms;
        return evidence;
    }
    // Before the last change, a kept peer reset that had happened by at_ms is what was known then.
    if (tls_->peer_reset && *tls_->peer_reset <= at_ms) {
        if (!decided_shown(*tls_->peer_reset)) return std::nullopt;
        evidence.status = TlsSetupStatus::PeerReset;
        evidence.changed_ms = *tls_->peer_reset;
        return evidence;
    }
    // Otherwise the hello was still waiting at at_ms.
    if (since_start > SETUP_OPEN_WINDOW_MS) return std::nullopt;
    evidence.status = TlsSetupStatus::WaitingForPeer;
    evidence.changed_ms = tls_->started_ms;
    return evidence;
}

bool TcpSetup::retained_through(std::uint64_t at_ms) const {
    // Tells whether the setup still has evidence to give at at_ms; the TLS part can keep a setup
    // alive after its TCP part ran out of window.
    const std::uint64_t since_start = elapsed(at_ms, started_ms_);
    const bool open = status_ == TcpSetupStatus::WaitingForPeer || status_ == TcpSetupStatus::PeerReplied;
    // The open statuses are exactly those below Established, so each TCP status goes through one
    // of these two tests.
    if (open && since_start <= SETUP_OPEN_WINDOW_MS) return true;
    if (is_decided(status_) && since_start <= SETUP_DECIDED_WINDOW_MS &&
        elapsed(at_ms, changed_ms_) <= SETUP_DECIDED_HOLD_MS) {
        return true;
    }
    // The TLS part follows the rules of tls_evidence_through: decided as of at_ms through the
    // current status or the kept reset, else waiting under the open window.
    if (!tls_ || tls_->started_ms > at_ms) return false;
    std::optional<std::uint64_t> decided_at;
    if (at_ms >= tls_->changed_ms && tls_->status != TlsSetupStatus::WaitingForPeer) {
        decided_at = tls_->changed_ms;
    } else if (tls_->peer_reset && *tls_->peer_reset <= at_ms) {
        decided_at = tls_->peer_reset;
    }
    if (decided_at) {
        return since_start <= SETUP_DECIDED_WINDOW_MS && elapsed(at_ms, *decided_at) <= SETUP_DECIDED_HOLD_MS;
    }
    return since_start <= SETUP_OPEN_WINDOW_MS;
}

std::uint64_t TcpSetup::latest_through(std::uint64_t at_ms) const {
    // Starts from the last TCP change whatever at_ms is; retransmissions count up to the latest
    // one but never later than at_ms.
    std::uint64_t latest = changed_ms_;
    if (retransmitted_) latest = std::max(latest, std::min(last_retransmission_, at_ms));
    // Adds the TLS time known at at_ms, chosen in the same order as in tls_evidence_through.
    if (tls_ && tls_->started_ms <= at_ms) {
        if (at_ms >= tls_->changed_ms) {
            latest = std::max(latest, tls_->changed_ms);
        } else if (tls_->peer_reset && *tls_->peer_reset <= at_ms) {
            latest = std::max(latest, *tls_->peer_reset);
        } else {
            latest = std::max(latest, tls_->started_ms);
        }
    }
    return latest;
}

}  // namespace quillvane_capture::flow
