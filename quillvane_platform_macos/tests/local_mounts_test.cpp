/*
 * Feeds hand-written kernel texts to the local_mounts parsers and to the maps parser of
 * peer_identity. parse_mountinfo turns a mount table into rows of id, device numbers and type.
 * check_mount and check_device look a row up by id or by major:minor, and fail for a mount that is
 * not in the table or whose type file_system_may_stall flags. parse_fdinfo_mount_id reads the
 * mount id out of an fdinfo text. parse_proc_maps_executable keeps the executable file-backed
 * mappings and fails the whole text on any line it cannot read.
 */
#include "quillvane_platform_macos/local_mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane_platform_macos/peer_identity.hpp"

namespace {

namespace lm = quillvane_platform_macos::local_mounts;
namespace pi = quillvane_platform_macos::peer_identity;

// A mount table as the kernel writes it: optional fields, escaped blanks in paths, a FUSE
// mount with a subtype, a network file system, and lines that do not read as mounts.
const std::string MOUNTINFO =
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "29 28 0:26 / /mnt/with\\040blank ro,nosuid - tmpfs none ro,size=4k\n"
    "30 28 0:44 / /home/u/fuse rw,nosuid,nodev,relatime shared:7 master:2 - fuse.sshfs u@host: rw,user_id=1000\n"
    "31 28 0:45 / /net rw - nfs4 server:/export rw,vers=4.2\n"
    "32 28 0:46 / /blk rw - fuseblk /dev/sdb1 rw\n"
    "33 28 0:47 / /broken rw shared:9\n"
    "garbage\n"
    "34 28 x:1 / /bad-device rw - ext4 /dev/x rw\n"
    "35 28 254:0 /sub /bind rw - ext4 /dev/vda rw";

// The lines for 33, garbage and 34 are dropped, since each lacks something the parser needs: the
// separator and type, nearly every field, or a numeric major. The rest keep their order.
TEST(Mountinfo, ReadsEachMountWithItsDeviceAndType) {
    const auto table = lm::parse_mountinfo(MOUNTINFO);
    struct Row {
        std::uint64_t id;
        std::uint32_t major, minor;
        std::string type;
    };
    // Mount 35 binds a subdirectory and shares device 254:0 with the root mount; the type is the
    // first field after the '-' separator, subtype included.
    const std::vector<Row> expected = {{28, 254, 0, "ext4"},        {29, 0, 26, "tmpfs"}, {30, 0, 44, "fuse.sshfs"},
                                       {31, 0, 45, "nfs4"},         {32, 0, 46, "fuseblk"}, {35, 254, 0, "ext4"}};
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table[i].id, expected[i].id);
        EXPECT_EQ(table[i].major, expected[i].major);
        EXPECT_EQ(table[i].minor, expected[i].minor);
        EXPECT_EQ(table[i].fs_type, expected[i].type);
    }
}

TEST(Mountinfo, OnlyKnownMountsOfFileSystemsThatAnswerPass) {
    const auto table = lm::parse_mountinfo(MOUNTINFO);
    struct Row {
        std::uint64_t mount_id;
        bool passes;
    };
    // Only the ext4 and tmpfs mounts pass; 33 was never parsed, so it fails just like the absent
    // 99.
    for (const Row& row : std::vector<Row>{{28, true}, {29, true}, {30, false}, {31, false}, {32, false},
                                           {33, false},  // its line has no type: unknown
                                           {99, false}}) {
        EXPECT_EQ(lm::check_mount(table, row.mount_id).has_value(), row.passes) << row.mount_id;
    }
    struct DeviceRow {
        std::uint32_t major, minor;
        bool passes;
    };
    // 254:0 matches two ext4 rows and passes, 0:47 belonged to the dropped line for 33, and 8:1
    // matches no row.
    for (const DeviceRow& row : std::vector<DeviceRow>{{254, 0, true}, {0, 26, true}, {0, 44, false}, {0, 45, false},
                                                       {0, 47, false}, {8, 1, false}}) {
        EXPECT_EQ(lm::check_device(table, row.major, row.minor).has_value(), row.passes)
            << row.major << ":" << row.minor;
    }
    // Each kind of failure has its own text, and a flagged file system is named by its full type.
    EXPECT_EQ(lm::check_mount(table, 30).error(), "it lies on a fuse.sshfs file system, which may not answer");
    EXPECT_EQ(lm::check_mount(table, 99).error(), "its mount is not in the helper's mount table");
}

TEST(Mountinfo, FileSystemsThatMayNotAnswer) {
    // FUSE in every form, with or without a subtype, and each of the other listed types counts as
    // a file system that may not answer.
    for (const char* type : {"fuse", "fuseblk", "fuse.sshfs", "fuse.portal", "nfs", "nfs4", "cifs", "smb3", "9p",
                             "ceph", "virtiofs", "glusterfs"}) {
        EXPECT_TRUE(lm::file_system_may_stall(type)) << type;
    }
    // fusectl and nfsd pass, so the check is no bare prefix match on fuse or nfs.
    for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "squashfs", "proc", "fusectl", "nfsd"}) {
        EXPECT_FALSE(lm::file_system_may_stall(type)) << type;
    }
}

TEST(FdinfoMountId, IsTheMntIdLine) {
    // The value after mnt_id: is read wherever that line sits; a missing line, an empty value or a
    // negative number gives nullopt.
    EXPECT_EQ(lm::parse_fdinfo_mount_id("pos:\t0\nflags:\t012100000\nmnt_id:\t29\nino:\t3\n"), 29U);
    EXPECT_EQ(lm::parse_fdinfo_mount_id("pos:\t0\nflags:\t0\n"), std::nullopt);
    EXPECT_EQ(lm::parse_fdinfo_mount_id("mnt_id:\t\n"), std::nullopt);
    EXPECT_EQ(lm::parse_fdinfo_mount_id("mnt_id:\t-1\n"), std::nullopt);
}

TEST(ProcMaps, ExecutableMappingsWithAFile) {
    const std::string maps =
        "5618210f3000-5618210f5000 r--p 00000000 fe:00 247134                     /usr/bin/cat\n"
        "5618210f5000-5618210fa000 r-xp 00002000 fe:00 247134                     /usr/bin/cat\n"
        "56182d283000-56182d2a4000 rw-p 00000000 00:00 0                          [heap]\n"
        "7fd224d2d000-7fd224d84000 r-xp 00000000 103:02 320475                    /home/u/with blank (deleted)\n"
        "7fd224d90000-7fd224d91000 r-xp 00000000 00:01 2051                       /memfd:jit (deleted)\n"
        "7ffc1d7f1000-7ffc1d7f3000 r-xp 00000000 00:00 0                          [vdso]\n"
        "7ffc1d7f4000-7ffc1d7f5000 rwxp 00000000 00:00 0 \n";
    // Only lines with x in the permissions and a path that is no bracketed pseudo name are kept.
    // The r--p line, the rw-p line, [heap], [vdso] and the anonymous rwxp line drop out, which
    // leaves 3.
    const auto mappings = pi::parse_proc_maps_executable(maps);
    ASSERT_TRUE(mappings.has_value());
    ASSERT_EQ(mappings->size(), 3U);
    EXPECT_EQ((*mappings)[0].start, 0x5618210f5000U);
    EXPECT_EQ((*mappings)[0].end, 0x5618210fa000U);
    // Device fields are hex: fe:00 gives major 0xfe and minor 0, 103:02 gives 0x103 and 2, while
    // the inode is decimal.
    EXPECT_EQ((*mappings)[0].major, 0xfeU);
    EXPECT_EQ((*mappings)[0].minor, 0U);
    EXPECT_EQ((*mappings)[0].inode, 247134U);
    EXPECT_EQ((*mappings)[0].path, "/usr/bin/cat");
    EXPECT_EQ((*mappings)[1].major, 0x103U);
    EXPECT_EQ((*mappings)[1].minor, 2U);
    // The path is all that follows the inode column, blanks and the (deleted) suffix included.
    EXPECT_EQ((*mappings)[1].path, "/home/u/with blank (deleted)");
    EXPECT_EQ((*mappings)[2].path, "/memfd:jit (deleted)");
}

TEST(ProcMaps, AnyLineThatDoesNotReadAsAMappingFailsTheWhole) {
    // Leaving a line out could leave out the one foreign library.
    for (const char* bad : {"5618210f5000 r-xp 00002000 fe:00 1 /x\n", "5618210f5000-5618210fa000 r-x 0 fe:00 1 /x\n",
                            "5618210f5000-5618210fa000 r-xp 00002000 fe00 1 /x\n",
                            "5618210f5000-5618210fa000 r-xp 00002000 fe:00 x1 /x\n",
                            "5618210fa000-5618210f5000 r-xp 00002000 fe:00 1 /x\n",
                            "5618210f5000-5618210fa000 r-xp\n", "g-h r-xp 0 fe:00 1 /x\n"}) {
        // The bad lines, in order, have no end address, three-letter permissions, a device without
        // a colon, a non-numeric inode, an end below the start, too few fields, and non-hex
        // addresses.
        EXPECT_FALSE(pi::parse_proc_maps_executable(bad).has_value()) << bad;
    }
    // An empty text has no bad line, so it gives an empty list rather than a failure.
    EXPECT_TRUE(pi::parse_proc_maps_executable("").has_value());
}

}  // namespace
