// JSON readers of every catalog record and the writers of the matcher snapshot.
#include <array>
#include <span>

#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/json_writer.hpp"

namespace quillvane_service_catalog {
namespace {

namespace json = quillvane_support::json;
using json::FieldSpec;
using json::Value;

// Internal readers keep json::Error, which carries the position; the public readers turn it into
// Result text only at the end.
template <class T>
using Read = std::expected<T, json::Error>;
using ReadVoid = std::expected<void, json::Error>;

// A record in object or array form. An array may stop after `min_array_length` elements
// when every element it leaves out has a default.
template <class Visit>
ReadVoid read_fields(const Value& value, std::string_view record, std::span<const FieldSpec> fields,
                     std::size_t min_array_length, Visit&& visit) {
    // Chooses which specs to hand to read_record. Only an array with at least min_array_length
    // elements and fewer than all fields takes the short path, read against its first N specs, so
    // the fields it omits keep the record's defaults. Example: a ServiceCatalogEntry array of 5
    // elements is read against specs 0 to 4, and both flags stay false. Objects, full-length
    // arrays, longer arrays and too-short arrays all get the full spec list. When min_array_length
    // equals the spec count, the short path can never apply.
    if (value.is_array() && value.items().size() >= min_array_length &&
        value.items().size() < fields.size()) {
        // fields.first(n) keeps the specs aligned with the array positions, so the index passed to
        // visit still names the right field.
        return json::read_record(value, record, fields.first(value.items().size()),
                                 json::UnknownFields::Reject, visit);
    }
    return json::read_record(value, record, fields, json::UnknownFields::Reject, visit);
}

// Moves the value into out only on success. On error, out is left as it was and the error is
// passed on.
template <class T>
ReadVoid assign(T& out, Read<T> read) {
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
}

ReadVoid read_text(const Value& value, std::string& out) { return assign(out, json::read_string(value)); }

// JSON null clears the optional; any other value must be a string.
ReadVoid read_optional_text(const Value& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    auto text = json::read_string(value);
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
}

ReadVoid read_flag(const Value& value, bool& out) { return assign(out, json::read_bool(value)); }

// The array check comes first, so a non-array reports "a sequence" at this value before
// read_string_list sees it.
ReadVoid read_texts(const Value& value, std::vector<std::string>& out) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    return assign(out, json::read_string_list(value));
}

// Each element is read into a default-constructed record and appended, so fields the element
// leaves out keep the record's defaults. out is cleared first. On the first failing element, its
// error is returned and the records read before it stay in out.
template <class T, class ReadOne>
ReadVoid read_list(const Value& value, std::vector<T>& out, ReadOne&& read_one) {
    if (!value.is_array()) {
        return std::unexpected(json::invalid_type(value, "a sequence"));
    }
    out.clear();
    out.reserve(value.items().size());
    for (const Value& item : value.items()) {
        T record;
        if (auto read = read_one(item, record); !read) return read;
        out.push_back(std::move(record));
    }
    return {};
}

// One table serves both directions: category_from_word reads a word and service_category_word
// writes one.
constexpr std::array<std::pair<std::string_view, ServiceCategory>, 4> CATEGORY_WORDS = {{
    {"app", ServiceCategory::App},
    {"cloud_platform", ServiceCategory::CloudPlatform},
    {"cdn_edge_delivery", ServiceCategory::CdnEdgeDelivery},
    {"infrastructure", ServiceCategory::Infrastructure},
}};

// Exact, case-sensitive match. The error is positioned at `at`, which the object form sets to the
// payload.
Read<ServiceCategory> category_from_word(const Value& at, std::string_view word) {
    for (const auto& [text, category] : CATEGORY_WORDS) {
        if (text == word) return category;
    }
    return std::unexpected(json::error_at(
        at, "unknown variant `" + std::string(word) +
                "`, expected one of `app`, `cloud_platform`, `cdn_edge_delivery`, `infrastructure`"));
}

// A string holding one of the four words, or an object with such a word as its only key
// and null as its value.
ReadVoid read_category(const Value& value, ServiceCategory& out) {
    // Accepts "app" or {"app": null}. The word is checked before the payload, so {"bogus": 1}
    // reports the unknown word, while {"app": 1} reports "unit variant". An empty object, an
    // object with two keys or any other kind reports "variant identifier".
    if (value.is_string()) {
        return assign(out, category_from_word(value, value.text()));
    }
    // front() is the only member; its key is the variant word and its value is the payload.
    if (value.is_object() && value.members().size() == 1) {
        const auto& [word, payload] = value.members().front();
        auto category = category_from_word(payload, word);
        if (!category) return std::unexpected(category.error());
        if (!payload.is_null()) {
            return std::unexpected(json::invalid_type(payload, "unit variant"));
        }
        out = *category;
        return {};
    }
    return std::unexpected(json::invalid_type(value, "variant identifier"));
}

// Array form needs at least the five fields through organization. A 5- or 6-element array leaves
// the trailing flags false, and both organization fields must still appear in that form, with null
// allowed.
ReadVoid read_service_entry(const Value& value, ServiceCatalogEntry& out) {
    static constexpr FieldSpec FIELDS[] = {
        {"service_id"},
        {"display_name"},
        {"category"},
        {"organization_id", true},
        {"organization", true},
        {"large_provider", true},
        {"generic_provider", true},
    };
    // The switch index is the position in FIELDS, so the two must stay in the same order; the
    // default case takes the last field.
    return read_fields(value, "ServiceCatalogEntry", FIELDS, 5, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.service_id);
            case 1: return read_text(v, out.display_name);
            case 2: return read_category(v, out.category);
            case 3: return read_optional_text(v, out.organization_id);
            case 4: return read_optional_text(v, out.organization);
            case 5: return read_flag(v, out.large_provider);
            default: return read_flag(v, out.generic_provider);
        }
    });
}

ReadVoid read_matcher_entry(const Value& value, ServiceMatcherEntry& out) {
    static constexpr FieldSpec FIELDS[] = {{"service_id"}, {"large_provider"}, {"generic_provider"}};
    // min_array_length equals the three fields, so an array must carry all of them.
    return read_fields(value, "ServiceMatcherEntry", FIELDS, 3, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.service_id);
            case 1: return read_flag(v, out.large_provider);
            default: return read_flag(v, out.generic_provider);
        }
    });
}

// An array of two elements, such as ["web", "svc"], leaves flow_service_aliases empty.
ReadVoid read_flow_service(const Value& value, FlowServiceCatalogEntry& out) {
    static constexpr FieldSpec FIELDS[] = {{"flow_service_id"}, {"service_id"}, {"flow_service_aliases", true}};
    return read_fields(value, "FlowServiceCatalogEntry", FIELDS, 2, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.flow_service_id);
            case 1: return read_text(v, out.service_id);
            default: return read_texts(v, out.flow_service_aliases);
        }
    });
}

// Token lists are read as given, with no normalisation here.
ReadVoid read_provider_token_rule(const Value& value, ProviderTokenRule& out) {
    static constexpr FieldSpec FIELDS[] = {{"flow_service_id"}, {"display_name"}, {"tokens"}};
    return read_fields(value, "ProviderTokenRule", FIELDS, 3, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.flow_service_id);
            case 1: return read_text(v, out.display_name);
            default: return read_texts(v, out.tokens);
        }
    });
}

// required_provider must still appear in array form because the minimum is all three fields; null
// reads as no provider.
ReadVoid read_hostname_rule(const Value& value, HostnameRule& out) {
    static constexpr FieldSpec FIELDS[] = {{"flow_service_id"}, {"any_tokens"}, {"required_provider", true}};
    return read_fields(value, "HostnameRule", FIELDS, 3, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.flow_service_id);
            case 1: return read_texts(v, out.any_tokens);
            default: return read_optional_text(v, out.required_provider);
        }
    });
}

// Array form must hold all three fields, in the order provider, flow service, tokens.
ReadVoid read_provider_refinement(const Value& value, ProviderRefinementRule& out) {
    static constexpr FieldSpec FIELDS[] = {{"provider_flow_service_id"}, {"flow_service_id"}, {"any_tokens"}};
    return read_fields(value, "ProviderRefinementRule", FIELDS, 3, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.provider_flow_service_id);
            case 1: return read_text(v, out.flow_service_id);
            default: return read_texts(v, out.any_tokens);
        }
    });
}

// In array form, both elements are needed.
ReadVoid read_exact_hostname(const Value& value, ExactHostnameRule& out) {
    static constexpr FieldSpec FIELDS[] = {{"hostname"}, {"flow_service_id"}};
    return read_fields(value, "ExactHostnameRule", FIELDS, 2, [&](std::size_t index, const Value& v) -> ReadVoid {
        switch (index) {
            case 0: return read_text(v, out.hostname);
            default: return read_text(v, out.flow_service_id);
        }
    });
}

// The rule lists shared by the catalog and the snapshot, at their index in either record.
template <class Record>
ReadVoid read_rule_list(std::size_t list, const Value& v, Record& out) {
    // list counts from flow_services: the catalog passes index - 4 and the snapshot index - 3.
    // Both records must therefore name these five members and keep them last in their FIELDS, in
    // this order.
    switch (list) {
        case 0: return read_list(v, out.flow_services, read_flow_service);
        case 1: return read_list(v, out.provider_tokens, read_provider_token_rule);
        case 2: return read_list(v, out.hostname_rules, read_hostname_rule);
        case 3: return read_list(v, out.provider_refinements, read_provider_refinement);
        default: return read_list(v, out.exact_hostnames, read_exact_hostname);
    }
}

}  // namespace

// Linear search of the same table; a value not in it falls back to "infrastructure".
std::string_view service_category_word(ServiceCategory category) {
    for (const auto& [text, value] : CATEGORY_WORDS) {
        if (value == category) return text;
    }
    return "infrastructure";
}

// Parses, then reads all nine fields. Reading does not validate the catalog or limit its size.
Result<ServiceCatalog> read_service_catalog(std::string_view text) {
    static constexpr FieldSpec FIELDS[] = {
        {"schema_version"}, {"catalog_version"}, {"published_at"}, {"services"}, {"flow_services"},
        {"provider_tokens"}, {"hostname_rules"}, {"provider_refinements"}, {"exact_hostnames"},
    };
    auto parsed = json::parse(text);
    if (!parsed) return quillvane_support::error(parsed.error().text());
    ServiceCatalog catalog;
    // Passing std::size(FIELDS) as the minimum disables the short array path, so a catalog array
    // must have all nine elements.
    auto read = read_fields(*parsed, "ServiceCatalog", FIELDS, std::size(FIELDS),
                            [&](std::size_t index, const Value& v) -> ReadVoid {
                                switch (index) {
                                    case 0: return assign(catalog.schema_version, json::read_u32(v));
                                    case 1: return assign(catalog.catalog_version, json::read_u64(v));
                                    case 2: return read_text(v, catalog.published_at);
                                    case 3: return read_list(v, catalog.services, read_service_entry);
                                    default: return read_rule_list(index - 4, v, catalog);
                                }
                            });
    // Parse errors and record errors reach the caller as plain text taken from json::Error.
    if (!read) return quillvane_support::error(read.error().text());
    // identity_generation is not in the JSON, so every catalog read here gets 2.
    catalog.identity_generation = 2;
    return catalog;
}

Result<ServiceMatcherSnapshot> read_matcher_snapshot(std::string_view text) {
    static constexpr FieldSpec FIELDS[] = {
        {"schema_version"}, {"catalog_version"}, {"services"}, {"flow_services"},
        {"provider_tokens"}, {"hostname_rules"}, {"provider_refinements"}, {"exact_hostnames"},
    };
    auto parsed = json::parse(text);
    if (!parsed) return quillvane_support::error(parsed.error().text());
    ServiceMatcherSnapshot snapshot;
    // Same shape as the catalog reader but without published_at, so the rule lists start at index
    // 3.
    auto read = read_fields(*parsed, "ServiceMatcherSnapshot", FIELDS, std::size(FIELDS),
                            [&](std::size_t index, const Value& v) -> ReadVoid {
                                switch (index) {
                                    case 0: return assign(snapshot.schema_version, json::read_u32(v));
                                    case 1: return assign(snapshot.catalog_version, json::read_u64(v));
                                    case 2: return read_list(v, snapshot.services, read_matcher_entry);
                                    default: return read_rule_list(index - 3, v, snapshot);
                                }
                            });
    if (!read) return quillvane_support::error(read.error().text());
    snapshot.identity_generation = 2;
    return snapshot;
}

// All four fields are required in array form. The signatures are read as text and are not decoded
// here.
Result<ServiceCatalogSignature> read_catalog_signature(std::string_view text) {
    static constexpr FieldSpec FIELDS[] = {{"schema_version"}, {"key_id"}, {"signature"}, {"matcher_signature"}};
    auto parsed = json::parse(text);
    if (!parsed) return quillvane_support::error(parsed.error().text());
    ServiceCatalogSignature record;
    auto read = read_fields(*parsed, "ServiceCatalogSignature", FIELDS, std::size(FIELDS),
                            [&](std::size_t index, const Value& v) -> ReadVoid {
                                switch (index) {
                                    case 0: return assign(record.schema_version, json::read_u32(v));
                                    case 1: return read_text(v, record.key_id);
                                    case 2: return read_text(v, record.signature);
                                    default: return read_text(v, record.matcher_signature);
                                }
                            });
    if (!read) return quillvane_support::error(read.error().text());
    return record;
}

// Writes keys in struct definition order, not sorted. schema_version precedes catalog_version
// here, while the canonical form puts catalog_version first, so this output is not what is
// digested or signed.
std::string write_matcher_snapshot_compact(const ServiceMatcherSnapshot& snapshot) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.field("schema_version", snapshot.schema_version);
    w.field("catalog_version", snapshot.catalog_version);
    w.key("services");
    w.begin_array();
    for (const auto& s : snapshot.services) {
        w.begin_object();
        w.field("service_id", s.service_id);
        // Flags are always written, even when false.
        w.field("large_provider", s.large_provider);
        w.field("generic_provider", s.generic_provider);
        w.end_object();
    }
    w.end_array();
    w.key("flow_services");
    w.begin_array();
    for (const auto& f : snapshot.flow_services) {
        w.begin_object();
        w.field("flow_service_id", f.flow_service_id);
        w.field("service_id", f.service_id);
        w.field("flow_service_aliases", f.flow_service_aliases);
        w.end_object();
    }
    w.end_array();
    w.key("provider_tokens");
    w.begin_array();
    for (const auto& p : snapshot.provider_tokens) {
        w.begin_object();
        w.field("flow_service_id", p.flow_service_id);
        w.field("display_name", p.display_name);
        w.field("tokens", p.tokens);
        w.end_object();
    }
    w.end_array();
    w.key("hostname_rules");
    w.begin_array();
    for (const auto& h : snapshot.hostname_rules) {
        w.begin_object();
        w.field("flow_service_id", h.flow_service_id);
        w.field("any_tokens", h.any_tokens);
        w.field("required_provider", h.required_provider);
        w.end_object();
    }
    w.end_array();
    w.key("provider_refinements");
    w.begin_array();
    for (const auto& r : snapshot.provider_refinements) {
        w.begin_object();
        w.field("provider_flow_service_id", r.provider_flow_service_id);
        w.field("flow_service_id", r.flow_service_id);
        w.field("any_tokens", r.any_tokens);
        w.end_object();
    }
    w.end_array();
    w.key("exact_hostnames");
    w.begin_array();
    for (const auto& e : snapshot.exact_hostnames) {
        w.begin_object();
        w.field("hostname", e.hostname);
        w.field("flow_service_id", e.flow_service_id);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// Builds nlohmann objects, whose std::map storage sorts keys, so the insertion order below does
// not reach canonical_json.
nlohmann::json matcher_snapshot_value_tree(const ServiceMatcherSnapshot& snapshot) {
    using nlohmann::json;
    // Each list is built as an explicit array, so an empty snapshot list still yields [] in the
    // canonical bytes.
    json services = json::array();
    for (const auto& s : snapshot.services) {
        services.push_back({{"service_id", s.service_id},
                            {"large_provider", s.large_provider},
                            {"generic_provider", s.generic_provider}});
    }
    json flow_services = json::array();
    for (const auto& f : snapshot.flow_services) {
        flow_services.push_back({{"flow_service_id", f.flow_service_id},
                                 {"service_id", f.service_id},
                                 {"flow_service_aliases", f.flow_service_aliases}});
    }
    json provider_tokens = json::array();
    for (const auto& p : snapshot.provider_tokens) {
        provider_tokens.push_back(
            {{"flow_service_id", p.flow_service_id}, {"display_name", p.display_name}, {"tokens", p.tokens}});
    }
    json hostname_rules = json::array();
    for (const auto& h : snapshot.hostname_rules) {
        // Each list of {key, value} pairs becomes a JSON object, because every element is a
        // two-element list with a string first.
        json rule = {{"flow_service_id", h.flow_service_id}, {"any_tokens", h.any_tokens}};
        // An empty optional becomes an explicit null, so the key is always present in the signed
        // bytes.
        rule["required_provider"] = h.required_provider ? json(*h.required_provider) : json(nullptr);
        hostname_rules.push_back(std::move(rule));
    }
    json provider_refinements = json::array();
    for (const auto& r : snapshot.provider_refinements) {
        provider_refinements.push_back({{"provider_flow_service_id", r.provider_flow_service_id},
                                        {"flow_service_id", r.flow_service_id},
                                        {"any_tokens", r.any_tokens}});
    }
    json exact_hostnames = json::array();
    for (const auto& e : snapshot.exact_hostnames) {
        exact_hostnames.push_back({{"hostname", e.hostname}, {"flow_service_id", e.flow_service_id}});
    }
    // Starting from json::object() keeps the top level an object before any key is assigned.
    json tree = json::object();
    // Unsigned integers stay number_unsigned, which write_tree prints with std::to_string.
    tree["schema_version"] = snapshot.schema_version;
    tree["catalog_version"] = snapshot.catalog_version;
    tree["services"] = std::move(services);
    tree["flow_services"] = std::move(flow_services);
    tree["provider_tokens"] = std::move(provider_tokens);
    tree["hostname_rules"] = std::move(hostname_rules);
    tree["provider_refinements"] = std::move(provider_refinements);
    tree["exact_hostnames"] = std::move(exact_hostnames);
    return tree;
}

}  // namespace quillvane_service_catalog
