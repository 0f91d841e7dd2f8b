/*
 * Opens a packet socket bound to all interfaces and passes each received frame to a record sink as
 * a record: a 20-byte SLL2 link header, then the packet bytes up to the snapshot length. open
 * builds the socket under COMMAND_SPAWN_LOCK in a fixed order: a reject-all filter, buffer size,
 * nanosecond timestamps, bind, drain, a statistics reset, and only then the capture filter, so the
 * counts start once that filter is in place. dispatch reads up to DISPATCH_BATCH frames per call
 * without blocking, into buffers the capture owns and reuses on every call. counters adds the
 * kernel's per-read statistics to running totals. Two helpers give the monotonic clock in
 * nanoseconds and set close-on-exec on a descriptor.
 */
#include "quillvane_platform_macos/capture_source.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "quillvane_platform_macos/topology_support.hpp"

namespace quillvane_platform_macos::packet_capture {

using quillvane_support::error;
using quillvane_support::Result;
using quillvane_support::UniqueFd;

namespace {

constexpr std::size_t SLL2_HEADER_LEN = 20;
// A filter's answer that keeps the whole packet: the kernel keeps at most the packet's own
// length.
constexpr std::uint32_t WHOLE_PACKET = 0xFFFFFFFF;

// Turns an errno value into the system's message text for the error strings below.
std::string capture_system_text(int err) { return std::system_category().message(err); }

Result<void> attach_filter(int fd, std::span<sock_filter> code) {
    // The kernel takes the instruction count as an unsigned short, so a program must stay within
    // that range.
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        return error(fmt::format("failed to attach packet capture filter: {}", capture_system_text(errno)));
    }
    return {};
}

Result<void> reject_everything(int fd) {
    // A single instruction returning 0 keeps zero bytes, so every packet is dropped.
    std::array<sock_filter, 1> code{{BPF_STMT(BPF_RET | BPF_K, 0)}};
    return attach_filter(fd, code);
}

// Drops outgoing copies on loopback devices (the same packet comes again as received) and
// CAN frames before the kernel counts them; keeps the rest whole. A filter that trimmed the
// packet would make the kernel forget its wire length; the read trims it instead.
Result<void> accept_capture(int fd) {
    // Jumps count from the next instruction. A CAN device jumps 4 from index 2 to index 6 (return
    // 0). A device that is not loopback jumps 2 from index 3 to index 5 (keep whole). On loopback,
    // the packet type is loaded: outgoing jumps 1 to index 6 (drop), and anything else falls
    // through to index 5 (keep whole).
    std::array<sock_filter, 7> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_HATYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_CAN, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPHRD_LOOPBACK, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, WHOLE_PACKET),
        BPF_STMT(BPF_RET | BPF_K, 0),
    }};
    return attach_filter(fd, code);
}

// Each successful read returns the counts since the last read and starts the kernel's counts again
// from zero.
Result<tpacket_stats> read_statistics(int fd) {
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    if (::getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) {
        return error(fmt::format("failed to read packet capture statistics: {}", capture_system_text(errno)));
    }
    return stats;
}

// Reads and discards whatever is queued now.
void drain(int fd) {
    // MSG_TRUNC lets a 64-byte buffer take off a queued packet of any size. The loop stops at the
    // first failure, which on this non-blocking read includes an empty queue.
    std::array<std::uint8_t, 64> scrap{};
    while (::recv(fd, scrap.data(), scrap.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

Result<UniqueFd> open_socket() {
    // Protocol 0 receives nothing until the socket is bound, after the reject-all filter.
    UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return error(fmt::format("failed to open packet capture socket: {}", capture_system_text(errno)));
    if (auto rejected = reject_everything(fd.get()); !rejected) return error(rejected.error());
    const int buffer = KERNEL_BUFFER_BYTES;
    // SO_RCVBUFFORCE can go past the system's limit but may be refused. Then SO_RCVBUF is tried,
    // and only if both fail does opening fail, reporting the second call's errno.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) {
        return error(fmt::format("failed to size packet capture buffer: {}", capture_system_text(errno)));
    }
    const int on = 1;
    // Asks for a nanosecond receive time on each packet, which dispatch reads from the control
    // data.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        return error(fmt::format("failed to enable packet capture timestamps: {}", capture_system_text(errno)));
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    // Interface index 0 with ETH_P_ALL binds to every interface and every protocol.
    address.sll_ifindex = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return error(fmt::format("failed to bind packet capture socket: {}", capture_system_text(errno)));
    }
    // Start counting from here: nothing queued before, counters reset by this read.
    drain(fd.get());
    if (auto reset = read_statistics(fd.get()); !reset) return error(reset.error());
    // The capture filter replaces the reject-all one last, so the queue and the counts start empty
    // when real capture begins.
    if (auto accepted = accept_capture(fd.get()); !accepted) return error(accepted.error());
    return fd;
}

void put_sll2_header(std::uint8_t* out, const sockaddr_ll& from) {
    std::memset(out, 0, SLL2_HEADER_LEN);
    // Header layout: bytes 0-1 protocol, 2-3 zero, 4-7 interface index, 8-9 hardware type, 10
    // packet type, 11 address length, 12-19 address. The memset leaves any unused address bytes
    // zero.
    std::memcpy(out, &from.sll_protocol, 2);  // already in network order
    const std::uint32_t index = htonl(static_cast<std::uint32_t>(from.sll_ifindex));
    std::memcpy(out + 4, &index, 4);
    const std::uint16_t hatype = htons(from.sll_hatype);
    std::memcpy(out + 8, &hatype, 2);
    out[10] = from.sll_pkttype;
    // The length and copy are capped at 8 so the address never runs past the 20-byte header.
    out[11] = std::min<std::uint8_t>(from.sll_halen, 8);
    std::memcpy(out + 12, from.sll_addr, std::min<std::size_t>(from.sll_halen, 8));
}

}  // namespace

// The snapshot covers the header plus at least one packet byte. Example: a snapshot_length of 0 is
// raised to 21, giving packet_snapshot_ 1. std::clamp needs SNAPSHOT_LENGTH to be at least 21.
PacketCapture::PacketCapture(Passkey, UniqueFd fd, std::size_t snapshot_length)
    : fd_(std::move(fd)),
      packet_snapshot_(static_cast<std::uint32_t>(
          std::clamp(snapshot_length, SLL2_HEADER_LEN + 1, SNAPSHOT_LENGTH) - SLL2_HEADER_LEN)) {
    // One buffer per batch slot, each room for the header followed by packet_snapshot_ bytes; the
    // header is written in front of the packet bytes in the same buffer.
    buffers_.reserve(DISPATCH_BATCH);
    for (std::size_t i = 0; i < DISPATCH_BATCH; ++i) {
        buffers_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(SLL2_HEADER_LEN + packet_snapshot_));
    }
}

Result<std::unique_ptr<PacketCapture>> PacketCapture::open(std::size_t snapshot_length) {
    // The socket is opened only while this lock is held; if taking it fails, no socket is opened.
    auto guard = COMMAND_SPAWN_LOCK.lock();
    if (!guard) return error("command spawn lock poisoned");
    auto fd = open_socket();
    if (!fd) return error(fd.error());
    return std::make_unique<PacketCapture>(Passkey{}, std::move(*fd), snapshot_length);
}

Result<PacketCaptureCounters> PacketCapture::counters() {
    auto stats = read_statistics(fd_.get());
    if (!stats) return error(stats.error());
    // The kernel counts the dropped records among the received ones, and resets both at
    // every read.
    totals_.received += stats->tp_packets;
    // These totals keep growing across calls because each kernel read reports only the counts
    // since the one before.
    totals_.dropped += stats->tp_drops;
    return totals_;
}

Result<std::size_t> PacketCapture::dispatch(RecordSink& sink) {
    // Message headers, sources and control buffers live on the stack for this call only; only the
    // packet buffers persist between calls.
    std::array<mmsghdr, DISPATCH_BATCH> messages{};
    std::array<iovec, DISPATCH_BATCH> vectors{};
    std::array<sockaddr_ll, DISPATCH_BATCH> sources{};
    alignas(cmsghdr) std::array<std::array<std::uint8_t, CMSG_SPACE(sizeof(timespec))>, DISPATCH_BATCH> controls{};
    for (std::size_t i = 0; i < DISPATCH_BATCH; ++i) {
        vectors[i] = iovec{buffers_[i].get() + SLL2_HEADER_LEN, packet_snapshot_};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].data();
        // Each message gets room for exactly one nanosecond timestamp in its control data.
        messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    int count;
    do {
        count = ::recvmmsg(fd_.get(), messages.data(), DISPATCH_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        // An empty queue is not an error: the call returns 0 records.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        return error(fmt::format("failed to read packet capture socket: {}", capture_system_text(errno)));
    }
    for (int i = 0; i < count; ++i) {
        const msghdr& message = messages[i].msg_hdr;
        // With MSG_TRUNC the length is the packet's whole length (the filter kept it whole);
        // the read copied no more than the snapshot.
        const std::uint32_t wire = messages[i].msg_len;
        // Example: a 1500-byte packet with a 96-byte snapshot gives wire 1500 and captured 96.
        const std::uint32_t captured = std::min(wire, packet_snapshot_);
        timespec stamp{};
        bool stamped = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
            // If several timestamp messages appear, the last one wins.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                stamped = true;
            }
        }
        // A packet without a kernel timestamp is stamped with the wall clock at read time instead.
        if (!stamped) ::clock_gettime(CLOCK_REALTIME, &stamp);
        std::uint8_t* record = buffers_[i].get();
        put_sll2_header(record, sources[i]);
        RecordHeader header;
        header.seconds = stamp.tv_sec;
        // Nanoseconds are cut down to microseconds: 999999999 ns gives 999999 µs.
        header.microseconds = stamp.tv_nsec / 1000;
        header.captured_len = static_cast<std::uint32_t>(SLL2_HEADER_LEN + captured);
        // The sum is done in 64 bits and capped, since 20 plus a length near 2^32 would wrap in 32
        // bits.
        header.wire_len = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{SLL2_HEADER_LEN} + wire, UINT32_MAX));
        // The view points into buffers_[i], which the next dispatch call overwrites, so a sink
        // that keeps bytes must copy them during this call.
        sink.record(header, quillvane_support::ByteView(record, header.captured_len));
    }
    return static_cast<std::size_t>(count);
}

Result<std::uint64_t> monotonic_time_ns() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return error(capture_system_text(errno));
    // Rejects a negative time or one whose nanosecond total would pass UINT64_MAX. The seconds
    // limit allows for the nanoseconds added afterwards.
    if (now.tv_sec < 0 || static_cast<std::uint64_t>(now.tv_sec) > (UINT64_MAX - now.tv_nsec) / 1'000'000'000u) {
        return error("invalid capture monotonic time");
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

Result<void> set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // The flags are read first so that setting FD_CLOEXEC keeps any other descriptor flags already
    // set.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return error(capture_system_text(errno));
    return {};
}

}  // namespace quillvane_platform_macos::packet_capture
