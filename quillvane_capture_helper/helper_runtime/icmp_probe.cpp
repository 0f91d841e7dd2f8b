/*
 * Sends one ICMP or ICMPv6 echo request to a target and times the matching echo reply, giving an
 * observation record of success with the round trip in whole milliseconds, or of a failure class
 * with the address family. A target that is not an address literal is first resolved, and the
 * first IPv4 result is preferred. The probe runs on a connected non-blocking raw socket and tries
 * each send and receive at once before waiting. The socket and the deadline timer are handed to
 * the event loop only when the probe actually has to wait. Every wait and every result is bounded
 * by one deadline fixed before the first send.
 */
#include "quillvane_capture_helper/helper_runtime/icmp_probe.hpp"

#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillvane_capture_helper/icmp_sequence.hpp"
#include "quillvane_platform_network/icmp.hpp"
#include "quillvane_support/byte_view.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::helper_runtime::active_probes {

namespace icmp = quillvane_platform_network::icmp;
namespace resolution = quillvane_platform_network::probe_resolution;
using quillvane_support::SocketAddress;
using quillvane_support::UniqueFd;

namespace {

// Large enough for one echo reply with its headers, since only echo replies pass the socket
// filter.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 2048;
// How many datagrams one pass may read before the coroutine yields, so a stream of unrelated
// replies cannot hold the executor.
constexpr int RECEIVES_PER_READINESS = 8;

enum class Readiness { Ready, Expired, Failed };

// Waits until the socket is ready in `direction` or the timer's deadline passes.
asio::awaitable<Readiness> wait_ready_until(asio::posix::stream_descriptor& socket,
                                            asio::posix::stream_descriptor::wait_type direction,
                                            asio::steady_timer& deadline) {
    // wait_for_one completes on the first operation to finish and cancels the other; order[0]
    // names the operation that finished first (0 for the socket, 1 for the timer).
    auto [order, ready_error, timer_error] =
        co_await asio::experimental::make_parallel_group(socket.async_wait(direction, asio::experimental::deferred),
                                                         deadline.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    // The socket finished first, so its own error, for example a cancelled or closed descriptor,
    // decides between Failed and Ready.
    if (order[0] == 0) co_return ready_error ? Readiness::Failed : Readiness::Ready;
    co_return Readiness::Expired;
}

// Lets only echo replies reach the socket, so that thousands of probe sockets are not
// woken by every other ICMP message. A socket that refuses the filter still works.
void pass_only_echo_replies(int fd, bool v6) {
    // For ICMPv6 the filter lists the message types to pass: block all, then let only type
    // ICMP6_ECHO_REPLY through.
    if (v6) {
        icmp6_filter filter{};
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
        // The Linux IPv4 raw filter is a bit mask of types to drop, so setting every bit except
        // the echo-reply bit drops all other types.
        icmp_filter filter{};
        filter.data = ~(1U << ICMP_ECHOREPLY);
        (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
}

// Connecting fixes the peer, so send needs no address and only datagrams from the target reach
// recv; false on any connect error.
bool connect_to(int fd, const SocketAddress& target) {
    if (target.ip().is_v6()) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        // IPv6 copies all 16 address bytes and the scope id, which a link-local target needs to
        // pick its interface.
        std::memcpy(&address.sin6_addr, target.ip().bytes().data(), 16);
        address.sin6_scope_id = target.scope_id();
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // IPv4 uses only the first 4 bytes of the address; the port stays 0, as raw sockets have none.
    std::memcpy(&address.sin_addr, target.ip().bytes().data(), 4);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The connected socket's own IPv6 address, or :: when it has none.
std::array<std::uint8_t, 16> local_ipv6_address(int fd) {
    // Stays all zeros if getsockname fails or reports a family other than IPv6.
    std::array<std::uint8_t, 16> source{};
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6) {
        sockaddr_in6 address{};
        std::memcpy(&address, &local, sizeof address);
        std::memcpy(source.data(), &address.sin6_addr, 16);
    }
    return source;
}

// Opens, connects and filters the raw socket, sends one echo request with a fresh sequence number,
// then reads until a matching reply, the deadline, or a socket error.
asio::awaitable<IcmpProbeObservationRecord> probe_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    const bool v6 = target.ip().is_v6();
    const std::string_view family = v6 ? "ipv6" : "ipv4";
    auto failure = [family](std::string_view failure_class) { return icmp_failure_observation(failure_class, family); };

    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
    if (!fd) co_return failure("unknown");
    if (!connect_to(fd.get(), target)) co_return failure("unreachable");
    // The echo builder receives the local address the kernel chose during connect; IPv4 passes
    // zeros since its builder takes no addresses.
    const auto source = v6 ? local_ipv6_address(fd.get()) : std::array<std::uint8_t, 16>{};
    pass_only_echo_replies(fd.get(), v6);

    // The socket is registered with the event loop only when the probe has to wait for it: a
    // loopback or nearby target usually answers before the send returns.
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> socket;
    // Registers the descriptor once; on success ownership moves to the stream_descriptor, so fd no
    // longer closes it, while on failure fd still owns and closes it.
    auto registered = [&socket, &fd, &executor]() -> bool {
        if (socket) return true;
        std::error_code failed;
        socket.emplace(executor);
        socket->assign(fd.get(), failed);
        if (failed) {
            socket.reset();
            return false;
        }
        (void)fd.release();
        return true;
    };
    // Read before registration can release fd, so the raw descriptor stays usable for send and
    // recv either way.
    const int raw = fd.get();

    const std::uint16_t sequence = next_icmp_sequence();
    const auto payload = quillvane_support::ByteView::of(icmp::ICMP_PROBE_PAYLOAD).span();
    std::array<std::uint8_t, 16> destination{};
    if (v6) std::memcpy(destination.data(), target.ip().bytes().data(), 16);
    const std::vector<std::uint8_t> request =
        v6 ? icmp::build_icmpv6_echo_packet(source, destination, icmp::ICMP_PROBE_IDENTIFIER, sequence, payload)
           : icmp::build_icmpv4_echo_packet(icmp::ICMP_PROBE_IDENTIFIER, sequence, payload);
    // One absolute deadline covers sending and receiving together; the timer is built on it
    // lazily.
    const ProbeClock::time_point deadline = ProbeClock::now() + timeout;
    std::optional<asio::steady_timer> deadline_timer;  // made when the probe first has to wait
    auto deadline_wait = [&deadline_timer, &executor, deadline]() -> asio::steady_timer& {
        if (!deadline_timer) deadline_timer.emplace(executor, deadline);
        return *deadline_timer;
    };

    for (;;) {
        // Checked on every pass, so a socket that keeps reporting writable without accepting the
        // packet still ends at the deadline.
        if (ProbeClock::now() >= deadline) co_return failure("timeout");
        if (::send(raw, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
        const int err = errno;
        // Only a full send buffer leads to a wait; any other errno ends the probe with its mapped
        // failure class.
        if (err != EAGAIN && err != EWOULDBLOCK) co_return failure(map_async_socket_error_to_failure_class(err));
        if (!registered()) co_return failure("unknown");
        switch (co_await wait_ready_until(*socket, asio::posix::stream_descriptor::wait_write, deadline_wait())) {
            case Readiness::Ready: break;
            case Readiness::Expired: co_return failure("timeout");
            case Readiness::Failed: co_return failure("unknown");
        }
    }
    const ProbeClock::time_point sent_at = ProbeClock::now();

    // A reply to a loopback or nearby target is often queued before the send returns, so the
    // socket is read before its readiness is awaited.
    std::optional<ProbeClock::time_point> streak;
    // Uninitialised on purpose: recv fills it and only the first got bytes are examined.
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    for (;;) {
        bool drained = false;
        for (int attempt = 0; attempt < RECEIVES_PER_READINESS && !drained; ++attempt) {
            const ProbeClock::time_point now = ProbeClock::now();
            if (now >= deadline) co_return failure("timeout");
            // The receive time is taken before recv from the streak helper; the streak is cleared
            // below whenever the socket runs dry.
            const ProbeClock::time_point received_at = icmp::observe_receive_ready_streak(streak, now);
            const ssize_t got = ::recv(raw, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0) {
                const int err = errno;
                if (err != EAGAIN && err != EWOULDBLOCK) co_return failure(map_async_socket_error_to_failure_class(err));
                streak.reset();
                drained = true;
                break;
            }
            // A reply read after the deadline still counts as a timeout, not as a success.
            if (ProbeClock::now() >= deadline) co_return failure("timeout");
            const quillvane_support::ByteView packet(buffer.data(), static_cast<std::size_t>(got));
            const bool matched =
                v6 ? icmp::is_probe_echo_reply_v6(packet, sequence) : icmp::is_probe_echo_reply_v4(packet, sequence);
            // Datagrams that fail the identifier and sequence checks, such as replies to other
            // probes, are skipped and the loop reads on.
            if (matched) co_return icmp_success_observation(icmp::icmp_probe_rtt(sent_at, received_at), family);
        }
        // Eight datagrams were read and the socket is still not empty: yield to the executor once,
        // then keep reading without waiting for readiness.
        if (!drained) {
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (ProbeClock::now() >= deadline) co_return failure("timeout");
        if (!registered()) co_return failure("unknown");
        switch (co_await wait_ready_until(*socket, asio::posix::stream_descriptor::wait_read, deadline_wait())) {
            case Readiness::Ready: break;
            case Readiness::Expired: co_return failure("timeout");
            case Readiness::Failed: co_return failure("unknown");
        }
    }
}

}  // namespace

// The round trip is rounded to whole milliseconds by rtt_whole_ms; success carries no failure
// class.
IcmpProbeObservationRecord icmp_success_observation(ProbeClock::duration rtt, std::string_view address_family) {
    return {true, icmp::rtt_whole_ms(rtt), std::nullopt, std::string(address_family)};
}

IcmpProbeObservationRecord icmp_failure_observation(std::string_view failure_class, std::string_view address_family) {
    return {false, std::nullopt, std::string(failure_class), std::string(address_family)};
}

// Maps an errno from a socket call to the failure classes of the observation; any errno not listed
// here is "unknown".
std::string_view map_async_socket_error_to_failure_class(int error_number) {
    switch (error_number) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // On systems where EWOULDBLOCK equals EAGAIN a second label for it would be a duplicate
        // case, so it is added only when the values differ.
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT: return "timeout";
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTUNREACH: return "unreachable";
        default: return "unknown";
    }
}

// A floor of 100 ms: 0 or 100 gives 100 ms, 250 gives 250 ms.
ProbeClock::duration icmp_probe_timeout(std::uint32_t timeout_ms) {
    return std::chrono::milliseconds(timeout_ms <= 100 ? 100 : timeout_ms);
}

asio::awaitable<IcmpProbeObservationRecord> probe_icmpv4_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    co_return co_await probe_raw_async(target, timeout);
}

asio::awaitable<IcmpProbeObservationRecord> probe_icmpv6_raw_async(SocketAddress target, ProbeClock::duration timeout) {
    co_return co_await probe_raw_async(target, timeout);
}

asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(
    IcmpProbeRequestEnvelope request, resolution::ProbeResolver& resolver, resolution::BlockingResolution work,
    ProbeClock::duration resolution_wait) {
    // The timeout is derived before resolution and covers only the probe itself; resolution is
    // bounded by resolution_wait.
    const ProbeClock::duration timeout = icmp_probe_timeout(request.timeout_ms);
    std::optional<SocketAddress> chosen;
    if (auto literal = quillvane_support::IpAddress::parse(request.target)) {
        chosen = SocketAddress(*literal, 0);
    } else {
        // Arguments that own resources are bound before the co_await: g++ 12 can destroy the
        // temporaries of a co_await expression twice.
        auto resolving = resolution::resolve_probe_addresses_async(request.target, 0, resolution_wait, resolver,
                                                                   std::move(work));
        auto resolved = co_await std::move(resolving);
        // A refused resolution slot and a local resource failure give no observation at all
        // (nullopt) rather than a failure record.
        if (std::holds_alternative<resolution::CapacityRefused>(resolved)) co_return std::nullopt;
        if (auto* failed = std::get_if<resolution::ResolutionFailure>(&resolved)) {
            switch (*failed) {
                case resolution::ResolutionFailure::LocalResource: co_return std::nullopt;
                case resolution::ResolutionFailure::Timeout: co_return icmp_failure_observation("timeout", "unknown");
                case resolution::ResolutionFailure::Other: co_return icmp_failure_observation("unreachable", "unknown");
            }
        }
        const auto& addresses = std::get<std::vector<SocketAddress>>(resolved);
        // The first IPv4 address wins; only when none resolved is the first address of any family
        // used, and an empty list counts as unreachable.
        for (const auto& address : addresses) {
            if (address.ip().is_v4()) {
                chosen = address;
                break;
            }
        }
        if (!chosen && !addresses.empty()) chosen = addresses.front();
        if (!chosen) co_return icmp_failure_observation("unreachable", "unknown");
    }
    co_return co_await probe_raw_async(*chosen, timeout);
}

// Entry point with the process-wide resolver and system blocking resolution for host names.
asio::awaitable<std::optional<IcmpProbeObservationRecord>> run_icmp_probe_async(IcmpProbeRequestEnvelope request) {
    // An address literal needs neither the resolver nor its threads.
    if (auto literal = quillvane_support::IpAddress::parse(request.target)) {
        auto probing = probe_raw_async(SocketAddress(*literal, 0), icmp_probe_timeout(request.timeout_ms));
        co_return co_await std::move(probing);
    }
    // The host is copied out because request is moved into the probe while the resolution closure
    // still needs the name.
    const std::string host = request.target;
    resolution::BlockingResolution work = [host] { return resolution::system_blocking_resolution(host); };
    auto probing = run_icmp_probe_async(std::move(request), resolution::probe_resolver(), std::move(work));
    co_return co_await std::move(probing);
}

}  // namespace quillvane_capture_helper::helper_runtime::active_probes
