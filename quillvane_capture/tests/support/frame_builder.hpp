// Builders of link frames, IP packets, DNS messages and TLS ClientHellos for the parser tests.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture::test {

using Bytes = std::vector<std::uint8_t>;

// Non-owning view over the vector's storage; it is valid only while the vector lives and is not
// resized.
inline quillvane_support::ByteView view(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

// Big-endian writer that keeps only the low bits, e.g. 0x12345 writes 0x23 0x45.
inline void put16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void put16le(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
// Writes the top byte and then the low 16 bits, giving the 3-byte lengths used by TLS handshake
// headers.
inline void put24(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    put16(out, value);
}
inline void put32(Bytes& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value);
}
inline void put32le(Bytes& out, std::uint32_t value) {
    put16le(out, value);
    put16le(out, value >> 16);
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view more) { out.insert(out.end(), more.begin(), more.end()); }
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) append(out, part);
    return out;
}
// Overwrites two bytes that already exist; at() throws std::out_of_range if at + 1 is past the
// end, so the field must be written first.
inline void set16(Bytes& out, std::size_t at, std::uint32_t value) {
    out.at(at) = static_cast<std::uint8_t>(value >> 8);
    out.at(at + 1) = static_cast<std::uint8_t>(value);
}

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

inline constexpr V4 CLIENT4{192, 0, 2, 2};
inline constexpr V4 SERVER4{198, 51, 100, 10};
inline constexpr V6 CLIENT6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
inline constexpr V6 SERVER6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};

// The length field counts the 8-byte header plus the payload; the checksum is left 0.
inline Bytes udp(std::uint16_t src_port, std::uint16_t dst_port, const Bytes& payload) {
    Bytes out;
    put16(out, src_port);
    put16(out, dst_port);
    put16(out, 8 + payload.size());
    put16(out, 0);
    append(out, payload);
    return out;
}

// A 20-byte header plus option_bytes of 0x01 fill. The data offset nibble is (20 + option_bytes) /
// 4, so option_bytes should be a multiple of 4; e.g. 12 gives 8, written as 0x80. Default flags
// 0x18 are PSH and ACK; window is 65535, checksum and urgent pointer 0.
inline Bytes tcp(std::uint16_t src_port, std::uint16_t dst_port, const Bytes& payload, std::uint8_t flags = 0x18,
                 std::uint32_t seq = 1000, std::uint32_t ack = 2000, std::size_t option_bytes = 0) {
    Bytes out;
    put16(out, src_port);
    put16(out, dst_port);
    put32(out, seq);
    put32(out, ack);
    out.push_back(static_cast<std::uint8_t>(((20 + option_bytes) / 4) << 4));
    out.push_back(flags);
    put16(out, 65535);
    put16(out, 0);
    put16(out, 0);
    out.insert(out.end(), option_bytes, 1);
    append(out, payload);
    return out;
}

// Example: fragment_offset_units 185 places the fragment at byte 1480.
struct Ipv4Options {
    std::uint16_t identification = 0x1234;
    bool more_fragments = false;
    std::uint16_t fragment_offset_units = 0;  // in 8-byte units
    std::size_t option_bytes = 0;
};

inline Bytes ipv4(const V4& src, const V4& dst, std::uint8_t protocol, const Bytes& body, Ipv4Options options = {}) {
    Bytes out;
    std::size_t header_len = 20 + options.option_bytes;
    // Version 4 in the top nibble and header length in 4-byte words, e.g. option_bytes 4 gives 24
    // / 4 = 6, so 0x46.
    out.push_back(static_cast<std::uint8_t>(0x40 | (header_len / 4)));
    out.push_back(0);
    put16(out, header_len + body.size());
    put16(out, options.identification);
    // MF is bit 0x2000 and the offset takes the low 13 bits; larger offsets are masked off.
    put16(out, (options.more_fragments ? 0x2000 : 0) | (options.fragment_offset_units & 0x1FFF));
    // TTL 64, then protocol and a zero checksum.
    out.push_back(64);
    out.push_back(protocol);
    put16(out, 0);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    out.insert(out.end(), options.option_bytes, 1);
    append(out, body);
    return out;
}

// An IPv6 packet; `body` holds any extension headers followed by the upper-layer data.
inline Bytes ipv6(const V6& src, const V6& dst, std::uint8_t next_header, const Bytes& body) {
    // Version 6 with zero traffic class and flow label; the payload length counts the whole body,
    // extension headers included, and the hop limit is 64.
    Bytes out{0x60, 0, 0, 0};
    put16(out, body.size());
    out.push_back(next_header);
    out.push_back(64);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    append(out, body);
    return out;
}

// An extension header of 8-byte units (hop-by-hop, routing, destination options).
inline Bytes ipv6_option_header(std::uint8_t next_header, std::size_t units = 1) {
    // The length byte counts 8-byte units beyond the first, so units 1 writes 0 and units 2 writes
    // 1; units must be at least 1. The zero fill reads as Pad1 options.
    Bytes out{next_header, static_cast<std::uint8_t>(units - 1)};
    out.resize(units * 8, 0);
    return out;
}

// In an 8-byte fragment header the offset sits in the top 13 bits of a 16-bit word. Masking the
// byte offset with 0xFFF8 therefore places it directly, e.g. 1450 becomes 1448 (181 units). The M
// flag is the low bit.
inline Bytes ipv6_fragment_header(std::uint8_t next_header, std::uint16_t offset_bytes, bool more,
                                  std::uint32_t identification = 0xabcdef01) {
    Bytes out{next_header, 0};
    put16(out, (offset_bytes & 0xFFF8) | (more ? 1 : 0));
    put32(out, identification);
    return out;
}

// Destination 02:00:00:00:00:01 and source 02:00:00:00:00:02. Each value in tags is written as a
// tag type followed by the fixed control word, in order and before the final EtherType; e.g.
// {0x8100} adds one 802.1Q tag.
inline Bytes ethernet(std::uint16_t type, const Bytes& payload, std::initializer_list<std::uint16_t> tags = {}) {
    Bytes out{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    for (std::uint16_t tag : tags) {
        put16(out, tag);
        put16(out, 0x0064);  // priority 0, VLAN 100
    }
    put16(out, type);
    append(out, payload);
    return out;
}

// Linux cooked header of 16 bytes: packet type, hardware type, address length 6, an 8-byte address
// field ending in two zero bytes, then the protocol.
inline Bytes linux_sll(std::uint16_t protocol, const Bytes& payload) {
    Bytes out;
    put16(out, 0);  // packet type: to us
    put16(out, 1);  // ARPHRD_ETHER
    put16(out, 6);
    Bytes address{0x02, 0, 0, 0, 0, 1, 0, 0};
    append(out, address);
    put16(out, protocol);
    append(out, payload);
    return out;
}

// Linux cooked v2 header of 20 bytes: protocol first, then reserved, interface index, hardware
// type, packet type, address length and the 8-byte address field.
inline Bytes linux_sll2(std::uint16_t protocol, const Bytes& payload) {
    Bytes out;
    put16(out, protocol);
    put16(out, 0);   // reserved
    put32(out, 2);   // interface index
    put16(out, 1);   // ARPHRD_ETHER
    out.push_back(4);  // outgoing
    out.push_back(6);
    Bytes address{0x02, 0, 0, 0, 0, 1, 0, 0};
    append(out, address);
    append(out, payload);
    return out;
}

// A DNS name in wire form (no compression).
inline Bytes dns_name(std::string_view dotted) {
    Bytes out;
    while (!dotted.empty()) {
        std::size_t dot = dotted.find('.');
        std::string_view label = dotted.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        append(out, label);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    out.push_back(0);
    return out;
}

struct DnsRecord {
    Bytes owner;  // wire form (may be a pointer such as {0xC0, 0x0C})
    std::uint16_t type;
    std::uint16_t rr_class;
    Bytes data;
};

// TTL is fixed at 300 and the data length is taken from data.
inline Bytes dns_rr(const DnsRecord& record) {
    Bytes out = record.owner;
    put16(out, record.type);
    put16(out, record.rr_class);
    put32(out, 300);
    put16(out, record.data.size());
    append(out, record.data);
    return out;
}

// A DNS message: header, one question of `question` (wire form), then the answers. The
// counts can be given to lie.
inline Bytes dns_message(const Bytes& question, const std::vector<DnsRecord>& answers, bool response = true,
                         int question_count = 1, int answer_count = -1) {
    Bytes out;
    // ID 0x4242. Flags 0x8180 mark a response with recursion desired and available; 0x0100 marks a
    // query with recursion desired.
    put16(out, 0x4242);
    put16(out, response ? 0x8180 : 0x0100);
    put16(out, question_count);
    // A negative answer_count writes the true number; any other value is written as given, so
    // parsers can be fed counts that disagree with the body.
    put16(out, answer_count < 0 ? answers.size() : static_cast<std::size_t>(answer_count));
    // Authority and additional counts are 0.
    put16(out, 0);
    put16(out, 0);
    append(out, question);
    // The question's type and class, both 1 (A, IN), follow the name.
    put16(out, 1);
    put16(out, 1);
    for (const auto& answer : answers) append(out, dns_rr(answer));
    return out;
}

inline Bytes a_data(const V4& address) { return Bytes(address.begin(), address.end()); }
inline Bytes aaaa_data(const V6& address) { return Bytes(address.begin(), address.end()); }

struct TlsExtension {
    std::uint16_t type;
    Bytes data;
};

// server_name extension data with the given (type, name) entries.
inline Bytes server_name_data(std::initializer_list<std::pair<std::uint8_t, std::string_view>> entries) {
    // Each entry is a name type, a 16-bit length and the name bytes; the whole list is prefixed
    // with its own 16-bit length.
    Bytes list;
    for (const auto& [type, name] : entries) {
        list.push_back(type);
        put16(list, name.size());
        append(list, name);
    }
    Bytes out;
    put16(out, list.size());
    append(out, list);
    return out;
}

// Extension type 0 holding one host_name (type 0) entry.
inline TlsExtension sni(std::string_view name) { return {0, server_name_data({{0, name}})}; }

// Defaults are record version TLS 1.0 and client version TLS 1.2. cipher_suites and
// compression_methods are raw bytes, so their length fields count bytes rather than entries; the
// default lists three suites and null compression.
struct ClientHelloSpec {
    std::uint16_t record_version = 0x0301;
    std::uint16_t client_version = 0x0303;
    std::size_t session_id_length = 32;
    Bytes cipher_suites{0x13, 0x01, 0x13, 0x02, 0x13, 0x03};
    Bytes compression_methods{0};
    std::vector<TlsExtension> extensions;
    Bytes record_trailer;  // bytes in the record after the handshake message
};

inline Bytes client_hello_body(const ClientHelloSpec& spec) {
    Bytes body;
    put16(body, spec.client_version);
    // A fixed 32-byte random of i * 7 (0, 7, 14, ...) makes every call produce the same bytes.
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(i * 7));
    body.push_back(static_cast<std::uint8_t>(spec.session_id_length));
    body.insert(body.end(), spec.session_id_length, 0x5a);
    put16(body, spec.cipher_suites.size());
    append(body, spec.cipher_suites);
    body.push_back(static_cast<std::uint8_t>(spec.compression_methods.size()));
    append(body, spec.compression_methods);
    Bytes extensions;
    for (const auto& extension : spec.extensions) {
        put16(extensions, extension.type);
        put16(extensions, extension.data.size());
        append(extensions, extension.data);
    }
    // The extensions length is written even when there are none, giving two zero bytes.
    put16(body, extensions.size());
    append(body, extensions);
    return body;
}

// Handshake header: message type, then the 24-bit body length.
inline Bytes handshake(std::uint8_t type, const Bytes& body) {
    Bytes out{type};
    put24(out, body.size());
    append(out, body);
    return out;
}

inline Bytes tls_record(std::uint8_t content_type, std::uint16_t version, const Bytes& body) {
    Bytes out{content_type};
    put16(out, version);
    put16(out, body.size());
    append(out, body);
    return out;
}

// record_trailer lands inside the record but after the handshake message, so the record length
// counts it and the handshake length does not. 22 is the handshake content type and 1 the
// ClientHello type.
inline Bytes client_hello(const ClientHelloSpec& spec) {
    Bytes message = handshake(1, client_hello_body(spec));
    append(message, spec.record_trailer);
    return tls_record(22, spec.record_version, message);
}

// A typical ClientHello naming `name`, with a few extensions around the server_name one.
inline Bytes typical_client_hello(std::string_view name) {
    ClientHelloSpec spec;
    // supported_groups (x25519, secp256r1), server_name, an empty extended_master_secret, and
    // supported_versions listing TLS 1.3.
    spec.extensions = {{0x000a, {0x00, 0x04, 0x00, 0x1d, 0x00, 0x17}}, sni(name), {0x0017, {}}, {0x002b, {0x02, 0x03, 0x04}}};
    return client_hello(spec);
}

}  // namespace quillvane_capture::test

namespace quillvane_capture::packet {
namespace {

// Table cases of the packet tests print as their names. Defined here, once per test file,
// in that file's unnamed namespace where the case types live, so that lookup by argument
// finds it.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

}  // namespace
}  // namespace quillvane_capture::packet
