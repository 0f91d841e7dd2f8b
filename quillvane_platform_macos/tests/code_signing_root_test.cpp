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
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "quillvane_platform_macos/tests/support/stalling_fuse.hpp"
#include "quillvane_platform_macos/tests/support/test_peer.hpp"

namespace {

// Evaluated during static initialization, before the test runner starts, so a copy of this program
// started as a peer can take the peer role instead of running the tests; the value itself is never
// read.
[[maybe_unused]] const bool PEER_MODE = quillvane_test_peer::run_if_requested();

namespace cs = quillvane_platform_macos::code_signing;
namespace pi = quillvane_platform_macos::peer_identity;
namespace stdfs = std::filesystem;
using quillvane_support::UniqueFd;

// Every copy is signed with this identity by default, and every requirement in this file is
// compiled from it, so the cases that sign with another identifier or team show a mismatch against
// these two values.
constexpr const char* IDENTIFIER = "com.quillvane.test-client";
constexpr const char* TEAM = "TESTTEAM01";

// Owns one case's temporary directory. The destructor removes it with everything inside, including
// the signature and any preload, and ignores errors so teardown never throws, even when a case
// left the directory half built.
struct SignedCopy {
    stdfs::path directory;
    stdfs::path executable;
    cs::KeyPair keys;
    ~SignedCopy() {
        std::error_code ignored;
        stdfs::remove_all(directory, ignored);
    }
};

// Signs the executable's current contents: it hashes the file, signs the record of identifier,
// team and digest with the given secret, and writes the text beside the file as <executable>.sig,
// truncating any old one. Because the digest is read afresh, calling it again re-signs; cases use
// it to sign with a wrong identifier, team or key while the requirement keeps the defaults.
void write_signature(const SignedCopy& copy, const std::string& identifier, const std::string& team,
                     const cs::SecretKey& secret) {
    UniqueFd fd(::open(copy.executable.c_str(), O_RDONLY | O_CLOEXEC));
    const auto digest = cs::sha256_of_file(fd.get());
    // An ASSERT in a void helper returns only from the helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
    ASSERT_TRUE(digest.has_value());
    cs::SignatureFile file{{identifier, team, *digest}, {}};
    // The signature starts empty in the initializer above and is filled from the record just
    // built, so the signed bytes are exactly the record that is written.
    file.signature = cs::sign_record(file.record, secret);
    const std::string text = cs::format_signature_file(file);
    // Mode 0644 leaves the file writable by its owner alone; under the root-only tests that owner
    // is root, which is the state the check accepts before any case changes it.
    UniqueFd out(::open((copy.executable.string() + ".sig").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A short write fails the case rather than leaving a truncated signature that would be refused
    // for the wrong reason.
    ASSERT_EQ(::write(out.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Builds the baseline every case starts from: a fresh directory under /tmp, a copy of the running
// test program named client with mode 0755, a new key pair, and a signature made with IDENTIFIER
// and TEAM.
void make_signed_copy(SignedCopy& copy) {
    char pattern[] = "/tmp/quillvane-codesign-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created directory's name; a
    // failure stops here before anything is copied.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    copy.directory = pattern;
    copy.executable = copy.directory / "client";
    // /proc/self/exe is this test program itself, so the copy can later run as the peer.
    stdfs::copy_file("/proc/self/exe", copy.executable);
    ::chmod(copy.executable.c_str(), 0755);
    // Each copy gets its own key pair, so a signature made for one case never verifies under
    // another case's public key.
    copy.keys = cs::generate_key_pair();
    write_signature(copy, IDENTIFIER, TEAM, copy.keys.secret_key);
}

// Writes the access ACL attribute directly, so the file carries an extended ACL while its mode
// bits look unchanged. The error text is printed when the file system refuses the attribute.
void set_acl(const stdfs::path& path) {
    const std::uint8_t value[] = {2, 0, 0, 0,                                       // version
                                  1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,               // owner
                                  2, 0, 5, 0, 0xe8, 0x03, 0, 0,                     // user 1000
                                  4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,               // group
                                  0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,            // mask (no write)
                                  0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};           // others
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", value, sizeof value, 0), 0) << std::strerror(errno);
}

// A library every test program maps: preloading a copy of it changes nothing but the file
// the code comes from.
stdfs::path system_library() {
    // Scans this process's memory map for a line ending in /libm.so.6 and returns the text from
    // its first slash on, since addresses and flags come before the path. If no line matches, the
    // result is empty and copy_file in make_preload then throws.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.ends_with("/libm.so.6")) return line.substr(slash);
    }
    return {};
}

// A copy of that library in the signed copy's directory, to be preloaded.
stdfs::path make_preload(const SignedCopy& copy, uid_t owner, mode_t mode) {
    // The fixed name preload.so is what preload_environment and the expected refusal texts rely
    // on.
    const auto preload = copy.directory / "preload.so";
    stdfs::copy_file(system_library(), preload);
    // Owner and group are both set to owner. A failure is only recorded and the path is still
    // returned, so the case goes on and its verdict shows the effect.
    EXPECT_EQ(::chown(preload.c_str(), owner, owner), 0);
    ::chmod(preload.c_str(), mode);
    return preload;
}

// An ordinary user's peer, and one that preloads a library of its own choosing.
const std::string USER_PEER = std::string(quillvane_test_peer::UID_ENV) + "=1000";
// Runs the peer as user 1000 and preloads the library copy. The path is rebuilt from the
// directory, so before_start must already have created preload.so.
std::vector<std::string> preload_environment(const SignedCopy& copy) {
    return {USER_PEER, quillvane_test_peer::preload_entry((copy.directory / "preload.so").string())};
}

// Waits until the kernel shows the process dumpable again (its /proc files given back to its
// user).
void wait_until_dumpable(pid_t pid) {
    // Polls every 10 ms for up to 1000 tries, about ten seconds, until /proc/<pid>/status is no
    // longer owned by root; a failed stat counts as not yet.
    for (int i = 0; i < 1000; ++i) {
        struct stat entry {};
        if (::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &entry) == 0 && entry.st_uid != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL only returns from this helper; after_token runs inside ASSERT_NO_FATAL_FAILURE, which
    // then ends the test.
    FAIL() << "peer did not become dumpable";
}

// One row of the parameterized test. Each hook defaults to doing nothing, so a row names only what
// it changes. satisfied defaults to false, so a row without it expects a refusal whose text
// contains reason.
struct Case {
    const char* name;
    // Part of the refusal's text, to tell that the intended check refused.
    const char* reason = "";
    // Changes the signed copy before the peer starts.
    std::function<void(SignedCopy&)> before_start = [](SignedCopy&) {};
    // The peer's environment besides what it needs to run.
    std::function<std::vector<std::string>(const SignedCopy&)> environment = [](const SignedCopy&) {
        return std::vector<std::string>{};
    };
    // Changes things once the peer is connected and its token read.
    std::function<void(SignedCopy&, pid_t, int control)> after_token = [](SignedCopy&, pid_t, int) {};
    // When this is true, reason is never consulted, because the text is matched only after a
    // refusal.
    bool satisfied = false;
};

// Gives the same path that write_signature writes.
std::string sig(const SignedCopy& copy) { return copy.executable.string() + ".sig"; }

// Designated initializers must follow the member order of Case, so each row lists name, reason,
// before_start, environment, after_token and satisfied in that order, leaving out what stays at
// the default.
const Case CASES[] = {
    {.name = "signed_and_running", .satisfied = true},
    {.name = "one_flipped_byte",
     .reason = "does not match its signature",
     .before_start =
         [](SignedCopy& c) {
             // The file's last byte lies in the section header table, which the loader never
             // reads: the program still starts, so only the signature check can refuse it. (A
             // fixed offset could land in the symbol names and keep the copy from starting.)
             UniqueFd fd(::open(c.executable.c_str(), O_RDWR | O_CLOEXEC));
             // For example, a 1000-byte file has its last byte at offset 999. Flipping its lowest
             // bit changes the digest while the length stays the same.
             const off_t last = static_cast<off_t>(stdfs::file_size(c.executable)) - 1;
             char byte = 0;
             ASSERT_EQ(::pread(fd.get(), &byte, 1, last), 1);
             byte ^= 1;
             ASSERT_EQ(::pwrite(fd.get(), &byte, 1, last), 1);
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
             // The FIFO takes over the signature's name and mode, so only its file type sets it
             // apart from a good signature.
             ASSERT_EQ(::mkfifo(sig(c).c_str(), 0644), 0);
         }},
    {.name = "executable_replaced_at_its_path",
     .reason = "path no longer names it",
     .after_token =
         [](SignedCopy& c, pid_t, int) {
             // The running file stays linked elsewhere; its path names another file now.
             ASSERT_EQ(::link(c.executable.c_str(), (c.directory / "kept").c_str()), 0);
             // The replacement is a byte-for-byte copy, so its content still matches the
             // signature. Only the tie between the running file and its path changes, which is
             // what the refusal must be about.
             const auto moved = c.directory / "moved";
             stdfs::copy_file(c.executable, moved);
             // rename puts the copy at the path in one step; the old file lives on through the
             // kept link and the running process.
             stdfs::rename(moved, c.executable);
         }},
    {.name = "executable_deleted",
     .reason = "deleted", .after_token = [](SignedCopy& c, pid_t, int) { ::unlink(c.executable.c_str()); }},
    {.name = "traced",
     .reason = "traced",
     .after_token =
         [](SignedCopy&, pid_t pid, int) { ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno); }},
    // Code loaded beside the program must be as well protected as the program.
    {.name = "preloaded_library_of_root",
     .before_start = [](SignedCopy& c) { make_preload(c, 0, 0644); },
     .environment = preload_environment,
     .satisfied = true},
    {.name = "preloaded_library_of_a_user",
     .reason = "preload.so is not owned by root",
     .before_start = [](SignedCopy& c) { make_preload(c, 1000, 0755); },
     .environment = preload_environment},
    {.name = "preloaded_library_group_writable",
     .reason = "preload.so is writable by group or others",
     .before_start = [](SignedCopy& c) { make_preload(c, 0, 0664); },
     .environment = preload_environment},
    {.name = "preloaded_library_with_acl",
     .reason = "preload.so carries an extended ACL",
     .before_start = [](SignedCopy& c) { set_acl(make_preload(c, 0, 0644)); },
     .environment = preload_environment},
    // A library removed after it was mapped (a package upgrade) is judged by the file mapped.
    {.name = "preloaded_library_of_root_deleted",
     .before_start = [](SignedCopy& c) { make_preload(c, 0, 0644); },
     .environment = preload_environment,
     .after_token = [](SignedCopy& c, pid_t, int) { ::unlink((c.directory / "preload.so").c_str()); },
     .satisfied = true},
    {.name = "preloaded_library_of_a_user_deleted",
     .reason = "is not owned by root",
     .before_start = [](SignedCopy& c) { make_preload(c, 1000, 0755); },
     .environment = preload_environment,
     .after_token = [](SignedCopy& c, pid_t, int) { ::unlink((c.directory / "preload.so").c_str()); }},
    // Another process of the peer's user may attach to a dumpable peer.
    {.name = "user_peer_not_dumpable",
     .environment = [](const SignedCopy&) { return std::vector<std::string>{USER_PEER}; },
     .satisfied = true},
    {.name = "user_peer_dumpable",
     .reason = "dumpable",
     .environment =
         [](const SignedCopy&) {
             // This differs from user_peer_not_dumpable only in DUMPABLE_ENV being set to 1.
             return std::vector<std::string>{USER_PEER, std::string(quillvane_test_peer::DUMPABLE_ENV) + "=1"};
         }},
    {.name = "user_peer_made_dumpable_after_connecting",
     .reason = "dumpable",
     .environment = [](const SignedCopy&) { return std::vector<std::string>{USER_PEER}; },
     .after_token =
         [](SignedCopy&, pid_t pid, int control) {
             // The byte d on the control connection is the peer's cue to become dumpable. The wait
             // below makes sure that has happened before the check runs; otherwise the check could
             // still see the old state and accept.
             ASSERT_EQ(::write(control, "d", 1), 1);
             wait_until_dumpable(pid);
         }},
    {.name = "execs_another_program_after_connecting",
     .reason = "changed",
     .after_token =
         [](SignedCopy&, pid_t pid, int control) {
             // e is the cue to exec another program. The loop polls /proc/<pid>/exe every 10 ms
             // for up to 500 tries, about five seconds, until it ends in /sleep, so the check runs
             // only after the process image has changed.
             ASSERT_EQ(::write(control, "e", 1), 1);
             for (int i = 0; i < 500; ++i) {
                 char exe[256] = {};
                 // readlink adds no terminator; the zeroed buffer and the size less one keep exe
                 // terminated for string_view.
                 if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
                     std::string_view(exe).ends_with("/sleep")) {
                     return;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             FAIL() << "peer did not exec";
         }},
};

// An empty fixture that lets TEST_P draw each row of CASES through GetParam.
class CodeSignatureCheck : public ::testing::TestWithParam<Case> {};

// The steps run in a fixed order: change the files, start the peer, accept its connection, read
// its process and audit token, run after_token, then compile the requirement and check. Whatever
// after_token changes therefore happens after the peer's identity was taken, which is the window
// these cases probe.
TEST_P(CodeSignatureCheck, OnRealFilesAndProcesses) {
    // The test is skipped rather than failed without root, since the chown cases and the
    // root-owned baseline need it.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the signed program and its signature must be owned by root";
    }
    const auto& c = GetParam();
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    ASSERT_NO_FATAL_FAILURE(c.before_start(copy));

    quillvane_test_peer::Listener listener;
    ASSERT_TRUE(listener.valid());
    quillvane_test_peer::Peer peer(copy.executable, listener, c.environment(copy));
    ASSERT_GT(peer.pid(), 0);
    // The process is identified through this connection, and the after_token cases also write
    // their cues on it.
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    auto process = pi::peer_process(control.get());
    ASSERT_TRUE(process.has_value()) << process.error();
    const auto token = pi::process_audit_token(*process);
    ASSERT_TRUE(token.has_value()) << token.error();

    ASSERT_NO_FATAL_FAILURE(c.after_token(copy, peer.pid(), control.get()));
    // The requirement is built from the default identity and this copy's own public key, so only
    // what the case changed can make the check refuse.
    const auto requirement =
        cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), cs::to_hex(copy.keys.public_key));
    ASSERT_TRUE(requirement.has_value()) << requirement.error();
    const auto verdict = cs::check_code_validity(*process, *token, *requirement);
    // On a mismatch, the stream prints the refusal text when acceptance was expected and
    // 'satisfied' when a refusal was expected.
    EXPECT_EQ(verdict.has_value(), c.satisfied) << (verdict ? "satisfied" : verdict.error());
    if (!verdict) {
        // Matching part of the text shows that the intended rule refused, not an earlier one. For
        // example, a group-writable signature must fail on 'signature file is writable', not on a
        // digest mismatch.
        EXPECT_NE(verdict.error().find(c.reason), std::string::npos) << verdict.error();
    }
}

// Each row's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CodeSignatureCheck, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The signing tool makes a key and signs the copy, and the check must then accept that copy under
// the tool's public key.
TEST(CodeSignatureCheck, CodesignToolSignsWhatTheCheckAccepts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the signed program and its signature must be owned by root";
    }
    // QUILLVANE_BINARY_DIR is given by the build; the test is skipped when the tool is not found
    // there.
    const stdfs::path tool = stdfs::path(QUILLVANE_BINARY_DIR) / "tools/quillvane_codesign/quillvane_codesign";
    if (!stdfs::exists(tool)) {
        GTEST_SKIP() << "quillvane_codesign is not built in " << QUILLVANE_BINARY_DIR;
    }
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    ::unlink(sig(copy).c_str());
    // The tool writes the secret key here. The default signature was removed just above, so the
    // only signature left is the tool's.
    const auto secret = copy.directory / "secret.key";
    // Runs a shell command and returns its standard output, or nothing when the command could not
    // start or exited with any nonzero status.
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
    // The output must be 65 characters long, and only its first 64, the key in hex, are used as
    // the anchor below.
    ASSERT_EQ(public_hex->size(), 65U);
    struct stat secret_status {};
    ASSERT_EQ(::stat(secret.c_str(), &secret_status), 0);
    // Only the permission bits are compared: the secret must be readable and writable by its owner
    // alone.
    EXPECT_EQ(secret_status.st_mode & 0777, 0600U);
    // A second keygen never overwrites the key.
    EXPECT_FALSE(run(tool.string() + " keygen " + secret.string() + " 2>/dev/null").has_value());
    // 2>&1 folds the tool's error stream into the captured text, so the advice checked below is
    // found on whichever stream the tool uses.
    const auto signed_output = run(tool.string() + " sign " + secret.string() + " " + IDENTIFIER + " " + TEAM + " " +
                                   copy.executable.string() + " 2>&1");
    ASSERT_TRUE(signed_output.has_value());
    // The maker is told what the running program must do besides being signed.
    EXPECT_NE(signed_output->find("prctl(PR_SET_DUMPABLE, 0)"), std::string::npos) << *signed_output;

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

// Runs `work` on a thread of its own and gives its result, unless it is still waiting after
// a long while: then the file system is let go (so the thread can end) and the test fails.
template <class Work>
auto without_waiting_for(quillvane_test_fuse::StallingFuse& fuse, Work work) -> std::optional<decltype(work())> {
    // A future from std::async with launch::async waits in its destructor. That is why the timeout
    // path first aborts the file system and then waits, instead of returning while the thread is
    // still blocked.
    auto result = std::async(std::launch::async, std::move(work));
    // The bound is 30 seconds. The outer optional is empty on a timeout; otherwise it holds work's
    // own result.
    if (result.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        fuse.abort();
        result.wait();
        ADD_FAILURE() << "the check waited for a file system that does not answer";
        return std::nullopt;
    }
    return result.get();
}

// Every test in this fixture is skipped when unavailable() gives a reason. Unlike the root tests,
// it checks no uid of its own.
class StalledFileSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = quillvane_test_fuse::unavailable()) {
            GTEST_SKIP() << "needs a FUSE file system: " << *reason;
        }
    }
};

// The program is served from a FUSE mount that is stalled after the peer starts. Both reading the
// audit token and the check itself must then refuse from what they know of the mount, within the
// timeout, instead of reading the file.
TEST_F(StalledFileSystem, ProgramOnItIsRefusedWithoutAnyCallIntoIt) {
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    // The mount exposes the signed copy under the name client, and the peer is started from the
    // mount's path, so its executable lies on the FUSE file system.
    quillvane_test_fuse::StallingFuse fuse({{"client", copy.executable}});
    ASSERT_TRUE(fuse.valid()) << fuse.error();
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(fuse.path("client"), listener);
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    auto process = pi::peer_process(control.get());
    ASSERT_TRUE(process.has_value()) << process.error();
    // The stall comes only after the peer is running and identified, so starting it still works;
    // from here on any read of the file would wait.
    fuse.stall();

    const auto token = without_waiting_for(fuse, [&] { return pi::process_audit_token(*process); });
    ASSERT_TRUE(token.has_value());
    // The outer value shows the call returned in time; the inner one must be an error naming the
    // file system type.
    ASSERT_FALSE(token->has_value());
    EXPECT_NE(token->error().find("fuse.quillvane-test file system, which may not answer"), std::string::npos)
        << token->error();

    const auto requirement =
        cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), cs::to_hex(copy.keys.public_key));
    ASSERT_TRUE(requirement.has_value());
    // An empty AuditToken is passed because none could be read; the check must still refuse with
    // the 'may not answer' text rather than block.
    const auto verdict =
        without_waiting_for(fuse, [&] { return cs::check_code_validity(*process, pi::AuditToken{}, *requirement); });
    ASSERT_TRUE(verdict.has_value());
    ASSERT_FALSE(verdict->has_value());
    EXPECT_NE(verdict->error().find("may not answer"), std::string::npos) << verdict->error();
}

// Here the executable stays on /tmp and the token is read before the stall, so only the preloaded
// library on the mount can cause the refusal.
TEST_F(StalledFileSystem, LibraryOnItIsRefusedWithoutAnyCallIntoIt) {
    SignedCopy copy;
    ASSERT_NO_FATAL_FAILURE(make_signed_copy(copy));
    // The library found by system_library is served under the name preload.so.
    quillvane_test_fuse::StallingFuse fuse({{"preload.so", system_library()}});
    ASSERT_TRUE(fuse.valid()) << fuse.error();
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(copy.executable, listener,
                                   {quillvane_test_peer::preload_entry(fuse.path("preload.so").string())});
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    auto process = pi::peer_process(control.get());
    ASSERT_TRUE(process.has_value()) << process.error();
    const auto token = pi::process_audit_token(*process);
    ASSERT_TRUE(token.has_value()) << token.error();
    fuse.stall();

    const auto requirement =
        cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), cs::to_hex(copy.keys.public_key));
    ASSERT_TRUE(requirement.has_value());
    const auto verdict =
        without_waiting_for(fuse, [&] { return cs::check_code_validity(*process, *token, *requirement); });
    ASSERT_TRUE(verdict.has_value());
    ASSERT_FALSE(verdict->has_value());
    EXPECT_NE(verdict->error().find("preload.so is refused: it lies on a fuse.quillvane-test file system"),
              std::string::npos)
        << verdict->error();
}

}  // namespace
