/*
 * Tests how hop names are read from `getent hosts` output and how the lookup chooses between the
 * in-process hosts database and the tool, using injected askers and runners that record each call.
 * One test runs the real lookup against the machine's hosts file. The last test checks target
 * resolution for literals, names and texts holding a NUL, and that a target that does not resolve
 * ends the round before its engine runs.
 */
#include "quillvane_platform_macos/trace_round.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillvane_platform_macos {
namespace {

using platform_runtime::trace_exec::CommandRunner;
using platform_runtime::trace_exec::host_name_from_getent_hosts;
using platform_runtime::trace_exec::reverse_dns_lookup_with;
using quillvane_support::IpAddress;

// Dereferences the parse result without a check, so every text given here must be a valid address
// literal.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

TEST(HopNameLookup, ReadsTheNameThatGetentHostsPrints) {
    struct Case {
        std::string output;
        const char* address;
        std::optional<std::string> name;
    };
    // Each case traces one rule. Case 1 keeps the first name with its case and ignores the alias.
    // Case 3's second field is the address's own text, so it gives no name. In case 4 the
    // one-field line and the blank line are skipped and the trailing "\r" is not kept. In case 5
    // the first field is not an address. Case 6 is empty output.
    const std::vector<Case> cases = {
        {"10.200.1.2      R1.Example.NET r1\n", "10.200.1.2", "R1.Example.NET"},
        {"fd00:200:1::2   r1-v6.example\n", "fd00:200:1::2", "r1-v6.example"},
        {"10.200.1.2      10.200.1.2\n", "10.200.1.2", std::nullopt},
        {"10.200.1.2\n\n10.200.1.2 second.example\r\n", "10.200.1.2", "second.example"},
        {"not-an-address  name.example\n", "10.200.1.2", std::nullopt},
        {"", "10.200.1.2", std::nullopt},
    };
    for (const Case& c : cases) {
        // The raw output is streamed after a failure so the failing case can be seen.
        EXPECT_EQ(host_name_from_getent_hosts(c.output, ip(c.address)), c.name) << c.output;
    }
}

TEST(HopNameLookup, RunsGetentWithItsTimeOutAndTrustsOnlyExitZero) {
    struct Call {
        std::string program;
        std::vector<std::string> args;
        std::chrono::nanoseconds timeout;
    };
    std::vector<Call> calls;
    // Builds a runner that records every call into `calls`, which is shared by reference, and then
    // returns the fixed result.
    auto runner = [&calls](std::optional<topology_support::CommandOutput> result) -> CommandRunner {
        return [&calls, result](std::string_view program, const std::vector<std::string>& args,
                                std::chrono::nanoseconds timeout) {
            calls.push_back({std::string(program), args, timeout});
            return result;
        };
    };
    const IpAddress address = ip("10.200.2.2");
    EXPECT_EQ(reverse_dns_lookup_with(runner(topology_support::CommandOutput{0, "10.200.2.2 r2\n", ""}), "10.200.2.2",
                                      address)
                  .host_name,
              "r2");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/usr/bin/getent");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"hosts", "10.200.2.2"}));
    // The program, the arguments and the 1.5 s time-out must reach the runner exactly as the
    // header's constants give them.
    EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(1500));
    // Exit status 2: no name; no result: not started or timed out.
    EXPECT_EQ(reverse_dns_lookup_with(runner(topology_support::CommandOutput{2 << 8, "10.200.2.2 r2\n", ""}),
                                      "10.200.2.2", address)
                  .host_name,
              std::nullopt);
    // The earlier case passes 2 << 8, the wait status of exit code 2, so a non-zero status gives
    // no name even with usable output. Here the runner gives no result at all.
    EXPECT_EQ(reverse_dns_lookup_with(runner(std::nullopt), "10.200.2.2", address).host_name, std::nullopt);
}

// A reply the asker answered or timed out on decides the outcome without the tool. A
// value-initialised reply is neither Answered nor TimedOut, so only the "not_asked" case falls
// back to the tool.
TEST(HopNameLookup, TheHostsDatabaseAskedInProcessStandsForTheTool) {
    using quillvane_platform_network::name_lookups::AskOutcome;
    using quillvane_platform_network::name_lookups::HostsDatabaseReply;
    struct Case {
        const char* label;
        HostsDatabaseReply reply;
        std::optional<std::string> name;
        bool ran_tool;
    };
    const std::vector<Case> cases = {
        {"found", {AskOutcome::Answered, 0, "10.200.2.2      R2.Example r2\n"}, "R2.Example", false},
        {"found_only_the_address", {AskOutcome::Answered, 0, "10.200.2.2      10.200.2.2\n"}, std::nullopt, false},
        {"not_found", {AskOutcome::Answered, 2, ""}, std::nullopt, false},
        {"timed_out", {AskOutcome::TimedOut, 0, ""}, std::nullopt, false},
        {"not_asked", {}, "from-tool", true},
    };
    const IpAddress address = ip("10.200.2.2");
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        bool ran_tool = false;
        // Records the asked text and checks that the asker receives the same 1.5 s time-out as the
        // tool.
        const auto ask = [&](std::string_view text, std::chrono::nanoseconds timeout) {
            asked.push_back(std::string(text));
            EXPECT_EQ(timeout, std::chrono::milliseconds(1500)) << c.label;
            return c.reply;
        };
        // The tool's answer names "from-tool", so an expected name of "from-tool" shows the tool
        // path produced it.
        const CommandRunner run = [&](std::string_view, const std::vector<std::string>&, std::chrono::nanoseconds) {
            ran_tool = true;
            return std::optional<topology_support::CommandOutput>{{0, "10.200.2.2 from-tool\n", ""}};
        };
        EXPECT_EQ(reverse_dns_lookup_with(ask, run, "10.200.2.2", address).host_name, c.name) << c.label;
        // The asker is called exactly once in every case, including the one that falls back to the
        // tool.
        EXPECT_EQ(asked, std::vector<std::string>{"10.200.2.2"}) << c.label;
        EXPECT_EQ(ran_tool, c.ran_tool) << c.label;
    }
}

// Goes through reverse_dns_lookup_blocking with the real asker and runner, so the result depends
// on the hosts file of the machine running the test.
TEST(HopNameLookup, TheRealToolNamesLoopbackFromTheHostsFile) {
    // Debian's /etc/hosts names 127.0.0.1 "localhost".
    EXPECT_EQ(platform_runtime::trace_exec::reverse_dns_lookup_blocking("127.0.0.1", ip("127.0.0.1")).host_name,
              "localhost");
}

// Literals come back unchanged. "localhost" is resolved and checked only for loopback, because
// either address family may come first.
TEST(TraceTarget, LiteralsAsReceivedElseTheResolver) {
    using platform_runtime::probe_exec::resolve_trace_target;
    EXPECT_EQ(resolve_trace_target("192.0.2.7"), ip("192.0.2.7"));
    EXPECT_EQ(resolve_trace_target("2001:db8::7"), ip("2001:db8::7"));
    const auto localhost = resolve_trace_target("localhost");
    ASSERT_TRUE(localhost.has_value());
    EXPECT_TRUE(localhost->is_loopback());
    EXPECT_EQ(resolve_trace_target("no-such-host.invalid"), std::nullopt);
    // The resolver reads a name up to its first NUL: a text with one names nothing.
    EXPECT_EQ(resolve_trace_target(std::string_view("192.0.2.7\0.example", 18)), std::nullopt);
    // A single trailing NUL is rejected too, although "localhost" alone resolves.
    EXPECT_EQ(resolve_trace_target(std::string_view("localhost\0", 10)), std::nullopt);

    // The engine stub fails the test if it is ever called, which proves that a failed resolution
    // returns before any round runs.
    quillvane_platform_api::helper_trace::TraceRoundInput input;
    input.target = "no-such-host.invalid";
    input.hop_limit = 3;
    quillvane_platform_network::trace::TraceRoundEnvironment environment;
    environment.run_engine = [](const vorrel_core::Tracer&, vorrel_core::RunProbeFlags&) -> vorrel_core::Expected<void> {
        ADD_FAILURE() << "no round without a target";
        return {};
    };
    auto round = trace_mtr_round_execution_for_round_with_error(input, environment);
    ASSERT_FALSE(round.has_value());
    // The error carries the target text exactly as received.
    EXPECT_EQ(round.error(), "trace target resolve failed: no-such-host.invalid");
}

}  // namespace
}  // namespace quillvane_platform_macos
