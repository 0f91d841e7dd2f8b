// The speed-test capture window: counts the bytes of the application's own speed-test
// connections against the background traffic that competed with them during one 5000 ms
// span, together with its request record and its reply record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture::speed_test {

// Length of one window, from its requested start.
inline constexpr std::uint64_t WINDOW_SPAN_MS = 5000;
// How far ahead of the arming a window may start.
inline constexpr std::uint64_t MAX_START_DELAY_MS = 6000;
// The only remote port of test connections.
inline constexpr std::uint16_t TEST_REMOTE_PORT = 443;
// Local ports the application uses for its test connections (both ends included).
inline constexpr std::uint16_t TEST_LOCAL_PORT_FIRST = 31760;
inline constexpr std::uint16_t TEST_LOCAL_PORT_LAST = 35599;

// The JSON payload of ARM_SPEED_TEST_CAPTURE.
struct WindowRequest {
    std::uint64_t id = 0;
    // Wall-clock milliseconds when the test starts.
    std::uint64_t starts_ms = 0;
    bool upload = false;
    // The test's local sockets.
    std::vector<quillvane_support::SocketAddress> local;
    // The test server.
    quillvane_support::SocketAddress remote;

    friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

// Reads one WindowRequest, as an object with exactly its five keys or as an array of its
// five values in declaration order. Errors carry the line and column where reading stopped.
quillvane_support::Result<WindowRequest> read_window_request(std::string_view text);

// The reply of READ_SPEED_TEST_CAPTURE (it carries no schema version).
struct WindowBytes {
    std::uint64_t test_bytes = 0;
    std::uint64_t background_bytes = 0;
    // How far into the window, in milliseconds after its start (0 to 5000), the capture has
    // seen packets of the window's addresses.
    std::uint64_t observed_through_ms = 0;
    bool background_available = false;

    friend bool operator==(const WindowBytes&, const WindowBytes&) = default;
};

// Appends the compact JSON object of `bytes` to `out`; the caller ends the line.
void write_window_bytes(std::string& out, const WindowBytes& bytes);

// An address of the test's interface with its netmask; peers inside it are on the local
// link and never count as background.
struct OnLinkNetwork {
    quillvane_support::IpAddress address;
    quillvane_support::IpAddress netmask;

    // True when `peer`, address and netmask are all of one family and peer AND mask equals
    // address AND mask.
    bool contains(const quillvane_support::IpAddress& peer) const;

    friend bool operator==(const OnLinkNetwork&, const OnLinkNetwork&) = default;
};

// One entry of the interface enumeration: its interface name, and its address and netmask
// when they are IPv4 or IPv6 (absent otherwise).
struct InterfaceAddressEntry {
    std::string interface_name;
    std::optional<quillvane_support::IpAddress> address;
    std::optional<quillvane_support::IpAddress> netmask;
};

// The networks of the interface that carries `local`, from the entries that have both an
// address and a netmask: empty when no such entry has that address or when entries of two
// different interfaces have it; otherwise the first 16 such entries of that interface, in
// enumeration order.
std::vector<OnLinkNetwork> select_on_link_networks(std::span<const InterfaceAddressEntry> entries,
                                                   const quillvane_support::IpAddress& local);

// One armed measurement.
class CaptureWindow {
public:
    // Arms a window at wall-clock `now_ms`, or refuses the request: it needs one or four
    // local sockets on one address, distinct local ports inside the test range, remote port
    // 443, and a start no earlier than now and at most 6000 ms ahead.
    static std::optional<CaptureWindow> create(const WindowRequest& request, std::uint64_t now_ms,
                                               std::vector<OnLinkNetwork> on_link);

    // Shows the window one packet. `outbound` is true when the local side is the packet's
    // source; `byte_count` is what the packet adds (its IP length).
    void observe(const packet::PacketFlowObservation& packet, bool outbound, std::uint64_t byte_count);

    // The window's counts; the window is used up.
    WindowBytes finish() &&;

    std::uint64_t id() const { return id_; }
    bool upload() const { return upload_; }
    // Wall-clock milliseconds when the window was armed.
    std::uint64_t armed_ms() const { return armed_ms_; }
    // Start and end of the span, in milliseconds after armed_ms.
    std::uint64_t start_offset_ms() const { return start_offset_ms_; }
    std::uint64_t end_offset_ms() const { return end_offset_ms_; }
    const std::string& local_ip_text() const { return local_ip_text_; }
    const std::string& remote_ip_text() const { return remote_ip_text_; }
    std::uint16_t remote_port() const { return remote_port_; }
    // The test's local ports, ascending and distinct.
    const std::vector<std::uint16_t>& test_ports() const { return test_ports_; }
    const std::vector<std::string>& window_addresses() const { return window_addresses_; }
    const std::vector<OnLinkNetwork>& on_link_networks() const { return on_link_; }
    // The counts so far, without using the window up.
    WindowBytes snapshot() const;

private:
    CaptureWindow() = default;
    bool is_background_peer(std::string_view remote_text, const packet::PacketFlowObservation& packet,
                            bool outbound) const;

    std::string local_ip_text_;
    std::vector<std::string> window_addresses_;
    std::vector<OnLinkNetwork> on_link_;
    std::vector<std::uint16_t> test_ports_;
    std::string remote_ip_text_;
    std::uint16_t remote_port_ = TEST_REMOTE_PORT;
    std::uint64_t test_bytes_ = 0;
    std::uint64_t background_bytes_ = 0;
    std::uint64_t observed_through_ms_ = 0;
    bool background_available_ = false;
    std::uint64_t id_ = 0;
    bool upload_ = false;
    std::uint64_t armed_ms_ = 0;
    std::uint64_t start_offset_ms_ = 0;
    std::uint64_t end_offset_ms_ = 0;
};

}  // namespace quillvane_capture::speed_test
