/*
 * Reads ICMP_PROBE request text into an IcmpProbeRequestEnvelope and writes the probe reply as
 * JSON. parse_icmp_probe_request first tries a hand-written scanner that accepts only the exact
 * compact form; any other text goes to the general JSON reader driven by field specs. Both paths
 * feed the same checked_request, so the checks and their error texts are shared.
 * detail::parse_icmp_probe_request_in_full skips the scanner, which lets the two paths be compared
 * on the same input. The write_json overloads and serialize nest the optional observation inside
 * the response envelope.
 */
#include "quillvane_platform_api/helper_icmp.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_api::helper_icmp {

namespace json = quillvane_support::json;

namespace {

// The request as clients write it, compact and in field order, with a target of printable
// ASCII and no escapes: {"schema_version":N,"target":"T","timeout_ms":N}. Read without
// building a value tree; any other text gives none and goes to the full reader.
std::optional<IcmpProbeRequestEnvelope> read_compact_request(std::string_view text) {
    // Consumes the literal only when it matches at the front. On a miss, text is left unchanged
    // and the caller gives up on the compact form.
    auto take = [&text](std::string_view literal) {
        if (!text.starts_with(literal)) return false;
        text.remove_prefix(literal.size());
        return true;
    };
    // Reads an unsigned decimal of one to ten digits with no leading zero, and rejects values
    // above the uint32 maximum. For example, "4294967296" passes the length check, sums to
    // 4294967296 in the 64-bit accumulator, and then fails the range check. "007" fails the
    // leading-zero check.
    auto number = [&text]() -> std::optional<std::uint32_t> {
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 0 || digits > 10 || (digits > 1 && text[0] == '0')) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        text.remove_prefix(digits);
        return static_cast<std::uint32_t>(value);
    };
    IcmpProbeRequestEnvelope request;
    if (!take("{\"schema_version\":")) return std::nullopt;
    const auto version = number();
    if (!version || !take(",\"target\":\"")) return std::nullopt;
    // The first quote ends the target. Backslashes are rejected below, so no escaped quote can
    // occur and this quote is the real closing one.
    const std::size_t end = text.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    // Control characters, bytes outside printable ASCII, and backslashes make the scanner give up,
    // leaving such text to the full reader.
    for (const char c : text.substr(0, end)) {
        if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    request.target.assign(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!take(",\"timeout_ms\":")) return std::nullopt;
    const auto timeout = number();
    // Nothing may follow the closing brace, not even whitespace. A trailing space or newline sends
    // the text to the full reader.
    if (!timeout || text != "}") return std::nullopt;
    request.schema_version = *version;
    request.timeout_ms = *timeout;
    return request;
}

quillvane_support::Result<IcmpProbeRequestEnvelope> read_request_value(std::string_view text) {
    // Syntax errors and field errors get the same prefix, so any malformed request yields one
    // error form.
    auto invalid = [](const json::Error& failure) {
        return quillvane_support::error(fmt::format("invalid icmp probe request json: {}", failure.text()));
    };
    auto value = json::parse(text);
    if (!value) return invalid(value.error());

    // The order of these entries fixes the index passed to the callback: 0 is schema_version, 1 is
    // target and 2 is timeout_ms.
    static constexpr std::array<json::FieldSpec, 3> FIELDS{{{"schema_version"}, {"target"}, {"timeout_ms"}}};
    IcmpProbeRequestEnvelope request;
    auto read = json::read_record(
        *value, "IcmpProbeRequestEnvelope", FIELDS, json::UnknownFields::Ignore,
        [&request](std::size_t index, const json::Value& field) -> std::expected<void, json::Error> {
            switch (index) {
                case 0: {
                    auto version = json::read_u32(field);
                    if (!version) return std::unexpected(version.error());
                    request.schema_version = *version;
                    return {};
                }
                case 1: {
                    auto target = json::read_string(field);
                    if (!target) return std::unexpected(target.error());
                    request.target = std::move(*target);
                    return {};
                }
                // The default branch handles index 2, the timeout_ms entry.
                default: {
                    auto timeout = json::read_u32(field);
                    if (!timeout) return std::unexpected(timeout.error());
                    request.timeout_ms = *timeout;
                    return {};
                }
            }
        });
    if (!read) return invalid(read.error());
    return request;
}

quillvane_support::Result<IcmpProbeRequestEnvelope> checked_request(
    quillvane_support::Result<IcmpProbeRequestEnvelope> request) {
    // A parse error passes through untouched, so its message takes precedence over the checks
    // below.
    if (!request) return request;
    if (request->schema_version != ICMP_PROBE_SCHEMA_VERSION) {
        return quillvane_support::error(
            fmt::format("icmp probe request schema mismatch: {}", request->schema_version));
    }
    // A target of only whitespace counts as missing. A valid target is kept untrimmed.
    if (quillvane_support::trim(request->target).empty()) {
        return quillvane_support::error("icmp probe request target is required");
    }
    // Zero is the only rejected timeout; any value from 1 up to the uint32 maximum is accepted.
    if (request->timeout_ms == 0) {
        return quillvane_support::error("icmp probe request timeout_ms must be >= 1");
    }
    return request;
}

}  // namespace

quillvane_support::Result<IcmpProbeRequestEnvelope> parse_icmp_probe_request(std::string_view text) {
    // When the scanner accepts the text, the full reader is skipped. Otherwise the full reader
    // runs and also produces the error text for malformed input.
    if (auto compact = read_compact_request(text)) return checked_request(std::move(*compact));
    return checked_request(read_request_value(text));
}

namespace detail {

quillvane_support::Result<IcmpProbeRequestEnvelope> parse_icmp_probe_request_in_full(std::string_view text) {
    return checked_request(read_request_value(text));
}

}  // namespace detail

void write_json(json::Writer& writer, const IcmpProbeObservationRecord& record) {
    writer.begin_object();
    writer.field("success", record.success);
    writer.field("rtt_ms", record.rtt_ms);
    writer.field("failure_class", record.failure_class);
    writer.field("address_family", record.address_family);
    writer.end_object();
}

void write_json(json::Writer& writer, const IcmpProbeResponseEnvelope& envelope) {
    writer.begin_object();
    writer.field("schema_version", envelope.schema_version);
    writer.key("observation");
    if (envelope.observation) {
        write_json(writer, *envelope.observation);
    } else {
        writer.null();
    }
    writer.field("error", envelope.error);
    writer.end_object();
}

std::string serialize(const IcmpProbeResponseEnvelope& envelope) {
    std::string out;
    // 128 bytes holds a typical short reply without regrowth; longer errors simply grow the
    // string.
    out.reserve(128);
    json::Writer writer(out);
    write_json(writer, envelope);
    return out;
}

}  // namespace quillvane_platform_api::helper_icmp
