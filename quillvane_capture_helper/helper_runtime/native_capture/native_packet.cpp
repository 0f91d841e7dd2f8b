/*
 * Decodes captured records into packet frames with their interface and direction. Two record
 * layouts are read: a metadata header, and an SLL2 header whose interface index is turned into a
 * name through InterfaceNames. Both become a RecordMetadata that decode_metadata handles alike. It
 * runs link_pass to find where the network layer starts, reconciles that position with the
 * platform's pre-length, parses the frame there, and marks it complete only when
 * has_complete_ip_packet finds the whole IP packet. InterfaceNames caches the system's
 * index-to-name table and refreshes it on a timer and on misses.
 */
#include "quillvane_capture_helper/helper_runtime/native_capture/native_packet.hpp"

#include <net/if.h>

#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

namespace {

using quillvane_capture::packet::ParsedPacketFrame;

// The metadata header's fields (all little-endian unsigned 32-bit but the name).
constexpr std::size_t HEADER_LENGTH_AT = 0;
// Byte offsets into the metadata header; the interface name field spans 24 bytes from offset 12.
constexpr std::size_t FOLLOWS_AT = 4;
constexpr std::size_t LINK_TYPE_AT = 8;
constexpr std::size_t INTERFACE_AT = 12;
constexpr std::size_t INTERFACE_FIELD_LEN = 24;
constexpr std::size_t FLAGS_AT = 36;
constexpr std::size_t FAMILY_AT = 40;
constexpr std::size_t PRE_LENGTH_AT = 44;
constexpr std::size_t POST_LENGTH_AT = 48;
constexpr std::uint32_t UNSUPPORTED_LAYOUT_FLAG = 0x80000;
// The low two flag bits give the direction; the other two values leave it unknown.
constexpr std::uint32_t DIRECTION_MASK = 0x3;
constexpr std::uint32_t DIRECTION_IN = 1;
constexpr std::uint32_t DIRECTION_OUT = 2;

// Link types that link_pass always rejects as malformed.
constexpr std::uint32_t LINK_NESTED_METADATA = 149;
constexpr std::uint32_t LINK_NESTED_METADATA_ALT = 258;

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr std::uint16_t ETHERTYPE_ARP = 0x0806;
constexpr std::size_t ETHERNET_HEADER_LEN = 14;
constexpr std::size_t VLAN_TAG_LEN = 4;

// LINUX_SLL2 packet types.
constexpr std::uint8_t SLL_HOST = 0;
constexpr std::uint8_t SLL_BROADCAST = 1;
constexpr std::uint8_t SLL_MULTICAST = 2;
constexpr std::uint8_t SLL_OTHERHOST = 3;
constexpr std::uint8_t SLL_OUTGOING = 4;

// Tag types that each put 4 more bytes before the next ethertype.
bool is_vlan_tag(std::uint16_t ethertype) { return ethertype == 0x8100 || ethertype == 0x9100 || ethertype == 0x88A8; }

// The IP version a family code allows at the pre-length; 0 for other families.
std::uint8_t family_version(std::uint32_t family) {
    if (family == METADATA_FAMILY_INET) return 4;
    if (family == METADATA_FAMILY_INET6) return 6;
    return 0;
}

bool carries_version(ByteView frame, std::size_t at, std::uint8_t version) {
    auto byte = frame.u8(at);
    // The high nibble of the byte at `at` is the IP version.
    return byte && (*byte >> 4) == version;
}

// A plausible IP header starts at `at`: IPv4 with its whole header present, or IPv6 with its
// fixed header present.
bool plausible_ip_header(ByteView frame, std::size_t at) {
    auto first = frame.u8(at);
    if (!first) return false;
    const std::size_t available = frame.size() - at;
    // Example: 0x45 means a 20-byte header, so 20 bytes must remain; 0x4F needs 60.
    if (*first >= 0x45 && *first <= 0x4F) return available >= 4u * (*first & 0x0F);
    return (*first >> 4) == 6 && available >= 40;
}

std::optional<std::string_view> interface_name_field(ByteView field) {
    const std::string_view bytes = field.as_chars();
    const std::size_t nul = bytes.find('\0');
    // The name runs to the first NUL; an empty name, or a field with no NUL within its 24 bytes,
    // gives no name.
    if (nul == 0 || nul == std::string_view::npos) return std::nullopt;
    const std::string_view name = bytes.substr(0, nul);
    if (!quillvane_support::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// Where the link pass ended: the network-layer position P, the end of the link header H
// (when the link layer told it), and whether the link layer named its own header end (E).
struct LinkPass {
    std::size_t position = 0;
    std::optional<std::size_t> header_end;
    bool header_end_known = false;
};

struct LinkPassOutcome {
    std::optional<LinkPass> pass;
    DecodeStatus status = DecodeStatus::Malformed;  // when there is no pass
};

// `ends` gives no position and carries its status; `at` gives a position with status Packet.
LinkPassOutcome ends(DecodeStatus status) { return {std::nullopt, status}; }
LinkPassOutcome at(std::size_t position, std::optional<std::size_t> header_end, bool header_end_known) {
    return {LinkPass{position, header_end, header_end_known}, DecodeStatus::Packet};
}

// Chooses the network-layer position from the link type; when the link layer gives no usable
// position, has_fallback lets the platform's pre-length stand in, and without it the result is
// family_default or Malformed.
LinkPassOutcome link_pass(const RecordMetadata& m, bool has_fallback, DecodeStatus family_default) {
    const ByteView frame = m.frame;
    const std::size_t f = frame.size();
    const std::size_t pre = m.pre_length;
    switch (m.link_type) {
        // Raw records start at the network layer, with no link header.
        case METADATA_LINK_RAW: return at(0, std::nullopt, false);
        case METADATA_LINK_NULL: {
            if (f < 4) return ends(DecodeStatus::Malformed);
            // The 4-byte NULL header holds the family, read little-endian; for an IP family the
            // byte after it must show the matching version.
            const std::uint8_t version = family_version(*frame.u32le(0));
            if (version != 0) {
                if (f > 4 && carries_version(frame, 4, version)) return at(4, 4, true);
                if (has_fallback) return at(pre, 4, true);
                return ends(DecodeStatus::Malformed);
            }
            // A non-IP family leaves only the pre-length, when it is usable.
            if (has_fallback) return at(pre, std::nullopt, false);
            return ends(family_default);
        }
        case METADATA_LINK_ETHERNET: break;
        // Nested metadata link types are never decoded.
        case LINK_NESTED_METADATA:
        case LINK_NESTED_METADATA_ALT: return ends(DecodeStatus::Malformed);
        default:
            if (has_fallback) return at(pre, std::nullopt, false);
            return ends(DecodeStatus::Malformed);
    }

    if (f < ETHERNET_HEADER_LEN) {
        if (has_fallback) return at(pre, std::nullopt, false);
        return ends(DecodeStatus::Malformed);
    }
    std::size_t ethertype_at = 12;
    std::size_t l3 = ETHERNET_HEADER_LEN;
    std::uint16_t ethertype = *frame.u16be(ethertype_at);
    std::size_t tags = 0;
    // Example: one 802.1Q tag moves the ethertype from offset 12 to 16 and the network layer from
    // 14 to 18.
    while (is_vlan_tag(ethertype)) {
        // A tag cut off by the frame's end leaves only the fallback.
        if (l3 + VLAN_TAG_LEN > f) {
            if (has_fallback) return at(pre, std::nullopt, true);
            return ends(DecodeStatus::Malformed);
        }
        ethertype_at += VLAN_TAG_LEN;
        l3 += VLAN_TAG_LEN;
        ethertype = *frame.u16be(ethertype_at);
        ++tags;
    }
    // Used when the ethertype is neither IP nor a handled ARP case; the header end counts as known
    // only when tags were walked.
    auto fall_back = [&](bool header_end_known) {
        if (has_fallback) return at(pre, l3, header_end_known);
        return ends(family_default);
    };
    if (ethertype == ETHERTYPE_IPV4 || ethertype == ETHERTYPE_IPV6) {
        const std::uint8_t version = ethertype == ETHERTYPE_IPV4 ? 4 : 6;
        // The network layer must start with the version that the ethertype names.
        if (l3 < f && carries_version(frame, l3, version)) return at(l3, l3, true);
        if (has_fallback) return at(pre, l3, true);
        return ends(DecodeStatus::Malformed);
    }
    if (ethertype == ETHERTYPE_ARP) {
        // ARP where the platform points at the end of the link header is skipped.
        if (l3 == pre) return ends(DecodeStatus::Skipped);
        if (pre == 0) {
            // At pre-length 0, a well-formed IPv4-over-Ethernet ARP is skipped, unless the record
            // also reads as a complete IP packet from offset 0, in which case it is malformed.
            if (is_ethernet_ipv4_arp(frame, ethertype_at)) {
                const bool fallback_complete = has_fallback && has_complete_ip_packet(frame.sub(pre));
                return ends(fallback_complete ? DecodeStatus::Malformed : DecodeStatus::Skipped);
            }
        } else if (tags > 0 && l3 > pre && is_ethernet_ipv4_arp(frame, ethertype_at)) {
            return ends(DecodeStatus::Skipped);
        }
    }
    return fall_back(tags > 0);
}

DecodeResult packet_result(ParsedPacketFrame frame, bool complete, const RecordMetadata& m) {
    DecodeResult result;
    result.status = DecodeStatus::Packet;
    result.packet.frame = std::move(frame);
    result.packet.complete = complete;
    result.packet.interface = m.interface;
    result.packet.inbound = m.inbound;
    return result;
}

}  // namespace

std::optional<RecordMetadata> read_metadata_header(ByteView record) {
    const std::size_t length = record.size();
    // Example: a 100-byte record with header length 60 and post length 10 passes and yields a
    // 30-byte frame from offset 60; header length 95 would fail since 95 > 100 - 10.
    if (length < METADATA_HEADER_MIN) return std::nullopt;
    const std::uint32_t header_length = *record.u32le(HEADER_LENGTH_AT);
    const std::uint32_t flags = *record.u32le(FLAGS_AT);
    const std::uint32_t post_length = *record.u32le(POST_LENGTH_AT);
    // post_length is checked against length first, so length - post_length cannot wrap.
    if (header_length < METADATA_HEADER_MIN || (flags & UNSUPPORTED_LAYOUT_FLAG) != 0 || post_length > length ||
        header_length > length - post_length) {
        return std::nullopt;
    }
    RecordMetadata m;
    m.follows = *record.u32le(FOLLOWS_AT);
    m.link_type = *record.u32le(LINK_TYPE_AT);
    // A bad name leaves the interface empty rather than rejecting the record.
    m.interface = interface_name_field(*record.slice(INTERFACE_AT, INTERFACE_FIELD_LEN));
    const std::uint32_t direction = flags & DIRECTION_MASK;
    // Direction values other than in and out leave inbound unset.
    if (direction == DIRECTION_IN) m.inbound = true;
    if (direction == DIRECTION_OUT) m.inbound = false;
    m.family = *record.u32le(FAMILY_AT);
    m.pre_length = *record.u32le(PRE_LENGTH_AT);
    m.frame = *record.slice(header_length, length - post_length - header_length);
    return m;
}

DecodeResult decode_metadata(const RecordMetadata& m) {
    // A record that follows nothing is skipped; values other than 0 and 1 are malformed.
    if (m.follows == 0) return DecodeResult::skipped();
    if (m.follows != 1) return DecodeResult::malformed();
    // Without a usable position, IP families are malformed and other families are skipped.
    const DecodeStatus family_default =
        family_version(m.family) != 0 ? DecodeStatus::Malformed : DecodeStatus::Skipped;
    const ByteView frame = m.frame;
    const std::size_t f = frame.size();
    const std::size_t pre = m.pre_length;
    const std::uint8_t version = family_version(m.family);
    // The pre-length is a fallback only when it points inside the frame at a byte showing the
    // family's IP version.
    const bool has_fallback = version != 0 && pre < f && carries_version(frame, pre, version);

    const LinkPassOutcome outcome = link_pass(m, has_fallback, family_default);
    if (!outcome.pass) return outcome.status == DecodeStatus::Skipped ? DecodeResult::skipped() : DecodeResult::malformed();
    const LinkPass pass = *outcome.pass;
    const std::size_t p = pass.position;

    auto parse_at = [&](std::size_t position) { return ParsedPacketFrame::from_l3(frame.sub(position), f); };
    auto complete_at = [&](std::size_t position) { return has_complete_ip_packet(frame.sub(position)); };

    auto a = parse_at(p);
    // Example: Ethernet with its IPv4 header at 14 and a pre-length of 0 whose byte also shows
    // version 4 gives p = 14 and pre = 0, so both positions are tried.
    if (has_fallback && p != pre && pass.header_end_known && pass.header_end == p) {
        // The link layer and the platform name two different plausible positions.
        if (pre != 0 && pre < p && a) return packet_result(std::move(*a), complete_at(p), m);
        auto b = parse_at(pre);
        if (!b) {
            if (a) return packet_result(std::move(*a), complete_at(p), m);
            return DecodeResult::malformed();
        }
        // When both positions parse, the link position is used but never marked complete.
        if (a) return packet_result(std::move(*a), false, m);
        bool complete;
        // With only the pre-length parsing, it is complete only when pre is not inside the link
        // header and nothing plausible starts at p.
        if (pre != 0 && pre < p) {
            complete = false;
        } else if (p < f && plausible_ip_header(frame, p)) {
            complete = false;
        } else {
            complete = complete_at(pre);
        }
        return packet_result(std::move(*b), complete, m);
    }
    if (!a) return DecodeResult::malformed();
    // A position before the link header's end means the fallback cut into the link header, so the
    // packet is not complete.
    const bool cut_inside_link_header = p != 0 && pass.header_end_known && pass.header_end && p < *pass.header_end;
    return packet_result(std::move(*a), cut_inside_link_header ? false : complete_at(p), m);
}

DecodeResult decode_pktap(ByteView record) {
    auto metadata = read_metadata_header(record);
    if (!metadata) return DecodeResult::malformed();
    return decode_metadata(*metadata);
}

bool has_complete_ip_packet(ByteView bytes) {
    auto first = bytes.u8(0);
    if (!first) return false;
    std::size_t header_len = 0;
    std::uint64_t total = 0;
    if (*first >= 0x45 && *first <= 0x4F) {
        header_len = 4u * (*first & 0x0F);
        if (bytes.size() < header_len) return false;
        // IPv4 keeps its total length at offset 2; IPv6 adds its fixed 40 bytes to the payload
        // length at offset 4.
        total = *bytes.u16be(2);
    } else if ((*first >> 4) == 6) {
        header_len = 40;
        if (bytes.size() < header_len) return false;
        const std::uint16_t payload_len = *bytes.u16be(4);
        // A zero IPv6 payload length is accepted only with that next-header value at offset 6.
        if (payload_len == 0 && *bytes.u8(6) != 59) return false;
        total = std::uint64_t{payload_len} + 40;
    } else {
        return false;
    }
    // Example: a 20-byte IPv4 header with total length 60 needs 60 bytes; 59 fails, and trailing
    // bytes beyond 60 are allowed.
    return header_len <= total && total <= bytes.size();
}

bool is_ethernet_ipv4_arp(ByteView frame, std::size_t ethertype_at) {
    // The 28-byte body after the ethertype must exist; its fields must show Ethernet hardware,
    // IPv4 protocol, address lengths 6 and 4, opcode 1 or 2, and a sender hardware address equal
    // to the frame's source address at offset 6.
    auto body = frame.slice(ethertype_at + 2, 28);
    if (!body) return false;
    auto source = frame.slice(6, 6);
    auto sender = body->slice(8, 6);
    return source && *body->u16be(0) == 1 && *body->u16be(2) == 0x0800 && *body->u8(4) == 6 && *body->u8(5) == 4 &&
           (*body->u16be(6) == 1 || *body->u16be(6) == 2) && sender->equals(*source);
}

std::optional<std::vector<InterfaceNames::Entry>> InterfaceNames::list_system_interfaces() {
    std::vector<Entry> entries;
    struct if_nameindex* list = ::if_nameindex();
    // Failure gives none, which refresh treats as no news.
    if (list == nullptr) return std::nullopt;
    // The list ends at an entry with index 0 or no name.
    for (const struct if_nameindex* entry = list; entry->if_index != 0 && entry->if_name != nullptr; ++entry) {
        entries.emplace_back(entry->if_index, entry->if_name);
    }
    ::if_freenameindex(list);
    return entries;
}

void InterfaceNames::refresh(std::uint64_t now_ms) {
    // A failed enumeration (no memory, no descriptor left) says nothing about the interfaces:
    // the names known so far stay, and the next try comes at the usual time.
    if (auto listed = lister_()) {
        names_.clear();
        for (auto& [index, name] : *listed) names_.insert_or_assign(index, std::move(name));
    }
    refreshed_ms_ = now_ms;
}

std::optional<std::string_view> InterfaceNames::name(std::uint32_t index, std::uint64_t now_ms) {
    // A clock that went back counts as no time passed, so it never forces a refresh.
    auto since_refresh = [&] { return now_ms > *refreshed_ms_ ? now_ms - *refreshed_ms_ : 0; };
    if (!refreshed_ms_ || since_refresh() >= REFRESH_MS) refresh(now_ms);
    auto it = names_.find(index);
    if (it == names_.end()) {
        auto miss = misses_.find(index);
        // A miss refreshes at once when the index is new, its last miss is MISS_REFRESH_MS or more
        // old, or the clock went back.
        if (miss == misses_.end() || now_ms < miss->second || now_ms - miss->second >= MISS_REFRESH_MS) {
            // Bounded: indexes that keep missing come back at most once a second each.
            if (misses_.size() >= MAX_REMEMBERED_MISSES) misses_.clear();
            misses_.insert_or_assign(index, now_ms);
            refresh(now_ms);
            it = names_.find(index);
        }
    }
    if (it == names_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::expected<RecordMetadata, DecodeStatus> read_sll2_header(ByteView record, InterfaceNames& names,
                                                             std::uint64_t now_ms) {
    if (record.size() < SLL2_HEADER_LEN) return std::unexpected(DecodeStatus::Malformed);
    RecordMetadata m;
    // The protocol field at offset 0 is big-endian; only IPv4 and IPv6 records are decoded, others
    // are skipped.
    const std::uint16_t protocol = *record.u16be(0);
    if (protocol == ETHERTYPE_IPV4) {
        m.family = METADATA_FAMILY_INET;
    } else if (protocol == ETHERTYPE_IPV6) {
        m.family = METADATA_FAMILY_INET6;
    } else {
        return std::unexpected(DecodeStatus::Skipped);
    }
    // The packet type at offset 10 sets the direction; packets to other hosts are skipped and
    // unknown types leave it unset.
    switch (*record.u8(10)) {
        case SLL_HOST:
        case SLL_BROADCAST:
        case SLL_MULTICAST: m.inbound = true; break;
        case SLL_OUTGOING: m.inbound = false; break;
        case SLL_OTHERHOST: return std::unexpected(DecodeStatus::Skipped);
        default: break;
    }
    m.follows = 1;
    // The payload follows the SLL2 header directly at the network layer, so a raw link type with
    // pre-length 0 sends decode_metadata straight to offset 0.
    m.link_type = METADATA_LINK_RAW;
    // The interface index at offset 4 is looked up; an unknown index leaves the name empty.
    m.interface = names.name(*record.u32be(4), now_ms);
    m.pre_length = 0;
    m.frame = record.sub(SLL2_HEADER_LEN);
    return m;
}

DecodeResult decode_sll2(ByteView record, InterfaceNames& names, std::uint64_t now_ms) {
    auto metadata = read_sll2_header(record, names, now_ms);
    if (!metadata) return metadata.error() == DecodeStatus::Skipped ? DecodeResult::skipped() : DecodeResult::malformed();
    return decode_metadata(*metadata);
}

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
