// Records that travel between the round bookkeeping, the probe channel, the round loop and
// the hop statistics: a probe as sent, the state of its slot, and a parsed response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorrel-core/types.hpp"

namespace vorrel_core::probe {

// An awaited slot: the identity a sent probe carries, against which responses are matched, plus
// the flags chosen for its multipath strategy; only this state keeps flags.
struct Probe {
    Sequence sequence{};
    TraceId identifier{};
    Port src_port{};
    Port dest_port{};
    TimeToLive ttl{};
    RoundId round{};
    Instant sent{};
    Flags flags{};
    friend bool operator==(const Probe&, const Probe&) = default;
};

// A slot whose send failed; it holds the sent fields of the awaited probe it replaces, with the
// flags dropped.
struct ProbeFailed {
    Sequence sequence{};
    TraceId identifier{};
    Port src_port{};
    Port dest_port{};
    TimeToLive ttl{};
    RoundId round{};
    Instant sent{};
    friend bool operator==(const ProbeFailed&, const ProbeFailed&) = default;
};

using IcmpPacketCode = std::uint8_t;

// Kind of ICMP message behind a completed probe; TCP responses use NotApplicable, which is also
// the default.
struct IcmpPacketType {
    enum class Kind { TimeExceeded, EchoReply, Unreachable, NotApplicable };
    Kind kind = Kind::NotApplicable;
    IcmpPacketCode code = 0;  // not used by NotApplicable

    static constexpr IcmpPacketType time_exceeded(IcmpPacketCode c) { return {Kind::TimeExceeded, c}; }
    static constexpr IcmpPacketType echo_reply(IcmpPacketCode c) { return {Kind::EchoReply, c}; }
    static constexpr IcmpPacketType unreachable(IcmpPacketCode c) { return {Kind::Unreachable, c}; }
    static constexpr IcmpPacketType not_applicable() { return {}; }
    friend bool operator==(const IcmpPacketType&, const IcmpPacketType&) = default;
};

// ICMP multi-part extension objects (RFC 4884) with MPLS label stacks (RFC 4950).
struct MplsLabelStackMember {
    std::uint32_t label = 0;
    std::uint8_t exp = 0;
    std::uint8_t bos = 0;
    std::uint8_t ttl = 0;
    friend bool operator==(const MplsLabelStackMember&, const MplsLabelStackMember&) = default;
};
struct MplsLabelStack {
    std::vector<MplsLabelStackMember> members;
    friend bool operator==(const MplsLabelStack&, const MplsLabelStack&) = default;
};
// An extension object of any other class, kept as its class number, subtype and raw bytes.
struct UnknownExtension {
    std::uint8_t class_num = 0;
    std::uint8_t class_subtype = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const UnknownExtension&, const UnknownExtension&) = default;
};
using Extension = std::variant<MplsLabelStack, UnknownExtension>;
// The extension objects of one ICMP error in the order given; carried into the completed probe and
// from there into the hop's latest extensions.
struct Extensions {
    std::vector<Extension> extensions;
    friend bool operator==(const Extensions&, const Extensions&) = default;
};

// An answered slot: the sent fields of the awaited probe, then the responder, receive time, ICMP
// type, TOS and the two UDP checksums, which StrategyResponse::from fills only for Dublin over
// IPv4.
struct ProbeComplete {
    Sequence sequence{};
    TraceId identifier{};
    Port src_port{};
    Port dest_port{};
    TimeToLive ttl{};
    RoundId round{};
    Instant sent{};
    IpAddress host;
    Instant received{};
    IcmpPacketType icmp_packet_type;
    std::optional<TypeOfService> tos;
    std::optional<Checksum> expected_udp_checksum;
    std::optional<Checksum> actual_udp_checksum;
    std::optional<Extensions> extensions;
    friend bool operator==(const ProbeComplete&, const ProbeComplete&) = default;
};

// Empty markers: a slot not yet used, and a slot whose probe was replaced by a reissued one; any
// two instances compare equal.
struct NotSent {
    friend bool operator==(const NotSent&, const NotSent&) = default;
};
struct Skipped {
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

// The state of one probe slot; alternatives in this order: NotSent, Skipped, Failed,
// Awaited, Complete.
using ProbeStatus = std::variant<NotSent, Skipped, ProbeFailed, Probe, ProbeComplete>;

// Each accessor tests one alternative; the as_ forms give a pointer into the variant, or null for
// any other state, valid while the status is unchanged.
inline bool is_not_sent(const ProbeStatus& s) { return std::holds_alternative<NotSent>(s); }
inline bool is_skipped(const ProbeStatus& s) { return std::holds_alternative<Skipped>(s); }
inline const ProbeFailed* as_failed(const ProbeStatus& s) { return std::get_if<ProbeFailed>(&s); }
inline const Probe* as_awaited(const ProbeStatus& s) { return std::get_if<Probe>(&s); }
inline const ProbeComplete* as_complete(const ProbeStatus& s) { return std::get_if<ProbeComplete>(&s); }

// Fields of an ICMP-based response; identifier and sequence become the trace id and sequence that
// locate the slot.
struct IcmpProtocolResponse {
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::optional<std::uint8_t> tos;
    // The destination of the quoted echo request of an ICMP error; none for an echo reply.
    std::optional<IpAddress> dest_addr;
    friend bool operator==(const IcmpProtocolResponse&, const IcmpProtocolResponse&) = default;
};
// Fields of a UDP-based response; which one recovers the probe's sequence depends on the multipath
// strategy: a port for Classic, the actual checksum for Paris, the identifier for Dublin over
// IPv4, the payload length for Dublin over IPv6.
struct UdpProtocolResponse {
    std::uint16_t identifier = 0;
    IpAddress dest_addr;
    std::uint16_t src_port = 0;
    std::uint16_t dest_port = 0;
    std::optional<std::uint8_t> tos;
    std::uint16_t expected_udp_checksum = 0;
    std::uint16_t actual_udp_checksum = 0;
    std::uint16_t payload_len = 0;
    bool has_magic = false;
    friend bool operator==(const UdpProtocolResponse&, const UdpProtocolResponse&) = default;
};
// Fields of a TCP-based response; the port that varied per probe gives back its sequence.
struct TcpProtocolResponse {
    IpAddress dest_addr;
    std::uint16_t src_port = 0;
    std::uint16_t dest_port = 0;
    std::optional<std::uint8_t> tos;
    friend bool operator==(const TcpProtocolResponse&, const TcpProtocolResponse&) = default;
};
using ProtocolResponse = std::variant<IcmpProtocolResponse, UdpProtocolResponse, TcpProtocolResponse>;

// addr becomes the completed probe's host and, for ICMP errors, is compared with the target
// address.
struct ResponseData {
    Instant recv{};
    IpAddress addr;
    ProtocolResponse proto_resp;
    friend bool operator==(const ResponseData&, const ResponseData&) = default;
};

// A parsed response; kind defaults to EchoReply and code to 0.
struct Response {
    enum class Kind { TimeExceeded, DestinationUnreachable, EchoReply, TcpReply, TcpRefused };
    Kind kind = Kind::EchoReply;
    ResponseData data;
    IcmpPacketCode code = 0;               // TimeExceeded, DestinationUnreachable, EchoReply
    std::optional<Extensions> extensions;  // TimeExceeded, DestinationUnreachable

    friend bool operator==(const Response&, const Response&) = default;
};

// Debug forms naming the type, the variant and each field.
std::string debug_string(const IcmpPacketType& type);
std::string debug_string(const Extensions& extensions);
std::string debug_string(const ProtocolResponse& proto);
std::string debug_string(const Response& response);
std::string debug_string(const ProbeStatus& status);

}  // namespace vorrel_core::probe
