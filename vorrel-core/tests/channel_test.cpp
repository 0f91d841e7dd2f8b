// What the probe channel refuses before it opens a socket, and the once-per-process warning
// of receive sockets without kernel timestamps, and the receive buffer they ask for.
#include "vorrel-core/net/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_network.hpp"
#include "vorrel-core/net/platform/unix/socket.hpp"

using namespace vorrel_core;
using vorrel_core::testing::ip;

// Each case starts from the same IPv4-to-IPv4 config and changes exactly one field, so the error
// text can be pinned to that one field.
TEST(ChannelConnect, RefusesWhatItCannotServe) {
    struct Case {
        const char* name;
        ChannelConfig config;
        const char* error;
    };
    ChannelConfig base;
    base.source_addr = ip("192.0.2.1");
    base.target_addr = ip("198.51.100.7");
    ChannelConfig too_big = base;
    too_big.packet_size = PacketSize(1025);
    ChannelConfig unprivileged = base;
    unprivileged.privilege_mode = PrivilegeMode::Unprivileged;
    ChannelConfig mixed = base;
    mixed.target_addr = ip("2001:db8::7");
    const Case cases[] = {
        {"packet above 1024 bytes", too_big, "invalid packet size: 1025"},
        {"datagram ICMP sockets", unprivileged,
         "invalid config: unprivileged mode (datagram ICMP sockets) is not supported on Linux"},
        {"families differ", mixed, "invalid config: source and target addresses are of different families"},
    };
    // The channel is given the real system clock; none of these cases gets far enough to time
    // anything.
    const clock::SystemClock clock;
    for (const auto& c : cases) {
        auto channel = net::Channel::connect(c.config, clock);
        // connect returns an Expected, and error() is read only after this assertion has shown
        // that it holds an error.
        ASSERT_FALSE(channel) << c.name;
        EXPECT_EQ(channel.error().to_string(), c.error) << c.name;
    }
}

// The warning flag is process-wide, so the exact text can only be expected if no earlier call in
// this process has already printed it.
TEST(ReceiveSocketConfiguration, ARefusedTimestampWarnsOncePerProcess) {
    // A pipe is no socket: both calls fail to enable SO_TIMESTAMP.
    int fds[2];
    // Both pipe ends are passed as if they were receive sockets, so two refusals happen inside one
    // stderr capture.
    ASSERT_EQ(::pipe(fds), 0);
    ::testing::internal::CaptureStderr();
    net::platform::unix::configure_recv_socket_best_effort(fds[0]);
    // A second call on a second descriptor must add nothing to stderr, which is what makes the
    // warning once per process rather than once per socket.
    net::platform::unix::configure_recv_socket_best_effort(fds[1]);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(printed,
              "quillvane trace kernel timestamp unavailable: failed to enable SO_TIMESTAMP on recv socket, falling "
              "back to userspace timing (error=ENOTSOCK: Socket operation on non-socket)\n");
    // Besides printing, the first refusal must leave the atomic flag set, so later calls can see
    // that the warning was already given.
    EXPECT_TRUE(net::platform::unix::RECV_TIMESTAMP_ENABLE_WARNING_EMITTED.load());
}

TEST(ReceiveSocketConfiguration, AReceiveSocketGetsAMebibyteWhateverTheSystemLimit) {
    // Only root can set a receive buffer beyond the system's limit, so any other user skips the
    // test instead of failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "skipped: needs root to pass the system's receive buffer limit";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    net::platform::unix::configure_recv_socket_best_effort(fd);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
    ::close(fd);
    // 2 << 20 is 2 MiB, the doubled report of the 1 MiB receive buffer that is requested.
    EXPECT_EQ(size, 2 << 20) << "Linux reports twice the size it was given, for its bookkeeping";
}
