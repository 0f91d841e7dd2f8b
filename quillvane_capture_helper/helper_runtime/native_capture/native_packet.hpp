// The per-record metadata of the native capture: which interface a record came from, in
// which direction, and where its IP packet starts. Two forms reach the same decoding: the
// platform's per-packet metadata header (decoded and kept for its byte layout), and, on
// Linux, the LINUX_SLL2 cooked header that the capture source puts before every record
// (interface index, packet type, protocol). Decoding borrows the record's bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quillvane_capture/packet.hpp"
#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

using quillvane_support::ByteView;

// Protocol family codes of the metadata header (the platform's values, not Linux's).
inline constexpr std::uint32_t METADATA_FAMILY_INET = 2;
inline constexpr std::uint32_t METADATA_FAMILY_INET6 = 30;
// The shortest metadata header.
inline constexpr std::size_t METADATA_HEADER_MIN = 52;
// Link types of the frame behind the metadata.
inline constexpr std::uint32_t METADATA_LINK_NULL = 0;
inline constexpr std::uint32_t METADATA_LINK_ETHERNET = 1;
inline constexpr std::uint32_t METADATA_LINK_RAW = 12;
// The length of a LINUX_SLL2 header.
inline constexpr std::size_t SLL2_HEADER_LEN = 20;

// One decoded record; lives only while the record's bytes do.
struct NativePacket {
    quillvane_capture::packet::ParsedPacketFrame frame;
    std::optional<std::string_view> interface;
    // The chosen bytes hold one whole IP packet and their position was unambiguous.
    bool complete = false;
    // Received (true) or sent (false); absent when the record says neither or both.
    std::optional<bool> inbound;
};

// What the metadata says about one record, whichever header carried it.
struct RecordMetadata {
    std::uint32_t follows = 1;  // 0: nothing to decode; 1: a link-layer frame
    std::uint32_t link_type = 0;
    std::optional<std::string_view> interface;
    std::optional<bool> inbound;
    std::uint32_t family = 0;
    // Frame bytes before the network-layer packet, as the platform counts them.
    std::uint32_t pre_length = 0;
    ByteView frame;
};

enum class DecodeStatus : std::uint8_t { Packet, Skipped, Malformed };

struct DecodeResult {
    DecodeStatus status = DecodeStatus::Malformed;
    NativePacket packet;  // meaningful for DecodeStatus::Packet only

    static DecodeResult skipped() { return {DecodeStatus::Skipped, {}}; }
    static DecodeResult malformed() { return {DecodeStatus::Malformed, {}}; }
};

// Reads the platform's metadata header at the start of `record` (its captured bytes); none
// when the header is malformed (short, a header length below 52 or past the frame, the
// unsupported-layout flag, a post-length past the record).
std::optional<RecordMetadata> read_metadata_header(ByteView record);

// Finds and parses the network-layer packet of a frame by its metadata: the link layer's
// own position and the platform's pre-length, chosen as the platform's header rules say.
DecodeResult decode_metadata(const RecordMetadata& metadata);

// The metadata header and the frame behind it.
DecodeResult decode_pktap(ByteView record);

// True when `bytes` begin with one whole IPv4 or IPv6 packet (header within its declared
// total, total within the bytes; an IPv6 packet without payload only with next header 59).
bool has_complete_ip_packet(ByteView bytes);

// True for an Ethernet IPv4 ARP request or reply whose sender is the frame's source; the ARP
// body starts two bytes after the ethertype at `ethertype_at`.
bool is_ethernet_ipv4_arp(ByteView frame, std::size_t ethertype_at);

// Names of interfaces by index, read in one enumeration and refreshed every few seconds, so
// no record pays for a lookup. An index it does not know (an interface that appeared since)
// makes it read them again at once, and again at most once a second for that index. An
// enumeration that fails leaves the names it knew in place.
class InterfaceNames {
public:
    using Entry = std::pair<std::uint32_t, std::string>;
    // Every interface, or none when they cannot be enumerated.
    using Lister = std::function<std::optional<std::vector<Entry>>()>;

    static constexpr std::uint64_t REFRESH_MS = 5000;
    static constexpr std::uint64_t MISS_REFRESH_MS = 1000;
    static constexpr std::size_t MAX_REMEMBERED_MISSES = 64;

    explicit InterfaceNames(Lister lister = list_system_interfaces) : lister_(std::move(lister)) {}

    // The name of interface `index` at monotonic time `now_ms`; the view lives until the
    // next call.
    std::optional<std::string_view> name(std::uint32_t index, std::uint64_t now_ms);

    // Every interface of this network namespace (if_nameindex); none when it fails.
    static std::optional<std::vector<Entry>> list_system_interfaces();

private:
    void refresh(std::uint64_t now_ms);

    Lister lister_;
    absl::flat_hash_map<std::uint32_t, std::string> names_;
    std::optional<std::uint64_t> refreshed_ms_;
    // Unknown indexes and when they last caused a read.
    absl::flat_hash_map<std::uint32_t, std::uint64_t> misses_;
};

// Builds the metadata of a LINUX_SLL2 record: IPv4 and IPv6 by the protocol field (others
// skipped), received for packets to this host, broadcast or multicast, sent for outgoing
// ones, skipped for packets to another host, no direction for other types; the interface
// from its index.
// A record that is not decoded further gives its status (skipped or malformed).
std::expected<RecordMetadata, DecodeStatus> read_sll2_header(ByteView record, InterfaceNames& names,
                                                             std::uint64_t now_ms);

// The LINUX_SLL2 record decoded like a metadata record.
DecodeResult decode_sll2(ByteView record, InterfaceNames& names, std::uint64_t now_ms);

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
