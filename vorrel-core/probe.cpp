/*
 * Renders probe records as debug text with fmt, in a form that names the type, the variant
 * alternative and each field, and nests the forms of inner records. The helpers below supply the
 * shared pieces: optional bytes as Some(n) or None, instants as ticks since their clock's epoch,
 * and the seven sent-probe fields common to failed, awaited and complete slots. Doubled braces in
 * the format strings print literal braces.
 */
#include "vorrel-core/probe.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vorrel_core::probe {
namespace {

std::string opt_u8(const std::optional<std::uint8_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Prints the instant's raw count since its clock's epoch with an ns suffix, e.g. 1500000ns, not a
// calendar time.
std::string instant_text(Instant t) { return fmt::format("{}ns", t.time_since_epoch().count()); }

// Works for any record with the seven sent-probe fields, each a wrapper whose value member is
// printed; flags are left to the caller because only awaited probes carry them.
template <class P>
std::string probe_fields(const P& p) {
    return fmt::format("sequence: {}, identifier: {}, src_port: {}, dest_port: {}, ttl: {}, round: {}, sent: {}",
                       p.sequence.value, p.identifier.value, p.src_port.value, p.dest_port.value, p.ttl.value,
                       p.round.value, instant_text(p.sent));
}

}  // namespace

std::string debug_string(const IcmpPacketType& type) {
    switch (type.kind) {
        case IcmpPacketType::Kind::TimeExceeded:
            return fmt::format("TimeExceeded(IcmpPacketCode({}))", type.code);
        case IcmpPacketType::Kind::EchoReply:
            return fmt::format("EchoReply(IcmpPacketCode({}))", type.code);
        case IcmpPacketType::Kind::Unreachable:
            return fmt::format("Unreachable(IcmpPacketCode({}))", type.code);
        case IcmpPacketType::Kind::NotApplicable:
            return "NotApplicable";
    }
    // Reached only when kind holds a value outside the four enumerators; the result is then an
    // empty string.
    return {};
}

std::string debug_string(const Extensions& extensions) {
    std::string out = "Extensions { extensions: [";
    bool first = true;
    for (const auto& ext : extensions.extensions) {
        if (!first) out += ", ";
        first = false;
        // Any alternative other than an MPLS label stack is the unknown extension, so the std::get
        // below cannot throw.
        if (const auto* mpls = std::get_if<MplsLabelStack>(&ext)) {
            out += "Mpls(MplsLabelStack { members: [";
            for (std::size_t i = 0; i < mpls->members.size(); ++i) {
                const auto& m = mpls->members[i];
                // The first member gets no leading separator; each later one is preceded by a
                // comma and a space.
                out += fmt::format("{}MplsLabelStackMember {{ label: {}, exp: {}, bos: {}, ttl: {} }}", i ? ", " : "",
                                   m.label, m.exp, m.bos, m.ttl);
            }
            out += "] })";
        } else {
            // The raw bytes are joined with comma separators inside the brackets.
            const auto& u = std::get<UnknownExtension>(ext);
            out += fmt::format("Unknown(UnknownExtension {{ class_num: {}, class_subtype: {}, bytes: [{}] }})",
                               u.class_num, u.class_subtype, fmt::join(u.bytes, ", "));
        }
    }
    // Closes both the list and the record, so an empty list gives Extensions { extensions: [] }.
    return out + "] }";
}

std::string debug_string(const ProtocolResponse& proto) {
    if (const auto* icmp = std::get_if<IcmpProtocolResponse>(&proto)) {
        return fmt::format(
            "Icmp(IcmpProtocolResponse {{ identifier: {}, sequence: {}, tos: {}, dest_addr: {} }})", icmp->identifier,
            icmp->sequence, opt_u8(icmp->tos),
            icmp->dest_addr ? fmt::format("Some({})", icmp->dest_addr->to_string()) : std::string("None"));
    }
    if (const auto* udp = std::get_if<UdpProtocolResponse>(&proto)) {
        return fmt::format(
            "Udp(UdpProtocolResponse {{ identifier: {}, dest_addr: {}, src_port: {}, dest_port: {}, tos: {}, "
            "expected_udp_checksum: {}, actual_udp_checksum: {}, payload_len: {}, has_magic: {} }})",
            udp->identifier, udp->dest_addr.to_string(), udp->src_port, udp->dest_port, opt_u8(udp->tos),
            udp->expected_udp_checksum, udp->actual_udp_checksum, udp->payload_len, udp->has_magic);
    }
    // ICMP and UDP returned above, so TCP is the only alternative left.
    const auto& tcp = std::get<TcpProtocolResponse>(proto);
    return fmt::format("Tcp(TcpProtocolResponse {{ dest_addr: {}, src_port: {}, dest_port: {}, tos: {} }})",
                       tcp.dest_addr.to_string(), tcp.src_port, tcp.dest_port, opt_u8(tcp.tos));
}

std::string debug_string(const Response& response) {
    // Indexed by the numeric value of Response::Kind, so this list must keep the enumerators'
    // order and count.
    static constexpr const char* NAMES[] = {"TimeExceeded", "DestinationUnreachable", "EchoReply", "TcpReply",
                                            "TcpRefused"};
    std::string data =
        fmt::format("ResponseData {{ recv: {}, addr: {}, proto_resp: {} }}", instant_text(response.data.recv),
                    response.data.addr.to_string(), debug_string(response.data.proto_resp));
    const char* name = NAMES[static_cast<int>(response.kind)];
    // Only the two ICMP error kinds print extensions, and the TCP kinds print neither code nor
    // extensions, e.g. TcpReply(ResponseData { ... }).
    switch (response.kind) {
        case Response::Kind::TimeExceeded:
        case Response::Kind::DestinationUnreachable:
            return fmt::format("{}({}, IcmpPacketCode({}), {})", name, data, response.code,
                               response.extensions ? "Some(" + debug_string(*response.extensions) + ")" : "None");
        case Response::Kind::EchoReply:
            return fmt::format("{}({}, IcmpPacketCode({}))", name, data, response.code);
        default:
            return fmt::format("{}({})", name, data);
    }
}

// Checks run from the empty markers through failed and awaited; a complete slot is whatever
// remains, so the std::get below cannot throw.
std::string debug_string(const ProbeStatus& status) {
    if (is_not_sent(status)) return "NotSent";
    if (is_skipped(status)) return "Skipped";
    if (const auto* f = as_failed(status)) return fmt::format("Failed(ProbeFailed {{ {} }})", probe_fields(*f));
    if (const auto* p = as_awaited(status)) {
        return fmt::format("Awaited(Probe {{ {}, flags: {} }})", probe_fields(*p), p->flags.bits);
    }
    const auto& c = std::get<ProbeComplete>(status);
    // Checksums are wrapped types, so their inner value is printed, unlike the plain bytes opt_u8
    // handles.
    auto opt16 = [](const std::optional<Checksum>& v) { return v ? fmt::format("Some({})", v->value) : "None"; };
    return fmt::format(
        "Complete(ProbeComplete {{ {}, host: {}, received: {}, icmp_packet_type: {}, tos: {}, "
        "expected_udp_checksum: {}, actual_udp_checksum: {}, extensions: {} }})",
        probe_fields(c), c.host.to_string(), instant_text(c.received), debug_string(c.icmp_packet_type),
        c.tos ? fmt::format("Some({})", c.tos->value) : "None", opt16(c.expected_udp_checksum),
        opt16(c.actual_udp_checksum), c.extensions ? "Some(" + debug_string(*c.extensions) + ")" : "None");
}

}  // namespace vorrel_core::probe
