// The /proc texts a peer is judged by (its stat, status and memory map, the mount tables and
// a descriptor's fdinfo), and the ACL attribute of a policy file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillvane_platform_macos/file_security.hpp"
#include "quillvane_platform_macos/local_mounts.hpp"
#include "quillvane_platform_macos/peer_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace pi = quillvane_platform_macos::peer_identity;
    namespace lm = quillvane_platform_macos::local_mounts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)pi::parse_proc_stat_start_time(text);
    (void)pi::parse_proc_status(text);
    if (const auto mappings = pi::parse_proc_maps_executable(text)) {
        for (const auto& mapping : *mappings) {
            if (mapping.end <= mapping.start) __builtin_trap();
        }
    }
    const auto table = lm::parse_mountinfo(text);
    for (const auto& mount : table) {
        if (mount.fs_type.empty()) __builtin_trap();
        (void)lm::check_mount(table, mount.id);
        // No device with a mount that may stall passes.
        if (lm::file_system_may_stall(mount.fs_type) && lm::check_device(table, mount.major, mount.minor).has_value()) {
            __builtin_trap();
        }
    }
    (void)lm::parse_fdinfo_mount_id(text);
    (void)quillvane_platform_macos::platform_runtime::file_security::posix_acl_value_is_extended(
        std::span<const std::uint8_t>(data, size));
    return 0;
}
