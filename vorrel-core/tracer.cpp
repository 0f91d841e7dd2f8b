/*
 * Validates tracing settings and runs one trace on a given platform and clock, recording results
 * in a shared state. Builder setters fill a TracerSettings, and build() checks it before wrapping
 * a copy in a shared TracerInner. run_with picks and stores the source address once, connects a
 * Network through a ChannelConfig, then repeats strategy rounds. Each finished round reaches
 * handler(), which updates the state under an exclusive lock; snapshot() copies it under a shared
 * lock. A failure is written into the state as text and also returned to the caller.
 */
#include "vorrel-core/tracer.hpp"

#include <fmt/format.h>

namespace vorrel_core {

namespace {

// The fallback covers values outside the enumerators.
std::string_view lower_name(Protocol protocol) {
    switch (protocol) {
        case Protocol::Icmp:
            return "icmp";
        case Protocol::Udp:
            return "udp";
        case Protocol::Tcp:
            return "tcp";
    }
    return "icmp";
}

constexpr std::uint8_t MAX_TTL_LIMIT = 254;
// build() rejects initial sequences above this value.
constexpr std::uint16_t MAX_INITIAL_SEQUENCE = 64511;

}  // namespace

// The state is sized by the max_samples and max_flows settings.
TracerInner::TracerInner(TracerSettings settings)
    : settings_(std::move(settings)), state_(settings_.max_samples, settings_.max_flows) {}

void TracerInner::handler(const Round& round) {
    std::unique_lock lock(state_mutex_);
    state_.update_from_round(round);
}

error::Error TracerInner::handle_error(error::Error error) {
    std::unique_lock lock(state_mutex_);
    state_.set_error(error.to_string());
    return error;
}

state::State TracerInner::snapshot() const {
    std::shared_lock lock(state_mutex_);
    return state_;
}

std::optional<IpAddress> TracerInner::source_addr() const {
    std::lock_guard lock(source_mutex_);
    return source_addr_;
}

// Succeeds only once per TracerInner; nothing clears source_addr_, so a second run on the same
// tracer fails in run_inner.
bool TracerInner::store_source_addr(const IpAddress& addr) {
    std::lock_guard lock(source_mutex_);
    if (source_addr_) return false;
    source_addr_ = addr;
    return true;
}

// An explicit source address wins and is only validated, with scope 0; next comes the named
// interface, looked up in the target's family; otherwise the platform discovers the address it
// would use to reach the target. IPv4 results always get scope 0.
Expected<net::LocalAddr> TracerInner::choose_source(net::Platform& platform) const {
    const auto& s = settings_;
    if (s.source_addr) {
        auto valid = platform.validate_source_addr(*s.source_addr);
        if (!valid) return std::unexpected(valid.error());
        return net::LocalAddr{*valid, 0};
    }
    if (s.interface_name) {
        const auto family = s.target_addr.is_v4() ? net::AddressFamily::Ipv4 : net::AddressFamily::Ipv6;
        auto found = platform.lookup_interface_addr(family, *s.interface_name);
        if (!found) return std::unexpected(found.error());
        if (found->addr.is_v4()) found->scope_id = 0;
        return found;
    }
    // Discovery aims at port 80 unless a destination port is fixed: FixedBoth uses second and
    // FixedDest first. With fixed_both(33435, 33434), discovery uses 33434.
    std::uint16_t port = 80;
    if (s.port_direction.kind == PortDirection::Kind::FixedBoth) port = s.port_direction.second.value;
    if (s.port_direction.kind == PortDirection::Kind::FixedDest) port = s.port_direction.first.value;
    // The target's scope id applies only to IPv6 targets.
    const SocketAddress target(s.target_addr, port, s.target_addr.is_v6() ? s.target_scope_id : 0);
    auto discovered = platform.discover_local_addr(target);
    if (!discovered) return std::unexpected(discovered.error());
    if (discovered->addr.is_v4()) discovered->scope_id = 0;
    return discovered;
}

Expected<void> TracerInner::run_inner(RunProbeFlags& flags, net::Platform& platform, const clock::Clock& clock) {
    auto source = choose_source(platform);
    if (!source) return std::unexpected(source.error());
    if (!store_source_addr(source->addr)) return fail(error::Error::other("failed to set source_addr"));

    const auto& s = settings_;
    // Only the settings the socket layer needs are passed on; the rest go to the strategy below.
    ChannelConfig channel_config;
    channel_config.privilege_mode = s.privilege_mode;
    channel_config.protocol = s.protocol;
    channel_config.source_addr = source->addr;
    channel_config.source_scope_id = source->scope_id;
    channel_config.target_scope_id = s.target_scope_id;
    channel_config.target_addr = s.target_addr;
    channel_config.packet_size = s.packet_size;
    channel_config.payload_pattern = s.payload_pattern;
    channel_config.initial_sequence = s.initial_sequence;
    channel_config.tos = s.tos;
    channel_config.icmp_extension_parse_mode = s.icmp_extension_parse_mode;
    channel_config.read_timeout = s.read_timeout;
    channel_config.tcp_connect_timeout = s.tcp_connect_timeout;
    auto network = platform.connect(channel_config, clock);
    if (!network) return std::unexpected(network.error());

    StrategyConfig config;
    config.target_addr = s.target_addr;
    config.protocol = s.protocol;
    config.trace_identifier = s.trace_identifier;
    config.max_rounds = s.max_rounds;
    config.first_ttl = s.first_ttl;
    config.max_ttl = s.max_ttl;
    config.ttl_plan = s.ttl_plan;
    config.grace_duration = s.grace_duration;
    config.max_inflight = s.max_inflight;
    config.initial_sequence = s.initial_sequence;
    config.multipath_strategy = s.multipath_strategy;
    config.port_direction = s.port_direction;
    config.min_round_duration = s.min_round_duration;
    config.max_round_duration = s.max_round_duration;
    config.max_round_probes = s.max_round_probes;

    // The bookkeeping holds 512 slots; keep it off the stack of lane workers.
    auto tracer_state = std::make_unique<strategy::state::TracerState>(config, clock);
    const strategy::Strategy strategy(config, clock, [this](const Round& round) { handler(round); });
    // Without max_rounds the loop has no count to reach and ends only when a strategy step fails.
    while (!config.max_rounds || tracer_state->round().value < config.max_rounds->value) {
        auto step = strategy.run(**network, *tracer_state, flags);
        if (!step) return step;
    }
    return {};
}

// A failure is recorded in the shared state before being returned, so snapshot() also reports it.
Expected<void> TracerInner::run_with(RunProbeFlags& flags, net::Platform& platform, const clock::Clock& clock) {
    auto result = run_inner(flags, platform, clock);
    if (!result) return fail(handle_error(result.error()));
    return {};
}

Builder::Builder(IpAddress target_addr) { settings_.target_addr = target_addr; }

Builder& Builder::interface(std::optional<std::string> name) {
    settings_.interface_name = std::move(name);
    return *this;
}

// Zero TTLs are skipped; the plan built here replaces any earlier one, and an empty span gives an
// empty plan.
Builder& Builder::ttl_plan(std::span<const std::uint8_t> ttls) {
    TtlPlan plan;
    for (std::uint8_t ttl : ttls) {
        if (ttl != 0) plan.insert(TimeToLive(ttl));
    }
    settings_.ttl_plan = plan;
    return *this;
}

// Each setter moves its value into the settings field of the same name and returns the builder for
// chaining.
#define VORREL_SETTER(name, type)          \
    Builder& Builder::name(type value) {   \
        settings_.name = std::move(value); \
        return *this;                      \
    }
VORREL_SETTER(source_addr, std::optional<IpAddress>)
VORREL_SETTER(target_scope_id, std::uint32_t)
VORREL_SETTER(privilege_mode, PrivilegeMode)
VORREL_SETTER(protocol, Protocol)
VORREL_SETTER(packet_size, PacketSize)
VORREL_SETTER(payload_pattern, PayloadPattern)
VORREL_SETTER(tos, TypeOfService)
VORREL_SETTER(icmp_extension_parse_mode, IcmpExtensionParseMode)
VORREL_SETTER(read_timeout, Duration)
VORREL_SETTER(tcp_connect_timeout, Duration)
VORREL_SETTER(trace_identifier, TraceId)
VORREL_SETTER(max_rounds, std::optional<MaxRounds>)
VORREL_SETTER(first_ttl, TimeToLive)
VORREL_SETTER(max_ttl, TimeToLive)
VORREL_SETTER(grace_duration, Duration)
VORREL_SETTER(max_inflight, MaxInflight)
VORREL_SETTER(initial_sequence, Sequence)
VORREL_SETTER(multipath_strategy, MultipathStrategy)
VORREL_SETTER(port_direction, PortDirection)
VORREL_SETTER(min_round_duration, Duration)
VORREL_SETTER(max_round_duration, Duration)
VORREL_SETTER(max_samples, std::uint64_t)
VORREL_SETTER(max_flows, std::uint64_t)
VORREL_SETTER(max_round_probes, std::size_t)
#undef VORREL_SETTER

Expected<Tracer> Builder::build() const {
    // Checks run in order and the first failure is returned as a bad_config error; nothing is
    // built until all pass.
    const auto& s = settings_;
    const auto bad = [](std::string text) { return fail(error::Error::bad_config(std::move(text))); };
    // UDP and TCP probes need a port direction.
    if (s.protocol != Protocol::Icmp && s.port_direction.kind == PortDirection::Kind::None) {
        return bad(fmt::format("port_direction may not be None for {} protocol", lower_name(s.protocol)));
    }
    if (s.first_ttl.value > MAX_TTL_LIMIT)
        return bad(fmt::format("first_ttl {} > {}", s.first_ttl.value, MAX_TTL_LIMIT));
    // TTL 0 has no hop: its statistics would land at index -1.
    if (s.first_ttl.value == 0) return bad(fmt::format("first_ttl {} < {}", s.first_ttl.value, 1));
    // max_ttl is checked only against the upper limit.
    if (s.max_ttl.value > MAX_TTL_LIMIT) return bad(fmt::format("max_ttl {} > {}", s.max_ttl.value, MAX_TTL_LIMIT));
    if (s.initial_sequence.value > MAX_INITIAL_SEQUENCE) {
        return bad(fmt::format("initial_sequence {} > {}", s.initial_sequence.value, MAX_INITIAL_SEQUENCE));
    }
    // max_round_probes must lie in 1..strategy::state::MAX_PROBES.
    if (s.max_round_probes == 0 || s.max_round_probes > strategy::state::MAX_PROBES) {
        return bad(fmt::format("max_round_probes {} not in 1..{}", s.max_round_probes, strategy::state::MAX_PROBES));
    }
    // No probe layout carries the sequence with both ports fixed in these modes.
    if (s.port_direction.kind == PortDirection::Kind::FixedBoth &&
        (s.protocol == Protocol::Tcp ||
         (s.protocol == Protocol::Udp && s.multipath_strategy == MultipathStrategy::Classic))) {
        return bad(fmt::format("port_direction FixedBoth is not supported for {} protocol with {} strategy",
                               lower_name(s.protocol), to_string(s.multipath_strategy)));
    }
    // The TracerInner gets its own copy of the settings, so later builder changes do not affect
    // this tracer.
    return Tracer(std::make_shared<TracerInner>(s));
}

}  // namespace vorrel_core
