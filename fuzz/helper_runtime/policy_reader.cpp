// The developer access policy reader on arbitrary file contents: it must refuse or accept
// without crashing, and anything it accepts must be a root-owned, protected file's record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/access_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ap = quillvane_capture_helper::helper_runtime::access_policy;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ap::parse_helper_dev_access_policy(text, 0, 0644, false);
    if (ap::parse_helper_dev_access_policy(text, 501, 0644, false) ||
        ap::parse_helper_dev_access_policy(text, 0, 0664, false) ||
        ap::parse_helper_dev_access_policy(text, 0, 0644, true)) {
        std::abort();
    }
    return 0;
}
