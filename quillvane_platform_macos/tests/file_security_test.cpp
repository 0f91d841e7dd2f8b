/*
 * Checks the test's own byte encoding of POSIX ACL attribute values against
 * fs::posix_acl_value_is_extended, then asks fs::file_has_extended_acl about real descriptors.
 * Values are built with entry and acl. Only a well-formed value holding at most the three base
 * entries counts as not extended. Malformed, short or empty values count as extended. For an open
 * file the descriptor check gives true or false, and for a bad descriptor it gives no value at
 * all.
 */
#include "quillvane_platform_macos/file_security.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

namespace fs = quillvane_platform_macos::platform_runtime::file_security;

// Packs one 8-byte entry little-endian as a 16-bit tag, a 16-bit permission and a 32-bit id, so
// entry(0x02, 6, 1000) gives 02 00 06 00 E8 03 00 00.
std::vector<std::uint8_t> entry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    return {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(perm),
            static_cast<std::uint8_t>(perm >> 8), static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

std::vector<std::uint8_t> acl(std::initializer_list<std::vector<std::uint8_t>> entries, std::uint32_t version = 2) {
    // The four-byte header sets only the version's low byte, so a value is 4 + 8 × entries bytes
    // long; the default version is 2.
    std::vector<std::uint8_t> value{static_cast<std::uint8_t>(version), 0, 0, 0};
    for (const auto& e : entries) value.insert(value.end(), e.begin(), e.end());
    return value;
}

constexpr std::uint32_t NO_ID = 0xffffffff;

TEST(PosixAclValue, OnlyBaseEntriesAreNotExtended) {
    const auto base = {entry(0x01, 6, NO_ID), entry(0x04, 4, NO_ID), entry(0x20, 4, NO_ID)};
    auto truncated = acl(base);
    // Dropping the last byte leaves the final entry seven bytes long, and such a value must count
    // as extended.
    truncated.pop_back();
    const struct {
        const char* name;
        std::vector<std::uint8_t> value;
        bool extended;
    } cases[] = {
        {"base", acl(base), false},
        {"header_only", acl({}), false},
        {"named_user", acl({entry(0x01, 6, NO_ID), entry(0x02, 6, 1000), entry(0x04, 4, NO_ID),
                            entry(0x10, 6, NO_ID), entry(0x20, 4, NO_ID)}),
         true},
        {"named_group", acl({entry(0x01, 6, NO_ID), entry(0x04, 4, NO_ID), entry(0x08, 6, 1000),
                             entry(0x10, 6, NO_ID), entry(0x20, 4, NO_ID)}),
         true},
        {"mask_only", acl({entry(0x01, 6, NO_ID), entry(0x04, 4, NO_ID), entry(0x10, 6, NO_ID), entry(0x20, 4, NO_ID)}),
         true},
        {"unknown_tag", acl({entry(0x40, 6, NO_ID)}), true},
        {"wrong_version", acl(base, 1), true},
        {"truncated_entry", truncated, true},
        {"shorter_than_header", {2, 0}, true},
        {"empty", {}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::posix_acl_value_is_extended(c.value), c.extended) << c.name;
    }
}

TEST(FileHasExtendedAcl, PlainFileHasNoneAndAnAclAttributeIsSeen) {
    char path[] = "/tmp/quillvane-acl-XXXXXX";
    // mkostemp fills in the XXXXXX in place; the name is unlinked right after, so the file lives
    // only through fd and nothing is left in /tmp even if an assertion fails.
    const int fd = ::mkostemp(path, O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    EXPECT_EQ(fs::file_has_extended_acl(fd), false);

    // Same shape as the named_user case but with id 4242, so reading this attribute back must
    // report an extended ACL.
    const auto value = acl({entry(0x01, 6, NO_ID), entry(0x02, 6, 4242), entry(0x04, 4, NO_ID), entry(0x10, 6, NO_ID),
                            entry(0x20, 4, NO_ID)});
    // If the file system refuses the attribute, fd is closed first, because GTEST_SKIP returns
    // from the test at once.
    if (::fsetxattr(fd, "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
        const int code = errno;
        ::close(fd);
        GTEST_SKIP() << "the file system of /tmp keeps no POSIX ACLs (errno " << code << ")";
    }
    EXPECT_EQ(fs::file_has_extended_acl(fd), true);
    ::close(fd);
}

TEST(FileHasExtendedAcl, BadDescriptorIsAnError) {
    // An unusable descriptor gives an empty optional, which is told apart from a plain false.
    EXPECT_FALSE(fs::file_has_extended_acl(-1).has_value());
}

}  // namespace
