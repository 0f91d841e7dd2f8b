// Flow labelling rules: which label and which host names a flow carries when several sources
// compete (packet inspection, hostname classification, reverse DNS; TLS server names, DNS
// names, hostname hints), the per-flow throttle of packet inspection and the freeze rule.
// Pure decisions over small records; the rules that need a service's identity read the
// catalog they are given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "quillvane_service_catalog/catalog.hpp"

namespace quillvane_capture_helper::helper_runtime::classification {

using quillvane_service_catalog::ServiceCatalog;

// Label sources: nDPI, reverse DNS, none. TLS server name sources: the TLS server name
// table, a packet label, none. DNS name sources: a DNS answer, reverse DNS, none. A lower
// code ranks higher.
inline constexpr std::uint8_t SOURCE_PRIMARY = 0;
inline constexpr std::uint8_t SOURCE_SECONDARY = 1;
inline constexpr std::uint8_t SOURCE_NONE = 2;

// The identity class of a host name (0 generic provider bucket, 1 its own candidate, 2 a
// more specific candidate, 3 unclassified).
using IdentityClass = absl::FunctionRef<std::uint8_t(std::string_view)>;

// True when a name of class `candidate` ranks better than one of class `current`: class 3
// never does, anything beats class 3, otherwise the higher class wins; equal classes keep
// the current name.
constexpr bool identity_class_ranks_better(std::uint8_t candidate, std::uint8_t current) {
    if (candidate >= 3) return false;
    return current >= 3 || candidate > current;
}

// A flow's label from packet inspection (also what the endpoint label cache keeps).
struct PacketFlowClassification {
    std::string label;
    std::uint8_t source = SOURCE_PRIMARY;
    std::uint8_t confidence_kind = 10;
    std::optional<std::string> tls_sni;
    std::optional<std::string> hostname_hint;

    friend bool operator==(const PacketFlowClassification&, const PacketFlowClassification&) = default;
};

// The result of classifying a flow by one of its host names. `candidate_kind`: 0 the TLS
// server name of the table, 1 that of a packet label, 2 the DNS name, 3 the hostname hint.
struct HostnameClassification {
    std::string label;
    std::uint8_t source = SOURCE_PRIMARY;
    std::uint8_t confidence_kind = 10;
    std::string hostname;
    std::uint8_t candidate_kind = 0;

    friend bool operator==(const HostnameClassification&, const HostnameClassification&) = default;
};

// A label as the evidence update weighs it: text, source and confidence kind.
struct LabelView {
    std::string_view label;
    std::uint8_t source = SOURCE_NONE;
    std::uint8_t confidence_kind = 10;
};

// The per-flow throttle of packet inspection (times in the caller's packet milliseconds):
// every packet for the first 20 s or 50 packets, then bursts of 10 packets at waits of
// 250 ms growing to 20 s.
struct InspectionBudget {
    std::optional<std::uint64_t> next_allowed_at_ms;
    std::uint64_t started_at_ms = 0;
    std::uint64_t backoff_index = 0;
    std::uint64_t last_attempt_at_ms = 0;
    std::uint32_t attempts = 0;
    std::uint8_t burst_credits = 0;

    static InspectionBudget started_at(std::uint64_t now_ms) {
        InspectionBudget budget;
        budget.started_at_ms = now_ms;
        return budget;
    }

    // 0 inspect (free period), 1 inspect (burst credit), 2 inspect (a new burst granted),
    // 3 do not inspect (waiting).
    std::uint8_t attempt(std::uint64_t now_ms);

    friend bool operator==(const InspectionBudget&, const InspectionBudget&) = default;
};

// The packet inspection state of one packet flow. The classifier's own per-flow handle is
// kept beside it by the packet path when a classifier is loaded.
struct PacketFlowState {
    InspectionBudget budget;
    std::optional<PacketFlowClassification> classification;
    std::optional<std::string> hostname_hint;
    std::optional<std::string> freeze_endpoint;
    std::uint64_t freeze_catalog_version = 0;
    bool freeze_decision = false;
    std::uint64_t last_seen_ms = 0;

    // Whether inspection of the flow stops, for the remote evidence endpoint text
    // `endpoint`; decided once per endpoint, catalog version and classification.
    bool should_freeze(const ServiceCatalog& catalog, std::string_view endpoint);
    // Merges a new packet result; true when the classification changed (which drops the
    // stored freeze decision).
    bool update_classification(std::optional<PacketFlowClassification> result, IdentityClass identity_class);
};

// A flow freezes once its label is a DPI or custom-rule match naming a specific service
// that is no generic provider bucket, or carries a TLS server name.
bool packet_flow_should_freeze(const ServiceCatalog& catalog, std::string_view endpoint,
                               const PacketFlowClassification& classification);
// Whether a label may be shared by every flow of the same infrastructure endpoint.
bool packet_flow_is_safe_for_endpoint_cache(const ServiceCatalog& catalog, std::string_view endpoint,
                                            const PacketFlowClassification& classification);
// Whether the service id (normalised to its owning service) is a generic provider bucket.
bool service_identity_is_generic_provider_bucket(const ServiceCatalog& catalog, std::string_view service_id);

// Whether a new packet result replaces the current packet label.
bool should_upgrade_packet_flow_observation(const PacketFlowClassification& current,
                                            const PacketFlowClassification& candidate, IdentityClass identity_class);
// Merges a packet result into a flow's label and hint slot; true when the label changed.
bool update_packet_flow_classification(std::optional<PacketFlowClassification>& classification,
                                       std::optional<std::string>& hint_slot,
                                       std::optional<PacketFlowClassification> result, IdentityClass identity_class);

// Whether a new label (source, kind) replaces a flow's current one; `existing_kind` is 10
// when the flow has no confidence sample.
bool should_replace_existing_classification(std::uint8_t existing_source, std::uint8_t existing_kind,
                                            std::uint8_t new_source, std::uint8_t new_kind);
// Whether the classification of a host name replaces the label `label` of the flow to
// `host` (the remote host alone: an endpoint text with its port and protocol suffix would
// never name a service, and a bare protocol label would then never give way).
bool should_replace_with_hostname_classification(const ServiceCatalog& catalog, LabelView label,
                                                 std::string_view host,
                                                 const HostnameClassification& classification);

}  // namespace quillvane_capture_helper::helper_runtime::classification

namespace quillvane_capture_helper::helper_runtime::names {

using classification::IdentityClass;

// Each merge stores a copy of `name` into the slot when the rules let it in, and gives true
// when the slot changed.
bool merge_tls_sni_signal(std::optional<std::string>& slot, std::uint8_t& slot_source,
                          std::optional<std::string_view> name, std::uint8_t source, IdentityClass identity_class);
bool merge_dns_name_signal(std::optional<std::string>& slot, std::uint8_t& slot_source,
                           std::optional<std::string_view> name, std::uint8_t source, IdentityClass identity_class);
bool merge_packet_hostname_hint_signal(std::optional<std::string>& slot, std::optional<std::string_view> name,
                                       IdentityClass identity_class);

struct HostnameCandidate {
    std::string_view text;
    std::uint8_t kind = 0;

    friend bool operator==(const HostnameCandidate&, const HostnameCandidate&) = default;
};

// The host names to classify a flow by, in the order to try them; at most three, distinct
// texts. The views borrow the arguments.
std::vector<HostnameCandidate> classify_flow_hostname_candidates(std::optional<std::string_view> dns_name,
                                                                 std::optional<std::string_view> tls_sni,
                                                                 std::uint8_t tls_sni_source,
                                                                 std::optional<std::string_view> hostname_hint,
                                                                 IdentityClass identity_class);

}  // namespace quillvane_capture_helper::helper_runtime::names
