// Whether an open file carries an extended access control list. On Linux this reads the
// POSIX ACL extended attribute ("system.posix_acl_access") of the open file.
#pragma once

#include <span>
#include <cstdint>

#include "quillvane_support/result.hpp"

namespace quillvane_platform_macos::platform_runtime::file_security {

// True when the file's ACL has entries beyond owner, group and others, or when its ACL
// attribute cannot be understood; false when it has none (or the file system keeps none).
// An error carries the system error of the query.
quillvane_support::Result<bool> file_has_extended_acl(int fd);

// The decision on an attribute value as stored by the kernel (version 2 header, then
// 8-byte entries of tag, permissions and id).
bool posix_acl_value_is_extended(std::span<const std::uint8_t> value);

}  // namespace quillvane_platform_macos::platform_runtime::file_security
