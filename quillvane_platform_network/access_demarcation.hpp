// The network half of access discovery: from the local evidence (routes, prefixes, NAT64)
// it asks public STUN servers over IPv4 and IPv6 for the addresses they see, the IPv4
// gateway for its external address and a short-lived UDP mapping through NAT-PMP and PCP,
// and a UPnP Internet Gateway Device (found by one SSDP search) for its external address,
// all under one time budget. Nothing here fails as a whole: what cannot be learned stays
// null, false or empty, and only two diagnostics are ever written.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillvane_platform_api/access_demarcation.hpp"
#include "quillvane_platform_network/io_error.hpp"
#include "quillvane_platform_network/url.hpp"
#include "quillvane_support/address.hpp"

namespace quillvane_platform_network::access_demarcation {

using quillvane_platform_api::access_demarcation::HelperAccessDemarcationEvidenceRecord;
using quillvane_platform_api::access_demarcation::HelperGatewayEvidenceRecord;
using quillvane_platform_api::access_demarcation::HelperIpv6PrefixRecord;
using quillvane_platform_api::access_demarcation::HelperStunV4EvidenceRecord;
using quillvane_platform_api::access_demarcation::HelperStunV6EvidenceRecord;
using quillvane_support::IpAddress;
using quillvane_support::SocketAddress;

using Clock = std::chrono::steady_clock;

// ---- inputs from the local evidence ----

struct InterfaceEvidence {
    std::vector<std::string> local_global_addresses;
    std::vector<std::string> local_ula_addresses;
    std::vector<HelperIpv6PrefixRecord> on_link_prefixes;

    friend bool operator==(const InterfaceEvidence&, const InterfaceEvidence&) = default;
};

// What the local evidence hands to the discovery; copied unchanged into the reply. Every
// IPv4 socket of the discovery is bound to the unspecified address and HTTP connections are
// not bound to a local address.
struct NativeAccessDemarcationInputs {
    std::vector<std::string> default_router_link_locals;
    InterfaceEvidence interface_evidence;
    std::vector<HelperIpv6PrefixRecord> route_info_prefixes;
    std::vector<HelperIpv6PrefixRecord> pref64_prefixes;
    std::optional<std::string> interface_name;
    std::optional<std::string> gateway_ipv4;
    std::optional<std::string> gateway_ipv6;
    bool nat64_or_dns64_present = false;

    friend bool operator==(const NativeAccessDemarcationInputs&, const NativeAccessDemarcationInputs&) = default;
};

// The address with every bit after the first `length` bits cleared (a length of 128 or more
// leaves it whole).
IpAddress ipv6_network(const IpAddress& address, std::uint8_t length);

// The /96 NAT64 prefix of an address synthesised for the well-known IPv4-only name (last
// four bytes 192.0.0.170 or 192.0.0.171), or none.
std::optional<HelperIpv6PrefixRecord> infer_pref64_prefix(const IpAddress& address);

// ---- budget ----

// Resolves a STUN host name for one family before the attempt deadline; none on any failure.
using StunResolver = std::function<std::optional<SocketAddress>(std::string_view host, std::uint16_t port, bool ipv6,
                                                                Clock::time_point attempt_deadline)>;

// The limits of one discovery. Every test of the budget asks the cancel test first
// ("access discovery cancelled", Interrupted), then the time left ("access discovery
// deadline", TimedOut, when none is left).
struct DiscoveryBudget {
    std::function<bool()> cancel;
    StunResolver resolver;
    Clock::time_point deadline;

    // The time left to the deadline (never zero), or the cancel or deadline error.
    IoResult<Clock::duration> check() const;
    // min(cap, time left).
    IoResult<Clock::duration> remaining(Clock::duration cap) const;
    // Sets both time-outs of the UDP socket to min(cap, time left).
    IoResult<void> udp(int fd, Clock::duration cap) const;
    // The same budget with a deadline no later than `deadline`.
    DiscoveryBudget capped(Clock::time_point deadline) const;
    // Receives datagrams on the UDP socket into `buffer` (cleared before each) until one that
    // `awaited` accepts arrives, waiting min(cap, time left) from now in all (the attempt's
    // own wait); every other datagram is dropped. Gives that datagram's length and sender;
    // the socket's error (a time-out once the wait is over); or the cancel or deadline error,
    // also for an answer that arrives after the deadline.
    IoResult<std::pair<std::size_t, SocketAddress>> receive_awaited(
        int fd, Clock::duration cap, std::span<std::uint8_t> buffer,
        const std::function<bool(std::span<const std::uint8_t>, const SocketAddress&)>& awaited) const;
};

inline constexpr std::chrono::seconds DISCOVERY_BUDGET{15};

// ---- STUN ----

struct StunServer {
    std::string_view host;
    std::uint16_t port;
};

// The built-in servers: one operator's on 3478, then five of a second operator on 19302.
inline constexpr std::array<StunServer, 6> STUN_SERVERS = {{
    {"stun.cloudflare.com", 3478},
    {"stun.l.google.com", 19302},
    {"stun1.l.google.com", 19302},
    {"stun2.l.google.com", 19302},
    {"stun3.l.google.com", 19302},
    {"stun4.l.google.com", 19302},
}};

inline constexpr std::uint16_t STUN_V4_LOCAL_PORT = 33535;
inline constexpr std::uint16_t STUN_V6_LOCAL_PORT = 33536;

// Resolves through the process-wide pool of two "dns-resolver-" threads, built on the first
// call (its construction error is kept for the life of the process and makes every lookup
// give none).
std::optional<SocketAddress> resolve_stun_server(std::string_view host, std::uint16_t port, bool ipv6,
                                                 Clock::time_point attempt_deadline);

// 12 bytes from the system's random source.
IoResult<std::array<std::uint8_t, 12>> next_access_transaction_id();

// The Binding request for a transaction.
std::array<std::uint8_t, 20> stun_binding_request(const std::array<std::uint8_t, 12>& transaction_id);

// The mapped address of a Binding success response: the first MAPPED-ADDRESS or
// XOR-MAPPED-ADDRESS attribute in message order that holds an IPv4 or IPv6 address.
IoResult<SocketAddress> parse_stun_binding_response(std::span<const std::uint8_t> bytes,
                                                    const std::array<std::uint8_t, 12>& transaction_id);

// The IPv4 server order: the built-in list, rotated so that the preferred server (trimmed,
// compared without ASCII case) comes first when it is one of the list.
std::vector<StunServer> stun_v4_server_order(const std::optional<std::string>& preferred);

struct StunV4Sample {
    SocketAddress public_address;
    SocketAddress local_address;
};

struct StunV6Sample {
    std::string server;
    IpAddress reflexive;
    IpAddress local;
    std::uint16_t local_port = 0;
};

// The IPv4 record from the samples in query order.
HelperStunV4EvidenceRecord stun_v4_record(std::span<const StunV4Sample> samples);
// The IPv6 record from the samples in query order, emptied when its local source is not one
// of the inputs' global or unique-local addresses.
HelperStunV6EvidenceRecord stun_v6_record(std::span<const StunV6Sample> samples,
                                          const NativeAccessDemarcationInputs& inputs);

// The STUN queries (the IPv6 ones regardless of the inputs' addresses, which only the final
// filter reads). The IPv4 samples are also what the mapping comparison reads.
std::vector<StunV4Sample> collect_stun_v4_samples(const std::optional<std::string>& preferred,
                                                  const DiscoveryBudget& budget);
std::vector<StunV6Sample> collect_stun_v6_samples(const DiscoveryBudget& budget);

// ---- NAT-PMP and PCP ----

inline constexpr std::uint16_t GATEWAY_PORT = 5351;

std::optional<std::string> parse_nat_pmp_external_ipv4(std::span<const std::uint8_t> bytes,
                                                       const SocketAddress& sender, const IpAddress& gateway);

// The mapped external port of an accepted NAT-PMP UDP mapping answer for port 33535.
std::optional<std::uint16_t> parse_nat_pmp_udp_mapping(std::span<const std::uint8_t> bytes,
                                                       const SocketAddress& sender, const IpAddress& gateway);

std::optional<std::pair<std::string, std::uint16_t>> parse_pcp_udp_mapping(std::span<const std::uint8_t> bytes,
                                                                           const SocketAddress& sender,
                                                                           const IpAddress& gateway,
                                                                           const std::array<std::uint8_t, 12>& nonce);

std::optional<IpAddress> parse_ipv4_mapped_ipv6(std::span<const std::uint8_t, 16> bytes);

std::array<std::uint8_t, 60> pcp_map_request(const IpAddress& client, const std::array<std::uint8_t, 12>& nonce);

std::optional<std::string> nat_pmp_external_address(const IpAddress& gateway, const DiscoveryBudget& budget);
std::optional<std::uint16_t> nat_pmp_udp_mapping(const IpAddress& gateway, const DiscoveryBudget& budget);
std::optional<std::pair<std::string, std::uint16_t>> pcp_udp_mapping(const IpAddress& gateway, const IpAddress& client,
                                                                     const DiscoveryBudget& budget);

// Whether the STUN IPv4 public address and port seen from local port 33535 are those of the
// gateway's own mapping of that port (NAT-PMP first, then PCP).
bool mapping_tuple_match_public_v4(const HelperStunV4EvidenceRecord& stun,
                                   const std::optional<std::string>& nat_pmp_external,
                                   const std::optional<std::uint16_t>& nat_pmp_mapped_port,
                                   const std::optional<std::pair<std::string, std::uint16_t>>& pcp);

// ---- SSDP and UPnP ----

inline constexpr std::size_t SSDP_LOCATION_LIMIT = 16;
inline constexpr std::size_t HTTP_RESPONSE_LIMIT = 1048576;

// The 137-byte search for an Internet Gateway Device.
std::string_view ssdp_search_request();

// Location text -> the address of the first device that announced it, in text order.
using SsdpLocations = std::map<std::string, IpAddress>;

// Reads one SSDP answer from `sender`: false when it names no gateway device or WAN
// connection service; otherwise its locations are added (a new one only while the table
// has room; `limit_reached` is set when one is dropped).
bool read_ssdp_answer(std::string_view answer, const IpAddress& sender, SsdpLocations& locations,
                      bool& limit_reached);

struct UpnpTarget {
    url::Url url;
    SocketAddress connect_address;
};

std::optional<UpnpTarget> validate_upnp_http_url(const url::Url* base, std::string_view text,
                                                 const IpAddress& device);

// The text between the first "<tag>" and the next "</tag>", trimmed; none when either is
// missing.
std::optional<std::string> xml_tag_value(std::string_view text, std::string_view tag);

// The service type and control URL text of the first WAN connection service of a device
// description with a version-numbered type; none when the description gives up.
struct UpnpControl {
    std::string service_type;
    std::string control_url;
};
enum class UpnpDescriptionOutcome { Found, NoService, GiveUp };
std::pair<UpnpDescriptionOutcome, std::optional<UpnpControl>> find_upnp_control(std::string_view description);

// The SOAP body of GetExternalIPAddress for a service type.
std::string upnp_external_address_body(std::string_view service_type);

// The external address of a GetExternalIPAddress answer, when it is IPv4.
std::optional<IpAddress> query_igd_external_ipv4(std::string_view answer);

// The reply of an HTTP/1.1 exchange read to the end of the stream, at most 1 MiB.
class HttpResponseReader {
public:
    // How many bytes the next read may ask for (never more than one past the limit).
    std::size_t next_read_size() const;
    // Adds what one read gave; fails with InvalidData "HTTP response exceeds configured
    // 1048576-byte limit" once the total passes the limit.
    IoResult<void> append(std::span<const std::uint8_t> bytes);
    // Everything received, as UTF-8 with invalid sequences replaced.
    std::string text() const;

private:
    std::string bytes_;
};

// The request text of one exchange.
std::string http_request_bytes(const url::Url& target, std::string_view method,
                               std::span<const std::pair<std::string, std::string>> headers,
                               const std::optional<std::string>& body);

// One exchange with the device: none on any failure (a rejected response is logged).
std::optional<std::string> http_request_text(const UpnpTarget& target, std::string_view method,
                                             std::span<const std::pair<std::string, std::string>> headers,
                                             const std::optional<std::string>& body, const DiscoveryBudget& budget);

struct UpnpEvidence {
    bool igd_present = false;
    std::optional<std::string> igd_wan_ip_v4;
};

// The SSDP search and the GetExternalIPAddress query, under a phase deadline of 5 seconds.
UpnpEvidence collect_upnp(const DiscoveryBudget& budget);

// ---- the discovery ----

// The discovery's stages in order on the calling thread; never fails.
HelperAccessDemarcationEvidenceRecord collect_with_budget(NativeAccessDemarcationInputs inputs,
                                                          const std::optional<std::string>& preferred_stun_server,
                                                          const DiscoveryBudget& budget);

// The discovery with a budget of 15 seconds from now, never cancelled, resolving through
// `resolve_stun_server`.
HelperAccessDemarcationEvidenceRecord collect_access_demarcation_evidence(
    NativeAccessDemarcationInputs inputs, const std::optional<std::string>& preferred_stun_server);

}  // namespace quillvane_platform_network::access_demarcation
