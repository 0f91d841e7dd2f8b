// The native packet capture on all interfaces. On Linux it is one AF_PACKET datagram socket
// that is bound to no interface (the "any" device of capture libraries) and hands out each
// record as a LINUX_SLL2 record: the cooked header (protocol, interface index, link type,
// packet type, link address) followed by the network-layer packet. The socket's own
// statistics are read into 64-bit totals, and its filter drops outgoing copies on loopback
// devices (each is seen again as received) and CAN frames before the kernel counts them, so
// for a whole capture the records delivered equal received minus dropped. The filter keeps
// each packet whole; only the read is bounded by the snapshot length, so a record of a longer
// packet carries the packet's wire length and is known as truncated. Records never wait in a
// ring: each is readable as soon as the kernel queues it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::packet_capture {

// Records delivered by one dispatch at most.
inline constexpr std::size_t DISPATCH_BATCH = 64;
// The largest record: the cooked header and the captured part of the packet.
inline constexpr std::size_t SNAPSHOT_LENGTH = 524288;
// The socket's receive buffer, where records wait until they are read.
inline constexpr int KERNEL_BUFFER_BYTES = 16 << 20;
// The link type of the records.
inline constexpr int LINKTYPE_LINUX_SLL2 = 276;

// The capture time and lengths of one record.
struct RecordHeader {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
    std::uint32_t captured_len = 0;
    std::uint32_t wire_len = 0;
};

// The kernel's counts for the capture so far: records queued for it, and records it had to
// drop (the receive buffer was full). Nothing is dropped by an interface on Linux.
struct PacketCaptureCounters {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t interface_dropped = 0;

    friend bool operator==(const PacketCaptureCounters&, const PacketCaptureCounters&) = default;
};

// Receives the records of a dispatch. It may throw; the dispatch then ends and the exception
// goes on to the caller of `dispatch`.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void record(const RecordHeader& header, quillvane_support::ByteView bytes) = 0;
};

// What the native capture worker reads from: the live capture, or a stand-in in tests.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // The descriptor that polls readable when records wait.
    virtual int as_fd() const = 0;
    // The counts so far; the error is the system's text. The kernel keeps its own counts in
    // 32 bits and resets them at every read, so a reader must come often enough that they
    // never wrap between two reads.
    virtual quillvane_support::Result<PacketCaptureCounters> counters() = 0;
    // Hands up to DISPATCH_BATCH waiting records to `sink` without blocking; gives how many.
    virtual quillvane_support::Result<std::size_t> dispatch(RecordSink& sink) = 0;
    // The link type of the records.
    virtual int link_type() const = 0;
};

class PacketCapture final : public CaptureSource {
    struct Passkey {};

public:
    // Opens the capture while holding COMMAND_SPAWN_LOCK, so no child process starts while
    // its descriptor exists without close-on-exec (it never does). Records hold at most
    // `snapshot_length` bytes (the cooked header included; kept between one packet byte and
    // SNAPSHOT_LENGTH). The errors are "command spawn lock poisoned" or what failed with the
    // system's text.
    static quillvane_support::Result<std::unique_ptr<PacketCapture>> open(std::size_t snapshot_length = SNAPSHOT_LENGTH);

    int as_fd() const override { return fd_.get(); }
    quillvane_support::Result<PacketCaptureCounters> counters() override;
    quillvane_support::Result<std::size_t> dispatch(RecordSink& sink) override;
    int link_type() const override { return LINKTYPE_LINUX_SLL2; }

    // Made only by `open`.
    PacketCapture(Passkey, quillvane_support::UniqueFd fd, std::size_t snapshot_length);

private:
    quillvane_support::UniqueFd fd_;
    // The packet bytes a record holds at most.
    std::uint32_t packet_snapshot_;
    PacketCaptureCounters totals_;
    // One buffer per record of a batch; pages are touched only as records fill them.
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
};

// The monotonic clock in nanoseconds; the system's error when it cannot be read,
// "invalid capture monotonic time" when it does not fit.
quillvane_support::Result<std::uint64_t> monotonic_time_ns();

// Marks `fd` close-on-exec; the system's error otherwise.
quillvane_support::Result<void> set_close_on_exec(int fd);

}  // namespace quillvane_platform_macos::packet_capture
