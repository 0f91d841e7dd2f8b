// Reverse names asked in this process against the tools they stand for, on a real name server:
// the test runs itself again in a fresh mount and network namespace (only loopback), lays its
// own resolver configuration, hosts file and name service switch over the system's there,
// and answers PTR questions over UDP on 127.0.0.1 with a table of answers. For every address
// the in-process answer must be the tools' answer, step by step and as a whole, for the
// evidence lookup and for the trace hops' lookup.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_platform_network/name_lookups.hpp"
#include "quillvane_platform_network/tests/support/ptr_answers.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
namespace name_lookups = quillvane_platform_network::name_lookups;
namespace ptr = quillvane_platform_network::test_support::ptr;
namespace trace_exec = quillvane_platform_macos::platform_runtime::trace_exec;
using collector::ReverseDnsOutcome;
using quillvane_platform_macos::topology_support::run_command_with_timeout;
using quillvane_support::IpAddress;
using namespace std::chrono_literals;

constexpr const char* CHILD_VARIABLE = "QUILLVANE_REVERSE_DNS_NAMESPACE_CHILD";

const char* const HOSTS_FILE =
    "127.0.0.1 localhost\n"
    "198.51.100.10 Files.Example.Org files-alias\n"
    "2001:db8::10 v6-files.example\n"
    "198.51.100.11 198.51.100.11\n";

struct NamedAddress {
    const char* address;
    // The name server's answer to the address's PTR question.
    std::uint8_t rcode;
    std::vector<ptr::Record> records;
    bool truncated;
    // The answer of the whole lookup, which the tools must give too. The system resolver of
    // the hosts database step reads some answers the host tool would read otherwise.
    ReverseDnsOutcome expected;
};

const ptr::Bytes OTHER_OWNER = ptr::wire_name("25.0/25.100.51.198.in-addr.arpa");

std::vector<NamedAddress> named_addresses() {
    return {
        {"198.51.100.10", ptr::RCODE_NXDOMAIN, {}, false, {"files.example.org", false}},
        {"2001:db8::10", ptr::RCODE_NXDOMAIN, {}, false, {"v6-files.example", false}},
        {"198.51.100.11", ptr::RCODE_NOERROR, {ptr::pointer_to("After-Files.Example")}, false,
         {"after-files.example", false}},
        {"198.51.100.20", ptr::RCODE_NOERROR, {ptr::pointer_to("Mail.Example.Net")}, false, {"mail.example.net", false}},
        {"2001:db8::20", ptr::RCODE_NOERROR, {ptr::pointer_to("v6.example")}, false, {"v6.example", false}},
        {"198.51.100.21", ptr::RCODE_NXDOMAIN, {}, false, {std::nullopt, false}},
        {"198.51.100.22", ptr::RCODE_SERVFAIL, {}, false, {std::nullopt, false}},
        {"198.51.100.23", ptr::RCODE_NOERROR, {ptr::pointer_to("bad_name.example")}, false, {"bad_name.example", false}},
        // The system resolver refuses the first name and gives up; the host tool reads it.
        {"198.51.100.24", ptr::RCODE_NOERROR, {ptr::pointer_to("first_bad.example"), ptr::pointer_to("good.example")},
         false, {"first_bad.example", false}},
        {"198.51.100.25", ptr::RCODE_NOERROR,
         {{{}, ptr::TYPE_CNAME, OTHER_OWNER}, {OTHER_OWNER, ptr::TYPE_PTR, ptr::wire_name("classless.example")}}, false,
         {"classless.example", false}},
        {"198.51.100.26", ptr::RCODE_NOERROR,
         {{{}, ptr::TYPE_PTR, ptr::wire_name(std::vector<std::string>{"a b", "example"})}}, false,
         {"a\\032b.example", false}},
        {"198.51.100.27", ptr::RCODE_NOERROR, {}, false, {std::nullopt, false}},
        {"198.51.100.28", ptr::RCODE_NOERROR, {ptr::pointer_to("partial.example")}, true, {std::nullopt, false}},
        {"198.51.100.29", ptr::RCODE_NOERROR, {ptr::pointer_to("192.0.2.9")}, false, {std::nullopt, false}},
        {"198.51.100.30", ptr::RCODE_NOERROR,
         {{{}, ptr::TYPE_CNAME, OTHER_OWNER},
          {OTHER_OWNER, ptr::TYPE_PTR, ptr::wire_name("second_owner.example")},
          ptr::pointer_to("first_owner.example")},
         false, {"second_owner.example", false}},
        {"198.51.100.31", 5 /* REFUSED */, {}, false, {std::nullopt, false}},
        {"198.51.100.32", ptr::RCODE_NOERROR,
         {{ptr::wire_name("x.example"), ptr::TYPE_A, {192, 0, 2, 1}},
          {ptr::wire_name("other.example"), ptr::TYPE_PTR, ptr::wire_name("other_owner.example")},
          ptr::pointer_to("question_owner.example")},
         false, {"question_owner.example", false}},
        {"198.51.100.33", ptr::RCODE_NOERROR,
         {{{}, ptr::TYPE_PTR, ptr::wire_name("chaos.example"), ptr::CLASS_CH}, ptr::pointer_to("in_class.example")},
         false, {"in_class.example", false}},
    };
}

std::string show(const std::optional<std::string>& name) { return name ? "\"" + *name + "\"" : "none"; }

// What the host tool answers for `address` (the text after " pointer " of its first such
// line, as the lookup reads it), or none.
std::optional<std::string> host_tool_answer(const std::string& address) {
    const auto output = run_command_with_timeout("/usr/bin/host", {address}, 10s);
    if (!output || output->status != 0) return std::nullopt;
    return collector::parse_host_pointer_output(output->stdout_bytes);
}

// For one address: the in-process answer of each step, the whole lookup and the trace hops'
// lookup against the tools', and the whole lookup against `expected`.
void compare(const std::string& address, const ReverseDnsOutcome& expected, bool truncated) {
    SCOPED_TRACE(address);
    const IpAddress ip = *IpAddress::parse(address);

    // The hosts database: the same bytes and exit code as getent.
    const auto getent = run_command_with_timeout("/usr/bin/getent", {"hosts", address}, 10s);
    ASSERT_TRUE(getent.has_value());
    const auto hosts = name_lookups::hosts_database_by_address_blocking(address);
    EXPECT_EQ(hosts.outcome, name_lookups::AskOutcome::Answered);
    EXPECT_EQ(hosts.exit_code << 8, getent->status);
    EXPECT_EQ(hosts.output, getent->stdout_bytes);

    // The PTR question: the name the host tool reads, unless it is left to the tool.
    const auto pointer = name_lookups::query_pointer(ip);
    if (truncated) {
        EXPECT_EQ(pointer.outcome, name_lookups::AskOutcome::NotAsked);
    } else {
        EXPECT_EQ(pointer.outcome, name_lookups::AskOutcome::Answered);
        const auto in_process = pointer.target ? collector::reverse_dns_name_from_text(*pointer.target) : std::nullopt;
        EXPECT_EQ(show(in_process), show(host_tool_answer(address)));
    }

    // The whole lookup.
    const ReverseDnsOutcome asked = collector::resolve_reverse_dns_name_system(address);
    const ReverseDnsOutcome tools = collector::resolve_reverse_dns_name_with_tools(address, collector::ReverseDnsTools{});
    EXPECT_EQ(show(asked.hostname), show(tools.hostname));
    EXPECT_EQ(asked.command_failed, tools.command_failed);
    EXPECT_EQ(show(asked.hostname), show(expected.hostname));
    EXPECT_EQ(asked.command_failed, expected.command_failed);

    // The trace hops' lookup.
    EXPECT_EQ(show(trace_exec::reverse_dns_lookup_blocking(address, ip).host_name),
              show(trace_exec::reverse_dns_lookup_with(run_command_with_timeout, address, ip).host_name));
}

// The checks, run inside the namespaces.
void compare_with_the_tools() {
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(std::system("ip link set lo up >/dev/null 2>&1"), 0);
    std::string scratch = (std::filesystem::temp_directory_path() / "reverse-dns-ns-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    ASSERT_TRUE(ptr::overlay_file(scratch, "/etc/resolv.conf", "nameserver 127.0.0.1\n"));
    ASSERT_TRUE(ptr::overlay_file(scratch, "/etc/hosts", HOSTS_FILE));
    ASSERT_TRUE(ptr::overlay_file(scratch, "/etc/nsswitch.conf", "hosts: files dns\n"));

    const std::vector<NamedAddress> table = named_addresses();
    std::map<std::string, const NamedAddress*> by_question;
    for (const NamedAddress& entry : table) {
        by_question[name_lookups::reverse_query_name(*IpAddress::parse(entry.address))] = &entry;
    }
    auto server = std::make_unique<ptr::NameServer>(
        std::array<std::uint8_t, 4>{127, 0, 0, 1}, 53, [&](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
            const auto found = by_question.find(ptr::question_name(query));
            if (found == by_question.end()) return ptr::answer(query, ptr::RCODE_NXDOMAIN, {});
            return ptr::answer(query, found->second->rcode, found->second->records, found->second->truncated);
        });
    ASSERT_TRUE(server->ok());

    for (const NamedAddress& entry : table) compare(entry.address, entry.expected, entry.truncated);
    // No name server at all: the kernel refuses the question, and neither way fails.
    server.reset();
    compare("198.51.100.40", {std::nullopt, false}, false);

    // Two name servers: SERVFAIL from the first passes the question on to the second;
    // REFUSED from the first ends it.
    ASSERT_TRUE(ptr::overlay_file(scratch, "/etc/resolv.conf", "nameserver 127.0.0.1\nnameserver 127.0.0.2\n"));
    const auto second_names = [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
        return ptr::answer(query, ptr::RCODE_NOERROR, {ptr::pointer_to("second_server.example")});
    };
    const ptr::NameServer second({127, 0, 0, 2}, 53, second_names);
    ASSERT_TRUE(second.ok());
    {
        const ptr::NameServer failing({127, 0, 0, 1}, 53, [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
            return ptr::answer(query, ptr::RCODE_SERVFAIL, {});
        });
        ASSERT_TRUE(failing.ok());
        compare("198.51.100.41", {"second_server.example", false}, false);
    }
    {
        const ptr::NameServer refusing({127, 0, 0, 1}, 53, [](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
            return ptr::answer(query, 5, {});
        });
        ASSERT_TRUE(refusing.ok());
        compare("198.51.100.42", {"second_server.example", false}, false);
    }

    // A silent first server and `options timeout:1`: the host tool asks it twice, a second
    // each time, and then the second server, whose answer comes within the question's 3 s.
    // The system resolver refuses the name, so the hosts database step gives none.
    ASSERT_TRUE(ptr::overlay_file(scratch, "/etc/resolv.conf",
                                  "nameserver 127.0.0.3\nnameserver 127.0.0.2\noptions timeout:1\n"));
    const ptr::NameServer silent({127, 0, 0, 3}, 53, [](const ptr::Bytes&) -> std::optional<ptr::Bytes> {
        return std::nullopt;
    });
    ASSERT_TRUE(silent.ok());
    const std::string address = "198.51.100.43";
    const auto pointer = name_lookups::query_pointer(*IpAddress::parse(address));
    EXPECT_EQ(pointer.outcome, name_lookups::AskOutcome::Answered);
    EXPECT_EQ(show(pointer.target), show("second_server.example."));
    EXPECT_EQ(show(host_tool_answer(address)), show("second_server.example"));
    const ReverseDnsOutcome asked = collector::resolve_reverse_dns_name_system(address);
    EXPECT_EQ(show(asked.hostname), show("second_server.example"));
    EXPECT_FALSE(asked.command_failed);
}

TEST(ReverseDnsNamespace, InProcessAnswersAreTheToolsAnswers) {
    if (std::getenv(CHILD_VARIABLE) != nullptr) {
        compare_with_the_tools();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    for (const char* tool : {"/usr/bin/getent", "/usr/bin/host", "/usr/bin/unshare"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    // This process's own executable, through its /proc link: the path it was started from
    // may name another file by now (a build relinking the tests while they run).
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    const std::string command = std::string(CHILD_VARIABLE) + "=1 /usr/bin/unshare --mount --net '" + self +
                                "' --gtest_filter=ReverseDnsNamespace.InProcessAnswersAreTheToolsAnswers 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, child)) output.append(buffer, got);
    const int status = ::pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
