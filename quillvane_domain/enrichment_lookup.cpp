#include "quillvane_domain/enrichment_lookup.hpp"

#include <string>

#include "quillvane_support/text.hpp"

namespace quillvane_domain {

bool matches_owned_enrichment_lookup_host(std::string_view host) {
    // Blanks, any brackets and trailing dots are removed first, so "[Host.Example.]" is compared
    // as "host.example".
    std::string_view text = quillvane_support::trim(host);
    while (!text.empty() && text.front() == '[') text.remove_prefix(1);
    while (!text.empty() && text.back() == ']') text.remove_suffix(1);
    text = quillvane_support::trim(text);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty()) {
        return false;
    }
    const std::string lowered = quillvane_support::ascii_lowercase(text);
    const std::string_view name = lowered;
    for (std::string_view owned : OWNED_ENRICHMENT_LOOKUP_HOSTS) {
        if (name == owned) {
            return true;
        }
        // The dot check stops a plain suffix match: for an owned "a.b", "x.a.b" matches but "xa.b"
        // does not.
        if (name.size() > owned.size() && name.ends_with(owned) &&
            name[name.size() - owned.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace quillvane_domain
