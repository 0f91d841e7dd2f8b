/*
 * Reads a pcap or pcapng byte stream from a source, turns each packet record into a link type, a
 * view of its captured bytes and a millisecond time, and passes them to a handler in stream order.
 * read_packet_capture_stream looks at the first four bytes to pick the pcap or the pcapng reader.
 * Both readers pull bytes through one BufferedInput, which hands out views into its own buffer
 * where it can and copies into a reusable RecordBuffer where it cannot. A view lasts only until
 * the next read, so a handler must finish with it before returning. ingest_pcap_stream connects a
 * file descriptor to this reader and sends each packet to ingest_packet_capture_frame.
 */
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

using quillvane_support::ByteView;
using quillvane_support::error;
using quillvane_support::Result;

namespace {

// The error text for a stream that ends inside a header, body or trailer. A stream that ends
// exactly between records ends normally instead.
constexpr std::string_view TRUNCATED = "truncated packet stream";
// Its bytes read the same in either order, so it is compared with a little-endian load before the
// section's byte order is known.
constexpr std::uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;
constexpr std::uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;
// Every pcapng block has an 8-byte type-and-length header and a 4-byte trailing length. So 12 is
// both the smallest block and the amount subtracted from a block length to get its body size.
constexpr std::uint32_t PCAPNG_MIN_BLOCK = 12;
constexpr std::uint32_t BLOCK_INTERFACE_DESCRIPTION = 1;
constexpr std::uint32_t BLOCK_OBSOLETE_PACKET = 2;
constexpr std::uint32_t BLOCK_SIMPLE_PACKET = 3;
constexpr std::uint32_t BLOCK_ENHANCED_PACKET = 6;
constexpr std::uint16_t OPTION_END = 0;
constexpr std::uint16_t OPTION_IF_TSRESOL = 9;
// The if_tsresol value used when an interface gives none; pcapng_timestamp_ms takes a direct
// division by 1000 for it.
constexpr std::uint8_t MICROSECONDS = 6;

// Reads four raw bytes as an unsigned 32-bit value in the requested order, for arrays that are not
// ByteViews; the caller must provide four readable bytes.
std::uint32_t load32(const std::uint8_t* bytes, bool big_endian) {
    if (big_endian) {
        return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
               bytes[3];
    }
    return (std::uint32_t{bytes[3]} << 24) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[1]} << 8) |
           bytes[0];
}

// These dereference the view's result without checking it, so the caller must already have checked
// the view's size, as handle_packet_block and interface_resolution do.
std::uint32_t view32(ByteView view, std::size_t offset, bool big_endian) {
    return *(big_endian ? view.u32be(offset) : view.u32le(offset));
}

std::uint16_t view16(ByteView view, std::size_t offset, bool big_endian) {
    return *(big_endian ? view.u16be(offset) : view.u16le(offset));
}

// A buffer that only grows and never clears what it already holds, reused for every record.
class RecordBuffer {
public:
    // The pointer stays valid until a later call asks for more than the current capacity. Growing
    // discards the old bytes rather than copying them, and the new bytes start uninitialised, so
    // callers must fill every byte they read back.
    std::uint8_t* reserve(std::size_t size) {
        if (size > capacity_) {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            capacity_ = size;
        }
        return data_.get();
    }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

// What a read of a fixed number of bytes found.
enum class Fill { Complete, EndBeforeFirstByte };

// The source behind one fixed input buffer.
class BufferedInput {
public:
    // Only a reference is held, so the source must outlive the input; position_ and end_ mark the
    // unread part of buffer_.
    explicit BufferedInput(CaptureStreamSource& source) : source_(source) {}

    // Exactly `size` bytes into `into`: Complete, EndBeforeFirstByte when the stream ended
    // before any of them, the error "truncated packet stream" when it ended within them, or
    // the source's error.
    Result<Fill> read_exact(std::uint8_t* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            // Buffered bytes are always used first, so the direct read below happens only once the
            // buffer is empty, which keeps the stream order.
            if (position_ == end_) {
                // A large remainder goes straight to its place, past the input buffer.
                if (size - done >= buffer_.size()) {
                    auto got = source_.read_some({into + done, size - done});
                    if (!got) return error(got.error());
                    // A zero-byte read is the end of the stream; done tells whether it came before
                    // the requested bytes or inside them.
                    if (*got == 0) return ended(done);
                    done += *got;
                    continue;
                }
                auto got = source_.read_some(buffer_);
                if (!got) return error(got.error());
                if (*got == 0) return ended(done);
                position_ = 0;
                end_ = *got;
            }
            // Copies as much as both the request and the buffer allow: with 16 requested and 10
            // buffered, it copies 10 and loops to refill for the other 6.
            const std::size_t take = std::min(size - done, end_ - position_);
            std::memcpy(into + done, buffer_.data() + position_, take);
            position_ += take;
            done += take;
        }
        return Fill::Complete;
    }

    // Exactly `size` bytes as a view valid until the next read: into the input buffer when
    // they are all there already (no copy), otherwise read into `spill`. The end of the
    // stream within them is the error "truncated packet stream".
    Result<ByteView> take(std::size_t size, RecordBuffer& spill) {
        // A zero size always counts as buffered and gives an empty view.
        if (buffered(size)) {
            const ByteView view(buffer_.data() + position_, size);
            position_ += size;
            return view;
        }
        // Some of the bytes may already be buffered; read_exact copies those first and then reads
        // the rest, so spill ends up holding the whole record in one piece.
        std::uint8_t* into = spill.reserve(size);
        auto fill = read_exact(into, size);
        if (!fill) return error(fill.error());
        if (*fill == Fill::EndBeforeFirstByte && size != 0) return error(std::string(TRUNCATED));
        return ByteView(into, size);
    }

    // Whether the next `size` bytes are all in the input buffer already.
    bool buffered(std::size_t size) const { return end_ - position_ >= size; }

private:
    // An end with nothing read yet is a clean end; an end after a partial read is truncation.
    static Result<Fill> ended(std::size_t done) {
        if (done == 0) return Fill::EndBeforeFirstByte;
        return error(std::string(TRUNCATED));
    }

    CaptureStreamSource& source_;
    // On the heap: the reader runs on threads whose stacks need not hold it.
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(PACKET_CAPTURE_INPUT_BUFFER);
    std::size_t position_ = 0;
    std::size_t end_ = 0;
};

// A read that must complete: the end of the stream counts as truncation.
Result<void> read_required(BufferedInput& input, std::uint8_t* into, std::size_t size) {
    auto fill = input.read_exact(into, size);
    if (!fill) return error(fill.error());
    if (*fill == Fill::EndBeforeFirstByte && size != 0) return error(std::string(TRUNCATED));
    return {};
}

// ---- pcap ----

Result<void> read_pcap(BufferedInput& input, const std::array<std::uint8_t, 4>& magic,
                       const CaptureStreamPacketHandler& handler) {
    // The global header after the four magic bytes already read; this array holds the snap length
    // at offset 12 and the link type at offset 16.
    std::array<std::uint8_t, 20> header{};
    if (auto read = read_required(input, header.data(), header.size()); !read) {
        return error(fmt::format("failed reading pcap global header: {}", read.error()));
    }
    bool big_endian = false;
    bool nanoseconds = false;
    // Read big-endian, a magic written in big-endian order appears as is (0xA1B2C3D4 or
    // 0xA1B23C4D), and one written little-endian appears byte-swapped. The 3C4D variants set
    // nanosecond fractions.
    const std::uint32_t as_big = load32(magic.data(), true);
    switch (as_big) {
        case 0xD4C3B2A1: break;
        case 0x4D3CB2A1: nanoseconds = true; break;
        case 0xA1B2C3D4: big_endian = true; break;
        case 0xA1B23C4D: big_endian = nanoseconds = true; break;
        default:
            return error(fmt::format("unsupported pcap magic: 0x{:08x}", as_big));
    }
    const std::uint32_t snap_length = load32(header.data() + 12, big_endian);
    // Only the low 16 bits of the link-type field are kept.
    const auto linktype = static_cast<std::int32_t>(load32(header.data() + 16, big_endian) & 0xFFFF);

    RecordBuffer packet;
    std::array<std::uint8_t, 16> record{};
    for (;;) {
        auto fill = input.read_exact(record.data(), record.size());
        if (!fill) return error(fmt::format("failed reading pcap packet header: {}", fill.error()));
        if (*fill == Fill::EndBeforeFirstByte) return {};
        const std::uint32_t seconds = load32(record.data(), big_endian);
        const std::uint32_t fraction = load32(record.data() + 4, big_endian);
        const std::uint32_t captured = load32(record.data() + 8, big_endian);
        const std::uint32_t original = load32(record.data() + 12, big_endian);
        // A record with no captured bytes has no body to read and is skipped; its header is
        // already consumed, so the next record follows directly.
        if (captured == 0) continue;
        // All three length checks run before any body read or buffer growth, so a corrupt length
        // ends the stream with an error instead of sizing the record buffer.
        if (captured > original) {
            return error(fmt::format("pcap packet length {} exceeds original {}-byte packet length", captured, original));
        }
        if (captured > snap_length) {
            return error(fmt::format("pcap packet length {} exceeds declared {}-byte snap length", captured, snap_length));
        }
        if (captured > PACKET_CAPTURE_SIZE_LIMIT) {
            return error(fmt::format("pcap packet length {} exceeds configured {}-byte limit", captured,
                                     PACKET_CAPTURE_SIZE_LIMIT));
        }
        auto bytes = input.take(captured, packet);
        if (!bytes) return error(fmt::format("failed reading pcap packet body: {}", bytes.error()));
        // Whole seconds become milliseconds and the fraction is added in its own unit: 2 seconds
        // with a microsecond fraction of 500000 give 2000 + 500 = 2500 ms.
        const std::uint64_t time_ms =
            std::uint64_t{seconds} * 1000 + (nanoseconds ? fraction / 1'000'000 : fraction / 1000);
        // The handler runs on this thread before the next read, while the view into the input or
        // record buffer is still valid.
        handler(CaptureStreamPacket{linktype, *bytes, time_ms});
    }
}

// ---- pcapng ----

struct DescribedInterface {
    // These defaults apply to any packet whose interface number has no stored description.
    std::int32_t linktype = PCAPNG_DEFAULT_LINKTYPE;
    std::uint8_t resolution = MICROSECONDS;
};

// The interfaces of the current section, by number.
struct Section {
    bool big_endian = false;
    std::vector<DescribedInterface> interfaces;
    // Counts every interface description the section has counted, stored or not, so numbering
    // stays aligned with the stream's.
    std::uint32_t next_number = 0;

    void reset(bool order) {
        big_endian = order;
        interfaces.clear();
        next_number = 0;
    }
    // An unknown number gives the defaults rather than an error, so a packet that names an
    // undescribed interface is still delivered.
    DescribedInterface interface(std::uint32_t number) const {
        return number < interfaces.size() ? interfaces[number] : DescribedInterface{};
    }
};

// The if_tsresol option of an interface description's options; microseconds when it is
// absent or the options cannot be walked.
std::uint8_t interface_resolution(ByteView options, bool big_endian) {
    std::size_t offset = 0;
    // Each option is a 2-byte code and a 2-byte length, followed by its value padded to a multiple
    // of 4. A length that runs past the options ends the walk with the default.
    while (options.has(offset, 4)) {
        const std::uint16_t code = view16(options, offset, big_endian);
        const std::uint16_t length = view16(options, offset + 2, big_endian);
        if (code == OPTION_END) break;
        const std::size_t value = offset + 4;
        if (!options.has(value, length)) break;
        if (code == OPTION_IF_TSRESOL && length >= 1) return *options.u8(value);
        // Padding example: a 1-byte value at offset 0 puts the next option at 4 + 4 = 8.
        offset = value + ((std::size_t{length} + 3) & ~std::size_t{3});
    }
    return MICROSECONDS;
}

// The upper bound also limits how much RecordBuffer is ever asked to hold for one pcapng block.
bool valid_block_length(std::uint32_t length) {
    return length >= PCAPNG_MIN_BLOCK && length <= PACKET_CAPTURE_SIZE_LIMIT;
}

// The length of a section header block, whose byte order is not known before its body is
// read: read both ways, the smaller valid reading wins.
Result<std::uint32_t> section_header_length(const std::uint8_t* bytes) {
    const std::uint32_t little = load32(bytes, false);
    const std::uint32_t big = load32(bytes, true);
    const bool little_ok = valid_block_length(little);
    const bool big_ok = valid_block_length(big);
    // When both readings are valid, the smaller one is taken. For the first section the trailer is
    // then read in the order the magic gives and compared with this length, so a wrong pick ends
    // in a mismatch error.
    if (little_ok && big_ok) return std::min(little, big);
    if (little_ok) return little;
    if (big_ok) return big;
    return error(fmt::format("invalid pcapng block length prefix: little={}, big={}", little, big));
}

// The byte order of a section header after the first, from the byte-order magic that begins
// its body (read here, after the block header). Its length cannot tell: 65536 written in one
// order reads as 256 in the other, both valid.
Result<bool> read_section_header_order(BufferedInput& input, const std::uint8_t* length_bytes) {
    // A length invalid both ways, or one too short to hold the magic, fails before the body.
    auto any_length = section_header_length(length_bytes);
    if (!any_length) return error(any_length.error());
    // Below 16 bytes the block cannot hold the four-byte magic besides its 12 bytes of header and
    // trailer.
    if (*any_length < PCAPNG_MIN_BLOCK + 4) return error("pcapng section header missing byte-order magic");
    std::array<std::uint8_t, 4> magic{};
    if (auto read = read_required(input, magic.data(), magic.size()); !read) {
        return error(fmt::format("failed reading pcapng block body: {}", read.error()));
    }
    // The magic is consumed here, so the caller's body size must leave out these four bytes.
    return parse_pcapng_endian(ByteView(magic.data(), magic.size()));
}

void handle_packet_block(std::uint32_t type, ByteView body, const Section& section,
                         const CaptureStreamPacketHandler& handler, const quillvane_support::MillisClock& wall_ms) {
    const bool big = section.big_endian;
    // Both block types are read with one layout: the interface number at 0 (32 bits for enhanced,
    // 16 for obsolete), the timestamp's high and low halves at 4 and 8, the captured length at 12,
    // and data from 20.
    if (type == BLOCK_ENHANCED_PACKET || type == BLOCK_OBSOLETE_PACKET) {
        // A malformed packet block is dropped silently and the stream goes on, while bad block
        // lengths and trailers end the stream.
        if (body.size() < 20) return;
        const std::uint32_t number = type == BLOCK_ENHANCED_PACKET ? view32(body, 0, big) : view16(body, 0, big);
        const std::uint64_t timestamp = (std::uint64_t{view32(body, 4, big)} << 32) | view32(body, 8, big);
        const std::uint32_t captured = view32(body, 12, big);
        if (captured == 0 || !body.has(20, captured)) return;
        const DescribedInterface described = section.interface(number);
        handler(CaptureStreamPacket{described.linktype, *body.slice(20, captured),
                                    pcapng_timestamp_ms(timestamp, described.resolution)});
        return;
    }
    if (type == BLOCK_SIMPLE_PACKET) {
        if (body.size() < 4) return;
        // The stated length is capped by the bytes the body holds: a 100-byte body that states
        // 1500 passes on 96 bytes.
        const std::uint64_t length = std::min<std::uint64_t>(view32(body, 0, big), body.size() - 4);
        if (length == 0) return;
        // A simple packet is timed by the wall clock when it is read and always takes interface
        // 0's link type.
        handler(CaptureStreamPacket{section.interface(0).linktype, body.sub(4, length), wall_ms()});
    }
}

void handle_interface_description(ByteView body, Section& section) {
    // A body under 8 bytes is not counted, so it does not shift the numbering of later interfaces.
    if (body.size() < 8) return;
    // Once the cap is reached, no further description is stored, and the equality check stops any
    // later one from being stored under the wrong number; such interfaces get the defaults.
    if (section.interfaces.size() < PCAPNG_MAX_DESCRIBED_INTERFACES && section.next_number == section.interfaces.size()) {
        // The link type is taken from the first 16 bits, and the options start at byte 8.
        section.interfaces.push_back({view16(body, 0, section.big_endian),
                                      interface_resolution(body.sub(8), section.big_endian)});
    }
    // Saturates instead of wrapping, so a huge count cannot make next_number equal
    // interfaces.size() again.
    section.next_number = quillvane_support::saturating_add32(section.next_number, 1);
}

Result<void> read_pcapng(BufferedInput& input, const CaptureStreamPacketHandler& handler,
                         const quillvane_support::MillisClock& wall_ms) {
    Section section;
    RecordBuffer block;
    {
        std::array<std::uint8_t, 4> length_bytes{};
        if (auto read = read_required(input, length_bytes.data(), 4); !read) {
            return error(fmt::format("failed reading pcapng section header length: {}", read.error()));
        }
        auto length = section_header_length(length_bytes.data());
        if (!length) return error(length.error());
        // valid_block_length keeps the length at 12 or more, so this subtraction stays at zero or
        // above; a body under 4 bytes is refused by parse_pcapng_endian below.
        std::uint8_t* body = block.reserve(*length - PCAPNG_MIN_BLOCK);
        if (auto read = read_required(input, body, *length - PCAPNG_MIN_BLOCK); !read) {
            return error(fmt::format("failed reading pcapng section header body: {}", read.error()));
        }
        std::array<std::uint8_t, 4> trailer{};
        if (auto read = read_required(input, trailer.data(), 4); !read) {
            return error(fmt::format("failed reading pcapng section header trailer: {}", read.error()));
        }
        auto order = parse_pcapng_endian(ByteView(body, *length - PCAPNG_MIN_BLOCK));
        if (!order) return error(order.error());
        const std::uint32_t trailing = load32(trailer.data(), *order);
        if (trailing != *length) {
            return error(fmt::format("pcapng section header trailer length mismatch: expected {}, got {}", *length,
                                     trailing));
        }
        section.reset(*order);
    }

    std::array<std::uint8_t, 8> header{};
    for (;;) {
        // An end of stream exactly at a block boundary is the normal end.
        auto fill = input.read_exact(header.data(), header.size());
        if (!fill) return error(fmt::format("failed reading pcapng block header: {}", fill.error()));
        if (*fill == Fill::EndBeforeFirstByte) return {};
        // Read in the current section's order. A section header's type reads the same either way,
        // so it is detected below with a fixed little-endian load.
        const std::uint32_t type = load32(header.data(), section.big_endian);
        // A new section may switch the byte order: its length and trailer are in the order
        // its byte-order magic gives, which is read first.
        std::optional<bool> section_order;
        if (load32(header.data(), false) == PCAPNG_SECTION_HEADER) {
            auto order = read_section_header_order(input, header.data() + 4);
            if (!order) return error(order.error());
            section_order = *order;
        }
        // A new section's own order decides its length; every other block uses the current
        // section's order.
        const std::uint32_t length = load32(header.data() + 4, section_order.value_or(section.big_endian));
        if (!valid_block_length(length) || (section_order && length < PCAPNG_MIN_BLOCK + 4)) {
            return error(fmt::format("invalid pcapng block length: {}", length));
        }
        // The section header's magic is read already.
        const std::size_t body_size = length - PCAPNG_MIN_BLOCK - (section_order ? 4 : 0);
        // The body may stay in the input buffer only when its trailer is there too: reading
        // the trailer must not refill the buffer under the body's view.
        ByteView body_view;
        if (input.buffered(body_size + 4)) {
            // take does not fail here because every byte is already buffered; the view points into
            // the input buffer.
            body_view = *input.take(body_size, block);
        } else {
            std::uint8_t* body = block.reserve(body_size);
            if (auto read = read_required(input, body, body_size); !read) {
                return error(fmt::format("failed reading pcapng block body: {}", read.error()));
            }
            body_view = ByteView(body, body_size);
        }
        std::array<std::uint8_t, 4> trailer{};
        if (auto read = read_required(input, trailer.data(), 4); !read) {
            return error(fmt::format("failed reading pcapng block trailer: {}", read.error()));
        }
        // A new section's body is not examined beyond its magic. reset drops the old section's
        // interfaces, so packet blocks after it use the new numbering.
        if (section_order) {
            const std::uint32_t trailing = load32(trailer.data(), *section_order);
            if (trailing != length) {
                return error(fmt::format("pcapng section header trailer length mismatch: expected {}, got {}", length,
                                         trailing));
            }
            section.reset(*section_order);
            continue;
        }
        const std::uint32_t trailing = load32(trailer.data(), section.big_endian);
        if (trailing != length) {
            return error(fmt::format("pcapng block trailer length mismatch: expected {}, got {}", length, trailing));
        }
        // Blocks of every other type go to handle_packet_block, which ignores those that are not
        // packet blocks.
        if (type == BLOCK_INTERFACE_DESCRIPTION) {
            handle_interface_description(body_view, section);
        } else {
            handle_packet_block(type, body_view, section, handler, wall_ms);
        }
    }
}

}  // namespace

// Enlarging the pipe is tried only for FIFOs, and its result is ignored; reads work either way.
DescriptorStreamSource::DescriptorStreamSource(quillvane_support::UniqueFd fd) : fd_(std::move(fd)) {
    struct stat status {};
    if (fd_.get() >= 0 && ::fstat(fd_.get(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        (void)::fcntl(fd_.get(), F_SETPIPE_SZ, PACKET_CAPTURE_PIPE_CAPACITY);
    }
}

Result<std::size_t> DescriptorStreamSource::read_some(std::span<std::uint8_t> into) {
    // Interrupted reads are retried; at end of stream the read returns 0, which BufferedInput
    // treats as the end.
    for (;;) {
        const ssize_t got = ::read(fd_.get(), into.data(), into.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return error(std::system_category().message(errno));
    }
}

Result<std::size_t> MemoryStreamSource::read_some(std::span<std::uint8_t> into) {
    // chunk_ caps each read, so records can be split across reads at any point; an exhausted
    // buffer returns 0, the end of the stream.
    const std::size_t take = std::min({into.size(), bytes_.size(), chunk_});
    if (take == 0) return take;
    std::memcpy(into.data(), bytes_.data(), take);
    bytes_ = bytes_.subspan(take);
    return take;
}

// The magic is checked in both orders; true means big-endian.
Result<bool> parse_pcapng_endian(ByteView body) {
    if (body.size() < 4) return error("pcapng section header missing byte-order magic");
    if (*body.u32be(0) == PCAPNG_BYTE_ORDER_MAGIC) return true;
    if (*body.u32le(0) == PCAPNG_BYTE_ORDER_MAGIC) return false;
    return error(fmt::format("unsupported pcapng byte-order magic: {:02x}{:02x}{:02x}{:02x}", *body.u8(0), *body.u8(1),
                             *body.u8(2), *body.u8(3)));
}

// The high bit of resolution selects a power of two, otherwise a power of ten; the low seven bits
// are the exponent.
std::uint64_t pcapng_timestamp_ms(std::uint64_t timestamp, std::uint8_t resolution) {
    const unsigned exponent = resolution & 0x7F;
    // The default resolution takes a direct division. For resolution 9, the general path computes
    // timestamp * 1000 / 10^9, so 1500000000 units give 1500 ms.
    if (resolution == MICROSECONDS) return timestamp / 1000;
    using Wide = unsigned __int128;
    Wide units = 1;
    if ((resolution & 0x80) != 0) {
        // An exponent past these bounds gives 0; for powers of ten, 10^38 still fits in 128 bits
        // and 10^39 does not.
        if (exponent > 120) return 0;
        units <<= exponent;
    } else {
        if (exponent > 38) return 0;
        for (unsigned i = 0; i < exponent; ++i) units *= 10;
    }
    // The 128-bit product keeps timestamp * 1000 from overflowing, and a quotient beyond 64 bits
    // is clamped.
    const Wide millis = Wide{timestamp} * 1000 / units;
    return millis > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(millis);
}

Result<void> read_packet_capture_stream(CaptureStreamSource& source, const CaptureStreamPacketHandler& handler,
                                        const quillvane_support::MillisClock& wall_ms) {
    // One input serves the whole stream, so bytes buffered while reading the magic remain
    // available to the format reader.
    BufferedInput input(source);
    std::array<std::uint8_t, 4> magic{};
    auto fill = input.read_exact(magic.data(), magic.size());
    if (!fill) return error(fmt::format("failed reading packet capture header: {}", fill.error()));
    // An empty stream is a success with no packets.
    if (*fill == Fill::EndBeforeFirstByte) return {};
    // Any other first four bytes go to read_pcap, which accepts only the magics it knows.
    if (load32(magic.data(), false) == PCAPNG_SECTION_HEADER) return read_pcapng(input, handler, wall_ms);
    return read_pcap(input, magic, handler);
}

// Blocks until the descriptor reaches end of stream or an error; each packet is ingested on the
// calling thread before the next one is read.
Result<void> ingest_pcap_stream(quillvane_support::UniqueFd fd, const SharedCaptureState& shared) {
    DescriptorStreamSource source(std::move(fd));
    return read_packet_capture_stream(
        source,
        [&shared](const CaptureStreamPacket& packet) {
            // The whole view is the captured length; the wall clock passed below only times simple
            // packets.
            ingest_packet_capture_frame(packet.linktype, packet.bytes, packet.bytes.size(), packet.time_ms, shared);
        },
        quillvane_support::now_ms);
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
