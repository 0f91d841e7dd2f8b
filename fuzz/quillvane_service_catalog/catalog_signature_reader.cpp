// Signature records and signature texts: the record reader, the strict Base64 decoder and
// the verification of any text as a signature.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_service_catalog/bundled_catalog.hpp"
#include "quillvane_service_catalog/catalog.hpp"
#include "quillvane_service_catalog/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillvane_service_catalog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_catalog_signature(text);
    if (auto bytes = decode_base64(text)) {
        // Whatever decodes must encode back to the same text.
        if (encode_base64(*bytes) != text) std::abort();
    }
    if (verify_catalog_signature("catalog", text)) std::abort();
    return 0;
}
