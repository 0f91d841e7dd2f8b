#include "quillvane_capture_helper/helper_runtime/access_policy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace ap = quillvane_capture_helper::helper_runtime::access_policy;
using quillvane_support::UniqueFd;

struct PolicyCase {
    const char* name;
    std::string text;
    std::uint32_t owner = 0;
    std::uint32_t mode = 0644;
    bool acl = false;
    bool accepted = false;
    bool enabled = false;
    std::uint32_t uid = 0;
    const char* error_part = "";
};

class PolicyReader : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyReader, AcceptsOnlyTheRecordOfARootOwnedProtectedFile) {
    const auto& c = GetParam();
    const auto policy = ap::parse_helper_dev_access_policy(c.text, c.owner, c.mode, c.acl);
    ASSERT_EQ(policy.has_value(), c.accepted) << (policy ? std::string("accepted") : policy.error());
    if (policy) {
        EXPECT_EQ(policy->enabled, c.enabled);
        EXPECT_EQ(policy->allowed_uid, c.uid);
    } else {
        EXPECT_NE(policy.error().find(c.error_part), std::string::npos) << policy.error();
    }
}

const std::string GOOD = R"({"enabled": true, "allowed_uid": 501})";

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyReader,
    ::testing::Values(
        PolicyCase{"object", GOOD, 0, 0644, false, true, true, 501},
        PolicyCase{"object_reordered", R"({"allowed_uid":0,"enabled":false})", 0, 0600, false, true, false, 0},
        PolicyCase{"array", "[true, 501]", 0, 0644, false, true, true, 501},
        PolicyCase{"white_space_around", " \t\r\n[false,4294967295]\n ", 0, 0400, false, true, false, 4294967295U},
        // Facts of the file, whatever the content.
        PolicyCase{"owner_not_root", GOOD, 501, 0644, false, false, false, 0, "owned by root"},
        PolicyCase{"group_writable", GOOD, 0, 0664, false, false, false, 0, "writable"},
        PolicyCase{"others_writable", GOOD, 0, 0646, false, false, false, 0, "writable"},
        PolicyCase{"extended_acl", GOOD, 0, 0644, true, false, false, 0, "ACL"},
        PolicyCase{"owner_checked_first", "not json", 7, 0666, true, false, false, 0, "owned by root"},
        // Content.
        PolicyCase{"third_key", R"({"enabled":true,"allowed_uid":501,"x":1})", 0, 0644, false, false, false, 0,
                   "unknown field `x`"},
        PolicyCase{"missing_uid", R"({"enabled":true})", 0, 0644, false, false, false, 0, "missing field `allowed_uid`"},
        PolicyCase{"enabled_twice", R"({"enabled":true,"enabled":true,"allowed_uid":1})", 0, 0644, false, false, false,
                   0, "duplicate field `enabled`"},
        PolicyCase{"array_of_three", "[true,501,1]", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"array_of_one", "[true]", 0, 0644, false, false, false, 0, "invalid length 1"},
        PolicyCase{"uid_negative", R"({"enabled":true,"allowed_uid":-1})", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"uid_too_large", R"({"enabled":true,"allowed_uid":4294967296})", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"uid_float", R"({"enabled":true,"allowed_uid":501.0})", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"enabled_string", R"({"enabled":"true","allowed_uid":501})", 0, 0644, false, false, false, 0,
                   "invalid type"},
        PolicyCase{"text_after", GOOD + " x", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"two_documents", GOOD + GOOD, 0, 0644, false, false, false, 0, ""},
        PolicyCase{"byte_order_mark", "\xEF\xBB\xBF" + GOOD, 0, 0644, false, false, false, 0, ""},
        PolicyCase{"empty", "", 0, 0644, false, false, false, 0, ""},
        PolicyCase{"string_document", R"("enabled")", 0, 0644, false, false, false, 0, "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

// Admission over a socket pair (the peer is this process), with the code-signing check and
// the policy file opener injected and counted.
class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours_.reset(fds[0]);
        theirs_.reset(fds[1]);
        environment_.policy_path = "/nonexistent/quillvane/policy.json";
        environment_.code_signature_satisfied = [this](const ap::PeerProcess& process, const ap::AuditToken&) {
            ++signature_checks_;
            EXPECT_EQ(process.pid, ::getpid());
            return signature_ok_;
        };
        environment_.open_policy_file = [this](const std::filesystem::path& path) {
            ++policy_opens_;
            return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        };
    }
    ap::PeerAuthorization admit() { return ap::helper_peer_authorization(ours_.get(), cache_, environment_); }

    UniqueFd ours_, theirs_;
    ap::PeerTokenCache cache_;
    ap::AdmissionEnvironment environment_;
    bool signature_ok_ = false;
    int signature_checks_ = 0;
    int policy_opens_ = 0;
};

TEST_F(Admission, SignedPeerIsCachedAndRecognisedWithoutAnyCheck) {
    signature_ok_ = true;
    EXPECT_TRUE(std::holds_alternative<ap::AdmittedByCodeSignature>(admit()));
    ASSERT_TRUE(cache_.code_signature.has_value());
    signature_ok_ = false;  // a second check would now fail
    EXPECT_TRUE(std::holds_alternative<ap::AdmittedByCodeSignature>(admit()));
    EXPECT_EQ(signature_checks_, 1);
    EXPECT_EQ(policy_opens_, 0);
}

TEST_F(Admission, UnsignedPeerWithoutPolicyFileIsRefused) {
    EXPECT_TRUE(std::holds_alternative<ap::Refused>(admit()));
    EXPECT_EQ(signature_checks_, 1);
    EXPECT_EQ(policy_opens_, 1);
    EXPECT_FALSE(cache_.code_signature.has_value());
}

TEST_F(Admission, DeveloperSlotSkipsTheSignatureCheckButReadsThePolicyAgain) {
    const auto token = quillvane_platform_macos::peer_identity::peer_audit_token(ours_.get());
    ASSERT_TRUE(token.has_value());
    cache_.developer = *token;
    signature_ok_ = true;
    EXPECT_TRUE(std::holds_alternative<ap::Refused>(admit()));
    EXPECT_EQ(signature_checks_, 0);
    EXPECT_EQ(policy_opens_, 1);
    EXPECT_FALSE(cache_.code_signature.has_value());
}

TEST_F(Admission, AnotherTokenInTheSignatureSlotDoesNotAdmit) {
    cache_.code_signature = ap::AuditToken{};
    EXPECT_TRUE(std::holds_alternative<ap::Refused>(admit()));
    EXPECT_EQ(signature_checks_, 1);
}

TEST_F(Admission, NotASocketIsRefusedBeforeAnythingElse) {
    UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    signature_ok_ = true;
    EXPECT_TRUE(std::holds_alternative<ap::Refused>(ap::helper_peer_authorization(file.get(), cache_, environment_)));
    EXPECT_EQ(signature_checks_, 0);
    EXPECT_EQ(policy_opens_, 0);
}

TEST(ProductionRequirement, DefaultBuildSatisfiesNobody) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    auto process = quillvane_platform_macos::peer_identity::peer_process(a.get());
    ASSERT_TRUE(process.has_value());
    const auto token = quillvane_platform_macos::peer_identity::process_audit_token(*process);
    ASSERT_TRUE(token.has_value());
    // This test program is no signed companion application, whatever key the build holds.
    EXPECT_FALSE(ap::peer_satisfies_code_requirement(*process, *token));
}

}  // namespace
