/*
 * Tests start-up's socket preparation, each test in its own temporary directory.
 * prepare_helper_socket_path creates missing parents and checks the parent directory's owner and
 * mode. It removes a stale file or socket at the path but keeps a symbolic link, then returns a
 * handle to that directory. bind_helper_socket binds relative to that handle, and permissions are
 * applied through the directory handle, not through a link. Each failing step reports its own
 * message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quillvane_capture_helper/helper_runtime/server/server.hpp"
#include "quillvane_capture_helper/process_support.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh mkdtemp directory and removes it with all its contents afterwards, so
// tests never share paths.
class SocketPathTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-socket-path-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

// Binds `path` as start-up does.
quillvane_support::Result<quillvane_support::UniqueFd> prepare_and_bind(const std::string& path) {
    // The directory handle from preparation must reach binding. A failed preparation stops here
    // with its own error.
    auto directory = prepare_helper_socket_path(path);
    if (!directory) {
        return std::unexpected(directory.error());
    }
    return bind_helper_socket(path, *directory);
}

// Under umask 022 a plain bind would clear the group and other write bits, yet the socket must
// still end at exactly 0666.
TEST_F(SocketPathTest, CreatesMissingParentsAndBindsWithMode0666UnderAnyUmask) {
    const std::string path = (root_ / "a" / "b" / "helper.sock").string();
    const mode_t before = ::umask(022);
    auto listener = prepare_and_bind(path);
    // The socket's mode comes with its creation; the process umask is left as it was.
    EXPECT_EQ(::umask(before), 022u);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// Preparation alone removes a regular file at the path, before any bind.
TEST_F(SocketPathTest, RemovesWhateverIsLeftAtThePath) {
    const std::string path = (root_ / "helper.sock").string();
    std::ofstream(path) << "stale";
    auto directory = prepare_helper_socket_path(path);
    ASSERT_TRUE(directory.has_value()) << directory.error();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(bind_helper_socket(path, *directory).has_value());
    // A socket left by an earlier run is removed too.
    EXPECT_TRUE(prepare_and_bind(path).has_value());
}

// Preparation leaves a symbolic link in place even when its target is missing, so bind finds the
// name taken and fails with EADDRINUSE instead of creating the target.
TEST_F(SocketPathTest, DanglingSymbolicLinkIsKeptAndBindingFails) {
    const std::string path = (root_ / "helper.sock").string();
    fs::create_symlink(root_ / "missing-target", path);
    auto directory = prepare_helper_socket_path(path);
    ASSERT_TRUE(directory.has_value()) << directory.error();
    EXPECT_TRUE(fs::is_symlink(path));
    auto listener = bind_helper_socket(path, *directory);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error(), "failed to bind helper socket at '" + path + "': Address already in use");
}

// The bare name is resolved while the working directory is root_. Binding happens after the
// directory is restored and still lands in root_, so the returned handle, not the current path,
// decides where the socket goes.
TEST_F(SocketPathTest, PathWithoutDirectoryBindsInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(root_);
    auto directory = prepare_helper_socket_path("plain.sock");
    fs::current_path(before);
    ASSERT_TRUE(directory.has_value()) << directory.error();
    auto listener = bind_helper_socket("plain.sock", *directory);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_TRUE(fs::exists(root_ / "plain.sock"));
}

// The link points at a 0600 file. Applying permissions through the directory handle must fail and
// leave the target at 0600.
TEST_F(SocketPathTest, ModeIsNeverGivenThroughASymbolicLink) {
    // Someone who swapped the socket for a link to another file gains nothing.
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "secret";
    ::chmod(victim.c_str(), 0600);
    fs::create_symlink(victim, root_ / "helper.sock");
    // O_PATH opens the directory only as a reference for calls relative to it, without read
    // access.
    quillvane_support::UniqueFd directory(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(apply_socket_permissions(directory.get(), "helper.sock").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// A directory is protected when its owner is root or the helper's user, and it is writable by
// group or others only with the sticky bit. The exception is group write by root's group. For
// example, owner 0 group 0 mode 0775 is protected, group 100 at 0775 is not, and group 100 at
// 01775 is.
TEST(SocketDirectory, OnlyRootAndTheHelperMayChangeItsEntries) {
    constexpr uid_t HELPER = 0;
    constexpr uid_t USER = 1000;
    struct Row {
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t helper;
        bool is_protected;
    };
    const Row rows[] = {
        {0, 0, 0755, HELPER, true},
        {0, 0, 01777, HELPER, true},     // /tmp
        {0, 0, 0775, HELPER, true},      // only root's group may write
        {0, 0, 0777, HELPER, false},
        {0, 100, 0775, HELPER, false},   // another group may write
        {0, 100, 01775, HELPER, true},
        {USER, USER, 0755, HELPER, false},   // its owner may swap entries, sticky bit or not
        {USER, USER, 01777, HELPER, false},
        {USER, USER, 0755, USER, true},  // a helper run by that user
    };
    for (const Row& row : rows) {
        EXPECT_EQ(socket_directory_is_protected(row.owner, row.group, S_IFDIR | row.mode, row.helper), row.is_protected)
            << row.owner << " " << row.group << " " << std::oct << row.mode;
    }
}

// Mode 0777 is refused and 01777 accepted. The owner check runs only as root, because chown to
// another user needs that privilege.
TEST_F(SocketPathTest, RefusesADirectoryOthersMayChange) {
    const fs::path open_dir = root_ / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0777);
    auto refused = prepare_helper_socket_path((open_dir / "helper.sock").string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "unsafe socket directory '" + open_dir.string() + "': writable by other users without the sticky bit");
    ::chmod(open_dir.c_str(), 01777);
    EXPECT_TRUE(prepare_and_bind((open_dir / "helper.sock").string()).has_value());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(open_dir.c_str(), 1000, 1000), 0);
        refused = prepare_helper_socket_path((open_dir / "helper.sock").string());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "unsafe socket directory '" + open_dir.string() + "': owned by user 1000");
    }
}

// Each failure names its step. A parent that is a regular file fails at creation with ENOTDIR. A
// 120-character name is too long for a Unix socket address and fails at bind. A missing entry
// fails at permission setting with ENOENT.
TEST_F(SocketPathTest, ReportsEachFailureWithItsStep) {
    std::ofstream(root_ / "file") << "x";
    auto parent = prepare_helper_socket_path((root_ / "file" / "sub" / "helper.sock").string());
    ASSERT_FALSE(parent.has_value());
    EXPECT_EQ(parent.error(), "failed to create socket parent directory: Not a directory");

    auto too_long = prepare_and_bind((root_ / std::string(120, 'x')).string());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().starts_with("failed to bind helper socket at '")) << too_long.error();

    quillvane_support::UniqueFd directory(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto permissions = apply_socket_permissions(directory.get(), "missing");
    ASSERT_FALSE(permissions.has_value());
    EXPECT_EQ(permissions.error(), "failed to set socket permissions: No such file or directory");
}

// now_ms must be wall-clock milliseconds since the epoch: no lower than a reading taken just
// before, and within five seconds of it.
TEST(NowMs, IsWallClockMilliseconds) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::uint64_t now = now_ms();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 5000);
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::server
