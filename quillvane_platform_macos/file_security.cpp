/*
 * Decides whether an open file carries ACL entries beyond owner, group and others by reading its
 * "system.posix_acl_access" extended attribute and checking the stored value entry by entry. A
 * missing attribute, or a file system that keeps none, means no extended ACL.
 */
#include "quillvane_platform_macos/file_security.hpp"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "quillvane_support/byte_view.hpp"

namespace quillvane_platform_macos::platform_runtime::file_security {

namespace {

constexpr const char* ACL_ATTRIBUTE = "system.posix_acl_access";
constexpr std::uint32_t ACL_XATTR_VERSION = 2;
constexpr std::uint16_t ACL_USER_OBJ = 0x01;
constexpr std::uint16_t ACL_GROUP_OBJ = 0x04;
constexpr std::uint16_t ACL_OTHER = 0x20;
// The value is a 4-byte little-endian version and then 8-byte entries whose first two bytes are
// the tag; version 2 with only the three tags above is plain, and any other tag makes it extended.
constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t ENTRY_SIZE = 8;

}  // namespace

bool posix_acl_value_is_extended(std::span<const std::uint8_t> value) {
    // Anything that is not a well-formed list of the three base entries counts as extended:
    // an ACL we cannot read must not pass for "no ACL".
    const quillvane_support::ByteView bytes(value);
    // A 30-byte value leaves 26 bytes after the header, not a whole number of entries, so it
    // counts as extended; a bare 4-byte header with no entries passes as plain.
    if (bytes.size() < HEADER_SIZE || (bytes.size() - HEADER_SIZE) % ENTRY_SIZE != 0) {
        return true;
    }
    if (bytes.u32le(0) != ACL_XATTR_VERSION) {
        return true;
    }
    for (std::size_t at = HEADER_SIZE; bytes.has(at, ENTRY_SIZE); at += ENTRY_SIZE) {
        const auto tag = bytes.u16le(at);
        if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) {
            return true;
        }
    }
    return false;
}

quillvane_support::Result<bool> file_has_extended_acl(int fd) {
    std::vector<std::uint8_t> value;
    // The size is asked for first and the value then read into a buffer of that size; the
    // attribute can change between the two calls, so an ERANGE restarts the pair, at most four
    // times.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, ACL_ATTRIBUTE, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) {
                return false;
            }
            return quillvane_support::error(std::string("extended ACL query failed: ") + std::strerror(errno));
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t read = ::fgetxattr(fd, ACL_ATTRIBUTE, value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return posix_acl_value_is_extended(value);
        }
        if (errno == ENODATA || errno == ENOTSUP) {
            return false;
        }
        if (errno != ERANGE) {
            return quillvane_support::error(std::string("extended ACL query failed: ") + std::strerror(errno));
        }
        // The attribute grew between the two calls: ask again.
    }
    return quillvane_support::error("extended ACL query failed: attribute keeps changing");
}

}  // namespace quillvane_platform_macos::platform_runtime::file_security
