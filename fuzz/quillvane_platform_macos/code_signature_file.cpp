// The signature file beside a peer's executable and the code requirement text: both
// readers must refuse or accept without crashing, and an accepted signature file must
// read back the same after writing it out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_platform_macos/code_signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace cs = quillvane_platform_macos::code_signing;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto file = cs::parse_signature_file(text)) {
        const auto again = cs::parse_signature_file(cs::format_signature_file(*file));
        if (!again || again->record.identifier != file->record.identifier || again->record.team != file->record.team ||
            again->record.executable_sha256 != file->record.executable_sha256 || again->signature != file->signature) {
            std::abort();
        }
    }
    (void)cs::compile_requirement(text, std::string(64, '0'));
    return 0;
}
