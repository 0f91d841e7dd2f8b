/*
 * Builds ICMPv4 and ICMPv6 echo requests with their checksums. It recognises replies and quoted
 * requests that belong to the helper's probes, and compiles the same test into a classic BPF
 * socket filter. Both builders use echo_message for the eight-byte header and payload, then write
 * the checksum into bytes 2 and 3, summed while that field is still zero. The reply tests strip an
 * IP header when one is present and pass the ICMP message to one shared check of type, code,
 * identifier, sequence and payload prefix.
 */
#include "quillvane_platform_network/icmp.hpp"

#include <algorithm>
#include <array>

namespace quillvane_platform_network::icmp {

namespace {

constexpr std::uint8_t ICMPV4_ECHO_REQUEST = 8;
constexpr std::uint8_t ICMPV4_ECHO_REPLY = 0;
constexpr std::uint8_t ICMPV6_ECHO_REQUEST = 128;
constexpr std::uint8_t ICMPV6_ECHO_REPLY = 129;
constexpr std::uint8_t NEXT_HEADER_ICMPV6 = 58;
constexpr std::size_t ECHO_HEADER_SIZE = 8;
constexpr std::size_t IPV4_MIN_HEADER = 20;
constexpr std::size_t IPV6_HEADER = 40;

// Adds big-endian 16-bit words and folds the carry back after every addition, so the sum stays
// within 16 bits; e.g. 0xFFFF + 0x0002 = 0x10001 folds to 0x0002. An odd last byte is taken with a
// zero low byte.
std::uint32_t add_words(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < bytes.size()) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

std::vector<std::uint8_t> echo_message(std::uint8_t type, std::uint16_t identifier, std::uint16_t sequence,
                                       std::span<const std::uint8_t> payload) {
    // Zero-filled, so code (byte 1) and the checksum field (bytes 2 and 3) start at zero, as the
    // checksum over the message needs.
    std::vector<std::uint8_t> message(ECHO_HEADER_SIZE + payload.size(), 0);
    message[0] = type;
    message[4] = static_cast<std::uint8_t>(identifier >> 8);
    message[5] = static_cast<std::uint8_t>(identifier);
    message[6] = static_cast<std::uint8_t>(sequence >> 8);
    message[7] = static_cast<std::uint8_t>(sequence);
    std::copy(payload.begin(), payload.end(), message.begin() + ECHO_HEADER_SIZE);
    return message;
}

void store_checksum(std::vector<std::uint8_t>& message, std::uint16_t checksum) {
    message[2] = static_cast<std::uint8_t>(checksum >> 8);
    message[3] = static_cast<std::uint8_t>(checksum);
}

bool is_probe_echo_message(quillvane_support::ByteView message, std::uint8_t reply_type, std::uint16_t sequence) {
    if (!message.has(0, ECHO_HEADER_SIZE)) return false;
    if (message.u8(0) != reply_type || message.u8(1) != 0) return false;
    if (message.u16be(4) != ICMP_PROBE_IDENTIFIER || message.u16be(6) != sequence) return false;
    // The trace engine's echo probes share the identifier; their payload differs.
    const auto payload = message.sub(ECHO_HEADER_SIZE);
    return payload.size() >= ICMP_PROBE_PAYLOAD.size() &&
           payload.as_chars().substr(0, ICMP_PROBE_PAYLOAD.size()) == ICMP_PROBE_PAYLOAD;
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    std::uint32_t sum = add_words(0, prefix);
    sum = add_words(sum, bytes);
    // Because of the folding, the complement masked to 16 bits is the checksum. A message that
    // already holds its correct checksum sums to 0xFFFF and gives 0.
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::vector<std::uint8_t> build_icmpv4_echo_packet(std::uint16_t identifier, std::uint16_t sequence,
                                                   std::span<const std::uint8_t> payload) {
    auto message = echo_message(ICMPV4_ECHO_REQUEST, identifier, sequence, payload);
    // IPv4 echo checksums cover the message alone, with no pseudo-header.
    store_checksum(message, internet_checksum(message));
    return message;
}

std::vector<std::uint8_t> build_icmpv6_echo_packet(std::span<const std::uint8_t, 16> source,
                                                   std::span<const std::uint8_t, 16> destination,
                                                   std::uint16_t identifier, std::uint16_t sequence,
                                                   std::span<const std::uint8_t> payload) {
    auto message = echo_message(ICMPV6_ECHO_REQUEST, identifier, sequence, payload);
    // Pseudo-header: source at 0 to 15, destination at 16 to 31, the 32-bit message length at 32
    // to 35, then three zero bytes and next header 58 at 39. It is summed before the message but
    // never sent; e.g. an 8-byte payload gives length 16, stored as 0, 0, 0, 16.
    std::array<std::uint8_t, 40> pseudo{};
    std::copy(source.begin(), source.end(), pseudo.begin());
    std::copy(destination.begin(), destination.end(), pseudo.begin() + 16);
    const auto length = static_cast<std::uint32_t>(message.size());
    pseudo[32] = static_cast<std::uint8_t>(length >> 24);
    pseudo[33] = static_cast<std::uint8_t>(length >> 16);
    pseudo[34] = static_cast<std::uint8_t>(length >> 8);
    pseudo[35] = static_cast<std::uint8_t>(length);
    pseudo[39] = NEXT_HEADER_ICMPV6;
    store_checksum(message, internet_checksum(message, pseudo));
    return message;
}

bool is_probe_echo_reply_v4(quillvane_support::ByteView packet, std::uint16_t sequence) {
    quillvane_support::ByteView message = packet;
    const auto first = packet.u8(0);
    // Taken as an IPv4 header only when at least 20 bytes long with version nibble 4. A bare echo
    // reply starts with type 0, so it never passes. IHL counts 32-bit words: a first byte of 0x45
    // gives 20 bytes.
    if (packet.size() >= IPV4_MIN_HEADER && first && (*first >> 4) == 4) {
        const std::size_t header = static_cast<std::size_t>(*first & 0x0F) * 4;
        // A header length past the packet's end rejects the packet rather than falling back to the
        // bare message.
        if (!packet.has(0, header)) return false;
        message = packet.sub(header);
    }
    return is_probe_echo_message(message, ICMPV4_ECHO_REPLY, sequence);
}

bool is_probe_echo_reply_v6(quillvane_support::ByteView packet, std::uint16_t sequence) {
    quillvane_support::ByteView message = packet;
    const auto first = packet.u8(0);
    // A bare ICMPv6 reply starts with type 129, high nibble 8, so only a real header is stripped;
    // the message is taken to start right after the fixed 40 bytes.
    if (packet.size() >= IPV6_HEADER && first && (*first >> 4) == 6) {
        message = packet.sub(IPV6_HEADER);
    }
    return is_probe_echo_message(message, ICMPV6_ECHO_REPLY, sequence);
}

bool quotes_probe_echo_request(quillvane_support::ByteView quoted, bool v6, std::uint16_t sequence) {
    if (!quoted.has(0, ECHO_HEADER_SIZE)) return false;
    if (quoted.u8(0) != (v6 ? ICMPV6_ECHO_REQUEST : ICMPV4_ECHO_REQUEST) || quoted.u8(1) != 0) return false;
    if (quoted.u16be(4) != ICMP_PROBE_IDENTIFIER || quoted.u16be(6) != sequence) return false;
    // Routers quote at least the first eight bytes; the rest of the payload, when quoted, must
    // be the probe's (the trace engine's echo probes share the identifier).
    const std::string_view payload = quoted.sub(ECHO_HEADER_SIZE).as_chars();
    // With only eight bytes quoted, compared is 0 and any request with this identifier and
    // sequence passes; longer quotes must match the probe payload's start.
    const std::size_t compared = std::min(payload.size(), ICMP_PROBE_PAYLOAD.size());
    return payload.substr(0, compared) == ICMP_PROBE_PAYLOAD.substr(0, compared);
}

std::vector<sock_filter> probe_echo_reply_filter(bool v6, std::optional<std::uint16_t> sequence) {
    std::vector<sock_filter> program;
    // Comparisons that fail jump to the final drop; their offsets are set once its place is known.
    std::vector<std::size_t> to_drop;
    // Indexed loads read relative to X, the ICMP message start; a load past the packet's end makes
    // the kernel end the filter with 0, dropping the packet.
    auto load = [&program](std::uint16_t size, std::uint32_t offset) {
        program.push_back(BPF_STMT(static_cast<std::uint16_t>(BPF_LD | size | BPF_IND), offset));
    };
    auto expect = [&program, &to_drop](std::uint32_t value) {
        to_drop.push_back(program.size());
        // jt 0 falls through to the next check on a match; jf stays 0 until the drop's index is
        // known.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
    };
    // X: where the ICMP message starts.
    if (v6) {
        program.push_back(BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 0));
    } else {
        // BPF_MSH sets X to four times the low nibble of byte 0, the IPv4 header length.
        program.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));
    }
    load(BPF_B, 0);
    expect(v6 ? ICMPV6_ECHO_REPLY : ICMPV4_ECHO_REPLY);
    load(BPF_B, 1);
    expect(0);
    load(BPF_H, 4);
    expect(ICMP_PROBE_IDENTIFIER);
    if (sequence) {
        load(BPF_H, 6);
        expect(*sequence);
    }
    // The payload's first bytes, big-endian words as the loads read them.
    std::uint32_t offset = ECHO_HEADER_SIZE;
    for (std::size_t at = 0; at < ICMP_PROBE_PAYLOAD.size();) {
        // E.g. a 7-byte payload: a word load at 8, then width 3 becomes a halfword at 12 using two
        // bytes, then a byte at 14.
        const std::size_t width = std::min<std::size_t>(4, ICMP_PROBE_PAYLOAD.size() - at);
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < width; ++i) {
            word = (word << 8) | static_cast<std::uint8_t>(ICMP_PROBE_PAYLOAD[at + i]);
        }
        if (width == 4) {
            load(BPF_W, offset);
        } else if (width >= 2) {
            // A rest of two or three bytes is compared two at a time.
            load(BPF_H, offset);
            // Shifts out the third byte so the value equals the two-byte load; that byte is
            // compared on the next pass.
            word >>= 8 * (width - 2);
        } else {
            load(BPF_B, offset);
        }
        expect(word);
        const std::size_t used = width == 3 ? 2 : width;
        at += used;
        offset += static_cast<std::uint32_t>(used);
    }
    // Accepts with a snap length of 0xFFFFFFFF, keeping the whole packet; the return 0 after it
    // drops.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU));
    const std::size_t drop = program.size();
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    // jf counts instructions skipped after the jump: a jump at 3 with the drop at 20 gets 16.
    for (const std::size_t at : to_drop) program[at].jf = static_cast<std::uint8_t>(drop - at - 1);
    return program;
}

Clock::duration icmp_probe_rtt(Clock::time_point sent, Clock::time_point received) {
    // Clamped so a receive stamp earlier than the send stamp gives zero, not a negative round
    // trip.
    return received > sent ? received - sent : Clock::duration::zero();
}

std::uint16_t rtt_whole_ms(Clock::duration rtt) {
    // duration_cast truncates: 1.9 ms gives 1, 70 s gives 65535.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
    if (ms <= 0) return 0;
    return ms >= 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(ms);
}

Clock::time_point observe_receive_ready_streak(std::optional<Clock::time_point>& slot, Clock::time_point now) {
    // Only the first call on an empty slot stores now; later calls return that instant until the
    // caller empties the slot.
    if (!slot) slot = now;
    return *slot;
}

}  // namespace quillvane_platform_network::icmp
