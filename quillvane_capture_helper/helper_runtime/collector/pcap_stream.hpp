// The reader of the capture stream that a packet capture command writes to its standard
// output: classic pcap (microsecond or nanosecond timestamps, either byte order) or pcapng
// (any number of sections, each in its own byte order). Records are read one after the
// other through one fixed input buffer and handed on with their link type and time; the
// pipe is the only buffer between the command and the capture state, so a command that
// writes faster than the state takes its packets waits on the pipe instead of growing
// memory. Framing faults end the stream with an error text; malformed packet blocks are
// passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/clock.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

// No record (pcap) or block (pcapng) larger than this is read.
inline constexpr std::uint32_t PACKET_CAPTURE_SIZE_LIMIT = 16'777'216;
// The input buffer between the reader and its source: a quarter of the pipe asked for
// below, so that one read takes whatever the capture command has written meanwhile instead
// of a system call for every few packets, and the reader seldom comes back while the
// command is still writing.
inline constexpr std::size_t PACKET_CAPTURE_INPUT_BUFFER = 262144;
// What a capture command's pipe is asked to hold. With a pipe that holds many writes of
// the command, the reader and the writer seldom meet at the pipe's lock: a read that meets
// a write in progress spins until the write has copied all of its bytes.
inline constexpr int PACKET_CAPTURE_PIPE_CAPACITY = 1 << 20;
// Interfaces described per pcapng section beyond this many still take a number, but their
// packets read as Ethernet with microsecond times: the table must not grow with the input.
inline constexpr std::size_t PCAPNG_MAX_DESCRIBED_INTERFACES = 65536;
// Link type of packets whose interface is not described.
inline constexpr std::int32_t PCAPNG_DEFAULT_LINKTYPE = 1;

// Where the reader's bytes come from.
class CaptureStreamSource {
public:
    virtual ~CaptureStreamSource() = default;
    // Up to `into.size()` bytes (at least one unless the stream ended); 0 at the end of the
    // stream; the error's text when reading failed.
    virtual quillvane_support::Result<std::size_t> read_some(std::span<std::uint8_t> into) = 0;
};

// A pipe or file descriptor, owned and closed exactly once when the source goes away.
class DescriptorStreamSource final : public CaptureStreamSource {
public:
    // A pipe is asked to hold PACKET_CAPTURE_PIPE_CAPACITY bytes (kept as it is when the
    // system refuses).
    explicit DescriptorStreamSource(quillvane_support::UniqueFd fd);
    quillvane_support::Result<std::size_t> read_some(std::span<std::uint8_t> into) override;

private:
    quillvane_support::UniqueFd fd_;
};

// Bytes in memory, handed out at most `chunk` bytes per read (so tests and fuzzing reach
// every place where a read can stop).
class MemoryStreamSource final : public CaptureStreamSource {
public:
    explicit MemoryStreamSource(std::span<const std::uint8_t> bytes, std::size_t chunk = SIZE_MAX)
        : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
    quillvane_support::Result<std::size_t> read_some(std::span<std::uint8_t> into) override;

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t chunk_;
};

// One captured packet as the stream carries it: the link type, the captured bytes
// (borrowed until the handler returns) and the time in milliseconds since the epoch.
struct CaptureStreamPacket {
    std::int32_t linktype = 0;
    quillvane_support::ByteView bytes;
    std::uint64_t time_ms = 0;
};

using CaptureStreamPacketHandler = std::function<void(const CaptureStreamPacket&)>;

// Reads the whole stream, handing each packet to `handler`. Nothing at a clean end (at a
// record or block boundary, also for an empty stream), otherwise the error text that ended
// it. Packets of pcapng simple packet blocks, which carry no time, get `wall_ms()`.
quillvane_support::Result<void> read_packet_capture_stream(CaptureStreamSource& source,
                                                           const CaptureStreamPacketHandler& handler,
                                                           const quillvane_support::MillisClock& wall_ms);

// Reads the capture command's output from `fd` (closed before returning) and ingests every
// packet into the state with `ingest_packet_capture_frame`.
quillvane_support::Result<void> ingest_pcap_stream(quillvane_support::UniqueFd fd, const SharedCaptureState& shared);

// The byte order of a pcapng section from its header's body: true for big-endian. Errors
// "pcapng section header missing byte-order magic" and "unsupported pcapng byte-order
// magic: " with the four bytes in hexadecimal.
quillvane_support::Result<bool> parse_pcapng_endian(quillvane_support::ByteView section_header_body);

// Milliseconds of a pcapng timestamp in units of the interface's `if_tsresol` value
// (`resolution`: bit 7 clear is 10^-n seconds, set is 2^-n seconds; n in bits 0-6);
// rounded down, saturating.
std::uint64_t pcapng_timestamp_ms(std::uint64_t timestamp, std::uint8_t resolution);

}  // namespace quillvane_capture_helper::helper_runtime::collector
