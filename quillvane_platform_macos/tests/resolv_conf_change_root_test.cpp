// The lookups that go through a thread's system resolver (trace targets, ICMP probe targets,
// STUN server names) in a private network with two name servers, while resolv.conf changes
// under the running process as it does when a laptop joins another network: the first
// lookup of a thread after the file was replaced by a rename, or rewritten in place, asks the
// server the new file names; the file's `options use-vc` is still left out.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quillvane_platform_macos/trace_round.hpp"
#include "quillvane_platform_network/probe_resolution.hpp"
#include "quillvane_platform_network/resolver.hpp"
#include "quillvane_platform_network/tests/support/access_lab.hpp"

namespace quillvane_platform_macos {
namespace {

using namespace std::chrono_literals;
using namespace quillvane_platform_network::test_support;
namespace network = quillvane_platform_network;

// The network side's second name server, reached through the default route.
constexpr std::string_view SECOND_SERVER = "198.18.79.53";
// What each server answers for the name asked.
constexpr std::string_view FIRST_ANSWER = "2001:db8::a";
constexpr std::string_view SECOND_ANSWER = "2001:db8::b";

std::vector<std::string> texts(const auto& addresses) {
    std::vector<std::string> out;
    if (addresses) {
        for (const auto& address : *addresses) out.push_back(address.ip().to_string());
    }
    return out;
}

struct LookupPath {
    const char* name;
    std::function<std::vector<std::string>()> lookup;
};

void PrintTo(const LookupPath& path, std::ostream* out) { *out << path.name; }

const LookupPath LOOKUP_PATHS[] = {
    {"trace target",
     [] {
         const auto found = platform_runtime::probe_exec::resolve_trace_target("ipv4only.arpa");
         return found ? std::vector<std::string>{found->to_string()} : std::vector<std::string>{};
     }},
    {"probe target", [] { return texts(network::probe_resolution::system_blocking_resolution("ipv4only.arpa")); }},
    {"STUN name", [] { return texts(network::resolver::system_lookup("ipv4only.arpa", 3478)); }},
};

class ResolvConfChangeRoot : public testing::TestWithParam<LookupPath> {};

TEST_P(ResolvConfChangeRoot, FirstLookupAfterAChangeAsksTheServerOfTheNewFile) {
    if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "resolv.conf lab skipped: " << *reason;
    auto lab = AccessLab::create();
    ASSERT_TRUE(lab.has_value()) << lab.error();
    ASSERT_TRUE((*lab)->in_network_side([] { return detail::run("ip addr add 198.18.79.53/32 dev lo"); }));
    const SocketAddress first = sock(DNS_SERVER, 53);
    const SocketAddress second = sock(SECOND_SERVER, 53);
    const auto first_udp = (*lab)->udp(first, dns_server({std::string(FIRST_ANSWER)}));
    const auto second_udp = (*lab)->udp(second, dns_server({std::string(SECOND_ANSWER)}));
    // Both take TCP connections and never answer: a lookup that follows use-vc waits there
    // until the listeners close.
    UniqueFd first_tcp = silent_tcp_listener(**lab, first);
    UniqueFd second_tcp = silent_tcp_listener(**lab, second);
    ASSERT_TRUE(first_udp->ok() && second_udp->ok() && first_tcp && second_tcp);

    struct Step {
        const char* change;
        std::string resolv_conf;
        ResolvConfChange how;
        std::string_view answer;
    };
    // The in-place rewrite keeps the file's inode and size: only its time of change differs.
    const Step steps[] = {
        {"first file", resolv_conf_naming(DNS_SERVER), ResolvConfChange::RenamedOver, FIRST_ANSWER},
        {"renamed over", resolv_conf_naming(SECOND_SERVER, "use-vc"), ResolvConfChange::RenamedOver, SECOND_ANSWER},
        {"rewritten in place", resolv_conf_naming(DNS_SERVER, "use-vc"), ResolvConfChange::RewrittenInPlace,
         FIRST_ANSWER},
    };
    const LookupPath& path = GetParam();
    PrivateEtc etc;
    // One thread for every step: its resolver state is what must follow the file.
    std::promise<std::vector<std::string>> done;
    auto answers = done.get_future();
    std::thread thread([&] {
        std::vector<std::string> seen;
        if (auto failed = etc.enter()) {
            seen.push_back("no private /etc: " + *failed);
        } else {
            for (const Step& step : steps) {
                if (!change_resolv_conf(step.resolv_conf, step.how)) {
                    seen.push_back(std::string(step.change) + ": resolv.conf not written");
                    break;
                }
                const auto found = path.lookup();
                seen.push_back(std::string(step.change) + ": " + (found.empty() ? "nothing" : found.front()));
            }
        }
        done.set_value(std::move(seen));
    });
    const bool ended = answers.wait_for(20s) == std::future_status::ready;
    first_tcp.reset();
    second_tcp.reset();
    thread.join();
    ASSERT_TRUE(ended) << path.name << ": a lookup waited on a name server's TCP connection";
    std::vector<std::string> expected;
    for (const Step& step : steps) expected.push_back(std::string(step.change) + ": " + std::string(step.answer));
    EXPECT_EQ(answers.get(), expected) << path.name;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ResolvConfChangeRoot, testing::ValuesIn(LOOKUP_PATHS),
                         [](const testing::TestParamInfo<LookupPath>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (c == ' ') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace quillvane_platform_macos
