// PULL_ACCESS_DEMARCATION_EVIDENCE through the dispatcher with an injected discovery: the
// preferred STUN server token, the count, the reply line, and the answer behind a poisoned
// state mutex.
#include "quillvane_capture_helper/helper_runtime/active_probes/access_demarcation_command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/tests/support/socket_pair.hpp"

namespace quillvane_capture_helper::helper_runtime {
namespace {

// Each row fixes one parsing rule for preferred_stun_server. An empty payload gives no server.
// When the key repeats, the first STUN4_SERVER token wins. A first token with an empty value gives
// none instead of falling through to the later one. The key must match exactly and in upper case,
// so STUN4_SERVERS and stun4_server are ignored. Non-ASCII bytes on either side of the token still
// let it be found.
TEST(AccessDemarcationCommand, PreferredStunServerToken) {
    struct Case {
        const char* payload;
        std::optional<std::string> server;
    };
    for (const Case& c : std::vector<Case>{
             {"", std::nullopt},
             {"STUN4_SERVER=stun.example.net", "stun.example.net"},
             {"other STUN4_SERVER=a.example  STUN4_SERVER=b.example", "a.example"},
             {"STUN4_SERVER= STUN4_SERVER=b.example", std::nullopt},
             {"stun4_server=a.example", std::nullopt},
             {"STUN4_SERVERS=a.example", std::nullopt},
             {"x\xc2\xa0STUN4_SERVER=a.example\xe3\x80\x80", "a.example"},
         }) {
        // The payload is streamed into the failure message so a broken row names itself.
        EXPECT_EQ(active_probes::preferred_stun_server(c.payload), c.server) << c.payload;
    }
}

// The fixture uses a real CaptureState but swaps discovery for a stub. The stub appends each
// server argument to asked_ and returns a fixed record. Tests can then check what the dispatcher
// passed in and how it serialized the answer, with no network.
class AccessDemarcationDispatch : public testing::Test {
protected:
    void SetUp() override {
        // The ASSERT inside SetUp stops the test before any dispatch if the classifier state can't
        // be built.
        auto made = CaptureState::with_ndpi_classifier(state::StateEnvironment{});
        ASSERT_TRUE(made.has_value()) << made.error();
        auto context = std::make_shared<HelperRuntimeContext>();
        context->state = *made;
        context->access_demarcation = [this](const std::optional<std::string>& server) {
            asked_.push_back(server);
            access_demarcation::HelperAccessDemarcationEvidenceRecord record;
            record.interface_name = "eth0";
            record.gateway.igd_present = true;
            return record;
        };
        context_ = context;
    }

    // The server end is reset after dispatch so that read_until_closed sees end of stream and
    // returns the whole reply. Reading before the reset would block.
    std::pair<quillvane_support::Result<void>, std::string> serve(std::string_view line) {
        auto pair = test_support::make_socket_pair();
        auto result = active_probes::dispatch_command_line(pair.server.get(), context_, line);
        pair.server.reset();
        return {std::move(result), test_support::read_until_closed(pair.client.get())};
    }

    // The counter is read under the state lock. A poisoned lock throws here instead of being read,
    // so this helper is unusable once a test has poisoned the state.
    std::uint64_t counted() {
        auto guard = context_->state->lock();
        if (!guard) throw std::logic_error("state poisoned");
        return (**guard).command_stats.access_demarcation_evidence;
    }

    std::shared_ptr<HelperRuntimeContext> context_;
    std::vector<std::optional<std::string>> asked_;
};

// The reply is one JSON line. gateway_ipv4 is null because the stub left it unset, and the gateway
// object carries the stub's igd_present. The token's value reaches discovery unchanged, and one
// dispatch adds one to the counter.
TEST_F(AccessDemarcationDispatch, CountsRunsAndAnswersOneLine) {
    const auto [result, reply] = serve("PULL_ACCESS_DEMARCATION_EVIDENCE STUN4_SERVER=stun.example.net");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(reply.starts_with(R"({"schema_version":1,"evidence":{"interface_name":"eth0","gateway_ipv4":null,)"))
        << reply;
    EXPECT_NE(reply.find(R"("gateway":{"igd_present":true,)"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\"rewrite_confirmed\":false}}}\n")) << reply;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1);
    EXPECT_EQ(asked_, (std::vector<std::optional<std::string>>{"stun.example.net"}));
    EXPECT_EQ(counted(), 1u);

    // An empty STUN4_SERVER= value reaches discovery as nullopt, and the run is still counted.
    ASSERT_TRUE(serve("PULL_ACCESS_DEMARCATION_EVIDENCE STUN4_SERVER=").first.has_value());
    EXPECT_EQ(asked_.back(), std::nullopt);
    EXPECT_EQ(counted(), 2u);
}

// A throw inside with_capture_state poisons the state mutex. Dispatch still succeeds, discovery
// still runs once, and a reply is written. The counter can't be checked here because counted()
// throws on a poisoned lock.
TEST_F(AccessDemarcationDispatch, PoisonedStateStillAnswersWithoutCounting) {
    EXPECT_THROW(state::with_capture_state(context_->state,
                                           [](CaptureState&) -> bool { throw std::runtime_error("failed inside"); }),
                 std::runtime_error);
    ASSERT_TRUE(context_->state->is_poisoned());
    const auto [result, reply] = serve("PULL_ACCESS_DEMARCATION_EVIDENCE");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(reply.starts_with(R"({"schema_version":1,"evidence":{"interface_name":"eth0",)")) << reply;
    EXPECT_EQ(asked_.size(), 1u);
}

// The client end is closed first, so writing the reply fails. The command returns that failure,
// with the system error text appended, instead of succeeding.
TEST_F(AccessDemarcationDispatch, WriteFailureIsTheCommandsError) {
    auto pair = test_support::make_socket_pair();
    pair.client.reset();
    const auto result =
        active_probes::dispatch_command_line(pair.server.get(), context_, "PULL_ACCESS_DEMARCATION_EVIDENCE");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "failed to write access demarcation evidence payload: Broken pipe");
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime
