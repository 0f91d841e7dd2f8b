// The failure classes of the ICMP and ICMPv6 messages that routers send back about an echo
// probe's request.
#include "quillvane_capture_helper/helper_runtime/active_probes/icmp_probe.hpp"

#include <netinet/icmp6.h>

#include <gtest/gtest.h>

namespace quillvane_capture_helper::helper_runtime::active_probes {
namespace {

// The same messages give the same class in both families; messages that do not say the
// request is lost end no probe.
TEST(IcmpFailureClassTest, ErrorMessagesOfTheNetwork) {
    struct Case {
        bool v6;
        std::uint8_t type;
        std::optional<std::string_view> failure_class;
    };
    const Case cases[] = {
        {false, 3, "unreachable"},   // destination unreachable, every code
        {false, 11, "unreachable"},  // time exceeded
        {false, 12, "unreachable"},  // parameter problem
        {false, 5, std::nullopt},    // redirect: the request went on through another router
        {false, 4, std::nullopt},    // source quench
        {false, 0, std::nullopt},
        {true, ICMP6_DST_UNREACH, "unreachable"},
        {true, ICMP6_PACKET_TOO_BIG, "unreachable"},
        {true, ICMP6_TIME_EXCEEDED, "unreachable"},
        {true, ICMP6_PARAM_PROB, "unreachable"},
        {true, ICMP6_ECHO_REPLY, std::nullopt},
        {true, 137, std::nullopt},  // redirect
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_icmp_error_to_failure_class(c.v6, c.type), c.failure_class)
            << (c.v6 ? "ICMPv6 type " : "ICMP type ") << int{c.type};
    }
}

}  // namespace
}  // namespace quillvane_capture_helper::helper_runtime::active_probes
