// The companion application's own enrichment lookup hosts, whose flows are the
// application's lookups and never one of the user's services.
#pragma once

#include <array>
#include <string_view>

namespace quillvane_domain {

// The built-in owned hosts: a public internet registry's RDAP service, the application's
// enrichment API and that API's staging host. All lower case, without surrounding dots.
inline constexpr std::array<std::string_view, 3> OWNED_ENRICHMENT_LOOKUP_HOSTS = {
    "rdap.arin.net",
    "enrichment.quillvane.app",
    "enrichment-staging.quillvane.app",
};

// True when `host` (a host name, possibly bracketed, with trailing dots or capitals) is
// one of the owned enrichment hosts or a subdomain of one at any depth. Never fails.
bool matches_owned_enrichment_lookup_host(std::string_view host);

}  // namespace quillvane_domain
