// Service identity of flows: the host part of endpoint texts, protocol labels, the normal
// form of flow service ids and the service that owns them, hostname signals, and the
// choice of the service a flow is reported under.
//
// Functions that consult the catalog come in two forms: one that reads the process's
// active catalog, and one that takes the catalog to use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_domain::identity {

using quillvane_service_catalog::ServiceCatalog;

// The protocol of an endpoint text; only ICMP and numbered protocols can be read back
// from an endpoint's suffix.
struct EndpointProtocol {
    enum class Kind : std::uint8_t { Tcp, Udp, Icmp, Other };
    Kind kind = Kind::Tcp;
    std::uint8_t number = 0;  // for Kind::Other

    // "icmp" in any case gives ICMP; "IPPROTO-n" or "ipproto-n" (n at most 255) gives
    // protocol n; anything else none.
    static std::optional<EndpointProtocol> from_endpoint_suffix(std::string_view suffix);

    friend bool operator==(const EndpointProtocol&, const EndpointProtocol&) = default;
};

// The text without a trailing " (UDP)" (any ASCII case), trailing white space trimmed,
// and whether one was removed.
std::pair<std::string, bool> endpoint_without_udp_suffix(std::string_view endpoint);

// "host:port" or "[host]:port" into the host and the port; none otherwise.
std::optional<std::pair<std::string, std::uint16_t>> split_host_and_port(std::string_view endpoint);

// Trimmed, surrounding brackets removed, ASCII lower case.
std::string normalize_bracketed_host(std::string_view host);

// The host of an endpoint text (any of the endpoint forms) or of a bare host, normalised;
// possibly empty.
std::string normalize_host_token(std::string_view text);

// A DNS name, TLS server name or hint seen for a flow as a normalised host name; none when
// empty, when it holds a control character, blank or DEL, or when it is an IP address.
std::optional<std::string> normalize_hostname_signal(std::string_view name);

bool is_numeric_protocol_suffix(std::string_view token, std::string_view prefix);
bool is_protocol_token(std::string_view token);
// A label whose tokens are all protocol names or numbers, with at least one protocol name.
bool is_protocol_only_service_label(std::string_view label);

std::optional<std::string> normalize_flow_service_id(std::string_view label);
std::optional<std::string> normalize_flow_service_id(const ServiceCatalog& catalog, std::string_view label);

std::optional<std::string> normalize_non_protocol_flow_service_id(std::string_view label);
std::optional<std::string> normalize_non_protocol_flow_service_id(const ServiceCatalog& catalog,
                                                                  std::string_view label);

std::optional<std::string> service_id_for_flow_service(std::string_view label);
std::optional<std::string> service_id_for_flow_service(const ServiceCatalog& catalog, std::string_view label);

// The service that owns a flow service id or alias, else the normalised id itself; none
// when the text normalises to nothing.
std::optional<std::string> normalize_service_id(std::string_view label);
std::optional<std::string> normalize_service_id(const ServiceCatalog& catalog, std::string_view label);

// The service of "{provider}-dns" when the catalog knows it, else "{provider} dns".
std::string provider_dns_service_id(std::string_view provider);
std::string provider_dns_service_id(const ServiceCatalog& catalog, std::string_view provider);

struct ServiceCandidate {
    std::string service_id;
    // 5..2 from a label by weight (80, 60, 40, below), 2 from a hostname, 0 from the endpoint.
    std::uint8_t strength = 0;
    // The label's weight (0 without one), 55 for a TLS server name, 50 for a DNS name,
    // 0 for the endpoint.
    std::uint8_t confidence = 0;

    friend bool operator==(const ServiceCandidate&, const ServiceCandidate&) = default;
};

// The service a flow is reported under, from its endpoint text (the capture state's
// remote endpoint form), its label with the label's weight, its TLS server name and its
// DNS name.
std::optional<ServiceCandidate> service_candidate_from_signals(std::string_view endpoint,
                                                               std::optional<std::string_view> label,
                                                               std::optional<std::uint8_t> confidence,
                                                               std::optional<std::string_view> tls_server_name,
                                                               std::optional<std::string_view> dns_name);
std::optional<ServiceCandidate> service_candidate_from_signals(const ServiceCatalog& catalog,
                                                               std::string_view endpoint,
                                                               std::optional<std::string_view> label,
                                                               std::optional<std::uint8_t> confidence,
                                                               std::optional<std::string_view> tls_server_name,
                                                               std::optional<std::string_view> dns_name);

}  // namespace quillvane_domain::identity
