/*
 * Splits an ICMP error message into its quoted datagram and its extension structure, and decodes
 * that structure. split_icmp_error works on the whole message. parse_extensions then walks the
 * objects of the extension part: class 1 objects go through parse_mpls, which reads 4-byte entries
 * with parse_mpls_member, and other classes are kept as raw bytes.
 */
#include "vorrel-core/net/extension.hpp"

namespace vorrel_core::net::extension {

using quillvane_support::ByteView;

Expected<probe::MplsLabelStackMember> parse_mpls_member(ByteView bytes) {
    if (bytes.size() < 4)
        return fail(error::Error::packet(PacketError::insufficient("MplsLabelStackMemberPacket", 4, bytes.size())));
    const std::uint8_t b0 = *bytes.u8(0), b1 = *bytes.u8(1), b2 = *bytes.u8(2), b3 = *bytes.u8(3);
    probe::MplsLabelStackMember m;
    // The 20-bit label spans byte 0, byte 1 and the high nibble of byte 2; e.g. bytes 00 01 41 FF
    // give label 20, exp 0, bos 1 and ttl 255.
    m.label = (std::uint32_t{b0} << 12) | (std::uint32_t{b1} << 4) | (b2 >> 4);
    m.exp = (b2 >> 1) & 7;
    m.bos = b2 & 1;
    m.ttl = b3;
    return m;
}

namespace {

Expected<probe::MplsLabelStack> parse_mpls(ByteView payload) {
    if (payload.size() < 4)
        return fail(error::Error::packet(PacketError::insufficient("MplsLabelStackPacket", 4, payload.size())));
    probe::MplsLabelStack stack;
    // The walk ends at the bottom-of-stack entry; fewer than 4 leftover bytes are ignored.
    for (std::size_t offset = 0; payload.has(offset, 4); offset += 4) {
        auto member = parse_mpls_member(payload.sub(offset, 4));
        if (!member) return std::unexpected(member.error());
        stack.members.push_back(*member);
        if (member->bos) break;
    }
    return stack;
}

}  // namespace

Expected<probe::Extensions> parse_extensions(ByteView bytes) {
    if (bytes.size() < 4)
        return fail(error::Error::packet(PacketError::insufficient("ExtensionsPacket", 4, bytes.size())));
    probe::Extensions result;
    // The version sits in the high nibble of byte 0; bytes 2-3 are not read.
    if ((*bytes.u8(0) >> 4) != 2) return result;
    std::size_t offset = 4;
    while (bytes.has(offset, 4)) {
        const std::size_t remaining = bytes.size() - offset;
        const std::size_t length = *bytes.u16be(offset);
        // An object's length includes its own 4-byte header, so a length below 4 would not advance
        // the walk.
        if (length < 4 || length > remaining) break;
        ByteView object = bytes.sub(offset, length);
        const std::uint8_t class_num = *object.u8(2);
        const std::uint8_t class_subtype = *object.u8(3);
        ByteView payload = object.sub(4);
        if (class_num == 1) {
            auto stack = parse_mpls(payload);
            // An MPLS object with fewer than 4 payload bytes fails the whole parse, and objects
            // read before it are dropped.
            if (!stack) return std::unexpected(stack.error());
            result.extensions.emplace_back(std::move(*stack));
        } else {
            probe::UnknownExtension unknown;
            unknown.class_num = class_num;
            unknown.class_subtype = class_subtype;
            unknown.bytes.assign(payload.span().begin(), payload.span().end());
            result.extensions.emplace_back(std::move(unknown));
        }
        offset += length;
    }
    return result;
}

}  // namespace vorrel_core::net::extension

namespace vorrel_core::net::extension {

IcmpErrorParts split_icmp_error(ByteView message, std::size_t length_offset, std::size_t word_size) {
    const std::size_t n = message.size();
    const ByteView all = message.sub(8);
    const std::size_t b = all.size();
    const std::size_t length = message.u8(length_offset).value_or(0);
    const std::size_t d = length * word_size;
    // There is an extension only when more than 128 bytes follow the 8-byte header and the
    // declared datagram fits in them; otherwise everything after the header is datagram.
    if (b < 129 || b < d) return {all, std::nullopt};
    if (d > 128) {
        // Since b >= d here, n >= 8 + d, so the subtraction cannot wrap; e.g. an ICMPv6 length of
        // 20 words gives d = 160, and a 180-byte message splits at byte 168 with 12 extension
        // bytes.
        if (n - (8 + d) >= 4) return {all.first(d), message.sub(8 + d)};
        return {all, std::nullopt};
    }
    IcmpErrorParts parts;
    // A declared length of 128 or less, including 0, puts the extension at the fixed byte 136; a
    // 137- to 139-byte message keeps all its bytes as datagram.
    if (n >= 136 && n - 136 >= 4) parts.extension = message.sub(136);
    if ((n & ~std::size_t{3}) == 136) {
        parts.datagram = all;
    } else {
        parts.datagram = all.first(length != 0 ? d : 128);
    }
    return parts;
}

}  // namespace vorrel_core::net::extension
