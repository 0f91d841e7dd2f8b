// A stand-in for the live capture: records queued by the test, a pipe as the pollable
// descriptor (readable while records wait; hung up on request), counters the test controls,
// and errors on demand. Plus LINUX_SLL2 record bytes for it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_platform_macos/capture_source.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::test_support {

namespace packet_capture = quillvane_platform_macos::packet_capture;
using Bytes = std::vector<std::uint8_t>;

// The cooked header of a LINUX_SLL2 record (packet type 0 received, 4 sent) and `payload`.
Bytes sll2_record(std::uint16_t protocol, std::uint32_t interface_index, std::uint8_t packet_type,
                  const Bytes& payload);

struct FakeRecord {
    packet_capture::RecordHeader header;
    Bytes bytes;
};

// What the test and the fake source share.
class FakeCaptureFeed {
public:
    FakeCaptureFeed();

    // Queues a record stamped `wall_ms` (counted as received); `wire_extra` bytes were not
    // captured.
    void push(Bytes bytes, std::uint64_t wall_ms, std::uint32_t wire_extra = 0);
    void push_header(packet_capture::RecordHeader header, Bytes bytes);
    // Counts records as received without queueing them yet (they come with `release`).
    void hold(Bytes bytes, std::uint64_t wall_ms);
    void release_held();
    // The writer end closes: the descriptor reports a hang-up.
    void hang_up();

    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> counters_error;
    std::optional<std::string> dispatch_error;
    // Added to `dropped` at the next counters read (a drop during a drain).
    std::uint64_t drop_at_next_read = 0;
    // When set, the source reports counts the way the kernel keeps them: what arrived since
    // the previous read is held modulo this span (2^32 in the kernel) and added to the
    // source's totals at the read.
    std::optional<std::uint64_t> kernel_count_span;
    std::size_t counter_reads = 0;
    std::size_t dispatches = 0;

    int read_fd() const { return read_.get(); }
    std::size_t queued() const { return queue_.size(); }

private:
    friend class FakeCaptureSource;
    void signal();

    std::deque<FakeRecord> queue_;
    std::deque<FakeRecord> held_;
    quillvane_support::UniqueFd read_;
    quillvane_support::UniqueFd write_;
};

class FakeCaptureSource final : public packet_capture::CaptureSource {
public:
    explicit FakeCaptureSource(std::shared_ptr<FakeCaptureFeed> feed) : feed_(std::move(feed)) {}
    int as_fd() const override { return feed_->read_fd(); }
    quillvane_support::Result<packet_capture::PacketCaptureCounters> counters() override;
    quillvane_support::Result<std::size_t> dispatch(packet_capture::RecordSink& sink) override;
    int link_type() const override { return packet_capture::LINKTYPE_LINUX_SLL2; }

private:
    std::shared_ptr<FakeCaptureFeed> feed_;
    // With a kernel count span: the feed's counts at the previous read, and the totals.
    packet_capture::PacketCaptureCounters read_so_far_;
    packet_capture::PacketCaptureCounters totals_;
};

}  // namespace quillvane_capture_helper::test_support
