/*
 * Decodes DNS responses carried in TCP or UDP payloads on the DNS ports into host-to-address
 * pairs. walk_dns_name handles name decompression and validation. parse_dns_name wraps it to
 * return the text, while the answer scan uses it only to skip names. All answers are attributed to
 * the first question's name, which is normalised before use.
 */
#include "quillvane_capture/dns.hpp"

#include <algorithm>
#include <array>

#include "quillvane_support/text.hpp"

namespace quillvane_capture::packet {
namespace {

// Caps the number of pointer jumps, so a pointer loop cannot spin forever.
constexpr std::size_t MAX_POINTERS = 128;
constexpr std::size_t MAX_WIRE_LENGTH = 255;
constexpr std::uint16_t TYPE_A = 1;
constexpr std::uint16_t TYPE_AAAA = 28;

// Rejects C0 control bytes and DEL, then requires the label to be valid UTF-8.
bool label_bytes_allowed(ByteView label) {
    for (std::uint8_t byte : label.span()) {
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return quillvane_support::is_valid_utf8(label.as_chars());
}

// Walks one name; appends its labels to `text` when given. Gives the end offset.
std::optional<std::size_t> walk_dns_name(ByteView message, std::size_t offset, std::string* text) {
    if (offset >= message.size()) return std::nullopt;
    std::size_t position = offset;
    std::optional<std::size_t> end;
    std::size_t pointers = 0;
    // Counts the final zero byte up front; each label adds its length plus its length byte. Labels
    // "www" and "example" give 1+4+8 = 13.
    std::size_t wire_length = 1;
    for (;;) {
        auto byte = message.u8(position);
        if (!byte) return std::nullopt;
        // The top two bits select the label type: 00 is a length label and 11 is a pointer. 01 and
        // 10 are rejected below.
        std::uint8_t kind = *byte & 0xC0;
        if (kind == 0xC0) {
            auto low = message.u8(position + 1);
            if (!low) return std::nullopt;
            // The pointer is a 14-bit offset from the start of the message.
            std::size_t target = (static_cast<std::size_t>(*byte & 0x3F) << 8) | *low;
            if (target >= message.size()) return std::nullopt;
            if (++pointers > MAX_POINTERS) return std::nullopt;
            // The name ends after the first pointer; later jumps do not move that end.
            if (!end) end = position + 2;
            position = target;
            continue;
        }
        if (kind != 0) return std::nullopt;
        // A name reached without a pointer ends just after its zero byte.
        if (*byte == 0) return end ? *end : position + 1;
        std::size_t length = *byte;
        wire_length += length + 1;
        if (wire_length > MAX_WIRE_LENGTH) return std::nullopt;
        auto label = message.slice(position + 1, length);
        if (!label || !label_bytes_allowed(*label)) return std::nullopt;
        if (text) {
            if (!text->empty()) text->push_back('.');
            text->append(label->as_chars());
        }
        position += 1 + length;
    }
}

bool is_dns_port(std::uint16_t port) { return port == 53 || port == 5353; }

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_dns_name(ByteView message, std::size_t offset) {
    std::string name;
    auto end = walk_dns_name(message, offset, &name);
    if (!end) return std::nullopt;
    return std::pair{std::move(name), *end};
}

std::vector<PacketDnsAnswerMapping> dns_answer_mappings_from_transport(const TransportPayloadView& view) {
    if (!is_dns_port(view.src_port) && !is_dns_port(view.dst_port)) return {};
    ByteView message = view.payload;
    // DNS over TCP prefixes a two-byte length; the message is only the framed part, so a truncated
    // frame yields nothing.
    if (view.protocol == PROTOCOL_TCP) {
        auto length = view.payload.u16be(0);
        if (!length) return {};
        auto framed = view.payload.slice(2, *length);
        if (!framed) return {};
        message = *framed;
    }
    // The 12-byte header check puts the fixed-offset header reads below in range.
    if (message.size() < 12) return {};
    // Only messages with the QR bit set (responses) are read.
    if ((*message.u8(2) & 0x80) == 0) return {};
    std::uint16_t questions = *message.u16be(4);
    std::uint16_t answers = *message.u16be(6);
    if (questions == 0 || answers == 0) return {};

    auto question = parse_dns_name(message, 12);
    if (!question) return {};
    std::string hostname = normalize_host(quillvane_support::strip_trailing_dots(question->first));
    // The question's name is followed by 4 bytes of type and class.
    if (hostname.empty() || !message.has(question->second, 4)) return {};
    std::size_t position = question->second + 4;
    // Further questions are skipped, but any damage in them drops the whole response.
    for (std::uint16_t i = 1; i < questions; ++i) {
        auto end = walk_dns_name(message, position, nullptr);
        if (!end || !message.has(*end, 4)) return {};
        position = *end + 4;
    }

    std::vector<PacketDnsAnswerMapping> mappings;
    for (std::uint16_t i = 0; i < answers; ++i) {
        auto end = walk_dns_name(message, position, nullptr);
        // After the name come type (2), class (2), TTL (4) and data length (2), so 10 bytes in
        // all.
        if (!end || !message.has(*end, 10)) break;
        std::uint16_t type = *message.u16be(*end);
        std::uint16_t data_length = *message.u16be(*end + 8);
        auto data = message.slice(*end + 10, data_length);
        if (!data) break;
        // Only A records with 4 data bytes and AAAA records with 16 are kept; other records are
        // just stepped over.
        if (type == TYPE_A && data_length == 4) {
            std::array<std::uint8_t, 4> address{};
            data->copy_to(0, address);
            mappings.push_back({hostname, quillvane_support::format_ipv4(address).str()});
        } else if (type == TYPE_AAAA && data_length == 16) {
            std::array<std::uint8_t, 16> address{};
            data->copy_to(0, address);
            mappings.push_back({hostname, quillvane_support::format_ipv6(address).str()});
        }
        position = *end + 10 + data_length;
    }
    // Sorting first lets unique collapse repeated answers for the same host and address.
    std::sort(mappings.begin(), mappings.end());
    mappings.erase(std::unique(mappings.begin(), mappings.end()), mappings.end());
    return mappings;
}

}  // namespace quillvane_capture::packet
