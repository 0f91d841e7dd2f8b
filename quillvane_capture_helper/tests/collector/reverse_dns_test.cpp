// Reverse names of evidence flow addresses: the output parsers, the name rules, the order of
// the tools and their outcomes (driven by fake tool scripts written at run time), and the
// worker's result for one request.
#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace state = quillvane_capture_helper::helper_runtime::state;
using collector::ReverseDnsOutcome;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// One table row for a text-to-name rule: the label names the generated test and is what failures
// print, the text is the input, and the name is the expected normalised result, or none when the
// text must be refused.
struct TextCase {
    const char* label;
    std::string_view text;
    std::optional<std::string> name;
};

// Failures print only the label, because several inputs hold control bytes or invalid UTF-8 that
// would make the printed parameter unreadable.
std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.label; }

// A single label of 253 letters is the longest text accepted, and one more letter (254) is
// refused; the cases `longest` and `too_long` pin that limit.
const std::string NAME_253(253, 'a');
const std::string NAME_254(254, 'a');

class ReverseDnsNameText : public testing::TestWithParam<TextCase> {};

// Comparing whole optionals checks both sides: a refused text must give none, and an accepted one
// must give exactly the expected lowered name.
TEST_P(ReverseDnsNameText, AcceptsOnlyHostNames) {
    EXPECT_EQ(collector::reverse_dns_name_from_text(GetParam().text), GetParam().name);
}

// The cases show the normalising order. For example, " \tMail.Example.NET..  " loses its
// surrounding blanks and every trailing dot and is lowered to "mail.example.net". In "edge. ." the
// blank between the dots is trimmed with them, leaving "edge". Escapes such as \032 and non-ASCII
// bytes pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, ReverseDnsNameText,
    testing::Values(TextCase{"trailing_dot", "host.example.", "host.example"},
                    TextCase{"trimmed_lowered_all_dots", " \tMail.Example.NET..  ", "mail.example.net"},
                    TextCase{"ipv4_text", "192.0.2.1", std::nullopt},
                    TextCase{"ipv4_text_with_dot", "192.0.2.1.", std::nullopt},
                    TextCase{"bracketed_ipv6", "[2001:DB8::1]", std::nullopt},
                    TextCase{"only_dots", "...", std::nullopt},
                    TextCase{"empty", "", std::nullopt},
                    TextCase{"inner_blank", "two words.example", std::nullopt},
                    TextCase{"inner_tab", "tab\tname.example", std::nullopt},
                    TextCase{"control_byte", "bell\x07name.example", std::nullopt},
                    TextCase{"delete_byte", "del\x7fname.example", std::nullopt},
                    TextCase{"bracketed_name", "[Host.Example.]", "host.example"},
                    TextCase{"dot_hidden_by_blank", "edge. .", "edge"},
                    TextCase{"inner_bracket", "a].]", std::nullopt},
                    TextCase{"non_ascii_kept", "Caf\xc3\xa9.Example", "caf\xc3\xa9.example"},
                    TextCase{"escaped_label_kept", "a\\032b.example.", "a\\032b.example"},
                    TextCase{"longest", NAME_253, NAME_253},
                    TextCase{"too_long", NAME_254, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

class HostsDatabaseOutput : public testing::TestWithParam<TextCase> {};

// The parser takes the name from the first line whose first field is an address and whose second
// field passes the name rules. Lines that fail are skipped rather than ending the search.
TEST_P(HostsDatabaseOutput, GivesFirstAddressLineName) {
    EXPECT_EQ(collector::parse_hosts_database_output(GetParam().text), GetParam().name);
}

// The `garbage` text uses a string_view literal so its embedded NUL and the bytes after it stay in
// the input. A plain pointer would have been cut at the NUL. `bad_name_line_skipped` shows a
// refused name moving on to the next line.
INSTANTIATE_TEST_SUITE_P(
    Lines, HostsDatabaseOutput,
    testing::Values(
        TextCase{"ipv4", "192.0.2.1       host.example\n", "host.example"},
        TextCase{"ipv6_with_aliases", "2001:db8::1     Host.Example. alias.example\n", "host.example"},
        TextCase{"crlf", "192.0.2.1 crlf.example.\r\n", "crlf.example"},
        TextCase{"no_final_newline", "198.51.100.4 last.example", "last.example"},
        TextCase{"address_only_line_skipped", "192.0.2.1\n198.51.100.4 second.example\n", "second.example"},
        TextCase{"bad_name_line_skipped", "192.0.2.1 bad\x01name\n192.0.2.1 good.example\n", "good.example"},
        TextCase{"name_is_an_address", "192.0.2.1 192.0.2.1\n", std::nullopt},
        TextCase{"first_field_not_an_address", "name: host.example\n", std::nullopt},
        TextCase{"garbage", "\xff\xfe\x00garbage\n\n\n"sv, std::nullopt},
        TextCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

class HostPointerOutput : public testing::TestWithParam<TextCase> {};

// Unlike the hosts parser, the first " pointer " line decides the result. If its name is refused,
// later pointer lines are not tried (`first_pointer_unusable_ends_search`).
TEST_P(HostPointerOutput, GivesFirstPointerName) {
    EXPECT_EQ(collector::parse_host_pointer_output(GetParam().text), GetParam().name);
}

// `pointer_at_line_start` gives none because the marker must be preceded by a blank. A CRLF line
// end and leading diagnostic lines do not stop the search.
INSTANTIATE_TEST_SUITE_P(
    Lines, HostPointerOutput,
    testing::Values(
        TextCase{"pointer", "7.2.0.192.in-addr.arpa domain name pointer Mail.Example.Net.\n", "mail.example.net"},
        TextCase{"first_of_two", "a.in-addr.arpa domain name pointer one.example.\n"
                                 "a.in-addr.arpa domain name pointer two.example.\n",
                 "one.example"},
        TextCase{"first_pointer_unusable_ends_search", "a.in-addr.arpa domain name pointer 192.0.2.9.\n"
                                                       "a.in-addr.arpa domain name pointer two.example.\n",
                 std::nullopt},
        TextCase{"after_other_lines", "Using domain server:\n;; note\nx.ip6.arpa domain name pointer v6.example.\r\n",
                 "v6.example"},
        TextCase{"not_found", "Host 1.0.0.127.in-addr.arpa. not found: 3(NXDOMAIN)\n", std::nullopt},
        TextCase{"no_servers", ";; connection timed out; no servers could be reached\n", std::nullopt},
        TextCase{"pointer_at_line_start", "pointer start.example.\n", std::nullopt},
        TextCase{"empty_name", "a.in-addr.arpa domain name pointer .\n", std::nullopt},
        TextCase{"name_with_blank", "a.in-addr.arpa domain name pointer two words.\n", std::nullopt},
        TextCase{"garbage", "\x80\x81 pointer\xff\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the tools, played by small scripts ----

// How a fake tool behaves: absent (cannot be started), prints `output` and exits with
// `exit_code` (at once, or only after a pause of a second), or hangs past any time-out.
struct FakeTool {
    enum class Kind { Missing, Runs, RunsAfterAPause, Hangs };
    // Missing is the default, so a value-initialised FakeTool, as `missing()` returns, installs no
    // script at all.
    Kind kind = Kind::Missing;
    std::string output;
    int exit_code = 0;
};

FakeTool missing() { return {}; }
FakeTool runs(std::string output, int exit_code) { return {FakeTool::Kind::Runs, std::move(output), exit_code}; }
FakeTool hangs() { return {FakeTool::Kind::Hangs, {}, 0}; }
FakeTool runs_after_a_pause(std::string output, int exit_code) {
    return {FakeTool::Kind::RunsAfterAPause, std::move(output), exit_code};
}

// Owns a fresh temporary directory holding each fake tool's script, its output file and its call
// log, and deletes all of it when the test ends.
class ToolDir {
public:
    // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty, ok() reports false,
    // and every test asserts ok() before installing anything.
    ToolDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "reverse-dns-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing if removal fails.
    ~ToolDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Copies are refused because each copy's destructor would remove the same directory.
    ToolDir(const ToolDir&) = delete;
    ToolDir& operator=(const ToolDir&) = delete;

    bool ok() const { return !path_.empty(); }

    // The path of tool `name`, written as a script when the tool is not missing. The script
    // appends its arguments, one a line, to `name`.calls before it answers.
    std::string install(const std::string& name, const FakeTool& tool) const {
        // For a missing tool the path names a file that is never created, so starting it fails the
        // way an uninstalled tool would.
        const std::string program = path_ + "/" + name;
        if (tool.kind == FakeTool::Kind::Missing) return program;
        // The output goes into its own file and the script cats it, so bytes such as \xff or \x01
        // reach the lookup unchanged without any shell quoting.
        std::ofstream(path_ + "/" + name + ".out", std::ios::binary) << tool.output;
        std::ofstream script(program);
        // printf repeats its format once per argument, so each argument lands on its own line.
        // Appending lets repeated runs pile up in the log, which the exact-match checks would
        // reveal.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << path_ << "/" << name << ".calls'\n";
        if (tool.kind == FakeTool::Kind::Hangs) {
            // exec makes the sleeping process the very one the lookup started. Thirty seconds is
            // far beyond the one-second TOOL_TIMEOUT, so only the time-out can end it.
            script << "exec sleep 30\n";
        } else {
            if (tool.kind == FakeTool::Kind::RunsAfterAPause) script << "sleep 1\n";
            script << "cat '" << path_ << "/" << name << ".out'\nexit " << tool.exit_code << "\n";
        }
        // The file is closed, and so flushed, before it is made executable and run; a script still
        // in the stream's buffer could run truncated.
        script.close();
        ::chmod(program.c_str(), 0755);
        return program;
    }

    // The arguments of every run of tool `name`, one a line; empty when it never ran.
    std::string calls(const std::string& name) const {
        // When the tool never ran, the log file does not exist. Reading from the unopened stream
        // copies nothing, so the result is the empty string the tests expect.
        std::ifstream in(path_ + "/" + name + ".calls");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::string path_;
};

// Long enough for a shell script to answer on a busy machine, short enough for the hanging cases.
constexpr auto TOOL_TIMEOUT = 1s;

// One row for the tool-only lookup: the three fake programs, the outcome expected, the exact
// address text the programs must receive, and which of them must have run.
struct LookupCase {
    const char* label;
    std::string_view ip;
    FakeTool getent;
    FakeTool host;
    // Installed as the second entry of host_programs; it answers only when the first host program
    // cannot be started (`host_missing_fallback_answers`).
    FakeTool path_host;
    ReverseDnsOutcome expected;
    // The address text the tools must be given; empty when none of them may run.
    std::string_view address;
    // Which of getent, host and the fallback host ran.
    bool ran_getent;
    bool ran_host;
    bool ran_path_host;
};

std::ostream& operator<<(std::ostream& out, const LookupCase& c) { return out << c.label; }

// The expected name from this output is "edge.example.net": the name after " pointer ", lowered,
// with its trailing dot dropped.
const std::string POINTER_OUTPUT = "4.100.51.198.in-addr.arpa domain name pointer Edge.Example.Net.\n";
// Shaped like the host tool's not-found line, which the pointer parser turns into no name.
const std::string NOT_FOUND_OUTPUT = "Host 4.100.51.198.in-addr.arpa. not found: 3(NXDOMAIN)\n";

class ReverseDnsTools : public testing::TestWithParam<LookupCase> {};

TEST_P(ReverseDnsTools, FollowsToolOrderAndOutcomes) {
    const LookupCase& c = GetParam();
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    collector::ReverseDnsTools tools;
    tools.hosts_database_program = dir.install("getent", c.getent);
    // Order matters: the lookup tries the programs in this order, and the fallback is reached only
    // when the first cannot run.
    tools.host_programs = {dir.install("host", c.host), dir.install("path-host", c.path_host)};
    tools.timeout = TOOL_TIMEOUT;

    const ReverseDnsOutcome outcome = collector::resolve_reverse_dns_name_with_tools(c.ip, tools);
    EXPECT_EQ(outcome.hostname, c.expected.hostname);
    EXPECT_EQ(outcome.command_failed, c.expected.command_failed);

    // Each run logs one argument per line, so getent's log is "hosts" followed by the address, and
    // the host programs log the address alone.
    const std::string address = std::string(c.address) + "\n";
    EXPECT_EQ(dir.calls("getent"), c.ran_getent ? "hosts\n" + address : "");
    EXPECT_EQ(dir.calls("host"), c.ran_host ? address : "");
    EXPECT_EQ(dir.calls("path-host"), c.ran_path_host ? address : "");
}

// command_failed records that a tool timed out or could not be started, even when a later tool
// still found a name (`getent_times_out_host_answers`, `host_missing_fallback_answers`). A
// not-found answer is no failure and ends the lookup; in `host_not_found_is_no_name` the fallback
// would have answered but never runs. An input that is not an address, including option-like text
// such as "-h", never reaches any program.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReverseDnsTools,
    testing::Values(
        LookupCase{"getent_answers", "198.51.100.4", runs("198.51.100.4    Www.Example.Org.\n", 0),
                   runs(POINTER_OUTPUT, 0), missing(), {"www.example.org", false}, "198.51.100.4", true, false,
                   false},
        LookupCase{"getent_not_found_host_answers", "198.51.100.4", runs("", 2), runs(POINTER_OUTPUT, 0), missing(),
                   {"edge.example.net", false}, "198.51.100.4", true, true, false},
        LookupCase{"getent_name_is_address_host_answers", "198.51.100.4", runs("198.51.100.4 198.51.100.4\n", 0),
                   runs(POINTER_OUTPUT, 0), missing(), {"edge.example.net", false}, "198.51.100.4", true, true,
                   false},
        LookupCase{"getent_garbage_host_answers", "198.51.100.4", runs("\xff\xfe garbage\n", 0),
                   runs(POINTER_OUTPUT, 0), missing(), {"edge.example.net", false}, "198.51.100.4", true, true,
                   false},
        LookupCase{"getent_times_out_host_answers", "198.51.100.4", hangs(), runs(POINTER_OUTPUT, 0), missing(),
                   {"edge.example.net", true}, "198.51.100.4", true, true, false},
        LookupCase{"getent_missing_host_answers", "198.51.100.4", missing(), runs(POINTER_OUTPUT, 0), missing(),
                   {"edge.example.net", true}, "198.51.100.4", false, true, false},
        LookupCase{"host_missing_fallback_answers", "198.51.100.4", runs("", 2), missing(), runs(POINTER_OUTPUT, 0),
                   {"edge.example.net", true}, "198.51.100.4", true, false, true},
        LookupCase{"host_times_out_fallback_missing", "198.51.100.4", runs("", 2), hangs(), missing(),
                   {std::nullopt, true}, "198.51.100.4", true, true, false},
        LookupCase{"host_not_found_is_no_name", "198.51.100.4", runs("", 2), runs(NOT_FOUND_OUTPUT, 1),
                   runs(POINTER_OUTPUT, 0), {std::nullopt, false}, "198.51.100.4", true, true, false},
        LookupCase{"host_garbage_is_no_name", "198.51.100.4", runs("", 2), runs("\x01\x02 garbage\n", 0), missing(),
                   {std::nullopt, false}, "198.51.100.4", true, true, false},
        LookupCase{"host_pointer_to_address_is_no_name", "198.51.100.4", runs("", 2),
                   runs("x.in-addr.arpa domain name pointer 192.0.2.7.\n", 0), missing(), {std::nullopt, false},
                   "198.51.100.4", true, true, false},
        LookupCase{"getent_times_out_host_fails", "198.51.100.4", hangs(), runs(NOT_FOUND_OUTPUT, 1), missing(),
                   {std::nullopt, true}, "198.51.100.4", true, true, false},
        LookupCase{"normalised_ipv6_is_asked", " [2001:DB8::A] ", runs("2001:db8::a v6.example\n", 0), missing(),
                   missing(), {"v6.example", false}, "2001:db8::a", true, false, false},
        LookupCase{"not_an_address_runs_nothing", "host.example", runs("192.0.2.1 x.example\n", 0),
                   runs(POINTER_OUTPUT, 0), runs(POINTER_OUTPUT, 0), {std::nullopt, false}, "", false, false,
                   false},
        LookupCase{"option_like_text_runs_nothing", "-h", runs("192.0.2.1 x.example\n", 0), runs(POINTER_OUTPUT, 0),
                   runs(POINTER_OUTPUT, 0), {std::nullopt, false}, "", false, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the same questions asked in this process first ----

namespace name_lookups = quillvane_platform_network::name_lookups;
using name_lookups::AskOutcome;

// One row for the lookup whose hosts and PTR questions are first asked in this process; the tools
// run only when those questions report not asked.
struct InProcessCase {
    const char* label;
    // The reply the in-process hosts question returns for this row.
    name_lookups::HostsDatabaseReply hosts;
    // None: the PTR question must not be asked.
    std::optional<name_lookups::PointerReply> pointer;
    // What the tools do when they run (missing: they must not be needed).
    FakeTool getent;
    FakeTool host;
    // In every row the lookup is given " [2001:DB8::A] ", so each question and each tool must see
    // "2001:db8::a".
    ReverseDnsOutcome expected;
    bool ran_getent;
    bool ran_host;
};

std::ostream& operator<<(std::ostream& out, const InProcessCase& c) { return out << c.label; }

// Exit code 0 with output is a found reply.
name_lookups::HostsDatabaseReply hosts_found(std::string output) { return {AskOutcome::Answered, 0, std::move(output)}; }
// Exit code 2 with no output stands for not found, as in the getent runs above that return ("",
// 2).
name_lookups::HostsDatabaseReply hosts_not_found() { return {AskOutcome::Answered, 2, {}}; }
name_lookups::HostsDatabaseReply hosts_timed_out() { return {AskOutcome::TimedOut, 0, {}}; }
// A value-initialised reply means the question was not asked, which hands the step to the getent
// program (`hosts_not_asked_runs_getent`).
name_lookups::HostsDatabaseReply hosts_not_asked() { return {}; }
name_lookups::PointerReply pointer_target(std::optional<std::string> target) {
    return {AskOutcome::Answered, std::move(target)};
}
// A time-out gives no target and, as the rows show, sets command_failed.
name_lookups::PointerReply pointer_timed_out() { return {AskOutcome::TimedOut, std::nullopt}; }
name_lookups::PointerReply pointer_not_asked() { return {}; }

class ReverseDnsInProcess : public testing::TestWithParam<InProcessCase> {};

TEST_P(ReverseDnsInProcess, AnswersStandForTheToolsAndTheToolsRunOnlyWhenNotAsked) {
    const InProcessCase& c = GetParam();
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    collector::ReverseDnsTools tools;
    tools.hosts_database_program = dir.install("getent", c.getent);
    // The fallback host is missing in every row, and the test checks it never ran, so no row may
    // need it.
    tools.host_programs = {dir.install("host", c.host), dir.install("path-host", missing())};
    tools.timeout = TOOL_TIMEOUT;
    std::vector<std::string> hosts_asked;
    std::vector<std::string> pointer_asked;
    // Replaces the in-process hosts question. It records the address it was given, checks that it
    // receives the tools' full time-out, and returns the row's reply.
    tools.hosts_database = [&](std::string_view address, std::chrono::nanoseconds timeout) {
        hosts_asked.push_back(std::string(address));
        EXPECT_EQ(timeout, TOOL_TIMEOUT);
        return c.hosts;
    };
    tools.pointer_query = [&](const quillvane_support::IpAddress& address, std::chrono::nanoseconds timeout) {
        pointer_asked.push_back(address.to_string());
        EXPECT_EQ(timeout, TOOL_TIMEOUT);
        // When the row says the PTR question must not be asked, a not-asked reply is still
        // returned; the check on pointer_asked below is what catches the unwanted call.
        return c.pointer.value_or(pointer_not_asked());
    };

    // Blanks, brackets and upper case are stripped before either question is asked, as the exact
    // checks on hosts_asked and pointer_asked require.
    const ReverseDnsOutcome outcome = collector::resolve_reverse_dns_name_with_tools(" [2001:DB8::A] ", tools);
    EXPECT_EQ(outcome.hostname, c.expected.hostname);
    EXPECT_EQ(outcome.command_failed, c.expected.command_failed);
    EXPECT_EQ(hosts_asked, std::vector<std::string>{"2001:db8::a"});
    EXPECT_EQ(pointer_asked, c.pointer ? std::vector<std::string>{"2001:db8::a"} : std::vector<std::string>{});
    EXPECT_EQ(dir.calls("getent"), c.ran_getent ? "hosts\n2001:db8::a\n" : "");
    EXPECT_EQ(dir.calls("host"), c.ran_host ? "2001:db8::a\n" : "");
    EXPECT_EQ(dir.calls("path-host"), "");
}

const std::string V6_POINTER_OUTPUT = "a.ip6.arpa domain name pointer Tool.Example.Net.\n";

// `hosts_found_with_status_of_tool_kept` shows that a nonzero exit code wins over output holding a
// name, so the PTR question is asked next. `pointer_to_the_root` shows that "." is refused like an
// empty name. A time-out in either question leaves command_failed true even when the other
// answers, and a pointer reply of not asked runs the first host program.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReverseDnsInProcess,
    testing::Values(
        InProcessCase{"hosts_answers", hosts_found("2001:db8::a    Www.Example.Org. alias\n"), std::nullopt, missing(),
                      missing(), {"www.example.org", false}, false, false},
        InProcessCase{"hosts_not_found_pointer_answers", hosts_not_found(), pointer_target("Edge.Example.Net."),
                      missing(), missing(), {"edge.example.net", false}, false, false},
        InProcessCase{"hosts_name_is_the_address", hosts_found("2001:db8::a 2001:db8::a\n"),
                      pointer_target("Edge.Example.Net."), missing(), missing(), {"edge.example.net", false}, false,
                      false},
        InProcessCase{"hosts_found_with_status_of_tool_kept", {AskOutcome::Answered, 1, "2001:db8::a x.example\n"},
                      pointer_target(std::nullopt), missing(), missing(), {std::nullopt, false}, false, false},
        InProcessCase{"hosts_times_out_pointer_answers", hosts_timed_out(), pointer_target("Edge.Example.Net."),
                      missing(), missing(), {"edge.example.net", true}, false, false},
        InProcessCase{"hosts_not_asked_runs_getent", hosts_not_asked(), pointer_target("Edge.Example.Net."),
                      runs("", 2), missing(), {"edge.example.net", false}, true, false},
        InProcessCase{"hosts_not_asked_getent_answers", hosts_not_asked(), std::nullopt,
                      runs("2001:db8::a from-tool.example\n", 0), missing(), {"from-tool.example", false}, true, false},
        InProcessCase{"pointer_without_name", hosts_not_found(), pointer_target(std::nullopt), missing(), missing(),
                      {std::nullopt, false}, false, false},
        InProcessCase{"pointer_to_an_address", hosts_not_found(), pointer_target("192.0.2.7."), missing(), missing(),
                      {std::nullopt, false}, false, false},
        InProcessCase{"pointer_to_the_root", hosts_not_found(), pointer_target("."), missing(), missing(),
                      {std::nullopt, false}, false, false},
        InProcessCase{"pointer_escaped_name_kept", hosts_not_found(), pointer_target("A\\032b.Example."), missing(),
                      missing(), {"a\\032b.example", false}, false, false},
        InProcessCase{"pointer_times_out", hosts_not_found(), pointer_timed_out(), missing(), missing(),
                      {std::nullopt, true}, false, false},
        InProcessCase{"both_time_out", hosts_timed_out(), pointer_timed_out(), missing(), missing(),
                      {std::nullopt, true}, false, false},
        InProcessCase{"pointer_not_asked_runs_host", hosts_not_found(), pointer_not_asked(), missing(),
                      runs(V6_POINTER_OUTPUT, 0), {"tool.example.net", false}, false, true},
        InProcessCase{"pointer_not_asked_after_hosts_time_out", hosts_timed_out(), pointer_not_asked(), missing(),
                      runs(V6_POINTER_OUTPUT, 0), {"tool.example.net", true}, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A question left to the host tool after it used up the time-out here: the first host tool
// gets only what is left (nothing), so the lookup still ends within three time-outs; the
// fallback tool then gets its whole time-out. The question's time passes on a clock of the
// test, so the time-out can be long enough for any slow start of the fallback tool without
// the test ever waiting for it. The first tool would answer another name after a pause:
// given any time at all, its answer would stand.
TEST(ReverseDnsInProcess, TheHostToolGetsWhatIsLeftOfTheQuestionsTime) {
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string first_tool_output = "4.100.51.198.in-addr.arpa domain name pointer first.example.net.\n";
    collector::ReverseDnsTools tools;
    tools.hosts_database_program = dir.install("getent", missing());
    // The first host program answers "first.example.net" only after a one-second pause. If it were
    // given any time at all, the outcome would carry that name instead of the fallback's.
    tools.host_programs = {dir.install("host", runs_after_a_pause(first_tool_output, 0)),
                           dir.install("path-host", runs(POINTER_OUTPUT, 0))};
    // Two minutes is long enough for any slow start, yet the test never waits for it, because only
    // the fake clock below moves by that much.
    tools.timeout = 120s;
    auto now = std::chrono::steady_clock::now();
    // The clock is read through a reference, so each advance made inside pointer_query is what the
    // lookup sees next.
    tools.now = [&now] { return now; };
    tools.hosts_database = [](std::string_view, std::chrono::nanoseconds) { return hosts_not_found(); };
    tools.pointer_query = [&now](const quillvane_support::IpAddress&, std::chrono::nanoseconds timeout) {
        // The whole time-out passes before the answer turns out truncated.
        now += timeout;
        return pointer_not_asked();
    };
    const ReverseDnsOutcome outcome = collector::resolve_reverse_dns_name_with_tools("198.51.100.4", tools);
    // The fallback's POINTER_OUTPUT gives "edge.example.net", and the failure flag records the
    // first program's time-out.
    EXPECT_EQ(outcome, (ReverseDnsOutcome{"edge.example.net", true}));
    EXPECT_EQ(dir.calls("path-host"), "198.51.100.4\n");
}

TEST(ReverseDnsInProcess, ATextThatIsNoAddressAsksNothing) {
    collector::ReverseDnsTools tools;
    bool asked = false;
    tools.hosts_database = [&](std::string_view, std::chrono::nanoseconds) {
        asked = true;
        return hosts_not_asked();
    };
    tools.pointer_query = [&](const quillvane_support::IpAddress&, std::chrono::nanoseconds) {
        asked = true;
        return pointer_not_asked();
    };
    // A default outcome means no name and no failure, and neither question may run.
    EXPECT_EQ(collector::resolve_reverse_dns_name_with_tools("host.example", tools), (ReverseDnsOutcome{}));
    EXPECT_FALSE(asked);
}

TEST(ReverseDnsDefaults, ProductionToolsAndStateDefault) {
    const collector::ReverseDnsTools tools;
    EXPECT_EQ(tools.hosts_database_program, "/usr/bin/getent");
    // The second program is a bare name rather than an absolute path like the first.
    EXPECT_EQ(tools.host_programs, (std::vector<std::string>{"/usr/bin/host", "host"}));
    EXPECT_EQ(tools.timeout, 3s);
    // Default tools carry no in-process questions, so the tool-only tests above run the programs
    // alone.
    EXPECT_FALSE(tools.hosts_database);
    EXPECT_FALSE(tools.pointer_query);

    // Production asks both questions in this process first, with the same tools behind them.
    const collector::ReverseDnsTools system = collector::system_reverse_dns_tools();
    EXPECT_TRUE(system.hosts_database);
    EXPECT_TRUE(system.pointer_query);
    EXPECT_EQ(system.hosts_database_program, tools.hosts_database_program);
    EXPECT_EQ(system.host_programs, tools.host_programs);
    EXPECT_EQ(system.timeout, 3s);

    const state::StateEnvironment environment;
    using Function = ReverseDnsOutcome (*)(std::string_view);
    // target<Function>() yields a pointer only if the std::function holds exactly this plain
    // function-pointer type. Any lambda or other wrapper gives nullptr and fails the assertion.
    const Function* target = environment.reverse_dns.target<Function>();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(*target, &collector::resolve_reverse_dns_name_system);
}

// The real getent, limited to the local hosts file so nothing leaves the machine, answers
// in the form the lookup reads.
TEST(ReverseDnsRealTools, GetentFromHostsFile) {
    if (::access("/usr/bin/getent", X_OK) != 0) GTEST_SKIP() << "/usr/bin/getent is not installed";
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    // install is used only for a path in the temporary directory and its executable mode. The next
    // line truncates and rewrites the file, which keeps the mode.
    const std::string wrapper = dir.install("getent-files", runs("", 0));
    // `-s files` keeps getent to the local hosts file. The temporary stream is destroyed at the
    // end of the statement, so the script is flushed before it can run.
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/getent -s files \"$@\"\n";
    collector::ReverseDnsTools tools;
    tools.hosts_database_program = wrapper;
    // With no host program able to start, a name can come from getent alone.
    tools.host_programs = {dir.install("host", missing())};
    tools.timeout = 3s;

    const ReverseDnsOutcome outcome = collector::resolve_reverse_dns_name_with_tools("127.0.0.1", tools);
    if (!outcome.hostname) GTEST_SKIP() << "the hosts file names no host for 127.0.0.1";
    // The answer came from getent: the host tool, which is missing, was never needed.
    EXPECT_EQ(collector::reverse_dns_name_from_text(*outcome.hostname), outcome.hostname);
    EXPECT_FALSE(outcome.command_failed);
}

// The state's worker hands back one result per request: the request text unchanged, the
// tools' name and failure flag, and the wall clock when the lookup ended.
TEST(ReverseDnsWorker, ResultCarriesToolOutcome) {
    ToolDir dir;
    ASSERT_TRUE(dir.ok());
    collector::ReverseDnsTools tools;
    // getent hangs until the one-second time-out, so the host program's name arrives with
    // command_failed set.
    tools.hosts_database_program = dir.install("getent", hangs());
    tools.host_programs = {dir.install("host", runs(POINTER_OUTPUT, 0))};
    tools.timeout = TOOL_TIMEOUT;

    state::StateEnvironment environment;
    // A fixed wall clock makes the result's time known: 1'700'000'000'123.
    environment.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
    environment.local_addresses = [] { return collector::LocalAddressSet{"127.0.0.1", "::1", "localhost"}; };
    // tools is captured by copy, so the function the state holds keeps its own program paths and
    // time-out.
    environment.reverse_dns = [tools](std::string_view ip) {
        return collector::resolve_reverse_dns_name_with_tools(ip, tools);
    };
    state::CaptureState capture_state(std::move(environment));
    ASSERT_TRUE(capture_state.reverse_dns_requests->try_send(" 198.51.100.4 ").has_value());

    // Ten seconds leaves ample room for getent's one-second time-out plus the host program's run.
    auto result = capture_state.reverse_dns_results->recv_timeout(10s);
    ASSERT_TRUE(result.has_value());
    // The result keeps the request text with its blanks exactly as sent, beside the tools' name,
    // the fixed wall time and the failure flag from getent's time-out.
    EXPECT_EQ(*result, (state::ReverseDnsLookupResult{" 198.51.100.4 ", "edge.example.net", 1'700'000'000'123, true}));
}

}  // namespace
