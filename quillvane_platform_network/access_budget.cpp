// The discovery's time budget, its random transaction identifiers, the STUN name lookups
// and the IPv6 prefix arithmetic the local evidence uses.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quillvane_platform_network/access_demarcation.hpp"
#include "quillvane_platform_network/access_sockets.hpp"
#include "quillvane_platform_network/resolver.hpp"

namespace quillvane_platform_network::access_demarcation {

// The cancel test runs before the clock is read, so a cancelled discovery reports Interrupted even
// when the deadline has also passed. An empty cancel function counts as not cancelled. A deadline
// equal to now already counts as spent, which is why the returned duration is always positive.
IoResult<Clock::duration> DiscoveryBudget::check() const {
    if (cancel && cancel()) return io_error(IoErrorKind::Interrupted, "access discovery cancelled");
    const auto now = Clock::now();
    if (deadline <= now) return io_error(IoErrorKind::TimedOut, "access discovery deadline");
    return deadline - now;
}

IoResult<Clock::duration> DiscoveryBudget::remaining(Clock::duration cap) const {
    auto left = check();
    if (!left) return left;
    // The cap can only shorten the wait. With a cap of 500 ms and 3 s left, the wait is 500 ms;
    // with 200 ms left, it is 200 ms.
    return std::min(cap, *left);
}

IoResult<void> DiscoveryBudget::udp(int fd, Clock::duration cap) const {
    auto left = remaining(cap);
    if (!left) return std::unexpected(left.error());
    // Both time-outs are set before either result is looked at. When both fail, the read error is
    // the one returned.
    auto read = access_sockets::set_read_timeout(fd, *left);
    auto write = access_sockets::set_write_timeout(fd, *left);
    if (!read) return read;
    return write;
}

DiscoveryBudget DiscoveryBudget::capped(Clock::time_point limit) const {
    DiscoveryBudget copy = *this;
    // The copy keeps the same cancel test and resolver. A limit later than the current deadline
    // changes nothing.
    copy.deadline = std::min(deadline, limit);
    return copy;
}

IoResult<std::pair<std::size_t, SocketAddress>> DiscoveryBudget::receive_awaited(
    int fd, Clock::duration cap, std::span<std::uint8_t> buffer,
    const std::function<bool(std::span<const std::uint8_t>, const SocketAddress&)>& awaited) const {
    auto wait = remaining(cap);
    if (!wait) return std::unexpected(wait.error());
    // The end is fixed once, so a stream of unwanted datagrams cannot stretch the attempt past
    // min(cap, time left) measured from here.
    const auto attempt_end = Clock::now() + *wait;
    for (;;) {
        const auto now = Clock::now();
        // The attempt's wait is over: as if the socket's time-out had run out.
        if (now >= attempt_end) return std::unexpected(IoError::from_errno(EAGAIN));
        // Each pass checks cancel and the deadline again. It then re-arms the read time-out with
        // the shorter of the attempt's remaining wait and the budget.
        auto left = remaining(attempt_end - now);
        if (!left) return std::unexpected(left.error());
        if (auto set = access_sockets::set_read_timeout(fd, *left); !set) return std::unexpected(set.error());
        // Clearing the buffer stops bytes of an earlier, longer datagram from lying behind a
        // shorter one.
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        auto received = access_sockets::receive_from(fd, buffer);
        if (!received) return std::unexpected(received.error());
        // An answer that arrives after the deadline is discarded.
        if (auto after = remaining(cap); !after) return std::unexpected(after.error());
        // The length is clamped, so the span handed to `awaited` never runs past the buffer's end.
        const std::size_t length = std::min(received->first, buffer.size());
        if (awaited(std::span<const std::uint8_t>(buffer.data(), length), received->second)) return received;
    }
}

IpAddress ipv6_network(const IpAddress& address, std::uint8_t length) {
    std::array<std::uint8_t, 16> bytes{};
    const auto source = address.bytes();
    std::copy_n(source.begin(), std::min<std::size_t>(16, source.size()), bytes.begin());
    if (length < 128) {
        for (std::size_t bit = length; bit < 128; ++bit) {
            // Bit `bit` is counted from the most significant bit of byte 0. For a length of 60,
            // bits 60 to 63 of byte 7 are cleared, so that byte keeps only its top four bits, and
            // bytes 8 to 15 become zero.
            bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~(0x80u >> (bit % 8)));
        }
    }
    return IpAddress::v6(bytes);
}

std::optional<HelperIpv6PrefixRecord> infer_pref64_prefix(const IpAddress& address) {
    if (!address.is_v6()) return std::nullopt;
    const auto bytes = address.bytes();
    // Only the last four bytes are tested; the first twelve can be any prefix.
    if (bytes[12] != 0xc0 || bytes[13] != 0x00 || bytes[14] != 0x00 || (bytes[15] != 0xaa && bytes[15] != 0xab)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> network{};
    std::copy_n(bytes.begin(), 12, network.begin());
    // The last four bytes stay zero. For example, 64:ff9b::c000:aa gives the network 64:ff9b::
    // with length 96.
    return HelperIpv6PrefixRecord{IpAddress::v6(network).to_string(), 96};
}

std::optional<SocketAddress> resolve_stun_server(std::string_view host, std::uint16_t port, bool ipv6,
                                                 Clock::time_point attempt_deadline) {
    // Built by the first caller and never torn down; a construction error is final.
    static const IoResult<resolver::BoundedNativeLookup> RESOLVER = resolver::BoundedNativeLookup::create(2);
    if (!RESOLVER) return std::nullopt;
    // Every failure from submit, including one at the deadline, becomes none, and its error is
    // dropped.
    auto address = RESOLVER->submit({std::string(host), port, ipv6}, attempt_deadline);
    if (!address) return std::nullopt;
    return *address;
}

IoResult<std::array<std::uint8_t, 12>> next_access_transaction_id() {
    std::array<std::uint8_t, 12> id{};
    // A single call fills all 12 bytes or fails; errno is read only on failure.
    if (::getentropy(id.data(), id.size()) != 0) {
        return io_error(IoErrorKind::Other,
                        fmt::format("access transaction entropy unavailable: {}", IoError::from_errno(errno).message));
    }
    return id;
}

HelperAccessDemarcationEvidenceRecord collect_access_demarcation_evidence(
    NativeAccessDemarcationInputs inputs, const std::optional<std::string>& preferred_stun_server) {
    DiscoveryBudget budget;
    budget.cancel = [] { return false; };
    budget.resolver = resolve_stun_server;
    // The 15 seconds start when this function is called, not when the first stage begins.
    budget.deadline = Clock::now() + DISCOVERY_BUDGET;
    return collect_with_budget(std::move(inputs), preferred_stun_server, budget);
}

}  // namespace quillvane_platform_network::access_demarcation
