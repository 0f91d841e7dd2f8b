/*
 * Produces the canonical bytes that catalog digests and signatures cover. write_tree prints an
 * nlohmann tree, as built from a snapshot, whose objects are already key-ordered maps. write_value
 * prints the support reader's generic value parsed from raw text; it sorts members itself and
 * rejects repeated keys. Both emit no white space and escape strings through json::write_string.
 * catalog_digest hashes any such bytes with libsodium's SHA-256.
 */
#include "quillvane_service_catalog/canonical.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "quillvane_service_catalog/sodium_init.hpp"
#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/json_writer.hpp"

namespace quillvane_service_catalog {
namespace {

namespace json = quillvane_support::json;

// Recursive. Arrays keep their element order, so only the order of object keys is normalised.
void write_tree(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: out.append("null"); return;
        case Type::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
        // Integers print as plain decimal via std::to_string: catalog_version 7 becomes 7, with no
        // exponent and no sign for unsigned values.
        case Type::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); return;
        case Type::number_integer: out.append(std::to_string(value.get<std::int64_t>())); return;
        case Type::string: json::write_string(out, value.get_ref<const std::string&>()); return;
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                write_tree(out, item);
            }
            out.push_back(']');
            return;
        }
        case Type::object: {
            // std::map orders keys by their bytes, as the canonical form wants.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                json::write_string(out, key);
                out.push_back(':');
                write_tree(out, member);
            }
            out.push_back('}');
            return;
        }
        default:
            // Floating point and binary values never occur in catalog records.
            out.append(value.dump());
            return;
    }
}

// Numbers are copied as their source text, so 1.0 stays 1.0 and 10 stays 10. Objects are written
// with their members sorted by key.
Result<void> write_value(std::string& out, const json::Value& value) {
    switch (value.kind()) {
        case json::Value::Kind::Null: out.append("null"); return {};
        case json::Value::Kind::Bool: out.append(value.boolean() ? "true" : "false"); return {};
        case json::Value::Kind::Unsigned:
        case json::Value::Kind::Negative:
        case json::Value::Kind::Float: out.append(value.text()); return {};
        case json::Value::Kind::String: json::write_string(out, value.text()); return {};
        case json::Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                if (auto written = write_value(out, item); !written) return written;
            }
            out.push_back(']');
            return {};
        }
        case json::Value::Kind::Object: {
            // Sorts pointers to members rather than copying them. std::string comparison orders by
            // unsigned byte value, the same order std::map gives write_tree.
            std::vector<const json::Value::Member*> members;
            members.reserve(value.members().size());
            for (const auto& member : value.members()) members.push_back(&member);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) {
                    // After sorting, equal keys are neighbours, so checking the previous member
                    // finds every repeat. For example, {"b":1,"a":2,"b":3} sorts to a, b, b and
                    // fails on the third member with "duplicate key b".
                    if (members[i]->first == members[i - 1]->first) {
                        return quillvane_support::error("duplicate key " + members[i]->first);
                    }
                    out.push_back(',');
                }
                json::write_string(out, members[i]->first);
                out.push_back(':');
                if (auto written = write_value(out, members[i]->second); !written) return written;
            }
            out.push_back('}');
            return {};
        }
    }
    return {};
}

}  // namespace

std::string canonical_json_of_value(const nlohmann::json& value) {
    std::string out;
    write_tree(out, value);
    return out;
}

// Goes through the value tree so keys come out sorted, unlike write_matcher_snapshot_compact,
// whose definition-order output is not these bytes.
std::string canonical_json(const ServiceMatcherSnapshot& snapshot) {
    return canonical_json_of_value(matcher_snapshot_value_tree(snapshot));
}

Result<std::string> canonical_json_of_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return quillvane_support::error(parsed.error().text());
    std::string out;
    // A failed write leaves partial text in out, which is dropped; only the error is returned.
    if (auto written = write_value(out, *parsed); !written) return std::unexpected(written.error());
    return out;
}

std::string catalog_digest(std::string_view bytes) {
    // libsodium must be initialised before crypto_hash_sha256 is called.
    ensure_sodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // High nibble first: a byte 0xA3 gives "a3", so the 32 digest bytes become 64 lower-case
        // digits.
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0xF]);
    }
    return out;
}

}  // namespace quillvane_service_catalog
