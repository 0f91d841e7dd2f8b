// The trace engine's vocabulary: small value types, configuration enums, the TTL plan and
// the two configuration records a run derives from its tracer's settings.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillvane_support/address.hpp"

namespace vorrel_core {

using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

// A time on the engine time line (seconds and nanoseconds since the Unix epoch).
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// Strongly typed wrappers with value semantics.
#define VORREL_VALUE_TYPE(Name, Repr)                                          \
    struct Name {                                                              \
        Repr value = 0;                                                        \
        constexpr Name() = default;                                            \
        constexpr explicit Name(Repr v) : value(v) {}                          \
        friend constexpr auto operator<=>(const Name&, const Name&) = default; \
    };

VORREL_VALUE_TYPE(TimeToLive, std::uint8_t)
VORREL_VALUE_TYPE(Sequence, std::uint16_t)
VORREL_VALUE_TYPE(TraceId, std::uint16_t)
VORREL_VALUE_TYPE(RoundId, std::uint64_t)
VORREL_VALUE_TYPE(Port, std::uint16_t)
VORREL_VALUE_TYPE(PacketSize, std::uint16_t)
VORREL_VALUE_TYPE(PayloadPattern, std::uint8_t)
VORREL_VALUE_TYPE(TypeOfService, std::uint8_t)
VORREL_VALUE_TYPE(MaxInflight, std::uint8_t)
VORREL_VALUE_TYPE(Checksum, std::uint16_t)

#undef VORREL_VALUE_TYPE

// A round limit; never 0 (a zero request is raised to 1).
struct MaxRounds {
    std::uint64_t value = 1;
    constexpr MaxRounds() = default;
    constexpr explicit MaxRounds(std::uint64_t v) : value(v == 0 ? 1 : v) {}
    friend constexpr auto operator<=>(const MaxRounds&, const MaxRounds&) = default;
};

// Per-probe packet options.
struct Flags {
    static constexpr std::uint32_t PARIS_CHECKSUM = 1;
    static constexpr std::uint32_t DUBLIN_IPV6_PAYLOAD_LENGTH = 2;
    std::uint32_t bits = 0;
    constexpr bool contains(std::uint32_t flag) const { return (bits & flag) == flag && flag != 0; }
    friend constexpr bool operator==(const Flags&, const Flags&) = default;
};

enum class Protocol { Icmp, Udp, Tcp };
enum class PrivilegeMode { Privileged, Unprivileged };
enum class MultipathStrategy { Classic, Paris, Dublin };
enum class IcmpExtensionParseMode { Disabled, Enabled };

std::string_view to_string(Protocol protocol);
std::string_view to_string(PrivilegeMode mode);
std::string_view to_string(MultipathStrategy strategy);
std::string_view to_string(IcmpExtensionParseMode mode);

// Which ports of UDP and TCP probes stay fixed.
struct PortDirection {
    enum class Kind { None, FixedSrc, FixedDest, FixedBoth };
    Kind kind = Kind::None;
    Port first{};   // FixedSrc / FixedDest: the port; FixedBoth: the source port
    Port second{};  // FixedBoth: the destination port

    static constexpr PortDirection none() { return {}; }
    static constexpr PortDirection fixed_src(Port p) { return {Kind::FixedSrc, p, Port{}}; }
    static constexpr PortDirection fixed_dest(Port p) { return {Kind::FixedDest, p, Port{}}; }
    static constexpr PortDirection fixed_both(Port src, Port dest) { return {Kind::FixedBoth, src, dest}; }
    friend constexpr bool operator==(const PortDirection&, const PortDirection&) = default;
};

// The set of TTLs a round must send; empty means "no plan".
struct TtlPlan {
    std::array<std::uint64_t, 4> words{};

    bool empty() const { return words == std::array<std::uint64_t, 4>{}; }
    bool contains(TimeToLive ttl) const { return (words[ttl.value / 64] >> (ttl.value % 64)) & 1u; }
    void insert(TimeToLive ttl) { words[ttl.value / 64] |= std::uint64_t{1} << (ttl.value % 64); }
    // The smallest planned TTL not below `from`, if any.
    std::optional<TimeToLive> next_at_or_after(TimeToLive from) const;
    friend bool operator==(const TtlPlan&, const TtlPlan&) = default;
};

// What the probe channel needs to open its sockets and lay out packets.
struct ChannelConfig {
    PrivilegeMode privilege_mode = PrivilegeMode::Privileged;
    Protocol protocol = Protocol::Icmp;
    IpAddress source_addr;
    std::uint32_t source_scope_id = 0;
    std::uint32_t target_scope_id = 0;
    IpAddress target_addr;
    PacketSize packet_size{84};
    PayloadPattern payload_pattern{};
    Sequence initial_sequence{33434};
    TypeOfService tos{};
    IcmpExtensionParseMode icmp_extension_parse_mode = IcmpExtensionParseMode::Disabled;
    Duration read_timeout = std::chrono::milliseconds(10);
    Duration tcp_connect_timeout = std::chrono::seconds(1);
};

// What the round loop and its bookkeeping need.
struct StrategyConfig {
    IpAddress target_addr;
    Protocol protocol = Protocol::Icmp;
    TraceId trace_identifier{};
    std::optional<MaxRounds> max_rounds;
    TimeToLive first_ttl{1};
    TimeToLive max_ttl{64};
    TtlPlan ttl_plan;
    Duration grace_duration = std::chrono::milliseconds(100);
    MaxInflight max_inflight{24};
    Sequence initial_sequence{33434};
    MultipathStrategy multipath_strategy = MultipathStrategy::Classic;
    PortDirection port_direction;
    Duration min_round_duration = std::chrono::seconds(1);
    Duration max_round_duration = std::chrono::seconds(1);
    // Probes a TCP round may issue, reissues after a taken source port included (at most 512).
    std::size_t max_round_probes = 512;
};

}  // namespace vorrel_core
