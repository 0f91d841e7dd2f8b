/*
 * Stands in for a live capture in tests: the test drives a shared FakeCaptureFeed (records,
 * counters, drops, errors) and FakeCaptureSource serves it through the CaptureSource interface.
 * Each push or release writes a byte into a non-blocking pipe whose read end is the source's
 * descriptor, so polling it wakes while records wait; dispatch drains that pipe once the queue
 * empties.
 */
#include "fake_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace quillvane_capture_helper::test_support {

Bytes sll2_record(std::uint16_t protocol, std::uint32_t interface_index, std::uint8_t packet_type,
                  const Bytes& payload) {
    // Protocol goes most significant byte first, e.g. 0x1234 becomes 12 34, followed by two zero
    // bytes.
    Bytes out{static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol), 0, 0};
    // The interface index follows, also most significant byte first: index 3 gives 00 00 00 03.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(interface_index >> shift));
    out.insert(out.end(), {0, 1, packet_type, 6, 0x02, 0, 0, 0, 0, 1, 0, 0});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

FakeCaptureFeed::FakeCaptureFeed() {
    int ends[2] = {-1, -1};
    // If pipe2 fails, both handles keep their default state and signal writes nothing.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = quillvane_support::UniqueFd(ends[0]);
        write_ = quillvane_support::UniqueFd(ends[1]);
    }
}

void FakeCaptureFeed::signal() {
    if (write_) {
        const std::uint8_t byte = 1;
        (void)::write(write_.get(), &byte, 1);
    }
}

void FakeCaptureFeed::push_header(packet_capture::RecordHeader header, Bytes bytes) {
    queue_.push_back(FakeRecord{header, std::move(bytes)});
    // received also counts held records, so counters report them before dispatch can see them.
    ++received;
    signal();
}

void FakeCaptureFeed::push(Bytes bytes, std::uint64_t wall_ms, std::uint32_t wire_extra) {
    packet_capture::RecordHeader header;
    header.seconds = static_cast<std::int64_t>(wall_ms / 1000);
    header.microseconds = static_cast<std::int64_t>(wall_ms % 1000) * 1000;
    header.captured_len = static_cast<std::uint32_t>(bytes.size());
    header.wire_len = header.captured_len + wire_extra;
    push_header(header, std::move(bytes));
}

void FakeCaptureFeed::hold(Bytes bytes, std::uint64_t wall_ms) {
    push(std::move(bytes), wall_ms);
    // push already counted and signalled; moving the record from the queue's back into held_ keeps
    // it out of dispatch until release_held.
    held_.push_back(std::move(queue_.back()));
    queue_.pop_back();
}

void FakeCaptureFeed::release_held() {
    while (!held_.empty()) {
        queue_.push_back(std::move(held_.front()));
        held_.pop_front();
    }
    signal();
}

void FakeCaptureFeed::hang_up() { write_.reset(); }

quillvane_support::Result<packet_capture::PacketCaptureCounters> FakeCaptureSource::counters() {
    if (feed_->counters_error) return quillvane_support::error(*feed_->counters_error);
    // A pending drop counts once as both received and dropped, then clears.
    feed_->dropped += feed_->drop_at_next_read;
    feed_->received += feed_->drop_at_next_read;
    feed_->drop_at_next_read = 0;
    ++feed_->counter_reads;
    if (const auto span = feed_->kernel_count_span) {
        // Each delta is taken modulo the span: with span 256, 300 new records since the last read
        // add 44 to the totals.
        totals_.received += (feed_->received - read_so_far_.received) % *span;
        totals_.dropped += (feed_->dropped - read_so_far_.dropped) % *span;
        read_so_far_ = packet_capture::PacketCaptureCounters{feed_->received, feed_->dropped, 0};
        return totals_;
    }
    return packet_capture::PacketCaptureCounters{feed_->received, feed_->dropped, 0};
}

quillvane_support::Result<std::size_t> FakeCaptureSource::dispatch(packet_capture::RecordSink& sink) {
    ++feed_->dispatches;
    if (feed_->dispatch_error) return quillvane_support::error(*feed_->dispatch_error);
    std::size_t count = 0;
    // At most DISPATCH_BATCH records per call; any rest stays queued with the pipe still readable.
    while (count < packet_capture::DISPATCH_BATCH && !feed_->queue_.empty()) {
        FakeRecord record = std::move(feed_->queue_.front());
        feed_->queue_.pop_front();
        ++count;
        sink.record(record.header, quillvane_support::ByteView(record.bytes.data(), record.bytes.size()));
    }
    // The pipe is drained only once the queue is empty; the loop ends when the non-blocking read
    // finds nothing or the writer has hung up.
    if (feed_->queue_.empty()) {
        std::array<std::uint8_t, 256> scrap{};
        while (::read(feed_->read_.get(), scrap.data(), scrap.size()) > 0) {
        }
    }
    return count;
}

}  // namespace quillvane_capture_helper::test_support
