/*
 * Exercises the bounded Channel's full, timeout and close behavior with one receiver and with
 * several, and checks that UniqueFd hands its descriptor over on move and closes it on reset.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "quillvane_support/channel.hpp"
#include "quillvane_support/fd.hpp"

using namespace quillvane_support;
using namespace std::chrono_literals;

TEST(Channel, FullSendHandsTheValueBack) {
    Channel<std::unique_ptr<int>> channel(1);
    ASSERT_TRUE(channel.try_send(std::make_unique<int>(1)));
    // The second send overflows capacity 1, and the refusal carries the moved-in pointer back, so
    // a move-only value is not lost.
    auto refused = channel.try_send(std::make_unique<int>(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SendFailure::Full);
    ASSERT_TRUE(refused.error().value);
    EXPECT_EQ(*refused.error().value, 2);
    EXPECT_EQ(channel.len(), 1u);
    EXPECT_EQ(**channel.recv(), 1);
}

TEST(Channel, ReceiveTimesOutAndSeesClose) {
    Channel<int> channel(4);
    auto timed_out = channel.recv_timeout(1ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), RecvFailure::Timeout);
    ASSERT_TRUE(channel.try_send(7));
    channel.close();
    EXPECT_EQ(channel.try_send(8).error().kind, SendFailure::Closed);
    EXPECT_EQ(*channel.recv_timeout(1ms), 7);  // queued values still drain
    EXPECT_EQ(channel.recv_timeout(1ms).error(), RecvFailure::Closed);
    // Once the channel is closed and drained, the blocking recv returns an empty result instead of
    // waiting.
    EXPECT_FALSE(channel.recv());
}

TEST(Channel, ManyConsumersTakeEachValueOnce) {
    Channel<int> channel(16);
    std::atomic<int> sum{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
        consumers.emplace_back([&] {
            while (auto v = channel.recv()) sum += *v;
        });
    }
    for (int i = 1; i <= 100; ++i) {
        while (!channel.try_send(i)) std::this_thread::yield();
    }
    channel.close();
    for (auto& t : consumers) t.join();
    // 1 + 2 + ... + 100 is 5050, so a lost or repeated value would change the sum.
    EXPECT_EQ(sum.load(), 5050);
}

TEST(UniqueFd, ClosesOnResetAndMove) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    b.reset();
    // fcntl answers -1 here because reset closed the descriptor. fds[1] was never wrapped, so it
    // is closed by hand.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    ::close(fds[1]);
}
