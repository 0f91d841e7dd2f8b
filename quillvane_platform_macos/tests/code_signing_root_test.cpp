// The code-signature check on real files and processes. Files must be root-owned, so the
// tests need root; each case copies this test program into its own directory, signs it with
// a key pair made here, changes one thing, starts the copy as a peer and checks it.
#include "quillvane_platform_macos/code_signing.hpp"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "quillvane_platform_macos/tests/support/test_peer.hpp"

namespace {

[[maybe_unused]] const bool PEER_MODE = quillvane_test_peer::run_if_requested();

namespace cs = quillvane_platform_macos::code_signing;
namespace pi = quillvane_platform_macos::peer_identity;
namespace stdfs = std::filesystem;
using quillvane_support::UniqueFd;

constexpr const char* IDENTIFIER = "com.quillvane.test-client";
constexpr const char* TEAM = "TESTTEAM01";

struct SignedCopy {
    stdfs::path directory;
    stdfs::path executable;
    cs::KeyPair keys;
    ~SignedCopy() {
        std::error_code ignored;
        stdfs::remove_all(directory, ignored);
    }
};

void write_signature(const SignedCopy& copy, const std::string& identifier, const std::string& team,
                     const cs::SecretKey& secret) {
    UniqueFd fd(::open(copy.executable.c_str(), O_RDONLY | O_CLOEXEC));
    const auto digest = cs::sha256_of_file(fd.get());
    ASSERT_TRUE(digest.has_value());
    cs::SignatureFile file{{identifier, team, *digest}, {}};
    file.signature = cs::sign_record(file.record, secret);
    const std::string text = cs::format_signature_file(file);
    UniqueFd out(::open((copy.executable.string() + ".sig").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void make_signed_copy(SignedCopy& copy) {
    char pattern[] = "/tmp/quillvane-codesign-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    copy.directory = pattern;
    copy.executable = copy.directory / "client";
    stdfs::copy_file("/proc/self/exe", copy.executable);
    ::chmod(copy.executable.c_str(), 0755);
    copy.keys = cs::generate_key_pair();
    write_signature(copy, IDENTIFIER, TEAM, copy.keys.secret_key);
}

void set_acl(const stdfs::path& path) {
    const std::uint8_t value[] = {2, 0, 0, 0,                                       // version
                                  1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,               // owner
                                  2, 0, 5, 0, 0xe8, 0x03, 0, 0,                     // user 1000
                                  4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,               // group
                                  0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,            // mask (no write)
                                  0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};           // others
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value, sizeof value, 0), 0) << std::strerror(errno);
}

struct Case {
    const char* name;
    // Part of the refusal's text, to tell that the intended check refused.
    const char* reason = "";
    // Changes the signed copy before the peer starts.
    std::function<void(SignedCopy&)> before_start = [](SignedCopy&) {};
    // Changes things once the peer is connected and its token read.
    std::function<void(SignedCopy&, pid_t, int control)> after_token = [](SignedCopy&, pid_t, int) {};
    bool satisfied = false;
};

std::string sig(const SignedCopy& copy) { return copy.executable.string() + ".sig"; }

const Case CASES[] = {
    {.name = "signed_and_running", .satisfied = true},
    {.name = "one_flipped_byte",
     .reason = "does not match its signature",
     .before_start =
         [](SignedCopy& c) {
             UniqueFd fd(::open(c.executable.c_str(), O_RDWR | O_CLOEXEC));
             char byte = 0;
             ASSERT_EQ(::pread(fd.get(), &byte, 1, 4096), 1);
             byte ^= 1;
             ASSERT_EQ(::pwrite(fd.get(), &byte, 1, 4096), 1);
         }},
    {.name = "wrong_identifier",
     .reason = "another identifier", .before_start = [](SignedCopy& c) { write_signature(c, "com.other.app", TEAM, c.keys.secret_key); }},
    {.name = "wrong_team",
     .reason = "another team", .before_start = [](SignedCopy& c) { write_signature(c, IDENTIFIER, "OTHERTEAM", c.keys.secret_key); }},
    {.name = "other_key",
     .reason = "does not verify",
     .before_start = [](SignedCopy& c) { write_signature(c, IDENTIFIER, TEAM, cs::generate_key_pair().secret_key); }},
    {.name = "executable_group_writable",
     .reason = "peer executable is writable", .before_start = [](SignedCopy& c) { ::chmod(c.executable.c_str(), 0775); }},
    {.name = "executable_others_writable",
     .reason = "peer executable is writable", .before_start = [](SignedCopy& c) { ::chmod(c.executable.c_str(), 0757); }},
    {.name = "signature_group_writable",
     .reason = "signature file is writable", .before_start = [](SignedCopy& c) { ::chmod(sig(c).c_str(), 0664); }},
    {.name = "signature_not_root_owned",
     .reason = "signature file is not owned by root", .before_start = [](SignedCopy& c) { ASSERT_EQ(::chown(sig(c).c_str(), 1000, 1000), 0); }},
    {.name = "executable_not_root_owned",
     .reason = "peer executable is not owned by root",
     .before_start = [](SignedCopy& c) { ASSERT_EQ(::chown(c.executable.c_str(), 1000, 0), 0); }},
    {.name = "executable_with_acl",
     .reason = "peer executable carries an extended ACL", .before_start = [](SignedCopy& c) { set_acl(c.executable); }},
    {.name = "signature_with_acl",
     .reason = "signature file carries an extended ACL", .before_start = [](SignedCopy& c) { set_acl(sig(c)); }},
    {.name = "no_signature_file",
     .reason = "signature file unavailable", .before_start = [](SignedCopy& c) { ::unlink(sig(c).c_str()); }},
    {.name = "signature_is_a_fifo",
     .reason = "not a regular file",
     .before_start =
         [](SignedCopy& c) {
             ::unlink(sig(c).c_str());
             ASSERT_EQ(::mkfifo(sig(c).c_str(), 0644), 0);
         }},
    {.name = "executable_replaced_at_its_path",
     .reason = "path no longer names it",
     .after_token =
         [](SignedCopy& c, pid_t, int) {
             // The running file stays linked elsewhere; its path names another file now.
             ASSERT_EQ(::link(c.executable.c_str(), (c.directory / "kept").c_str()), 0);
             const auto moved = c.directory / "moved";
             stdfs::copy_file(c.executable, moved);
             stdfs::rename(moved, c.executable);
         }},
    {.name = "executable_deleted",
     .reason = "deleted", .after_token = [](SignedCopy& c, pid_t, int) { ::unlink(c.executable.c_str()); }},
    {.name = "traced",
     .reason = "traced",
     .after_token =
         [](SignedCopy&, pid_t pid, int) { ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno); }},
    {.name = "execs_another_program_after_connecting",
     .reason = "changed",
     .after_token =
         [](SignedCopy&, pid_t pid, int control) {
             ASSERT_EQ(::write(control, "e", 1), 1);
             for (int i = 0; i < 500; ++i) {
                 char exe[256] = {};
                 if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
                     std::string_view(exe).ends_with("/sleep")) {
                     return;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             FAIL() << "peer did not exec";
         }},
};

class CodeSignatureCheck : public ::testing::TestWithParam<Case> {};

TEST_P(CodeSignatureCheck, OnRealFilesAndProcesses) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the signed program and its signature must be owned by root";
    }
    const auto& c = GetParam();
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    ASSERT_NO_FATAL_FAILURE(c.before_start(copy));

    quillvane_test_peer::Listener listener;
    ASSERT_TRUE(listener.valid());
    quillvane_test_peer::Peer peer(copy.executable, listener);
    ASSERT_GT(peer.pid(), 0);
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    auto process = pi::peer_process(control.get());
    ASSERT_TRUE(process.has_value()) << process.error();
    const auto token = pi::process_audit_token(*process);
    ASSERT_TRUE(token.has_value()) << token.error();

    ASSERT_NO_FATAL_FAILURE(c.after_token(copy, peer.pid(), control.get()));
    const auto requirement =
        cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), cs::to_hex(copy.keys.public_key));
    ASSERT_TRUE(requirement.has_value()) << requirement.error();
    const auto verdict = cs::check_code_validity(*process, *token, *requirement);
    EXPECT_EQ(verdict.has_value(), c.satisfied) << (verdict ? "satisfied" : verdict.error());
    if (!verdict) {
        EXPECT_NE(verdict.error().find(c.reason), std::string::npos) << verdict.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeSignatureCheck, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodeSignatureCheck, CodesignToolSignsWhatTheCheckAccepts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the signed program and its signature must be owned by root";
    }
    const stdfs::path tool = stdfs::path(QUILLVANE_BINARY_DIR) / "tools/quillvane_codesign/quillvane_codesign";
    if (!stdfs::exists(tool)) {
        GTEST_SKIP() << "quillvane_codesign is not built in " << QUILLVANE_BINARY_DIR;
    }
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    ::unlink(sig(copy).c_str());
    const auto secret = copy.directory / "secret.key";
    const auto run = [](const std::string& command) -> std::optional<std::string> {
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string out;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        if (::pclose(pipe) != 0) return std::nullopt;
        return out;
    };
    const auto public_hex = run(tool.string() + " keygen " + secret.string());
    ASSERT_TRUE(public_hex.has_value());
    ASSERT_EQ(public_hex->size(), 65U);
    struct stat secret_status {};
    ASSERT_EQ(::stat(secret.c_str(), &secret_status), 0);
    EXPECT_EQ(secret_status.st_mode & 0777, 0600U);
    // A second keygen never overwrites the key.
    EXPECT_FALSE(run(tool.string() + " keygen " + secret.string() + " 2>/dev/null").has_value());
    ASSERT_TRUE(run(tool.string() + " sign " + secret.string() + " " + IDENTIFIER + " " + TEAM + " " +
                    copy.executable.string())
                    .has_value());

    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(copy.executable, listener);
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    auto process = pi::peer_process(control.get());
    ASSERT_TRUE(process.has_value());
    const auto token = pi::process_audit_token(*process);
    ASSERT_TRUE(token.has_value());
    const auto requirement =
        cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), public_hex->substr(0, 64));
    ASSERT_TRUE(requirement.has_value());
    const auto verdict = cs::check_code_validity(*process, *token, *requirement);
    EXPECT_TRUE(verdict.has_value()) << verdict.error();
}

}  // namespace
