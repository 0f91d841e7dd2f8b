// The engine's configuration builder and the shared tracer handle: build a tracer for one
// target, run it once on the calling thread, then read its source address and statistics.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "vorrel-core/clock.hpp"
#include "vorrel-core/error.hpp"
#include "vorrel-core/net/network.hpp"
#include "vorrel-core/state.hpp"
#include "vorrel-core/strategy/strategy.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core {

// Every setting of a tracer; `Builder` fills it.
struct TracerSettings {
    IpAddress target_addr;
    std::optional<std::string> interface_name;
    std::optional<IpAddress> source_addr;
    std::uint32_t target_scope_id = 0;
    PrivilegeMode privilege_mode = PrivilegeMode::Privileged;
    Protocol protocol = Protocol::Icmp;
    PacketSize packet_size{84};
    PayloadPattern payload_pattern{0};
    TypeOfService tos{0};
    IcmpExtensionParseMode icmp_extension_parse_mode = IcmpExtensionParseMode::Disabled;
    Duration read_timeout = std::chrono::milliseconds(10);
    Duration tcp_connect_timeout = std::chrono::seconds(1);
    TraceId trace_identifier{0};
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
    std::uint64_t max_samples = 256;
    std::uint64_t max_flows = 64;
    // Probes one TCP round may issue, reissues included: its probes keep to the source ports
    // from `initial_sequence` to `initial_sequence` + this - 1. 1 to 512.
    std::size_t max_round_probes = 512;
};

class Tracer;

// The shared state of one tracer: its settings, the write-once source address and the
// statistics behind a reader-writer lock.
class TracerInner {
public:
    explicit TracerInner(TracerSettings settings);

    // Runs the whole trace on the calling thread (source address, channel, rounds). Every
    // error returned has been recorded in the statistics first.
    Expected<void> run_with(RunProbeFlags& flags, net::Platform& platform, const clock::Clock& clock);
    void handler(const Round& round);
    error::Error handle_error(error::Error error);
    state::State snapshot() const;
    std::optional<IpAddress> source_addr() const;
    const TracerSettings& settings() const { return settings_; }

private:
    Expected<net::LocalAddr> choose_source(net::Platform& platform) const;
    Expected<void> run_inner(RunProbeFlags& flags, net::Platform& platform, const clock::Clock& clock);
    bool store_source_addr(const IpAddress& addr);

    TracerSettings settings_;
    mutable std::mutex source_mutex_;
    std::optional<IpAddress> source_addr_;
    mutable std::shared_mutex state_mutex_;
    state::State state_;
};

// A reference-counted handle on one `TracerInner`.
class Tracer {
public:
    explicit Tracer(std::shared_ptr<TracerInner> inner) : inner_(std::move(inner)) {}
    Expected<void> run_with(RunProbeFlags& flags, net::Platform& platform, const clock::Clock& clock) const {
        return inner_->run_with(flags, platform, clock);
    }
    std::optional<IpAddress> source_addr() const { return inner_->source_addr(); }
    state::State snapshot() const { return inner_->snapshot(); }
    TracerInner& inner() const { return *inner_; }

private:
    std::shared_ptr<TracerInner> inner_;
};

class Builder {
public:
    explicit Builder(IpAddress target_addr);

    // Stores an owned copy of the name; none clears it.
    Builder& interface(std::optional<std::string> name);
    // A fresh plan from the TTLs, ignoring 0 and duplicates; an empty list gives no plan.
    Builder& ttl_plan(std::span<const std::uint8_t> ttls);
    Builder& source_addr(std::optional<IpAddress> addr);
    Builder& target_scope_id(std::uint32_t id);
    Builder& privilege_mode(PrivilegeMode mode);
    Builder& protocol(Protocol protocol);
    Builder& packet_size(PacketSize size);
    Builder& payload_pattern(PayloadPattern pattern);
    Builder& tos(TypeOfService tos);
    Builder& icmp_extension_parse_mode(IcmpExtensionParseMode mode);
    Builder& read_timeout(Duration d);
    Builder& tcp_connect_timeout(Duration d);
    Builder& trace_identifier(TraceId id);
    Builder& max_rounds(std::optional<MaxRounds> rounds);
    Builder& first_ttl(TimeToLive ttl);
    Builder& max_ttl(TimeToLive ttl);
    Builder& grace_duration(Duration d);
    Builder& max_inflight(MaxInflight n);
    Builder& initial_sequence(Sequence seq);
    Builder& multipath_strategy(MultipathStrategy strategy);
    Builder& port_direction(PortDirection direction);
    Builder& min_round_duration(Duration d);
    Builder& max_round_duration(Duration d);
    Builder& max_samples(std::uint64_t n);
    Builder& max_flows(std::uint64_t n);
    Builder& max_round_probes(std::size_t n);

    const TracerSettings& settings() const { return settings_; }

    // Checks the settings and makes the tracer.
    Expected<Tracer> build() const;

private:
    TracerSettings settings_;
};

}  // namespace vorrel_core
