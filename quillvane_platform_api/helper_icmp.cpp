#include "quillvane_platform_api/helper_icmp.hpp"

#include <array>
#include <expected>

#include <fmt/format.h>

#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_platform_api::helper_icmp {

namespace json = quillvane_support::json;

quillvane_support::Result<IcmpProbeRequestEnvelope> parse_icmp_probe_request(std::string_view text) {
    auto invalid = [](const json::Error& failure) {
        return quillvane_support::error(fmt::format("invalid icmp probe request json: {}", failure.text()));
    };
    auto value = json::parse(text);
    if (!value) return invalid(value.error());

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
                default: {
                    auto timeout = json::read_u32(field);
                    if (!timeout) return std::unexpected(timeout.error());
                    request.timeout_ms = *timeout;
                    return {};
                }
            }
        });
    if (!read) return invalid(read.error());
    if (request.schema_version != ICMP_PROBE_SCHEMA_VERSION) {
        return quillvane_support::error(
            fmt::format("icmp probe request schema mismatch: {}", request.schema_version));
    }
    if (quillvane_support::trim(request.target).empty()) {
        return quillvane_support::error("icmp probe request target is required");
    }
    if (request.timeout_ms == 0) {
        return quillvane_support::error("icmp probe request timeout_ms must be >= 1");
    }
    return request;
}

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
    out.reserve(128);
    json::Writer writer(out);
    write_json(writer, envelope);
    return out;
}

}  // namespace quillvane_platform_api::helper_icmp
