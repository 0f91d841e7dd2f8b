// Feeds arbitrary bytes to the SET_SERVICE_CATALOG request reader. A request it accepts is
// written back as an object and as an array and must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_capture/protocol.hpp"
#include "quillvane_support/json_writer.hpp"

using namespace quillvane_capture::protocol;

namespace {

void check_round_trip(const HelperServiceCatalogRequest& request, bool as_array) {
    std::string out;
    quillvane_support::json::Writer writer(out);
    if (as_array) {
        writer.begin_array();
        writer.unsigned_integer(request.schema_version);
        writer.string(request.catalog_json);
        writer.string(request.digest);
        writer.string(request.signature);
        writer.end_array();
    } else {
        writer.begin_object();
        writer.field("schema_version", request.schema_version);
        writer.field("catalog_json", request.catalog_json);
        writer.field("digest", request.digest);
        writer.field("signature", request.signature);
        writer.end_object();
    }
    auto again = parse_helper_service_catalog_request(out);
    if (!again || !(*again == request)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = parse_helper_service_catalog_request(text);
    if (!request) {
        if (request.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    check_round_trip(*request, false);
    check_round_trip(*request, true);
    return 0;
}
