// Catalog documents: reading, validation and the canonical body of any JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_service_catalog/canonical.hpp"
#include "quillvane_service_catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillvane_service_catalog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto catalog = ServiceCatalog::parse_and_validate(text);
    if (catalog) {
        // A valid catalog's snapshot must read back as itself.
        const ServiceMatcherSnapshot snapshot = catalog->matcher_snapshot();
        auto again = read_matcher_snapshot(write_matcher_snapshot_compact(snapshot));
        if (!again || !(*again == snapshot)) std::abort();
        (void)canonical_json(snapshot);
        (void)catalog->service_from_hostname_labels({"a", "b"});
    }
    (void)canonical_json_of_text(text);
    return 0;
}
