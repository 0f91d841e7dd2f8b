/*
 * Checks how the open-file limit is raised. A table of (soft, hard) pairs goes through
 * open_file_soft_limit_to_set with a requirement of 16384 and is compared with the expected plan
 * or error message. Then the real limits are changed in forked children, because setrlimit acts on
 * the whole process and the test runner's own limits must stay as they are.
 */
#include "quillvane_platform_macos/resource_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quillvane_platform_macos::resource_limits {
namespace {

TEST(OpenFileLimit, RaisesOnlyWhenNeededAndAllowed) {
    struct Row {
        std::uint64_t soft, hard;
        std::optional<std::uint64_t> target;
        std::string error;
    };
    // A soft limit at or above 16384 needs no change (nullopt). A lower soft limit is raised to
    // exactly 16384, never to the hard limit, even when the hard limit is UINT64_MAX. A hard limit
    // even one below 16384 gives an error.
    const Row rows[] = {
        {16384, 16384, std::nullopt, ""},
        {1048576, 1048576, std::nullopt, ""},
        {1024, 16384, 16384, ""},
        {1024, UINT64_MAX, 16384, ""},
        {1024, 16383, std::nullopt, "file hard limit 16383 below required 16384"},
        {256, 256, std::nullopt, "file hard limit 256 below required 16384"},
    };
    for (const auto& row : rows) {
        auto plan = open_file_soft_limit_to_set({row.soft, row.hard}, 16384);
        if (!row.error.empty()) {
            ASSERT_FALSE(plan.has_value());
            EXPECT_EQ(plan.error(), row.error);
        } else {
            ASSERT_TRUE(plan.has_value()) << plan.error();
            EXPECT_EQ(*plan, row.target) << row.soft << "/" << row.hard;
        }
    }
}

// Runs `body` in a child process (limits are process-wide) and gives its exit status.
template <class Body>
int in_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 marks a child that did not exit normally, for example one killed by a signal, and stays
    // apart from the body's own codes 0 to 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(OpenFileLimit, SetsTheSoftLimitAndKeepsTheHardOne) {
    EXPECT_EQ(in_child([] {
                  // With a soft limit of 512 under a hard one of 20000, the soft limit must end at
                  // 16384 and the hard limit must stay 20000 instead of being lowered to the new
                  // soft value.
                  rlimit limits{512, 20000};
                  if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) return 1;
                  if (!raise_open_file_limit(16384)) return 2;
                  auto now = read_open_file_limits();
                  return now && now->soft == 16384 && now->hard == 20000 ? 0 : 3;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  // With a hard limit of 256 the call must fail with the same message as the plan
                  // and leave the soft limit at 256.
                  rlimit limits{256, 256};
                  if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) return 1;
                  auto raised = raise_open_file_limit(16384);
                  if (raised || raised.error() != "file hard limit 256 below required 16384") return 2;
                  auto now = read_open_file_limits();
                  return now && now->soft == 256 ? 0 : 3;
              }),
              0);
}

}  // namespace
}  // namespace quillvane_platform_macos::resource_limits
