/*
 * Tests socket set-up driven by the path alone. prepare_helper_socket_path creates missing parents
 * and clears a stale file or socket but keeps a symbolic link. bind_helper_socket then binds the
 * path, and apply_socket_permissions sets mode 0666 afterwards. The calls run in that order, each
 * taking only the path, and each failure names its step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quillvane_capture_helper/helper_runtime/server.hpp"
#include "quillvane_capture_helper/process_support.hpp"

namespace quillvane_capture_helper::helper_runtime::server {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh mkdtemp directory, removed with its contents afterwards.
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

// Permissions are a separate step after bind, and the result must be a socket with exactly mode
// 0666.
TEST_F(SocketPathTest, CreatesMissingParentsAndBindsWithMode0666) {
    const std::string path = (root_ / "a" / "b" / "helper.sock").string();
    ASSERT_TRUE(prepare_helper_socket_path(path).has_value());
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
    auto listener = bind_helper_socket(path);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    ASSERT_TRUE(apply_socket_permissions(path).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

// Preparing the same path a second time clears the socket the first bind left, so a second bind
// succeeds.
TEST_F(SocketPathTest, RemovesWhateverIsLeftAtThePath) {
    const std::string path = (root_ / "helper.sock").string();
    std::ofstream(path) << "stale";
    ASSERT_TRUE(prepare_helper_socket_path(path).has_value());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(bind_helper_socket(path).has_value());
    // A socket left by an earlier run is removed too.
    ASSERT_TRUE(prepare_helper_socket_path(path).has_value());
    EXPECT_TRUE(bind_helper_socket(path).has_value());
}

// The link survives preparation, so bind sees the name in use and fails with EADDRINUSE.
TEST_F(SocketPathTest, DanglingSymbolicLinkIsKeptAndBindingFails) {
    const std::string path = (root_ / "helper.sock").string();
    fs::create_symlink(root_ / "missing-target", path);
    ASSERT_TRUE(prepare_helper_socket_path(path).has_value());
    EXPECT_TRUE(fs::is_symlink(path));
    auto listener = bind_helper_socket(path);
    ASSERT_FALSE(listener.has_value());
    EXPECT_EQ(listener.error(), "failed to bind helper socket at '" + path + "': Address already in use");
}

// Both calls run while the working directory is root_, since each resolves the bare name against
// it. The directory is restored before any assertion can end the test early.
TEST_F(SocketPathTest, PathWithoutDirectoryBindsInTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(root_);
    auto prepared = prepare_helper_socket_path("plain.sock");
    auto listener = bind_helper_socket("plain.sock");
    fs::current_path(before);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_TRUE(fs::exists(root_ / "plain.sock"));
}

// A parent that is a regular file fails with ENOTDIR, a 120-character name is too long to bind,
// and setting permissions on a missing entry fails with ENOENT.
TEST_F(SocketPathTest, ReportsEachFailureWithItsStep) {
    std::ofstream(root_ / "file") << "x";
    auto parent = prepare_helper_socket_path((root_ / "file" / "sub" / "helper.sock").string());
    ASSERT_FALSE(parent.has_value());
    EXPECT_EQ(parent.error(), "failed to create socket parent directory: Not a directory");

    auto too_long = bind_helper_socket((root_ / std::string(120, 'x')).string());
    ASSERT_FALSE(too_long.has_value());
    EXPECT_TRUE(too_long.error().starts_with("failed to bind helper socket at '")) << too_long.error();

    auto permissions = apply_socket_permissions((root_ / "missing").string());
    ASSERT_FALSE(permissions.has_value());
    EXPECT_EQ(permissions.error(), "failed to set socket permissions: No such file or directory");
}

// now_ms must be wall-clock milliseconds, no lower than a reading taken just before and within
// five seconds of it.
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
