// The lookups that go through a thread's system resolver (trace targets, ICMP probe targets,
// STUN server names) in a private network with name servers that answer over UDP with the
// truncation bit set and take TCP connections without ever answering them, while
// resolv.conf changes under the running process as it does when a laptop joins another
// network: every lookup of a thread, the first after a change and those after it, asks the
// server the file names now, over UDP only, with the options the file has now (an option
// taken out of the file is no longer in force); the file's `options use-vc` is left out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <mutex>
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

// Answers as `answer` does, with the truncation bit set: a resolver that asks again over TCP
// waits on the server's silent TCP side for ever.
UdpResponder::Handler truncated(UdpResponder::Handler answer) {
    return [answer = std::move(answer)](const Datagram& request) {
        std::vector<UdpReply> replies = answer(request);
        for (UdpReply& reply : replies) {
            if (reply.bytes.size() > 2) reply.bytes[2] |= 0x02;
        }
        return replies;
    };
}

// Whether a query carries an additional record (the EDNS0 pseudo-record, the only one a stub
// resolver adds).
bool asks_with_edns0(const Datagram& query) {
    return query.bytes.size() >= 12 && (query.bytes[10] != 0 || query.bytes[11] != 0);
}

// The connections a silent TCP listener has taken (and not answered) so far.
std::size_t taken_connections(const UniqueFd& listener) {
    std::size_t taken = 0;
    if (::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK) != 0) return SIZE_MAX;
    while (UniqueFd connection{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)}) ++taken;
    return taken;
}

struct ThreadRun {
    // What each step saw, as far as the steps came.
    std::vector<std::string> seen;
    // The connections the silent TCP listeners took.
    std::size_t tcp_connections = 0;
};

// Runs `steps` on one new thread with an /etc of its own, waiting up to `limit` for them.
// The silent TCP listeners are then counted and closed before the thread is joined, which
// ends a lookup that still waits on one of their connections.
ThreadRun on_one_thread(const std::vector<std::function<std::string()>>& steps, std::chrono::seconds limit,
                        const std::vector<UniqueFd*>& silent_listeners) {
    PrivateEtc etc;
    std::vector<std::string> seen;
    std::mutex mutex;
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread thread([&] {
        if (auto failed = etc.enter()) {
            const std::lock_guard lock(mutex);
            seen.push_back("no private /etc: " + *failed);
        } else {
            for (const auto& step : steps) {
                std::string outcome = step();
                const std::lock_guard lock(mutex);
                seen.push_back(std::move(outcome));
            }
        }
        done.set_value();
    });
    (void)finished.wait_for(limit);
    ThreadRun run;
    {
        const std::lock_guard lock(mutex);
        run.seen = seen;
    }
    for (UniqueFd* listener : silent_listeners) {
        run.tcp_connections += taken_connections(*listener);
        listener->reset();
    }
    thread.join();
    return run;
}

class ResolvConfChangeRoot : public testing::TestWithParam<LookupPath> {
protected:
    void SetUp() override {
        if (auto reason = AccessLab::unavailable()) GTEST_SKIP() << "resolv.conf lab skipped: " << *reason;
        auto lab = AccessLab::create();
        ASSERT_TRUE(lab.has_value()) << lab.error();
        lab_ = std::move(*lab);
        ASSERT_TRUE(lab_->in_network_side([] { return detail::run("ip addr add 198.18.79.53/32 dev lo"); }));
    }

    std::unique_ptr<AccessLab> lab_;
};

TEST_P(ResolvConfChangeRoot, EveryLookupAfterAChangeAsksTheServerOfTheNewFile) {
    const SocketAddress first = sock(DNS_SERVER, 53);
    const SocketAddress second = sock(SECOND_SERVER, 53);
    // Both answer with the truncation bit set, and take TCP connections that they never answer.
    const auto first_udp = lab_->udp(first, truncated(dns_server({std::string(FIRST_ANSWER)})));
    const auto second_udp = lab_->udp(second, truncated(dns_server({std::string(SECOND_ANSWER)})));
    UniqueFd first_tcp = silent_tcp_listener(*lab_, first);
    UniqueFd second_tcp = silent_tcp_listener(*lab_, second);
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
        {"renamed over without use-vc", resolv_conf_naming(SECOND_SERVER), ResolvConfChange::RenamedOver,
         SECOND_ANSWER},
    };
    const LookupPath& path = GetParam();
    // One thread for every step, with two lookups after each change: its resolver state is
    // what must follow the file, on every lookup.
    std::vector<std::function<std::string()>> work;
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        for (const char* lookup : {"first lookup", "second lookup"}) {
            const bool change = std::string_view(lookup) == "first lookup";
            work.push_back([&step, &path, lookup, change] {
                if (change && !change_resolv_conf(step.resolv_conf, step.how)) {
                    return std::string(step.change) + ": resolv.conf not written";
                }
                const auto found = path.lookup();
                return std::string(step.change) + ", " + lookup + ": " + (found.empty() ? "nothing" : found.front());
            });
            expected.push_back(std::string(step.change) + ", " + lookup + ": " + std::string(step.answer));
        }
    }
    const ThreadRun run = on_one_thread(work, 20s, {&first_tcp, &second_tcp});
    EXPECT_EQ(run.seen, expected) << path.name << ": a lookup that is missing waited on a TCP connection";
    EXPECT_EQ(run.tcp_connections, 0u) << path.name;
}

// Lookups in a row on one thread with a name server that answers every UDP query truncated
// and with no records: each ends with nothing, none asks over TCP. Then a good server: the
// first file that names it asks for EDNS0, the next one no longer does, and the lookups get
// its answer with whatever the file says. Both files also say use-vc, which is left out: a
// state that loaded the file with options of its own would keep EDNS0 from the first.
TEST_P(ResolvConfChangeRoot, EveryLookupOfAThreadStaysOnUdpWithTheOptionsOfTheFileAsItIsNow) {
    const SocketAddress truncating = sock(DNS_SERVER, 53);
    const SocketAddress good = sock(SECOND_SERVER, 53);
    auto truncating_server = truncating_name_server(*lab_, truncating);
    const auto good_udp = lab_->udp(good, dns_server({std::string(SECOND_ANSWER)}));
    UniqueFd good_tcp = silent_tcp_listener(*lab_, good);
    ASSERT_TRUE(truncating_server.udp->ok() && truncating_server.tcp && good_udp->ok() && good_tcp);

    const LookupPath& path = GetParam();
    auto lookup = [&path](std::string step) {
        const auto found = path.lookup();
        return step + ": " + (found.empty() ? "nothing" : found.front());
    };
    std::size_t queries_so_far = 0;
    // Whether every query the good server got since the last look carried EDNS0.
    auto edns0_since = [&good_udp, &queries_so_far](std::string step) {
        const auto received = good_udp->received();
        bool all = received.size() > queries_so_far;
        bool none = true;
        for (std::size_t i = queries_so_far; i < received.size(); ++i) {
            all = all && asks_with_edns0(received[i]);
            none = none && !asks_with_edns0(received[i]);
        }
        queries_so_far = received.size();
        return step + ": " + (all ? "edns0" : none ? "plain" : "mixed");
    };
    // A step that renames a new resolv.conf over the old one.
    auto renamed_over = [](std::string resolv_conf, std::string step) {
        return [resolv_conf = std::move(resolv_conf), step = std::move(step)] {
            return change_resolv_conf(resolv_conf, ResolvConfChange::RenamedOver) ? step : "resolv.conf not written";
        };
    };
    const std::vector<std::function<std::string()>> steps = {
        renamed_over(resolv_conf_naming(DNS_SERVER), "truncating server named"),
        [&] { return lookup("lookup 1"); },
        [&] { return lookup("lookup 2"); },
        [&] { return lookup("lookup 3"); },
        [&] { return lookup("lookup 4"); },
        renamed_over(resolv_conf_naming(SECOND_SERVER, "edns0 use-vc"), "good server named with edns0"),
        [&] { return lookup("with edns0"); },
        [&] { return edns0_since("queries"); },
        renamed_over(resolv_conf_naming(SECOND_SERVER, "use-vc"), "edns0 taken out"),
        [&] { return lookup("without edns0"); },
        [&] { return edns0_since("queries"); },
        [&] { return lookup("again"); },
        [&] { return edns0_since("queries"); },
    };
    const std::vector<std::string> expected = {
        "truncating server named", "lookup 1: nothing", "lookup 2: nothing", "lookup 3: nothing", "lookup 4: nothing",
        "good server named with edns0", "with edns0: " + std::string(SECOND_ANSWER), "queries: edns0",
        "edns0 taken out", "without edns0: " + std::string(SECOND_ANSWER), "queries: plain",
        "again: " + std::string(SECOND_ANSWER), "queries: plain",
    };
    const ThreadRun run = on_one_thread(steps, 20s, {&truncating_server.tcp, &good_tcp});
    EXPECT_EQ(run.seen, expected) << path.name << ": a lookup that is missing waited on a TCP connection";
    EXPECT_EQ(run.tcp_connections, 0u) << path.name;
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
