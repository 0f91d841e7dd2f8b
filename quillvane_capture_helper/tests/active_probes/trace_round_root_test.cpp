// TRACE_ROUND through the real helper binary, run in the prober of a chain of network
// namespaces (prober - r1 - r2 - target) with the chain's names in its own /etc/hosts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_support/json_reader.hpp"
#include "quillvane_support/testing/netns.hpp"

namespace quillvane_capture_helper {
namespace {

namespace reply_json = quillvane_support::json;
using quillvane_support::IpAddress;
using quillvane_support::UniqueFd;
using quillvane_support::testing::Family;
using quillvane_support::testing::NetnsChain;
using quillvane_support::testing::NetnsScope;
using test_support::HANG_GUARD;
using test_support::HelperSandbox;
using test_support::SANDBOX_SOCKET;

std::string round_request(std::string_view mode, const std::string& target, std::string_view profile,
                          int hop_limit) {
    return fmt::format(R"(TRACE_ROUND {{"schema_version":1,"target":"{}","target_port":443,"probe_mode":"{}",)"
                       R"("round_profile":"{}","hop_limit":{},"slot_id":0}})"
                       "\n",
                       target, mode, profile, hop_limit);
}

std::string family_name(Family family) { return family == Family::V4 ? "v4" : "v6"; }

// The name /etc/hosts gives hop k (the last hop is the target) in the helper's sandbox.
std::string hop_name(std::size_t k, std::size_t hops, Family family) {
    return fmt::format("{}-{}.chain.test", k == hops ? std::string("target") : fmt::format("r{}", k),
                       family_name(family));
}

// Sends `request` on a fresh connection and gives the connection, to read the reply later.
UniqueFd send_request(const HelperSandbox& sandbox, const std::string& request) {
    auto connection = sandbox.connect(SANDBOX_SOCKET);
    if (!connection) {
        ADD_FAILURE() << connection.error();
        return {};
    }
    EXPECT_EQ(::send(connection->get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return std::move(*connection);
}

// Everything the helper writes on the connection until it closes it.
std::string read_reply(const UniqueFd& connection) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    char buffer[4096];
    while (connection.valid() && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{connection.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
}

// The reply as a JSON value; fails the test when it is not one JSON line.
reply_json::Value parse_reply(const std::string& reply) {
    EXPECT_TRUE(reply.ends_with("}\n")) << reply;
    auto value = reply_json::parse(std::string_view(reply).substr(0, reply.empty() ? 0 : reply.size() - 1));
    if (!value || !value->is_object()) {
        ADD_FAILURE() << "not a JSON object: " << reply;
        return {};
    }
    return *value;
}

std::optional<std::string> text_of(const reply_json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->text();
}

std::uint64_t number_of(const reply_json::Value& object, std::string_view key) {
    const reply_json::Value* value = object.find(key);
    return value && value->kind() == reply_json::Value::Kind::Unsigned ? value->unsigned_value() : UINT64_MAX;
}

// The hop records of a reply: (address or "", hostname or "").
std::vector<std::pair<std::string, std::string>> hops_of(const reply_json::Value& reply) {
    std::vector<std::pair<std::string, std::string>> hops;
    const reply_json::Value* list = reply.find("hops");
    if (!list || !list->is_array()) return hops;
    for (const reply_json::Value& hop : list->items()) {
        hops.emplace_back(text_of(hop.find("address")).value_or(""), text_of(hop.find("hostname")).value_or(""));
    }
    return hops;
}

class TraceRoundBinaryTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
        if (auto reason = quillvane_support::testing::netns_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
        auto made = NetnsChain::create(2);
        ASSERT_TRUE(made.has_value()) << made.error();
        chain_.emplace(std::move(*made));

        std::string hosts = "127.0.0.1 localhost\n";
        for (Family family : {Family::V4, Family::V6}) {
            const auto hops = chain_->hops(family);
            for (std::size_t k = 1; k <= hops.size(); ++k) {
                hosts += fmt::format("{} {}\n", hops[k - 1].to_string(), hop_name(k, hops.size(), family));
            }
        }
        test_support::HelperSandboxOptions options;
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = {"--socket", std::string(SANDBOX_SOCKET), "--no-capture"};
        options.share_network_namespace = true;
        // Names come from this file only; a name the file lacks fails at once at a resolver
        // that refuses.
        options.overlay_files = {{"/etc/hosts", hosts}, {"/etc/resolv.conf", "nameserver 127.0.0.1\n"}};
        {
            auto inside = NetnsScope::enter(chain_->prober());
            ASSERT_TRUE(inside.has_value()) << inside.error();
            auto started = HelperSandbox::start(std::move(options));
            ASSERT_TRUE(started.has_value()) << started.error();
            sandbox_.emplace(std::move(*started));
        }
        ASSERT_TRUE(sandbox_->wait_for_stderr_line("connection lanes:").has_value()) << sandbox_->stderr_text();
    }

    reply_json::Value stats_trace_lane() {
        const reply_json::Value stats = parse_reply(test_support::helper_exchange(*sandbox_, SANDBOX_SOCKET, "PULL_HELPER_STATS\n"));
        const reply_json::Value* lane = stats.find("trace_lane");
        if (!lane) {
            ADD_FAILURE() << "no trace_lane";
            return {};
        }
        return *lane;
    }

    std::optional<NetnsChain> chain_;
    std::optional<HelperSandbox> sandbox_;
};

TEST_F(TraceRoundBinaryTest, EveryModeAndFamilyFindsTheChainAndLaterRoundsNameItsHops) {
    struct Round {
        std::string mode;
        Family family;
        UniqueFd connection;
    };
    std::vector<Round> rounds;
    for (const char* mode : {"icmp", "udp", "tcp"}) {
        for (Family family : {Family::V4, Family::V6}) {
            const std::string target = chain_->target_address(family).to_string();
            rounds.push_back({mode, family, send_request(*sandbox_, round_request(mode, target, "steady", 8))});
        }
    }
    for (Round& round : rounds) {
        const std::string what = round.mode + " " + family_name(round.family);
        const reply_json::Value reply = parse_reply(read_reply(round.connection));
        EXPECT_EQ(reply.find("error")->kind(), reply_json::Value::Kind::Null) << what;
        EXPECT_EQ(text_of(reply.find("probe_mode")), round.mode) << what;
        EXPECT_EQ(text_of(reply.find("resolved_target_ip")), chain_->target_address(round.family).to_string()) << what;
        EXPECT_EQ(text_of(reply.find("local_source_ip")), NetnsChain::prober_address(round.family).to_string()) << what;
        std::vector<std::string> addresses;
        for (const auto& hop : hops_of(reply)) addresses.push_back(hop.first);
        std::vector<std::string> expected;
        for (const IpAddress& hop : chain_->hops(round.family)) expected.push_back(hop.to_string());
        EXPECT_EQ(addresses, expected) << what;

        // Routers answer with ICMP, timed by the kernel; TCP probes also complete at the target.
        const reply_json::Value* timing = reply.find("timing_diagnostics");
        ASSERT_TRUE(timing && timing->is_object()) << what;
        EXPECT_GE(number_of(*timing, "icmp_kernel_recv"), round.mode == "tcp" ? 2u : 3u) << what;
        EXPECT_EQ(number_of(*timing, "icmp_fallback_ready"), 0u) << what;
        EXPECT_EQ(number_of(*timing, "icmp_fallback_unsupported_or_parse_failure"), 0u) << what;
        if (round.mode == "tcp") {
            EXPECT_GE(number_of(*timing, "tcp_completion_observed"), 1u) << what;
        } else {
            EXPECT_EQ(number_of(*timing, "tcp_completion_observed"), 0u) << what;
        }
    }

    // The names of the hops were looked up after the rounds that first met them; a later round
    // finds them in the cache.
    std::size_t later_rounds = 0;
    std::vector<std::vector<std::string>> expected(2);
    std::vector<std::vector<std::string>> names(2);
    const Family families[2] = {Family::V4, Family::V6};
    for (std::size_t f = 0; f < 2; ++f) {
        const std::size_t count = chain_->hops(families[f]).size();
        for (std::size_t k = 1; k <= count; ++k) expected[f].push_back(hop_name(k, count, families[f]));
    }
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (names != expected && std::chrono::steady_clock::now() < deadline) {
        std::vector<UniqueFd> later;
        for (Family family : families) {
            const std::string target = chain_->target_address(family).to_string();
            later.push_back(send_request(*sandbox_, round_request("icmp", target, "fallback_fast", 8)));
            ++later_rounds;
        }
        for (std::size_t f = 0; f < 2; ++f) {
            names[f].clear();
            for (const auto& hop : hops_of(parse_reply(read_reply(later[f])))) names[f].push_back(hop.second);
        }
    }
    EXPECT_EQ(names, expected);

    // A request the helper cannot read, and a round whose error text speaks of a time-out.
    const std::string unreadable =
        read_reply(send_request(*sandbox_, round_request("raw", "192.0.2.1", "steady", 8)));
    EXPECT_NE(unreadable.find(R"("error":"unsupported probe_mode 'raw'"})"), std::string::npos) << unreadable;
    const std::string unresolved =
        read_reply(send_request(*sandbox_, round_request("icmp", "timeout.invalid", "steady", 8)));
    EXPECT_NE(unresolved.find(R"("error":"trace round execution failed: trace target resolve failed: timeout.invalid"})"),
              std::string::npos)
        << unresolved;

    const reply_json::Value lane = stats_trace_lane();
    const std::uint64_t all = rounds.size() + later_rounds + 2;
    EXPECT_EQ(number_of(lane, "enqueued"), all);
    EXPECT_EQ(number_of(lane, "started"), all);
    EXPECT_EQ(number_of(lane, "completed"), all - 2);
    EXPECT_EQ(number_of(lane, "error"), 1u);
    EXPECT_EQ(number_of(lane, "timeout"), 1u);
    EXPECT_EQ(number_of(lane, "active_workers"), 0u);
    EXPECT_EQ(number_of(lane, "worker_count"), 40u);
    EXPECT_EQ(number_of(lane, "busy_rejected"), 0u);
    EXPECT_GE(number_of(lane, "max_duration_ms"), 2000u) << "a round waits 2 s after the target's answer";
    EXPECT_NE(number_of(lane, "median_duration_ms"), UINT64_MAX);
    EXPECT_TRUE(sandbox_->thread_named("qv-hop-dns-0").has_value());
}

TEST_F(TraceRoundBinaryTest, EightyRoundsIntoABlackHoleRunAtOnceAndEachEndsByItsLongestDuration) {
    // The lane adds a worker whenever at least as many connections wait as workers run: with
    // 40 busy workers it takes 40 more waiting, then two more per worker, to reach 80.
    constexpr std::size_t CONNECTIONS = 40 + 40 + 2 * 39;
    const std::string request =
        round_request("icmp", NetnsChain::black_hole_address(Family::V4).to_string(), "steady", 4);
    std::vector<UniqueFd> connections;
    for (std::size_t i = 0; i < CONNECTIONS; ++i) connections.push_back(send_request(*sandbox_, request));

    // The accept loop took every round before this request and grew the lane to 80 workers;
    // the last of them starts its round a moment later. Then 80 run and the rest wait.
    reply_json::Value busy = stats_trace_lane();
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (number_of(busy, "active_workers") < 80 && std::chrono::steady_clock::now() < deadline) {
        busy = stats_trace_lane();
    }
    EXPECT_EQ(number_of(busy, "worker_count"), 80u);
    EXPECT_EQ(number_of(busy, "active_workers"), 80u);
    EXPECT_EQ(number_of(busy, "queue_depth"), CONNECTIONS - 80);
    EXPECT_EQ(number_of(busy, "busy_rejected"), 0u);
    EXPECT_TRUE(sandbox_->thread_named("qv-trace-79").has_value());

    // The target node drops the probes: nobody answers TTL 3 or 4, and the path is taken to end
    // one past the last answer, so a round gives r1, r2 and an unanswered hop 3.
    const std::vector<std::string> expected{chain_->router_address(1, Family::V4).to_string(),
                                            chain_->router_address(2, Family::V4).to_string(), ""};
    // 158 rounds send at once through two forwarding namespaces on what may be a loaded two-core
    // machine: the kernel may lose a probe or an answer there, and a round then lacks that hop, as
    // any trace would. Such losses stay rare; an answer given to the wrong hop never happens.
    std::size_t incomplete = 0;
    std::string incomplete_replies;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const std::string text = read_reply(connections[i]);
        const reply_json::Value reply = parse_reply(text);
        EXPECT_EQ(reply.find("error")->kind(), reply_json::Value::Kind::Null) << i;
        const reply_json::Value* hops = reply.find("hops");
        ASSERT_TRUE(hops && hops->is_array()) << text;
        std::vector<std::string> addresses;
        std::uint64_t previous_index = 0;
        for (const reply_json::Value& hop : hops->items()) {
            const std::uint64_t index = number_of(hop, "hop_index");
            const std::string address = text_of(hop.find("address")).value_or("");
            EXPECT_TRUE(index > previous_index && index <= 3) << i << ": " << text;
            if (index >= 1 && index <= 3) {
                EXPECT_TRUE(address.empty() || address == expected[index - 1]) << i << ": " << text;
            }
            previous_index = index;
            addresses.push_back(address);
        }
        if (addresses != expected) {
            ++incomplete;
            incomplete_replies += fmt::format("{}: {}", i, text);
        }
    }
    EXPECT_LE(incomplete, CONNECTIONS / 20) << incomplete_replies << "helper:\n" << sandbox_->stderr_text();

    // Without the target's answer a round ends only after its longest duration, 6 s.
    const reply_json::Value done = stats_trace_lane();
    EXPECT_EQ(number_of(done, "completed"), CONNECTIONS);
    EXPECT_EQ(number_of(done, "active_workers"), 0u);
    EXPECT_GE(number_of(done, "median_duration_ms"), 6000u);
    EXPECT_GE(number_of(done, "max_duration_ms"), 6000u);
}

TEST_F(TraceRoundBinaryTest, RoundsWaitingForProbeIdentitiesEndUnservedWhenTheirClientsHaveGone) {
    // A TCP round of 64 hops holds 144 of the 1000 source ports of TCP rounds towards its target:
    // at most 7 such rounds run at once; the others wait for ports. Rounds into the black hole end
    // only by their longest duration.
    constexpr std::size_t CLIENTS = 30;
    constexpr std::size_t AT_ONCE = 7;
    const std::string request =
        round_request("tcp", NetnsChain::black_hole_address(Family::V4).to_string(), "fallback_fast", 64);
    std::vector<UniqueFd> connections;
    for (std::size_t i = 0; i < CLIENTS; ++i) connections.push_back(send_request(*sandbox_, request));
    reply_json::Value lane = stats_trace_lane();
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    while (number_of(lane, "started") < CLIENTS && std::chrono::steady_clock::now() < deadline) {
        lane = stats_trace_lane();
    }
    ASSERT_EQ(number_of(lane, "started"), CLIENTS);
    EXPECT_EQ(number_of(lane, "completed"), 0u);

    // Every client leaves: the rounds that run go on (their probes are out), the waiting ones
    // end without running.
    connections.clear();
    while (number_of(lane, "active_workers") > 0 && std::chrono::steady_clock::now() < deadline) {
        lane = stats_trace_lane();
    }
    EXPECT_EQ(number_of(lane, "active_workers"), 0u);
    EXPECT_EQ(number_of(lane, "completed") + number_of(lane, "error"), CLIENTS);
    EXPECT_LE(number_of(lane, "completed"), AT_ONCE) << "rounds ran for clients that had gone";
    EXPECT_TRUE(sandbox_->wait_for_stderr_line("trace round not run:").has_value()) << sandbox_->stderr_text();
}

}  // namespace
}  // namespace quillvane_capture_helper
