/*
 * Feeds decoded records into two stores: DNS answers received per interface, and a TCP setup table
 * keyed by interface, local initiator and remote peer. observe filters each record (loopback,
 * missing interface or direction, self-generated probes, incomplete bytes) and then records it,
 * marks a gap on its path or blinds the table. track_path and mark_path_gap keep tracked_, the
 * paths followed and the time of their latest gap. report asks the table for rows, keeps through
 * accepts only attempts that started after their path's last gap, and attempt_rows adds interface
 * text, endpoints and a DNS name seen since from_ms.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/setup_capture.hpp"

#include <algorithm>
#include <string>

#include "quillvane_capture/exclusions.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

namespace {

namespace flow = quillvane_capture::flow;
namespace packet = quillvane_capture::packet;
namespace protocol = quillvane_capture::protocol;

// A record from this source port carries a server's answer; observe reads DNS answers only from
// such inbound records.
constexpr std::uint16_t DNS_PORT = 53;

// Protocol numbers of IPv6 extension headers: a frame that stops at one may hide a TCP
// segment.
bool is_ipv6_extension_header(std::uint8_t protocol) {
    switch (protocol) {
        case 0:
        case 43:
        case 44:
        case 51:
        case 60:
        case 135:
        case 139:
        case 140: return true;
        default: return false;
    }
}

// Interface fields shorter than their fixed size end in NUL bytes, which are trimmed after the
// lossy_utf8 conversion.
std::string interface_text(const InterfaceField& field) {
    std::string text = quillvane_support::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace

void SetupCapture::observe(const NativePacket& native, std::uint64_t at_ms) {
    const packet::ParsedPacketFrame& frame = native.frame;
    // Records without a readable IP source and destination give nothing to either store.
    const auto addresses = frame.ip_addresses();
    if (!addresses) return;
    const auto& [source, destination] = *addresses;

    // The key takes destination, the local address that received the answer, so attempt_rows can
    // look a name up by (interface, initiator address, peer address).
    if (frame.is_complete && native.complete && frame.src_port == DNS_PORT &&
        (frame.protocol == packet::PROTOCOL_UDP || frame.protocol == packet::PROTOCOL_TCP) && native.inbound == true &&
        native.interface) {
        const InterfaceField interface = quillvane_capture::dns::interface_field(*native.interface);
        for (const auto& answer : frame.dns_answer_mappings()) {
            auto answer_ip = IpAddress::parse(answer.ip);
            if (!answer_ip) continue;
            interface_dns_names_.observe(quillvane_capture::dns::NativeDnsKey{interface, destination, *answer_ip},
                                         answer.hostname, at_ms);
        }
    }

    // Non-TCP records stop here, except an IPv6 frame with no transport header whose protocol is
    // an extension header, since a TCP segment may follow it.
    if (frame.protocol != packet::PROTOCOL_TCP &&
        (frame.has_transport_header || !source.is_v6() || !is_ipv6_extension_header(frame.protocol))) {
        return;
    }
    if (source.is_loopback() || destination.is_loopback()) return;
    if (!native.interface) {
        // Without an interface no path can be named, so the whole table is marked blind up to
        // at_ms instead.
        setups_.raise_blind_through(at_ms);
        return;
    }
    const InterfaceField interface = quillvane_capture::dns::interface_field(*native.interface);
    const Endpoint from{source, frame.src_port};
    const Endpoint to{destination, frame.dst_port};
    const UnorderedPathKey unordered = UnorderedPathKey::of(interface, from, to);
    // A record with no direction cannot be split into initiator and peer, so its path gets a gap.
    if (!native.inbound) {
        mark_path_gap(unordered, at_ms);
        return;
    }
    const bool inbound = *native.inbound;
    if (quillvane_capture::exclusions::is_self_generated_probe_flow(!inbound, inbound, frame.src_port, frame.dst_port,
                                                                     frame.protocol)) {
        return;
    }
    const NativeTcpPath path = inbound ? NativeTcpPath{interface, to, from} : NativeTcpPath{interface, from, to};
    const auto declared = packet::declared_ip_packet_len(frame.ip_packet);
    // Following a setup needs the IP header's declared length and the whole packet; a truncated or
    // ambiguous record cannot be checked and so becomes a gap.
    if (!declared || !frame.is_complete || !native.complete) {
        mark_path_gap(unordered, at_ms);
        return;
    }
    switch (setups_.observe_frame(path, inbound, frame, *declared, at_ms)) {
        // Overflowed means the table emptied itself at its limit, so every tracked path is
        // forgotten with it; a record the table could not read as TCP is a gap for its path.
        case flow::SetupObservation::Inserted: track_path(unordered); break;
        case flow::SetupObservation::Overflowed: tracked_.clear(); break;
        case flow::SetupObservation::NotTcp: mark_path_gap(unordered, at_ms); break;
        case flow::SetupObservation::Observed: break;
    }
}

void SetupCapture::track_path(const UnorderedPathKey& key) {
    // At the limit a new key prunes tracked_ to the entries whose path still has an attempt in the
    // table, gap times included.
    if (tracked_.size() >= TRACKED_PATH_LIMIT && !tracked_.contains(key)) {
        absl::flat_hash_map<UnorderedPathKey, std::optional<std::uint64_t>> kept;
        setups_.for_each_path([&](const NativeTcpPath& path) {
            const UnorderedPathKey owner = UnorderedPathKey::of(path);
            if (auto it = tracked_.find(owner); it != tracked_.end()) kept.insert(*it);
        });
        tracked_ = std::move(kept);
    }
    // try_emplace leaves an existing entry and its gap time untouched; a new one starts with no
    // gap.
    tracked_.try_emplace(key, std::nullopt);
}

void SetupCapture::mark_path_gap(const UnorderedPathKey& key, std::uint64_t at_ms) {
    // The table's incomplete mark is raised on every gap, tracked path or not; the tracked entry
    // keeps the latest gap time, so an older stamp cannot move it back.
    setups_.raise_incomplete_through(at_ms);
    auto it = tracked_.find(key);
    if (it != tracked_.end()) it->second = it->second ? std::max(*it->second, at_ms) : at_ms;
}

bool SetupCapture::accepts(const NativeTcpPath& path, const flow::TcpSetupEvidence& evidence) const {
    auto it = tracked_.find(UnorderedPathKey::of(path));
    // A gap must be strictly before the attempt's start: a gap at 1000 rejects an attempt started
    // at 1000 and accepts one started at 1001.
    if (it == tracked_.end()) return false;
    return !it->second || *it->second < evidence.started_ms;
}

std::vector<protocol::CaptureSetupAttempt> SetupCapture::attempt_rows(const NativeSetupReport& report,
                                                                      std::uint64_t from_ms) const {
    std::vector<protocol::CaptureSetupAttempt> attempts;
    attempts.reserve(report.rows.size());
    for (const auto& row : report.rows) {
        protocol::CaptureSetupAttempt attempt;
        attempt.interface = interface_text(row.path.interface);
        attempt.initiator = quillvane_support::SocketAddress(row.path.initiator.ip, row.path.initiator.port);
        attempt.peer = quillvane_support::SocketAddress(row.path.peer.ip, row.path.peer.port);
        attempt.evidence = row.evidence;
        const quillvane_capture::dns::NativeDnsKey key{row.path.interface, row.path.initiator.ip, row.path.peer.ip};
        // A name is attached only when it was the single one for this key at the attempt's start
        // and was observed no earlier than from_ms.
        if (auto name = interface_dns_names_.unique_name_at(key, row.evidence.started_ms);
            name && name->observed_at_ms >= from_ms) {
            attempt.tcp_name = protocol::CapturedDnsName{std::string(name->name), name->observed_at_ms};
        }
        attempt.tls = row.tls;
        attempts.push_back(std::move(attempt));
    }
    return attempts;
}

std::optional<protocol::CaptureSetupReport> SetupCapture::report(std::uint64_t from_ms, std::uint64_t through_ms,
                                                                 std::size_t max_rows) const {
    // When the table has no report for this range the checkpoint gets none.
    auto rows = setups_.report(from_ms, through_ms, max_rows,
                               [this](const NativeTcpPath& path, const flow::TcpSetupEvidence& evidence) {
                                   return accepts(path, evidence);
                               });
    if (!rows) return std::nullopt;
    protocol::CaptureSetupReport report;
    report.from_ms = rows->from_ms;
    report.complete_from_ms = rows->complete_from_ms;
    // The caller's from_ms, not rows->from_ms, is the cutoff for DNS names.
    report.attempts = attempt_rows(*rows, from_ms);
    return report;
}

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
