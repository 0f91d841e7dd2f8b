// Test doubles for a trace run: a clock that moves only when told, a probe channel whose
// answers a test scripts, and a platform that hands that channel to the run. Also builders of
// the ICMP messages routers and targets send back.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillvane_support/byte_view.hpp"
#include "vorrel-core/clock.hpp"
#include "vorrel-core/net/network.hpp"
#include "vorrel-core/probe.hpp"

namespace vorrel_core::testing {

class FakeClock final : public clock::Clock {
public:
    explicit FakeClock(Instant start = Instant(std::chrono::seconds(1'700'000'000))) : now_(start) {}
    Instant now() const override { return now_; }
    void advance(Duration d) { now_ += d; }

private:
    Instant now_;
};

// A response the channel hands out once the clock reaches `at`.
struct Delivery {
    Instant at;
    probe::Response response;
};

// A scripted probe channel. Each send asks `send_result` (success by default) and then
// `respond` for the responses the probe draws; a receive returns the earliest due response,
// or, when none is due, advances the clock by the read time-out and returns nothing.
class FakeNetwork final : public net::Network {
public:
    explicit FakeNetwork(FakeClock& clock, Duration read_timeout = std::chrono::milliseconds(10))
        : clock_(clock), read_timeout_(read_timeout) {}

    Expected<void> send_probe(const probe::Probe& probe) override;
    Expected<std::optional<probe::Response>> recv_probe() override;
    void end_round() override { ++rounds_ended; }

    std::function<Expected<void>(const probe::Probe&)> send_result;
    std::function<std::vector<Delivery>(const probe::Probe&)> respond;
    // When set, fails the receive that finds it (once).
    std::optional<error::Error> recv_error;

    std::vector<probe::Probe> sent;
    std::vector<probe::Probe> attempted;
    std::size_t rounds_ended = 0;

private:
    FakeClock& clock_;
    Duration read_timeout_;
    std::vector<Delivery> queue_;
};

// Hands a test-owned FakeNetwork to the run.
class FakePlatform final : public net::Platform {
public:
    explicit FakePlatform(FakeNetwork& network, IpAddress local) : network_(network), local_(local) {}
    Expected<IpAddress> validate_source_addr(const IpAddress& addr) override;
    Expected<net::LocalAddr> lookup_interface_addr(net::AddressFamily family, const std::string& name) override;
    Expected<net::LocalAddr> discover_local_addr(const SocketAddress& target) override;
    Expected<std::unique_ptr<net::Network>> connect(const ChannelConfig& config, const clock::Clock& clock) override;

    std::vector<SocketAddress> discovered_for;
    std::vector<ChannelConfig> connected;
    const clock::Clock* connected_clock = nullptr;
    std::optional<error::Error> connect_error;

private:
    FakeNetwork& network_;
    IpAddress local_;
};

IpAddress ip(const char* text);

// The IPv6 header the kernel puts in front of a probe's transport part.
std::vector<std::uint8_t> ipv6_packet(const IpAddress& src, const IpAddress& dst, std::uint8_t next_header,
                                      std::uint8_t hop_limit, std::uint8_t traffic_class,
                                      quillvane_support::ByteView payload);

// An ICMP error message (without IP header): type, code, the RFC 4884 length attribute at
// `length_offset`, the quoted bytes and an optional extension structure.
std::vector<std::uint8_t> icmp_error(std::uint8_t type, std::uint8_t code, std::size_t length_offset,
                                     std::uint8_t length_attr, quillvane_support::ByteView quoted,
                                     quillvane_support::ByteView extension = {});

// An IPv4 packet around an ICMP message.
std::vector<std::uint8_t> ipv4_icmp_packet(const IpAddress& src, const IpAddress& dst,
                                           quillvane_support::ByteView icmp);

// An echo reply message (ICMP type 0 or ICMPv6 type 129) with the given payload.
std::vector<std::uint8_t> echo_reply(bool v6, std::uint16_t identifier, std::uint16_t sequence,
                                     quillvane_support::ByteView payload);

// An extension structure of the given version around the given objects.
std::vector<std::uint8_t> extension_structure(std::uint8_t version,
                                              const std::vector<std::vector<std::uint8_t>>& objects);
std::vector<std::uint8_t> extension_object(std::uint8_t class_num, std::uint8_t c_type,
                                           const std::vector<std::uint8_t>& payload);

}  // namespace vorrel_core::testing
