// What the TCP and TLS setup tracking reports about one connection attempt as of a moment:
// the status vocabularies and the evidence values that a capture checkpoint carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_support/json_writer.hpp"

namespace quillvane_capture::flow {

// How far the TCP handshake of an attempt got. The numeric order is part of the model:
// `Established` and everything after it count as decided.
enum class TcpSetupStatus : std::uint8_t {
    WaitingForPeer = 0,
    PeerReplied = 1,
    Established = 2,
    PeerRefused = 3,
    LocallyEnded = 4,
    Ambiguous = 5,
};

// How the peer answered the ClientHello of an attempt.
enum class TlsSetupStatus : std::uint8_t {
    WaitingForPeer = 0,
    PeerData = 1,
    PeerReset = 2,
    LocallyEnded = 3,
    Ambiguous = 4,
};

// The wire text of a status ("waiting_for_peer", "peer_replied", ...).
std::string_view status_text(TcpSetupStatus status);
std::string_view status_text(TlsSetupStatus status);

constexpr bool is_decided(TcpSetupStatus status) { return status >= TcpSetupStatus::Established; }

// The TCP handshake of one attempt as of a given moment.
struct TcpSetupEvidence {
    std::uint32_t initial_sequence = 0;
    std::uint64_t started_ms = 0;
    std::uint64_t changed_ms = 0;
    std::optional<std::uint64_t> retransmitted_ms;
    TcpSetupStatus status = TcpSetupStatus::WaitingForPeer;

    friend bool operator==(const TcpSetupEvidence&, const TcpSetupEvidence&) = default;
};

// The TLS setup riding on one attempt as of a given moment.
struct TlsSetupEvidence {
    std::string server_name;
    std::uint64_t started_ms = 0;
    std::uint64_t changed_ms = 0;
    TlsSetupStatus status = TlsSetupStatus::WaitingForPeer;

    friend bool operator==(const TlsSetupEvidence&, const TlsSetupEvidence&) = default;
};

// Writes the record as one compact JSON object (keys in declaration order, the status as
// its text, an absent retransmission as null). They are nested in the checkpoint reply.
void write_json(quillvane_support::json::Writer& writer, const TcpSetupEvidence& evidence);
void write_json(quillvane_support::json::Writer& writer, const TlsSetupEvidence& evidence);

}  // namespace quillvane_capture::flow
