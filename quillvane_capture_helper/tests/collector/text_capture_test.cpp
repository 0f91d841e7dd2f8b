// The text dumper's line grammar: endpoint tokens, questions, answers and server names, and
// real tcpdump output of the known-traffic captures giving the recorded DNS names.
#include "quillvane_capture_helper/helper_runtime/collector/text_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillvane_platform_macos/topology_support.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
using collector::TextEndpoint;

// Each case gives parse_host_port_token one token as tcpdump prints it and expects either a host
// and port or no endpoint. Hosts come back lowercase, a trailing ':' or anything after a comma is
// ignored, and the port must be a decimal from 1 to 65535 with at most one leading '+'.
TEST(TextEndpointToken, ReadsHostAndPort) {
    struct Case {
        const char* token;
        std::optional<TextEndpoint> endpoint;
    };
    const Case cases[] = {
        {"192.0.2.20.5000", TextEndpoint{"192.0.2.20", 5000}},
        {"198.51.100.7.443:", TextEndpoint{"198.51.100.7", 443}},
        {"198.51.100.7.443,::", TextEndpoint{"198.51.100.7", 443}},
        {"2001:db8::1.443", TextEndpoint{"2001:db8::1", 443}},
        {"[2001:DB8::1]:443", TextEndpoint{"2001:db8::1", 443}},
        {"[2001:db8::1].+8443", TextEndpoint{"2001:db8::1", 8443}},
        {"Host.Example.COM.65535", TextEndpoint{"host.example.com", 65535}},
        {"192.0.2.1.0000443", TextEndpoint{"192.0.2.1", 443}},  // the number counts, not its digits
        {"10.0.0.1", std::nullopt},           // an address without a port
        {"2001:db8::1", std::nullopt},        // likewise
        {"192.0.2.1.https", std::nullopt},    // a service name, not a number
        {"192.0.2.1.0", std::nullopt},        // port 0
        {"192.0.2.1.65536", std::nullopt},    // beyond the port range
        {"192.0.2.1.-1", std::nullopt},
        {"192.0.2.1.++1", std::nullopt},
        {"host(1).80", std::nullopt},
        {"[2001:db8::1", std::nullopt},
        {"[]:80", std::nullopt},
        {".80", std::nullopt},
        {"localhost", std::nullopt},
    };
    // The token is streamed with any mismatch so that a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(collector::parse_host_port_token(c.token), c.endpoint) << c.token;
}

// parse_text_capture_line takes one tcpdump -vv line and pulls out a DNS question name, the A/AAAA
// answer addresses, a TLS server_name and the 'src > dst:' endpoint pair. Each case lists what it
// must find.
TEST(TextCaptureLine, ReadsQuestionsAnswersAndServerNames) {
    using Answers = std::vector<std::string>;
    struct Case {
        const char* line;
        std::optional<std::string> query;
        Answers answers;
        std::optional<std::string> server_name;
        bool endpoints;
    };
    const Case cases[] = {
        {"IP 192.0.2.20.5000 > 198.51.100.7.443: Flags [P.], server_name Mixed.Example.COM.,, length 1",
         std::nullopt, {}, "mixed.example.com", true},
        {"IP 192.0.2.1.53 > 192.0.2.2.4000: 1 q: A? Name.Example.com. 2/0/0 A 198.51.100.7, A 198.51.100.10 A "
         "198.51.100.7",
         "name.example.com", Answers{"198.51.100.10", "198.51.100.7"}, std::nullopt, true},
        {"x.53 > y.1: q: AAAA? six.example. 1/0/0 AAAA (2001:DB8::1)", "six.example", Answers{"2001:db8::1"},
         std::nullopt, true},
        {"q: A? nothing.example. 0/1/0 ns.example. (40)", "nothing.example", {}, std::nullopt, false},
        {"1 A? no-colon.example. 198.51.100.7", "no-colon.example", {}, std::nullopt, false},
        {"q: AAAA? second.example. A? first.example. : 198.51.100.9", "first.example", Answers{"198.51.100.9"},
         std::nullopt, false},
        {"q: A? . HTTPS? svc.example. : [198.51.100.1];", "svc.example", Answers{"198.51.100.1"}, std::nullopt, false},
        {"answer without question: 198.51.100.7", std::nullopt, {}, std::nullopt, false},
        {"client hello, server_name dropped.example without endpoints", std::nullopt, {}, "dropped.example", false},
        {"a.1 > b.2: server_name ...", std::nullopt, {}, std::nullopt, true},
        {"", std::nullopt, {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto line = collector::parse_text_capture_line(c.line);
        EXPECT_EQ(line.query_name, c.query);
        EXPECT_EQ(line.answers, c.answers);
        EXPECT_EQ(line.server_name, c.server_name);
        EXPECT_EQ(line.endpoints.has_value(), c.endpoints);
    }
    // The first case is parsed again to check the pair itself: source first, destination second,
    // with the colon after the destination port dropped.
    const auto tls = collector::parse_text_capture_line(cases[0].line);
    ASSERT_TRUE(tls.endpoints);
    EXPECT_EQ(tls.endpoints->first, (TextEndpoint{"192.0.2.20", 5000}));
    EXPECT_EQ(tls.endpoints->second, (TextEndpoint{"198.51.100.7", 443}));
}

// Runs the system tcpdump over recorded captures and requires the 'name<TAB>address' pairs the
// parser finds to equal dns-answers.tsv. It skips rather than fails where tcpdump or the test data
// are missing.
TEST(TextCaptureLine, TcpdumpOutputOfKnownCapturesGivesTheRecordedDnsNames) {
    const std::filesystem::path dir = std::filesystem::path(QUILLVANE_TESTDATA_DIR) / "captures";
    if (!std::filesystem::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no captures at " << dir;
    // Blank lines are dropped and the rest sorted, so they compare with the sorted, de-duplicated
    // findings; the file must therefore hold each pair once.
    std::vector<std::string> expected;
    std::ifstream in(dir / "dns-answers.tsv");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    // The same traffic in two link-layer framings, Ethernet pcap and Linux cooked SLL2 pcapng,
    // must give identical pairs.
    for (const char* file : {"ethernet.pcap", "linux-any-sll2.pcapng"}) {
        SCOPED_TRACE(file);
        // -n keeps addresses numeric, -vv makes tcpdump print DNS answers, -l line-buffers and -r
        // reads the file; the run is bounded to 20 seconds.
        auto output = quillvane_platform_macos::topology_support::run_command_with_timeout(
            "/usr/bin/tcpdump", {"-l", "-n", "-vv", "-r", (dir / file).string()}, std::chrono::seconds(20));
        ASSERT_TRUE(output.has_value());
        std::vector<std::string> found;
        std::string_view rest = output->stdout_bytes;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const auto line = collector::parse_text_capture_line(rest.substr(0, end));
            // A last line without a newline is taken whole, since substr with npos runs to the
            // end, and it then ends the loop.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            // Dereferences query_name whenever answers exist, relying on answers only coming with
            // a question, as the cases above show.
            for (const auto& address : line.answers) found.push_back(*line.query_name + "\t" + address);
        }
        std::sort(found.begin(), found.end());
        // One name can be answered in several packets, so repeats collapse before comparing.
        found.erase(std::unique(found.begin(), found.end()), found.end());
        EXPECT_EQ(found, expected);
    }
}

}  // namespace
