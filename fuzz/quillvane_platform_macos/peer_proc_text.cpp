// The /proc texts a peer's token is read from, and the ACL attribute of a policy file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillvane_platform_macos/file_security.hpp"
#include "quillvane_platform_macos/peer_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pi = quillvane_platform_macos::peer_identity;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pi::parse_proc_stat_start_time(text);
    (void)pi::parse_proc_status(text);
    (void)quillvane_platform_macos::platform_runtime::file_security::posix_acl_value_is_extended(
        std::span<const std::uint8_t>(data, size));
    return 0;
}
