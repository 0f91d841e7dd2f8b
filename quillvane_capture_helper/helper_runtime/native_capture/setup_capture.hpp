// The native capture's tracker of connection setups: per interface, the DNS names this
// machine received for addresses, and the TCP and TLS setups of connections this machine
// opens, keyed by interface and both endpoints. It remembers which paths it follows and
// when it lost sight of one (a gap), so a checkpoint reports only attempts it saw whole.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillvane_capture/dns_names.hpp"
#include "quillvane_capture/flow_setup.hpp"
#include "quillvane_capture/protocol.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_packet.hpp"
#include "quillvane_support/address.hpp"

namespace quillvane_capture_helper::helper_runtime::native_capture {

using quillvane_capture::dns::InterfaceField;
using quillvane_support::IpAddress;

// Attempts followed per capture run; one more empties the table.
inline constexpr std::size_t SETUP_CAPTURE_LIMIT = 4096;
// Paths remembered before the ones without an attempt are let go.
inline constexpr std::size_t TRACKED_PATH_LIMIT = 4096;

// An address and port, ordered IPv4 before IPv6, then by address bytes, then by port.
struct Endpoint {
    IpAddress ip;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend std::strong_ordering operator<=>(const Endpoint&, const Endpoint&) = default;

    template <class H>
    friend H AbslHashValue(H state, const Endpoint& endpoint) {
        auto bytes = endpoint.ip.bytes();
        state = H::combine(std::move(state), endpoint.ip.is_v6(), endpoint.port);
        return H::combine_contiguous(std::move(state), bytes.data(), bytes.size());
    }
};

// One TCP path as this machine sees it: the local side that sent the SYN, the remote side,
// and the interface. Ordered by interface bytes, then initiator, then peer.
struct NativeTcpPath {
    InterfaceField interface{};
    Endpoint initiator;
    Endpoint peer;

    friend bool operator==(const NativeTcpPath&, const NativeTcpPath&) = default;
    friend std::strong_ordering operator<=>(const NativeTcpPath&, const NativeTcpPath&) = default;

    template <class H>
    friend H AbslHashValue(H state, const NativeTcpPath& path) {
        state = H::combine_contiguous(std::move(state), path.interface.data(), path.interface.size());
        return H::combine(std::move(state), path.initiator, path.peer);
    }
};

// The two endpoints of a packet in ascending order, with the interface: names a path
// whatever the direction of the packet.
struct UnorderedPathKey {
    InterfaceField interface{};
    Endpoint low;
    Endpoint high;

    static UnorderedPathKey of(const InterfaceField& interface, const Endpoint& a, const Endpoint& b) {
        return a <= b ? UnorderedPathKey{interface, a, b} : UnorderedPathKey{interface, b, a};
    }
    static UnorderedPathKey of(const NativeTcpPath& path) { return of(path.interface, path.initiator, path.peer); }

    friend bool operator==(const UnorderedPathKey&, const UnorderedPathKey&) = default;

    template <class H>
    friend H AbslHashValue(H state, const UnorderedPathKey& key) {
        state = H::combine_contiguous(std::move(state), key.interface.data(), key.interface.size());
        return H::combine(std::move(state), key.low, key.high);
    }
};

using NativeSetupTable = quillvane_capture::flow::TcpSetupTable<NativeTcpPath>;
using NativeSetupReport = quillvane_capture::flow::TcpSetupReport<NativeTcpPath>;

class SetupCapture {
public:
    SetupCapture() : setups_(SETUP_CAPTURE_LIMIT) {}

    // Learns from one decoded record whose captured length is its wire length, stamped
    // `at_ms`: DNS answers received on an interface, and the TCP segments of connections
    // this machine opened. Loopback traffic is ignored; a record without interface blinds the
    // tracker up to its time, one without direction leaves a gap.
    void observe(const NativePacket& packet, std::uint64_t at_ms);

    // Follows `key` from now on (keeping a gap it already has).
    void track_path(const UnorderedPathKey& key);
    // A packet of `key` escaped the tracking at `at_ms`.
    void mark_path_gap(const UnorderedPathKey& key, std::uint64_t at_ms);

    // Whether an attempt on `path` that started as `evidence` says was followed whole.
    bool accepts(const NativeTcpPath& path, const quillvane_capture::flow::TcpSetupEvidence& evidence) const;

    // The checkpoint's setup report for [from_ms, through_ms]: at most `max_rows` attempts
    // with their interface, endpoints, evidence and the peer's DNS name on that interface
    // (when it was seen at or after from_ms and was the only one at the attempt's start).
    std::optional<quillvane_capture::protocol::CaptureSetupReport> report(std::uint64_t from_ms,
                                                                          std::uint64_t through_ms,
                                                                          std::size_t max_rows) const;

    // The attempts of a report, in its order.
    std::vector<quillvane_capture::protocol::CaptureSetupAttempt> attempt_rows(const NativeSetupReport& report,
                                                                              std::uint64_t from_ms) const;

    const NativeSetupTable& setups() const { return setups_; }
    const quillvane_capture::dns::NativeDnsNames& interface_dns_names() const { return interface_dns_names_; }
    std::size_t tracked_paths() const { return tracked_.size(); }

private:
    NativeSetupTable setups_;
    absl::flat_hash_map<UnorderedPathKey, std::optional<std::uint64_t>> tracked_;
    quillvane_capture::dns::NativeDnsNames interface_dns_names_;
};

}  // namespace quillvane_capture_helper::helper_runtime::native_capture
