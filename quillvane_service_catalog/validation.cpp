// Normal forms, catalog validation, successor rules and the matcher projection.
#include <fmt/format.h>

#include <map>
#include <set>

#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_service_catalog/unicode_uppercase.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_service_catalog {
namespace {

using quillvane_support::error;
using quillvane_support::trim;

// Checks only ASCII ranges, so the result does not depend on the locale.
bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Text counts as blank when trim leaves nothing, so which characters count as blank is decided by
// quillvane_support::trim.
bool is_blank_text(std::string_view text) { return trim(text).empty(); }

// Code points of valid UTF-8 text; an invalid byte is skipped.
template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // The lead byte sets the sequence length. A byte from 0x80 to 0xBF gets length 0 and is
        // skipped, and so is a sequence that would run past the end.
        std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
        if (length == 0 || i + length > text.size()) {
            ++i;
            continue;
        }
        // The lead byte gives its payload bits, and each following byte adds its low six bits. For
        // example, 0xC3 0xA9 gives 3 from the lead, then (3 << 6) | 0x29 = 0xE9.
        char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        visit(cp);
        i += length;
    }
}

bool has_uppercase(std::string_view text) {
    bool found = false;
    // Once an uppercase code point is found, || skips further property lookups, but decoding
    // continues to the end.
    for_each_code_point(text, [&](char32_t cp) { found = found || is_unicode_uppercase(cp); });
    return found;
}

// Removes every leading and trailing dot, so ".." becomes empty.
std::string_view trim_dots(std::string_view text) {
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    return text;
}

// The transparent std::less<> lets a string_view id be looked up without building a string. The
// message starts with kind, for example "hostname rule references unknown flow service nobody".
Result<void> require_flow_service(const std::set<std::string, std::less<>>& flow_service_ids,
                                  std::string_view id, std::string_view kind) {
    if (!flow_service_ids.contains(id)) {
        return error(fmt::format("{} references unknown flow service {}", kind, id));
    }
    return {};
}

}  // namespace

// Joins the whitespace-separated pieces with single spaces, then lowercases ASCII letters only.
// For example, "  Google   Drive " becomes "google drive". Blank input gives nullopt, and
// non-ASCII letters are left unchanged.
std::optional<std::string> normalized_identity(std::string_view text) {
    std::string out;
    for (std::string_view piece : quillvane_support::split_whitespace(text)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    if (out.empty()) return std::nullopt;
    quillvane_support::ascii_lowercase_in_place(out);
    return out;
}

// After trimming, non-alphanumeric characters are stripped only from the ends, so "-Goog." becomes
// "goog" while the hyphen in "goo-gle" is kept.
std::string normalized_token(std::string_view text) {
    std::string_view t = trim(text);
    while (!t.empty() && !is_ascii_alnum(t.front())) t.remove_prefix(1);
    while (!t.empty() && !is_ascii_alnum(t.back())) t.remove_suffix(1);
    return quillvane_support::ascii_lowercase(t);
}

// A value is accepted only if it already equals its normal form. Blank input fails because its
// normal form is nullopt.
Result<void> validate_normalized_identity(std::string_view value, std::string_view kind) {
    auto normal = normalized_identity(value);
    if (!normal || *normal != value) {
        return error(fmt::format("{} must be normalized: {}", kind, value));
    }
    return {};
}

Result<void> validate_token(std::string_view token, std::string_view kind) {
    const std::string normal = normalized_token(token);
    // An empty normal form rejects both "" and tokens made only of punctuation, such as "--".
    if (normal.empty() || normal != token) {
        return error(fmt::format("{} must be normalized: {}", kind, token));
    }
    return {};
}

Result<void> validate_tokens(const std::vector<std::string>& tokens, std::string_view kind) {
    if (tokens.empty()) {
        return error(fmt::format("{} requires at least one token", kind));
    }
    // The set holds views into tokens, which are not modified during the loop. It is local to this
    // call, so duplicates are caught only within one list.
    std::set<std::string_view> seen;
    for (const auto& token : tokens) {
        if (auto valid = validate_token(token, kind); !valid) return valid;
        if (!seen.insert(token).second) {
            return error(fmt::format("{} contains duplicate token {}", kind, token));
        }
    }
    return {};
}

Result<ServiceCatalog> ServiceCatalog::parse_and_validate(std::string_view json) {
    // The size is checked before reading, so even oversized non-JSON text gets this error.
    if (json.size() > MAX_CATALOG_JSON_BYTES) {
        return error(fmt::format("service catalog exceeds {} bytes", MAX_CATALOG_JSON_BYTES));
    }
    auto catalog = read_service_catalog(json);
    if (!catalog) {
        // Reader failures get the "JSON is invalid" prefix, while validate's errors below are
        // passed on unchanged.
        return error(fmt::format("service catalog JSON is invalid: {}", catalog.error()));
    }
    if (auto valid = catalog->validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return catalog;
}

Result<void> ServiceCatalog::validate() const {
    // Checks run in a fixed order and only the first failure is returned: header fields, services,
    // flow services, aliases, service ownership, then the four rule lists, and the snapshot size
    // last.
    if (schema_version != 2) {
        return error(fmt::format("unsupported service catalog schema {}", schema_version));
    }
    if (catalog_version == 0) return error("service catalog version must be positive");
    if (identity_generation == 0) return error("service catalog identity_generation must be positive");
    if (is_blank_text(published_at)) return error("service catalog published_at is required");
    if (services.empty()) return error("service catalog must contain services");

    // Sorted sets are used so that the ownership check later reports the byte-smallest service
    // without flow services.
    std::set<std::string, std::less<>> service_ids;
    // Maps each organization_id to the first display name seen. Later names must match byte for
    // byte, so "Google", "google" and "Google " all conflict.
    std::map<std::string, std::string, std::less<>> organizations;
    for (const auto& service : services) {
        if (auto valid = validate_normalized_identity(service.service_id, "service_id"); !valid) return valid;
        if (is_blank_text(service.display_name)) {
            return error(fmt::format("service {} has an empty display_name", service.service_id));
        }
        if (!service_ids.insert(service.service_id).second) {
            return error(fmt::format("duplicate canonical service_id {}", service.service_id));
        }
        // An organization needs both fields or neither. Services with neither skip the
        // organization checks.
        if (service.organization_id.has_value() != service.organization.has_value()) {
            return error(fmt::format("service {} must define both organization_id and organization",
                                     service.service_id));
        }
        if (!service.organization_id) continue;
        if (auto valid = validate_normalized_identity(*service.organization_id, "organization_id"); !valid) {
            return valid;
        }
        if (is_blank_text(*service.organization)) {
            return error(fmt::format("service {} has an empty organization", service.service_id));
        }
        auto [it, inserted] = organizations.emplace(*service.organization_id, *service.organization);
        if (!inserted && it->second != *service.organization) {
            return error(fmt::format("organization {} has inconsistent display names", *service.organization_id));
        }
    }

    if (flow_services.empty()) return error("service catalog must contain flow services");
    std::set<std::string, std::less<>> flow_service_ids;
    for (const auto& flow : flow_services) {
        if (auto valid = validate_normalized_identity(flow.flow_service_id, "flow_service_id"); !valid) {
            return valid;
        }
        // A flow must name a service already accepted above; membership is compared by exact
        // string.
        if (!service_ids.contains(flow.service_id)) {
            return error(fmt::format("flow service membership references unknown service {}", flow.service_id));
        }
        if (!flow_service_ids.insert(flow.flow_service_id).second) {
            return error(fmt::format("duplicate flow_service_id {}", flow.flow_service_id));
        }
    }
    // Aliases are checked only after every flow_service_id has been collected. That way an alias
    // equal to a flow id listed later is still caught, and aliases are kept unique across all
    // flows.
    std::set<std::string_view> aliases;
    for (const auto& flow : flow_services) {
        for (const auto& alias : flow.flow_service_aliases) {
            if (auto valid = validate_normalized_identity(alias, "flow service alias"); !valid) return valid;
            if (flow_service_ids.contains(alias)) {
                return error(fmt::format("flow service alias {} collides with a flow_service_id", alias));
            }
            if (!aliases.insert(alias).second) {
                return error(fmt::format("duplicate flow service alias {}", alias));
            }
        }
    }
    // Each service must own at least one flow service, found by linear scan. Going through the
    // sorted set makes the reported service the byte-smallest one missing a flow.
    for (const auto& service_id : service_ids) {
        bool owns_one = false;
        for (const auto& flow : flow_services) {
            if (flow.service_id == service_id) {
                owns_one = true;
                break;
            }
        }
        if (!owns_one) return error(fmt::format("service {} has no flow service", service_id));
    }

    // Provider tokens must be unique across all rules, unlike hostname and refinement tokens,
    // which are deduplicated only within one rule.
    std::set<std::string_view> provider_tokens_seen;
    for (const auto& rule : provider_tokens) {
        if (auto valid = require_flow_service(flow_service_ids, rule.flow_service_id, "provider token"); !valid) {
            return valid;
        }
        // A rule with a blank display name or no tokens is reported as incomplete before any
        // single token is checked.
        if (is_blank_text(rule.display_name) || rule.tokens.empty()) {
            return error(fmt::format("provider token rule {} is incomplete", rule.flow_service_id));
        }
        for (const auto& token : rule.tokens) {
            if (auto valid = validate_token(token, "provider token"); !valid) return valid;
            if (!provider_tokens_seen.insert(token).second) {
                return error(fmt::format("duplicate provider token {}", token));
            }
        }
    }
    for (const auto& rule : hostname_rules) {
        if (auto valid = require_flow_service(flow_service_ids, rule.flow_service_id, "hostname rule"); !valid) {
            return valid;
        }
        if (auto valid = validate_tokens(rule.any_tokens, "hostname rule"); !valid) return valid;
        // An unset required_provider is allowed; a set one must name an existing flow service.
        if (rule.required_provider) {
            if (auto valid = require_flow_service(flow_service_ids, *rule.required_provider, "hostname provider");
                !valid) {
                return valid;
            }
        }
    }
    for (const auto& rule : provider_refinements) {
        // Both ends of a refinement use the same kind text, so an unknown provider and an unknown
        // target give the same message.
        if (auto valid = require_flow_service(flow_service_ids, rule.provider_flow_service_id, "provider refinement");
            !valid) {
            return valid;
        }
        if (auto valid = require_flow_service(flow_service_ids, rule.flow_service_id, "provider refinement");
            !valid) {
            return valid;
        }
        if (auto valid = validate_tokens(rule.any_tokens, "provider refinement"); !valid) return valid;
    }
    std::set<std::string_view> exact_seen;
    for (const auto& rule : exact_hostnames) {
        // The hostname must be unchanged by trimming whitespace and then dots, must not be empty,
        // and must have no uppercase code point. For example, ".one.one" trims to "one.one", so it
        // is rejected. Lowercase non-ASCII letters pass.
        const std::string_view trimmed = trim_dots(trim(rule.hostname));
        if (trimmed.empty() || trimmed != rule.hostname || has_uppercase(rule.hostname)) {
            return error(fmt::format("invalid exact hostname {}", rule.hostname));
        }
        if (auto valid = require_flow_service(flow_service_ids, rule.flow_service_id, "exact hostname"); !valid) {
            return valid;
        }
        // Duplicates are compared as exact bytes.
        if (!exact_seen.insert(rule.hostname).second) {
            return error(fmt::format("duplicate exact hostname {}", rule.hostname));
        }
    }

    // The size is measured on the compact serialization of the projection. The limit is inclusive,
    // so a snapshot of exactly MAX_MATCHER_SNAPSHOT_BYTES passes.
    if (write_matcher_snapshot_compact(matcher_snapshot()).size() > MAX_MATCHER_SNAPSHOT_BYTES) {
        return error(fmt::format("service matcher snapshot exceeds {} bytes", MAX_MATCHER_SNAPSHOT_BYTES));
    }
    return {};
}

Result<void> ServiceCatalog::validate_successor_of(const ServiceCatalog& previous) const {
    // Both catalogs must pass validate, this one first. Only then is the version compared, and the
    // version must grow strictly.
    if (auto valid = validate(); !valid) return valid;
    if (auto valid = previous.validate(); !valid) return valid;
    if (catalog_version <= previous.catalog_version) {
        return error(fmt::format("service catalog version {} must be newer than {}", catalog_version,
                                 previous.catalog_version));
    }
    // Every old service_id must remain; this is checked before flow services, so a service removed
    // along with its flow is reported as a service.
    for (const auto& old_service : previous.services) {
        bool kept = false;
        for (const auto& service : services) {
            if (service.service_id == old_service.service_id) {
                kept = true;
                break;
            }
        }
        if (!kept) return error(fmt::format("service catalog successor removed service {}", old_service.service_id));
    }
    for (const auto& old_flow : previous.flow_services) {
        // Points into this catalog's flow_services and is used only within this iteration.
        const FlowServiceCatalogEntry* now = nullptr;
        for (const auto& flow : flow_services) {
            if (flow.flow_service_id == old_flow.flow_service_id) {
                now = &flow;
                break;
            }
        }
        if (now == nullptr) {
            return error(fmt::format("service catalog successor removed flow service {}", old_flow.flow_service_id));
        }
        // Each old alias must stay on the same flow_service_id. A move to another flow is reported
        // like a removal, while new aliases and new owning services are allowed.
        for (const auto& alias : old_flow.flow_service_aliases) {
            bool kept = false;
            for (const auto& current : now->flow_service_aliases) {
                if (current == alias) {
                    kept = true;
                    break;
                }
            }
            if (!kept) {
                return error(fmt::format("service catalog successor moved or removed flow service alias {}", alias));
            }
        }
    }
    return {};
}

// Copies the rule lists and flow services as they are, but reduces each service to its id and two
// provider flags. Service display names, categories and organizations are left out, while provider
// token display names are kept.
ServiceMatcherSnapshot ServiceCatalog::matcher_snapshot() const {
    ServiceMatcherSnapshot snapshot;
    snapshot.schema_version = schema_version;
    snapshot.catalog_version = catalog_version;
    snapshot.identity_generation = identity_generation;
    snapshot.services.reserve(services.size());
    for (const auto& service : services) {
        snapshot.services.push_back({service.service_id, service.large_provider, service.generic_provider});
    }
    snapshot.flow_services = flow_services;
    snapshot.provider_tokens = provider_tokens;
    snapshot.hostname_rules = hostname_rules;
    snapshot.provider_refinements = provider_refinements;
    snapshot.exact_hostnames = exact_hostnames;
    return snapshot;
}

}  // namespace quillvane_service_catalog
