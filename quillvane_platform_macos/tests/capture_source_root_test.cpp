// The live capture source in a network namespace of its own: records arrive as LINUX_SLL2
// records, each loopback packet once, and the kernel's counts match what was delivered.
#include "quillvane_platform_macos/capture_source.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillvane_platform_macos::packet_capture {
namespace {

// Holds everything a sink was handed, in order: a copy of each record's bytes, with its header at
// the same index.
struct Seen {
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<RecordHeader> headers;
};

// A sink that appends each delivered record and its header to a Seen, one entry per call.
class Collect : public RecordSink {
public:
    explicit Collect(Seen& seen) : seen_(seen) {}
    void record(const RecordHeader& header, quillvane_support::ByteView bytes) override {
        seen_.headers.push_back(header);
        seen_.records.emplace_back(bytes.span().begin(), bytes.span().end());
    }

private:
    Seen& seen_;
};

// Runs `body` on a thread that has a fresh network namespace with loopback up; gives the
// reason when that cannot be made.
std::string in_fresh_network(const std::function<void()>& body) {
    std::string failure;
    // Runs on a thread of its own because unshare moves only the calling thread into the new
    // namespace. The thread is joined before returning, so `failure` is final by then and the
    // test's other threads stay where they were.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        // A new namespace's loopback starts down, and setting IFF_UP through an ioctl on any
        // socket brings it up. A failed socket() shows up as the ioctl failing.
        std::strcpy(request.ifr_name, "lo");
        request.ifr_flags = IFF_UP;
        if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) failure = "bring lo up failed";
        ::close(sock);
        // body runs only once lo is up. An ASSERT inside it returns from body alone and is
        // reported by gtest, not through this string.
        if (failure.empty()) body();
    }).join();
    return failure;
}

TEST(PacketCaptureRoot, DeliversEachLoopbackPacketOnceAsSll2AndCountsMatch) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket and a network namespace";
    const std::string failure = in_fresh_network([] {
        // Opened inside the namespace, so the capture sees only this namespace's traffic.
        auto capture = PacketCapture::open();
        ASSERT_TRUE(capture) << capture.error();
        // The capture descriptor must carry close-on-exec.
        EXPECT_EQ(::fcntl((*capture)->as_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        constexpr int DATAGRAMS = 300;
        int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::vector<char> payload(100, 'x');
        // Taken before the first send; every record's stamp is later checked against it.
        const auto before = std::chrono::system_clock::now();
        for (int i = 0; i < DATAGRAMS; ++i) {
            ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ::close(sender);

        Seen seen;
        Collect sink(seen);
        // Read until the kernel's count of queued records is reached.
        for (;;) {
            auto counters = (*capture)->counters();
            ASSERT_TRUE(counters) << counters.error();
            // Checked on every pass, so a drop at any point fails the test.
            EXPECT_EQ(counters->dropped, 0u);
            // Records may include more than the UDP datagrams. The loop therefore waits both for
            // the kernel's delivered count (received minus dropped) and for at least 300 records,
            // and the count must then match exactly.
            if (seen.records.size() >= counters->received - counters->dropped && seen.records.size() >= DATAGRAMS) {
                EXPECT_EQ(seen.records.size(), counters->received - counters->dropped);
                break;
            }
            pollfd entry{(*capture)->as_fd(), POLLIN, 0};
            // Waits up to two seconds without requiring readiness; dispatch runs either way and
            // must give at most DISPATCH_BATCH records per call.
            ASSERT_GE(::poll(&entry, 1, 2000), 0);
            auto count = (*capture)->dispatch(sink);
            ASSERT_TRUE(count) << count.error();
            ASSERT_LE(*count, DISPATCH_BATCH);
        }
        std::size_t udp_records = 0;
        for (std::size_t i = 0; i < seen.records.size(); ++i) {
            const auto& r = seen.records[i];
            // 48 bytes is the 20-byte cooked header plus at least a 20-byte IPv4 header and an
            // 8-byte UDP header.
            ASSERT_GE(r.size(), 20u + 28u);
            // With no snapshot limit each record is whole, so both captured and wire lengths equal
            // its size.
            EXPECT_EQ(seen.headers[i].captured_len, r.size());
            EXPECT_EQ(seen.headers[i].wire_len, r.size());
            EXPECT_EQ(r[0] << 8 | r[1], 0x0800);                                       // IPv4
            EXPECT_EQ(static_cast<unsigned>(r[4] << 24 | r[5] << 16 | r[6] << 8 | r[7]),  // the index of lo
                      ::if_nametoindex("lo"));
            EXPECT_EQ(r[10], 0) << "only the received copy of a loopback packet is kept";
            // Byte 9 of the IPv4 header sits at 20 + 9 in the record and holds the protocol; 17 is
            // UDP.
            udp_records += r[20 + 9] == 17;
            const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(seen.headers[i].seconds) +
                                                                     std::chrono::microseconds(seen.headers[i].microseconds));
            // Allows one second before the sends began; the stamp is wall-clock seconds plus
            // microseconds.
            EXPECT_GE(stamp, before - std::chrono::seconds(1));
        }
        EXPECT_EQ(udp_records, static_cast<std::size_t>(DATAGRAMS));
    });
    EXPECT_EQ(failure, "");
}

// A packet longer than the snapshot comes as a record of the snapshot's length that still
// carries the packet's wire length, so it is known as truncated; a shorter one comes whole.
TEST(PacketCaptureRoot, PacketLongerThanTheSnapshotIsTruncatedWithItsWireLength) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket and a network namespace";
    constexpr std::size_t SNAPSHOT = 200;
    constexpr std::size_t RECORD_OVERHEAD = 20 + 20 + 8;  // cooked header, IPv4 and UDP headers
    struct Case {
        std::size_t payload;
        std::uint32_t captured;
        std::uint32_t wire;
    };
    // With the 200-byte snapshot, 1000 bytes of payload make a 1048-byte packet recorded as 200
    // bytes. 100 bytes make 148, below the snapshot, so that packet is recorded whole.
    const std::vector<Case> cases = {
        {1000, SNAPSHOT, 1000 + RECORD_OVERHEAD},
        {60000, SNAPSHOT, 60000 + RECORD_OVERHEAD},
        {100, 100 + RECORD_OVERHEAD, 100 + RECORD_OVERHEAD},
    };
    const std::string failure = in_fresh_network([&] {
        auto capture = PacketCapture::open(SNAPSHOT);
        ASSERT_TRUE(capture) << capture.error();
        int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const Case& c : cases) {
            const std::vector<char> payload(c.payload, 'x');
            // Each send must take the whole payload in one datagram, up to 60000 bytes.
            ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(c.payload));
        }
        ::close(sender);

        Seen seen;
        Collect sink(seen);
        std::vector<std::size_t> udp;  // indexes of the UDP records, in order
        while (udp.size() < cases.size()) {
            pollfd entry{(*capture)->as_fd(), POLLIN, 0};
            // Each pass must find data within ten seconds, or the test fails.
            ASSERT_EQ(::poll(&entry, 1, 10000), 1) << "the records did not come";
            const std::size_t before = seen.records.size();
            auto count = (*capture)->dispatch(sink);
            ASSERT_TRUE(count) << count.error();
            for (std::size_t i = before; i < seen.records.size(); ++i) {
                // The size check comes first so the protocol byte at 29 is never read past a
                // record's end.
                if (seen.records[i].size() > 20 + 9 && seen.records[i][20 + 9] == 17) udp.push_back(i);
            }
        }
        // Relies on the UDP records arriving in the order the cases were sent, so the k-th UDP
        // record belongs to cases[k].
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const RecordHeader& header = seen.headers[udp[k]];
            EXPECT_EQ(header.captured_len, cases[k].captured) << k;
            EXPECT_EQ(header.wire_len, cases[k].wire) << k;
            EXPECT_EQ(seen.records[udp[k]].size(), cases[k].captured) << k;
        }
    });
    EXPECT_EQ(failure, "");
}

// A measurement, not a check of a target: how often a record is stamped a millisecond or more
// earlier than the record before it when packets are sent from several processors at once
// (the setup tracking starts again at every such step).
TEST(PacketCaptureRoot, MeasuresRecordsSteppingBackAcrossProcessors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket and a network namespace";
    // Written by the namespace thread and read only after in_fresh_network has joined it.
    std::uint64_t records = 0;
    std::uint64_t steps_back = 0;
    std::uint64_t steps_back_past_ms = 0;
    std::int64_t largest_back_us = 0;
    const std::string failure = in_fresh_network([&] {
        auto capture = PacketCapture::open();
        ASSERT_TRUE(capture) << capture.error();
        // Uses between 2 and 8 sender threads, whatever the machine reports.
        const unsigned processors = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
        constexpr int PER_SENDER = 4000;
        std::atomic<unsigned> done{0};
        std::vector<std::thread> senders;
        for (unsigned cpu = 0; cpu < processors; ++cpu) {
            senders.emplace_back([cpu, &done] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu % std::thread::hardware_concurrency(), &set);
                (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(9);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const char payload[64] = {};
                for (int i = 0; i < PER_SENDER; ++i) {
                    ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    // Gives other threads a turn every 64 sends.
                    if (i % 64 == 0) std::this_thread::yield();
                }
                ::close(sender);
                // Counted so the reading loop knows when no more packets will be sent.
                ++done;
            });
        }
        class Stamps : public RecordSink {
        public:
            void record(const RecordHeader& header, quillvane_support::ByteView) override {
                // `us` is the stamp in microseconds and `ms` its whole milliseconds, so 7300 us is
                // ms 7.
                const std::int64_t us = header.seconds * 1'000'000 + header.microseconds;
                const std::int64_t ms = us / 1000;
                // A step back is a record stamped earlier than the one before it; the first record
                // never counts. From 7300 us to 5900 us is a step of 1400 us, and because ms 5 is
                // below 7 it also counts as past a millisecond.
                if (count > 0 && us < last_us) {
                    ++back;
                    largest_back_us = std::max(largest_back_us, last_us - us);
                }
                if (count > 0 && ms < last_ms) ++back_past_ms;
                last_us = us;
                last_ms = ms;
                ++count;
            }
            std::uint64_t count = 0, back = 0, back_past_ms = 0;
            std::int64_t last_us = 0, last_ms = 0, largest_back_us = 0;
        } stamps;
        for (;;) {
            auto counters = (*capture)->counters();
            ASSERT_TRUE(counters);
            const bool senders_done = done == processors;
            // Stops only when every sender has finished and the records seen reach the kernel's
            // delivered count (received minus dropped).
            if (senders_done && stamps.count >= counters->received - counters->dropped) break;
            pollfd entry{(*capture)->as_fd(), POLLIN, 0};
            (void)::poll(&entry, 1, 100);
            // poll's result is ignored; each pass dispatches whatever is queued, which may be
            // nothing.
            ASSERT_TRUE((*capture)->dispatch(stamps));
        }
        // Senders are joined only after reading ends; by then they have all finished, as the loop
        // waited for `done`.
        for (auto& sender : senders) sender.join();
        records = stamps.count;
        steps_back = stamps.back;
        steps_back_past_ms = stamps.back_past_ms;
        largest_back_us = stamps.largest_back_us;
    });
    // The numbers mean nothing unless the namespace was made, so a failure there stops the test.
    ASSERT_EQ(failure, "");
    EXPECT_GT(records, 0u);
    ::testing::Test::RecordProperty("records", std::to_string(records));
    ::testing::Test::RecordProperty("steps_back", std::to_string(steps_back));
    ::testing::Test::RecordProperty("steps_back_past_a_millisecond", std::to_string(steps_back_past_ms));
    ::testing::Test::RecordProperty("largest_step_back_us", std::to_string(largest_back_us));
    // Also printed, so the numbers show in the plain test output as well as in gtest's recorded
    // properties.
    std::printf("records=%llu steps_back=%llu steps_back_past_a_millisecond=%llu largest_step_back_us=%lld\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(steps_back),
                static_cast<unsigned long long>(steps_back_past_ms), static_cast<long long>(largest_back_us));
}

}  // namespace
}  // namespace quillvane_platform_macos::packet_capture
