/*
 * Finds the server name in one TCP payload by walking its TLS records, then the handshake messages
 * inside each handshake record, then the extensions of each ClientHello. The first acceptable name
 * is paired with the payload's addresses and ports. Each level returns a Search value. Nothing
 * lets the outer loop move on to the next message or record, while Stop, raised when a handshake
 * message overruns its record, ends the whole search. Also checks names against strict DNS
 * host-name rules, which the streaming ClientHello reader applies before it reports a name.
 */
#include "quillvane_capture/tls.hpp"

#include "quillvane_support/text.hpp"

namespace quillvane_capture::packet {
namespace {

using quillvane_support::ByteReader;

constexpr std::uint8_t CONTENT_HANDSHAKE = 22;
constexpr std::uint8_t HANDSHAKE_CLIENT_HELLO = 1;
constexpr std::uint16_t EXTENSION_SERVER_NAME = 0;
constexpr std::uint8_t NAME_TYPE_HOST_NAME = 0;

// What one step of the search found: a name, nothing here (go on with the next message or
// record), or a fault that ends the whole search.
enum class Search { Found, Nothing, Stop };

// Looser than valid_tls_dns_name. Any byte above 0x20 other than 0x7F passes, so non-ASCII names
// are kept. An empty name fails, which covers a name that was only dots before they were stripped.
bool acceptable_server_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// The server_name extension's data: a list of (type, length, name) entries.
Search read_server_name_extension(ByteView data, std::string& name) {
    auto list_length = data.u16be(0);
    // Below 3 bytes the list cannot hold even one entry header, which is a 1-byte type and a
    // 2-byte length.
    if (!list_length || *list_length < 3) return Search::Nothing;
    auto list = data.slice(2, *list_length);
    if (!list) return Search::Nothing;
    ByteReader entries(*list);
    while (!entries.at_end()) {
        auto type = entries.u8();
        auto length = entries.u16be();
        if (!type || !length) return Search::Nothing;
        auto entry = entries.bytes(*length);
        if (!entry) return Search::Nothing;
        // Entries of other types are skipped, but only after their length has been checked against
        // the list.
        if (*type != NAME_TYPE_HOST_NAME) continue;
        // Invalid UTF-8 ends the search in this ClientHello; later entries in the list are not
        // tried.
        if (!quillvane_support::is_valid_utf8(entry->as_chars())) return Search::Nothing;
        std::string candidate = normalize_host(quillvane_support::strip_trailing_dots(entry->as_chars()));
        // A name that fails, such as one containing a space or DEL, lets the loop try the next
        // entry.
        if (acceptable_server_name(candidate)) {
            name = std::move(candidate);
            return Search::Found;
        }
    }
    return Search::Nothing;
}

// One ClientHello body (after the handshake header).
Search read_client_hello(ByteView body, std::string& name) {
    ByteReader hello(body);
    // The 34 bytes are the 2-byte client version and the 32-byte random. The version is skipped,
    // never checked.
    if (!hello.skip(34)) return Search::Nothing;
    auto session_id_length = hello.u8();
    if (!session_id_length || !hello.skip(*session_id_length)) return Search::Nothing;
    auto suites_length = hello.u16be();
    if (!suites_length || !hello.skip(*suites_length)) return Search::Nothing;
    auto methods_length = hello.u8();
    if (!methods_length || !hello.skip(*methods_length)) return Search::Nothing;
    auto extensions_length = hello.u16be();
    if (!extensions_length) return Search::Nothing;
    auto extensions_block = hello.bytes(*extensions_length);
    if (!extensions_block) return Search::Nothing;
    ByteReader extensions(*extensions_block);
    while (!extensions.at_end()) {
        auto type = extensions.u16be();
        auto length = extensions.u16be();
        if (!type || !length) return Search::Nothing;
        auto data = extensions.bytes(*length);
        if (!data) return Search::Nothing;
        // Only the first server_name extension is read. Whatever it yields is this hello's result,
        // so a later one is never tried.
        if (*type == EXTENSION_SERVER_NAME) return read_server_name_extension(*data, name);
    }
    return Search::Nothing;
}

// The handshake messages of one handshake record.
Search read_handshake_record(ByteView record, std::string& name) {
    std::size_t position = 0;
    while (record.has(position, 4)) {
        std::uint8_t type = *record.u8(position);
        // Builds the 24-bit big-endian message length from one byte shifted by 16 and the
        // following two bytes.
        std::size_t length = (static_cast<std::size_t>(*record.u8(position + 1)) << 16) | *record.u16be(position + 2);
        auto body = record.slice(position + 4, length);
        // Unlike a fault inside a hello, which only yields Nothing, a message running past its
        // record ends the whole search.
        if (!body) return Search::Stop;
        // 35 is the 34 fixed bytes plus the session-id length byte. Shorter ClientHello bodies are
        // passed over.
        if (type == HANDSHAKE_CLIENT_HELLO && length >= 35) {
            if (read_client_hello(*body, name) == Search::Found) return Search::Found;
        }
        position += 4 + length;
    }
    return Search::Nothing;
}

bool is_ldh_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return false;
    }
    return true;
}

}  // namespace

std::optional<PacketTlsServerNameMapping> tls_server_name_mapping_from_transport(const TransportPayloadView& view) {
    // The 5-byte minimum makes the first header reads safe to dereference. Later records are
    // guarded by the has check at the end of the loop.
    if (view.protocol != PROTOCOL_TCP || view.payload.size() < 5) return std::nullopt;
    ByteView payload = view.payload;
    std::size_t position = 0;
    std::string name;
    for (;;) {
        std::uint8_t content_type = *payload.u8(position);
        std::uint16_t length = *payload.u16be(position + 3);
        auto body = payload.slice(position + 5, length);
        if (!body) return std::nullopt;
        // Handshake records under 4 bytes cannot hold a message header, so they are passed over
        // like records of other content types.
        if (content_type == CONTENT_HANDSHAKE && length >= 4) {
            Search found = read_handshake_record(*body, name);
            if (found == Search::Stop) return std::nullopt;
            if (found == Search::Found) {
                return PacketTlsServerNameMapping{
                    .server_name = std::move(name),
                    .src_ip = std::string(view.src_ip),
                    .dst_ip = std::string(view.dst_ip),
                    .src_port = view.src_port,
                    .dst_port = view.dst_port,
                };
            }
        }
        position += 5 + length;
        // Fewer than 5 bytes left, including none, cannot start another record, so the search ends
        // without a name.
        if (!payload.has(position, 5)) return std::nullopt;
    }
}

bool valid_tls_dns_name(std::string_view name) {
    if (name.size() > 253) return false;
    std::string_view rest = name;
    for (;;) {
        std::size_t dot = rest.find('.');
        // substr with npos takes all of the rest, so the last label is checked too. An empty label
        // from a leading, trailing or doubled dot fails here, as does an empty name.
        if (!is_ldh_label(rest.substr(0, dot))) return false;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    // All-digit labels pass the label rules, so only text that parses as an address is refused;
    // the tests expect "1.2.3" to pass.
    return !IpAddress::parse(name).has_value();
}

}  // namespace quillvane_capture::packet
