/*
 * Turns a whole pcap or pcapng file into packet records, each with a link type, a millisecond
 * timestamp and a copy of the captured bytes. read_capture_file loads the file and picks the
 * format from the first four bytes, read big-endian. It then hands a view of the buffer to the
 * matching walker. Each walker advances block by block and sets truncated when a block's framing
 * runs past the buffer or is malformed, keeping the records read before that point. Reader carries
 * the byte order the walker settled on, and every multi-byte field is read through it.
 */
#include "capture_file_walker.hpp"

#include <fstream>
#include <iterator>
#include <map>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture::test {
namespace {

using quillvane_support::ByteView;

// Reads 16- and 32-bit fields in the walker's chosen byte order; the walkers treat an empty result
// as running past the end of the data.
struct Reader {
    ByteView data;
    bool little_endian = true;
    std::optional<std::uint16_t> u16(std::size_t at) const { return little_endian ? data.u16le(at) : data.u16be(at); }
    std::optional<std::uint32_t> u32(std::size_t at) const { return little_endian ? data.u32le(at) : data.u32be(at); }
};

CaptureFile walk_pcap(ByteView data) {
    CaptureFile file;
    Reader reader{data};
    // The magic is read little-endian. A little-endian file shows 0xA1B2C3D4 (microseconds) or
    // 0xA1B23C4D (nanoseconds); anything else is taken as the byte-swapped form. The dereference
    // relies on read_capture_file having already read these four bytes.
    auto magic = data.u32le(0);
    bool nanoseconds = false;
    if (*magic == 0xA1B2C3D4 || *magic == 0xA1B23C4D) {
        reader.little_endian = true;
        nanoseconds = *magic == 0xA1B23C4D;
    } else {
        reader.little_endian = false;
        // Read big-endian, a big-endian file gives back the unswapped magic, so the same
        // nanosecond test applies.
        nanoseconds = *data.u32be(0) == 0xA1B23C4D;
    }
    // The 24-byte global header ends with the link type at offset 20; a shorter file yields no
    // records and is marked truncated.
    auto linktype = reader.u32(20);
    if (!linktype) {
        file.truncated = true;
        return file;
    }
    // Each record is a 16-byte header (seconds, fraction, captured length, original length)
    // followed by the captured bytes; the original length is never read.
    std::size_t position = 24;
    while (position < data.size()) {
        auto seconds = reader.u32(position);
        auto fraction = reader.u32(position + 4);
        auto captured = reader.u32(position + 8);
        if (!seconds || !fraction || !captured) {
            file.truncated = true;
            break;
        }
        // A captured length reaching past the buffer ends the walk as truncated instead of keeping
        // a short record.
        auto bytes = data.slice(position + 16, *captured);
        if (!bytes) {
            file.truncated = true;
            break;
        }
        CaptureRecord record;
        record.linktype = static_cast<std::int32_t>(*linktype & 0xFFFF);
        // Example: seconds 2 and fraction 500000 in a microsecond file give 2000 + 500 = 2500 ms;
        // a nanosecond file needs fraction 500000000 for the same result.
        record.timestamp_ms = std::uint64_t{*seconds} * 1000 + (nanoseconds ? *fraction / 1000000 : *fraction / 1000);
        record.bytes.assign(bytes->span().begin(), bytes->span().end());
        file.records.push_back(std::move(record));
        position += 16 + *captured;
    }
    return file;
}

CaptureFile walk_pcapng(ByteView data) {
    CaptureFile file;
    Reader reader{data};
    // Maps an interface number to its link type; numbers restart at 0 in each section.
    std::map<std::uint32_t, std::uint16_t> interfaces;
    std::uint32_t next_interface = 0;
    std::size_t position = 0;
    while (position < data.size()) {
        auto type = reader.u32(position);
        // The section header type reads the same in either byte order, so it is recognised before
        // the section's order is known. The byte-order magic at offset 8 then sets the order for
        // this block and the ones after it. An unreadable or unknown magic stops the walk without
        // marking it truncated.
        if (type && *type == 0x0A0D0D0A) {
            auto magic = data.u32le(position + 8);
            if (!magic) break;
            if (*magic == 0x1A2B3C4D) reader.little_endian = true;
            else if (*magic == 0x4D3C2B1A) reader.little_endian = false;
            else break;
            interfaces.clear();
            next_interface = 0;
        }
        auto length = reader.u32(position + 4);
        // Every block is at least 12 bytes (type, length, trailing length) and a multiple of 4;
        // anything else counts as damaged framing.
        if (!type || !length || *length < 12 || *length % 4 != 0) {
            file.truncated = true;
            break;
        }
        auto block = data.slice(position, *length);
        if (!block) {
            file.truncated = true;
            break;
        }
        // The body skips the 8-byte type and length at the front and the 4-byte trailing length; a
        // 12-byte block has an empty body.
        ByteView body = block->sub(8, *length - 12);
        Reader body_reader{body, reader.little_endian};
        if (*type == 1) {
            // Interface description block: interfaces are numbered 0, 1, 2 in the order these
            // blocks appear, each taking its first 16-bit field as link type.
            if (auto linktype = body_reader.u16(0)) interfaces[next_interface++] = *linktype;
        } else if (*type == 6 || *type == 2) {
            // Type 6 stores a 32-bit interface id and type 2 a 16-bit one. Both then hold the
            // timestamp halves at offsets 4 and 8, the captured length at 12 and the packet data
            // at 20.
            auto interface = *type == 6 ? body_reader.u32(0) : std::optional<std::uint32_t>(body_reader.u16(0));
            auto high = body_reader.u32(4);
            auto low = body_reader.u32(8);
            auto captured = body_reader.u32(12);
            if (interface && high && low && captured) {
                // A packet block whose captured length runs past its body is skipped without
                // marking the file truncated.
                if (auto bytes = body.slice(20, *captured)) {
                    CaptureRecord record;
                    auto found = interfaces.find(*interface);
                    record.linktype = found == interfaces.end() ? 1 : found->second;
                    // The 64-bit value divided by 1000 treats it as microseconds, e.g. high 0 and
                    // low 2500000 give 2500 ms.
                    record.timestamp_ms = ((std::uint64_t{*high} << 32) | *low) / 1000;
                    record.bytes.assign(bytes->span().begin(), bytes->span().end());
                    file.records.push_back(std::move(record));
                }
            }
        } else if (*type == 3) {
            // A type-3 block has no interface id or timestamp, so it takes interface 0's link type
            // and keeps timestamp 0. Its declared length is capped by the bytes present, e.g. 1500
            // in a 64-byte body keeps 60 bytes.
            if (auto original = body_reader.u32(0)) {
                std::size_t length = std::min<std::size_t>(*original, body.size() - 4);
                CaptureRecord record;
                auto found = interfaces.find(0);
                record.linktype = found == interfaces.end() ? 1 : found->second;
                auto bytes = body.sub(4, length);
                record.bytes.assign(bytes.span().begin(), bytes.span().end());
                file.records.push_back(std::move(record));
            }
        }
        // Blocks of any other type are stepped over by their length.
        position += *length;
    }
    return file;
}

}  // namespace

std::optional<CaptureFile> read_capture_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened gives no result rather than an empty file.
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ByteView view(data.data(), data.size());
    auto magic = view.u32be(0);
    // Files shorter than four bytes give no result.
    if (!magic) return std::nullopt;
    // The pcapng section type reads the same in both byte orders. The four pcap cases are the
    // microsecond and nanosecond magics seen from either byte order, and walk_pcap works out which
    // one it has.
    switch (*magic) {
        case 0x0A0D0D0A: {
            CaptureFile file = walk_pcapng(view);
            return file;
        }
        case 0xD4C3B2A1:
        case 0x4D3CB2A1:
        case 0xA1B2C3D4:
        case 0xA1B23C4D:
            return walk_pcap(view);
        default:
            return std::nullopt;
    }
}

}  // namespace quillvane_capture::test
