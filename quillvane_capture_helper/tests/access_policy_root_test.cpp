// Admission of real peer processes against real policy files and signed programs. The
// policy file must be owned by root, so these tests need root.
#include "quillvane_capture_helper/helper_runtime/access_policy.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_platform_macos/code_signing.hpp"
#include "quillvane_platform_macos/tests/support/stalling_fuse.hpp"
#include "quillvane_platform_macos/tests/support/test_peer.hpp"

namespace {

[[maybe_unused]] const bool PEER_MODE = quillvane_test_peer::run_if_requested();

namespace ap = quillvane_capture_helper::helper_runtime::access_policy;
namespace cs = quillvane_platform_macos::code_signing;
namespace stdfs = std::filesystem;
using quillvane_support::UniqueFd;

#define REQUIRE_ROOT()                                                                         \
    if (::geteuid() != 0) {                                                                    \
        GTEST_SKIP() << "needs root: policy files and signed programs must be owned by root"; \
    }

struct TempDir {
    stdfs::path path;
    TempDir() {
        char pattern[] = "/tmp/quillvane-admission-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        stdfs::remove_all(path, ignored);
    }
};

void write_file(const stdfs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A forked peer running as `uid` that connects to `listener` and waits for the end of the
// connection (or ends at once, leaving a zombie, with `exit_at_once`).
class ForkedPeer {
public:
    ForkedPeer(const quillvane_test_peer::Listener& listener, uid_t uid, bool exit_at_once = false) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(80);
            }
            const int fd = quillvane_test_peer::connect_to(listener.name());
            if (exit_at_once) ::_exit(0);
            char byte;
            while (::read(fd, &byte, 1) > 0) {
            }
            ::_exit(0);
        }
    }
    ~ForkedPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string describe(const ap::PeerAuthorization& result) {
    if (std::holds_alternative<ap::AdmittedByCodeSignature>(result)) return "code signature";
    if (const auto* developer = std::get_if<ap::AdmittedByDeveloperPolicy>(&result)) {
        return "developer " + std::to_string(developer->uid);
    }
    return "refused: " + std::get<ap::Refused>(result).reason;
}

struct PolicyFileCase {
    const char* name;
    std::function<void(const stdfs::path&)> make;
    uid_t peer_uid;
    const char* outcome;  // "developer <uid>" or the start of "refused: ..."
};

const std::string ARRAY_501 = "[true, 501]";

const PolicyFileCase POLICY_CASES[] = {
    {"array_admits_its_uid", [](const stdfs::path& p) { write_file(p, ARRAY_501, 0644); }, 501, "developer 501"},
    {"array_refuses_other_uid", [](const stdfs::path& p) { write_file(p, ARRAY_501, 0644); }, 502, "refused"},
    {"object_admits", [](const stdfs::path& p) { write_file(p, R"({"allowed_uid":0,"enabled":true})", 0600); }, 0,
     "developer 0"},
    {"disabled", [](const stdfs::path& p) { write_file(p, "[false, 501]", 0644); }, 501, "refused"},
    {"group_writable", [](const stdfs::path& p) { write_file(p, ARRAY_501, 0664); }, 501, "refused"},
    {"others_writable", [](const stdfs::path& p) { write_file(p, ARRAY_501, 0646); }, 501, "refused"},
    {"owned_by_user",
     [](const stdfs::path& p) {
         write_file(p, ARRAY_501, 0644);
         ASSERT_EQ(::chown(p.c_str(), 501, 0), 0);
     },
     501, "refused"},
    {"extended_acl",
     [](const stdfs::path& p) {
         write_file(p, ARRAY_501, 0644);
         const std::uint8_t acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 4, 0, 0xf5, 1, 0, 0,
                                     4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                                     0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
         ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0);
     },
     501, "refused"},
    {"exactly_4096_bytes", [](const stdfs::path& p) { write_file(p, ARRAY_501 + std::string(4096 - 11, ' '), 0644); },
     501, "developer 501"},
    {"4097_bytes", [](const stdfs::path& p) { write_file(p, ARRAY_501 + std::string(4097 - 11, ' '), 0644); }, 501,
     "refused"},
    {"missing", [](const stdfs::path&) {}, 501, "refused"},
    {"fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 501, "refused"},
    {"directory", [](const stdfs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, 501, "refused"},
    {"text_after_document", [](const stdfs::path& p) { write_file(p, ARRAY_501 + " x", 0644); }, 501, "refused"},
};

class PolicyFileAdmission : public ::testing::TestWithParam<PolicyFileCase> {};

TEST_P(PolicyFileAdmission, UnsignedPeer) {
    REQUIRE_ROOT();
    const auto& c = GetParam();
    TempDir dir;
    const auto policy = dir.path / "helper-access-policy.json";
    ASSERT_NO_FATAL_FAILURE(c.make(policy));
    quillvane_test_peer::Listener listener;
    ForkedPeer peer(listener, c.peer_uid);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    ap::PeerTokenCache cache;
    const auto result = describe(ap::helper_peer_authorization_with(connection.get(), cache, policy));
    EXPECT_TRUE(result.starts_with(c.outcome)) << result;
    EXPECT_FALSE(cache.code_signature.has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, PolicyFileAdmission, ::testing::ValuesIn(POLICY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyFileAdmissionFlow, FileChangeTakesEffectAtTheNextConnection) {
    REQUIRE_ROOT();
    TempDir dir;
    const auto policy = dir.path / "helper-access-policy.json";
    write_file(policy, ARRAY_501, 0644);
    quillvane_test_peer::Listener listener;
    ForkedPeer peer(listener, 501);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    ap::PeerTokenCache cache;
    EXPECT_EQ(describe(ap::helper_peer_authorization_with(connection.get(), cache, policy)), "developer 501");
    // What the accept loop does after an admission by the policy.
    cache.developer = quillvane_platform_macos::peer_identity::peer_audit_token(connection.get()).value();
    write_file(policy, "[false, 501]", 0644);
    EXPECT_TRUE(describe(ap::helper_peer_authorization_with(connection.get(), cache, policy)).starts_with("refused"));
}

TEST(PolicyFileAdmissionFlow, PeerWithoutReadableTokenIsStillAdmittedByPolicy) {
    REQUIRE_ROOT();
    TempDir dir;
    const auto policy = dir.path / "helper-access-policy.json";
    write_file(policy, ARRAY_501, 0644);
    quillvane_test_peer::Listener listener;
    ForkedPeer peer(listener, 501, /*exit_at_once=*/true);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    // Wait until the peer is a zombie: its program can no longer be read.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, peer.pid(), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(quillvane_platform_macos::peer_identity::peer_audit_token(connection.get()).has_value());
    ap::PeerTokenCache cache;
    int signature_checks = 0;
    ap::AdmissionEnvironment environment;
    environment.policy_path = policy;
    environment.code_signature_satisfied = [&](const ap::PeerProcess&, const ap::AuditToken&) {
        ++signature_checks;
        return true;
    };
    EXPECT_EQ(describe(ap::helper_peer_authorization(connection.get(), cache, environment)), "developer 501");
    EXPECT_EQ(signature_checks, 0);
}

// Signed programs: this test program copied, signed with a key pair made here, and run as
// a peer.
class SignedPeerAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: policy files and signed programs must be owned by root";
        }
        executable_ = dir_.path / "client";
        stdfs::copy_file("/proc/self/exe", executable_);
        ::chmod(executable_.c_str(), 0755);
        keys_ = cs::generate_key_pair();
        UniqueFd fd(::open(executable_.c_str(), O_RDONLY | O_CLOEXEC));
        cs::SignatureFile file{{IDENTIFIER, TEAM, cs::sha256_of_file(fd.get()).value()}, {}};
        file.signature = cs::sign_record(file.record, keys_.secret_key);
        write_file(executable_.string() + ".sig", cs::format_signature_file(file), 0644);
        policy_ = dir_.path / "helper-access-policy.json";
    }

    // The admission with the test's key as the requirement's anchor, counting every file the
    // code check and the policy reader open.
    ap::AdmissionEnvironment environment() {
        ap::AdmissionEnvironment env;
        env.policy_path = policy_;
        env.code_signature_satisfied = [this](const ap::PeerProcess& process, const ap::AuditToken& token) {
            const auto requirement =
                cs::compile_requirement(cs::requirement_text(IDENTIFIER, TEAM), cs::to_hex(keys_.public_key));
            if (!requirement) return false;
            return cs::check_code_validity(process, token, *requirement, [this](const std::string& path) {
                       ++code_file_opens_;
                       return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
                   })
                .has_value();
        };
        env.open_policy_file = [this](const stdfs::path& path) {
            ++policy_opens_;
            return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        };
        return env;
    }

    static constexpr const char* IDENTIFIER = "com.quillvane.test-client";
    static constexpr const char* TEAM = "TESTTEAM01";
    TempDir dir_;
    stdfs::path executable_;
    stdfs::path policy_;
    cs::KeyPair keys_;
    int code_file_opens_ = 0;
    int policy_opens_ = 0;
};

TEST_F(SignedPeerAdmission, AdmittedByCodeSignatureThenRecognisedWithoutReadingItsFilesAgain) {
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(executable_, listener);
    UniqueFd first = listener.accept();
    ASSERT_TRUE(first.valid());
    ap::PeerTokenCache cache;
    const auto env = environment();
    EXPECT_EQ(describe(ap::helper_peer_authorization(first.get(), cache, env)), "code signature");
    EXPECT_EQ(code_file_opens_, 2);  // the executable and its signature
    ASSERT_TRUE(cache.code_signature.has_value());

    ASSERT_EQ(::write(first.get(), "c", 1), 1);
    UniqueFd second = listener.accept();
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(describe(ap::helper_peer_authorization(second.get(), cache, env)), "code signature");
    EXPECT_EQ(code_file_opens_, 2);
    EXPECT_EQ(policy_opens_, 0);
}

TEST_F(SignedPeerAdmission, KnownPeerIsAskedAtEveryAdmissionWhetherItCanBeTakenOver) {
    // Another process of the peer's user may attach to it once it is dumpable, and a tracer
    // already has: the token it was admitted with no longer vouches for its code.
    struct Row {
        const char* name;
        std::function<void(pid_t pid, int control)> take_over;
    };
    const Row rows[] = {
        {"made_dumpable",
         [](pid_t pid, int control) {
             ASSERT_EQ(::write(control, "d", 1), 1);
             const auto status = "/proc/" + std::to_string(pid) + "/status";
             struct stat entry {};
             for (int i = 0; i < 1000 && (::stat(status.c_str(), &entry) != 0 || entry.st_uid == 0); ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             ASSERT_NE(entry.st_uid, 0U) << "peer did not become dumpable";
         }},
        {"traced", [](pid_t pid, int) { ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        quillvane_test_peer::Listener listener;
        quillvane_test_peer::Peer peer(executable_, listener, {std::string(quillvane_test_peer::UID_ENV) + "=1000"});
        UniqueFd first = listener.accept();
        ASSERT_TRUE(first.valid());
        ap::PeerTokenCache cache;
        const auto env = environment();
        code_file_opens_ = 0;
        EXPECT_EQ(describe(ap::helper_peer_authorization(first.get(), cache, env)), "code signature");
        EXPECT_EQ(describe(ap::helper_peer_authorization(first.get(), cache, env)), "code signature");
        ASSERT_NO_FATAL_FAILURE(row.take_over(peer.pid(), first.get()));
        EXPECT_TRUE(describe(ap::helper_peer_authorization(first.get(), cache, env)).starts_with("refused"));
        // The refusal came from the known token's path: the program was not read again.
        EXPECT_EQ(code_file_opens_, 2);
    }
}

TEST(StalledFileSystemAdmission, PeerWhoseProgramDoesNotAnswerIsJudgedByThePolicyWithoutWaiting) {
    REQUIRE_ROOT();
    if (auto reason = quillvane_test_fuse::unavailable()) {
        GTEST_SKIP() << "needs a FUSE file system: " << *reason;
    }
    TempDir dir;
    const auto policy = dir.path / "helper-access-policy.json";
    write_file(policy, "[true, 0]", 0644);
    quillvane_test_fuse::StallingFuse fuse({{"client", stdfs::path("/proc/self/exe")}});
    ASSERT_TRUE(fuse.valid()) << fuse.error();
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(fuse.path("client"), listener);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    fuse.stall();
    auto decided = std::async(std::launch::async, [&] {
        ap::PeerTokenCache cache;
        const auto result = describe(ap::helper_peer_authorization_with(connection.get(), cache, policy));
        // What the accept loop reads next for a peer the policy admitted.
        const bool token = quillvane_platform_macos::peer_identity::peer_audit_token(connection.get()).has_value();
        return result + (token ? " with a token" : "");
    });
    if (decided.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        fuse.abort();
        decided.wait();
        FAIL() << "the admission waited for a file system that does not answer";
    }
    EXPECT_EQ(decided.get(), "developer 0");
}

TEST_F(SignedPeerAdmission, ProgramThatExecsAnotherIsCheckedAgainAndRefused) {
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(executable_, listener);
    UniqueFd first = listener.accept();
    ASSERT_TRUE(first.valid());
    ap::PeerTokenCache cache;
    const auto env = environment();
    EXPECT_EQ(describe(ap::helper_peer_authorization(first.get(), cache, env)), "code signature");
    ASSERT_EQ(::write(first.get(), "e", 1), 1);
    std::string after;
    for (int i = 0; i < 300 && !after.starts_with("refused"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = describe(ap::helper_peer_authorization(first.get(), cache, env));
    }
    EXPECT_TRUE(after.starts_with("refused")) << after;
    EXPECT_GE(policy_opens_, 1);
}

TEST_F(SignedPeerAdmission, WithoutTheBuildsKeyEveryPeerGoesToTheDeveloperPolicy) {
    // The production check: the build's key (none by default) never anchors the test's key.
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(executable_, listener);
    UniqueFd connection = listener.accept();
    ASSERT_TRUE(connection.valid());
    ap::PeerTokenCache cache;
    EXPECT_TRUE(describe(ap::helper_peer_authorization_with(connection.get(), cache, policy_)).starts_with("refused"));
    write_file(policy_, "[true, 0]", 0644);
    EXPECT_EQ(describe(ap::helper_peer_authorization_with(connection.get(), cache, policy_)), "developer 0");
    EXPECT_FALSE(cache.code_signature.has_value());
}

}  // namespace

namespace {

namespace test_support = quillvane_capture_helper::test_support;

// The reply a peer got from the helper when told to ping it.
std::string peer_reply(int control) {
    std::string reply;
    char byte;
    pollfd entry{control, POLLIN, 0};
    while (::poll(&entry, 1, 30000) == 1 && ::read(control, &byte, 1) == 1 && byte != '#') reply.push_back(byte);
    return reply;
}

std::string ping_through(int control) {
    if (::write(control, "p", 1) != 1) return "peer unreachable";
    return peer_reply(control);
}

// Points a peer at the sandboxed helper's socket.
std::string helper_env(const test_support::HelperSandbox& sandbox) {
    return std::string(quillvane_test_peer::HELPER_ENV) + "=" + sandbox.outside(test_support::SANDBOX_SOCKET).string();
}

#ifdef QUILLVANE_SIGNING_TEST_HELPER
// The real helper, built with a key pair made at build time, in a mount and network namespace
// of its own and without a developer access policy file. Its clients are copies of this test
// program, one signed with that key and one not, started the ways a local user could start
// them.
TEST(HelperEndToEnd, AdmitsSignedClientAndRefusesUnsignedOneWithoutPolicyFile) {
    REQUIRE_ROOT();
    TempDir dir;
    std::ifstream secret_file(QUILLVANE_SIGNING_TEST_SECRET);
    std::string secret_hex;
    secret_file >> secret_hex;
    const auto secret = cs::from_hex<64>(secret_hex);
    ASSERT_TRUE(secret.has_value()) << "no secret key in " << QUILLVANE_SIGNING_TEST_SECRET;

    const auto signed_client = dir.path / "signed-client";
    const auto unsigned_client = dir.path / "unsigned-client";
    for (const auto& client : {signed_client, unsigned_client}) {
        stdfs::copy_file("/proc/self/exe", client);
        ::chmod(client.c_str(), 0755);
    }
    {
        UniqueFd fd(::open(signed_client.c_str(), O_RDONLY | O_CLOEXEC));
        cs::SignatureFile file{{std::string(cs::configured_app_identifier()), std::string(cs::configured_team_identifier()),
                                cs::sha256_of_file(fd.get()).value()},
                               {}};
        file.signature = cs::sign_record(file.record, *secret);
        write_file(signed_client.string() + ".sig", cs::format_signature_file(file), 0644);
    }
    // A library of the user's own (a copy of one every client maps anyway).
    const auto users_library = dir.path / "users-library.so";
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            if (line.ends_with("/libm.so.6")) {
                stdfs::copy_file(line.substr(line.find('/')), users_library);
                break;
            }
        }
        ASSERT_EQ(::chown(users_library.c_str(), 1000, 1000), 0);
    }

    test_support::HelperSandboxOptions options;
    options.binary = QUILLVANE_SIGNING_TEST_HELPER;
    options.args = {"--socket", std::string(test_support::SANDBOX_SOCKET), "--no-capture"};
    options.policy_json.reset();
    options.shared_directories = {dir.path.string()};
    auto sandbox = test_support::HelperSandbox::start(std::move(options));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();

    const std::string user = std::string(quillvane_test_peer::UID_ENV) + "=1000";
    struct Row {
        const char* name;
        stdfs::path client;
        std::vector<std::string> environment;
        std::string reply;
    };
    const Row rows[] = {
        {"signed", signed_client, {}, "PONG\n"},
        {"unsigned", unsigned_client, {}, ""},
        {"signed_run_by_a_user", signed_client, {user}, "PONG\n"},
        {"signed_but_dumpable", signed_client, {user, std::string(quillvane_test_peer::DUMPABLE_ENV) + "=1"}, ""},
        {"signed_with_the_users_library_preloaded", signed_client, {user, quillvane_test_peer::preload_entry(users_library.string())}, ""},
        {"signed_again", signed_client, {}, "PONG\n"},
    };
    for (const Row& row : rows) {
        quillvane_test_peer::Listener listener;
        std::vector<std::string> environment = row.environment;
        environment.push_back(helper_env(*sandbox));
        quillvane_test_peer::Peer peer(row.client, listener, environment);
        UniqueFd control = listener.accept();
        ASSERT_TRUE(control.valid()) << row.name;
        EXPECT_EQ(ping_through(control.get()), row.reply) << row.name << "\n" << sandbox->stderr_text();
    }
}
#else
TEST(HelperEndToEnd, AdmitsSignedClientAndRefusesUnsignedOneWithoutPolicyFile) {
    GTEST_SKIP() << "the test-signed helper is not part of this build";
}
#endif

// A client whose program lies on a file system that stops answering holds up nobody: the
// helper judges it without waiting and goes on serving everyone else.
TEST(HelperEndToEnd, PeerOnAFileSystemThatStopsAnsweringHoldsUpNoOtherClient) {
    REQUIRE_ROOT();
    if (auto reason = quillvane_test_fuse::unavailable()) {
        GTEST_SKIP() << "needs a FUSE file system: " << *reason;
    }
    test_support::HelperSandboxOptions options;
    options.binary = QUILLVANE_HELPER_BINARY;
    options.args = {"--socket", std::string(test_support::SANDBOX_SOCKET), "--no-capture"};
    auto sandbox = test_support::HelperSandbox::start(std::move(options));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();

    quillvane_test_fuse::StallingFuse fuse({{"client", stdfs::path("/proc/self/exe")}});
    ASSERT_TRUE(fuse.valid()) << fuse.error();
    quillvane_test_peer::Listener listener;
    quillvane_test_peer::Peer peer(fuse.path("client"), listener, {helper_env(*sandbox)});
    UniqueFd control = listener.accept();
    ASSERT_TRUE(control.valid());
    // Once while the file system answers (the policy admits root), then after it stopped.
    EXPECT_EQ(ping_through(control.get()), "PONG\n");
    fuse.stall();
    ASSERT_EQ(::write(control.get(), "p", 1), 1);
    EXPECT_EQ(test_support::helper_exchange(*sandbox, test_support::SANDBOX_SOCKET, "IPC_PING\n", false,
                                            std::chrono::seconds(30)),
              "PONG\n");
    EXPECT_EQ(peer_reply(control.get()), "PONG\n");
}

}  // namespace
