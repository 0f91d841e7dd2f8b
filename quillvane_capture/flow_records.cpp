/*
 * Turns the TCP and TLS setup statuses into their wire text and writes setup evidence records as
 * JSON objects through the shared writer, one field per member with the status spelled out.
 */
#include "quillvane_capture/flow_records.hpp"

namespace quillvane_capture::flow {

std::string_view status_text(TcpSetupStatus status) {
    // The switch has a case for each of the six enumerators, so every defined status maps to its
    // own text.
    switch (status) {
        case TcpSetupStatus::WaitingForPeer: return "waiting_for_peer";
        case TcpSetupStatus::PeerReplied: return "peer_replied";
        case TcpSetupStatus::Established: return "established";
        case TcpSetupStatus::PeerRefused: return "peer_refused";
        case TcpSetupStatus::LocallyEnded: return "locally_ended";
        case TcpSetupStatus::Ambiguous: return "ambiguous";
    }
    // Only a value forged by a cast lands here; it claims nothing.
    return "ambiguous";
}

std::string_view status_text(TlsSetupStatus status) {
    switch (status) {
        case TlsSetupStatus::WaitingForPeer: return "waiting_for_peer";
        case TlsSetupStatus::PeerData: return "peer_data";
        case TlsSetupStatus::PeerReset: return "peer_reset";
        case TlsSetupStatus::LocallyEnded: return "locally_ended";
        case TlsSetupStatus::Ambiguous: return "ambiguous";
    }
    // As for TCP, a value outside the enumerators is reported as ambiguous.
    return "ambiguous";
}

void write_json(quillvane_support::json::Writer& writer, const TcpSetupEvidence& evidence) {
    writer.begin_object();
    writer.field("initial_sequence", evidence.initial_sequence);
    writer.field("started_ms", evidence.started_ms);
    writer.field("changed_ms", evidence.changed_ms);
    writer.field("retransmitted_ms", evidence.retransmitted_ms);
    // The status goes out as its text, not its number, so the enum's numeric order never reaches
    // the JSON.
    writer.field("status", status_text(evidence.status));
    writer.end_object();
}

void write_json(quillvane_support::json::Writer& writer, const TlsSetupEvidence& evidence) {
    writer.begin_object();
    writer.field("server_name", evidence.server_name);
    writer.field("started_ms", evidence.started_ms);
    writer.field("changed_ms", evidence.changed_ms);
    writer.field("status", status_text(evidence.status));
    writer.end_object();
}

}  // namespace quillvane_capture::flow
