// Names and labels seen on the wire (DNS names, TLS server names, inspection labels,
// endpoint texts) through the identity, naming and candidate functions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillvane_domain/enrichment_lookup.hpp"
#include "quillvane_domain/identity.hpp"
#include "quillvane_naming/naming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillvane_domain;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The input is cut into endpoint, label, TLS name and DNS name at NUL bytes.
    std::string_view parts[4];
    for (auto& part : parts) {
        const std::size_t cut = text.find('\0');
        part = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    }
    (void)identity::normalize_host_token(parts[0]);
    (void)identity::normalize_hostname_signal(parts[2]);
    (void)identity::normalize_service_id(parts[1]);
    (void)quillvane_naming::hostname_identity_class(parts[3]);
    (void)matches_owned_enrichment_lookup_host(parts[3]);
    (void)identity::service_candidate_from_signals(parts[0], parts[1].empty() ? std::nullopt : std::optional(parts[1]),
                                                   static_cast<std::uint8_t>(size), parts[2].empty() ? std::nullopt : std::optional(parts[2]),
                                                   parts[3].empty() ? std::nullopt : std::optional(parts[3]));
    return 0;
}
