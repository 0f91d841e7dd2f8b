/*
 * Checks the text of each TCP and TLS setup status, and the JSON written for both setup evidence
 * records, against golden strings. written() serializes a record through the json Writer and
 * returns the text, so the checks cover field order, null handling and escaping.
 */
#include "quillvane_capture/flow_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace quillvane_capture::flow {
namespace {

template <class Record>
std::string written(const Record& record) {
    std::string out;
    quillvane_support::json::Writer writer(out);
    write_json(writer, record);
    return out;
}

TEST(SetupStatus, TextsInTheirOrder) {
    static constexpr const char* TCP[] = {"waiting_for_peer", "peer_replied", "established",
                                          "peer_refused", "locally_ended", "ambiguous"};
    // Status values count up from 0 in declaration order; is_decided holds from value 2,
    // "established", upward.
    for (std::uint8_t value = 0; value < std::size(TCP); ++value) {
        auto status = static_cast<TcpSetupStatus>(value);
        EXPECT_EQ(status_text(status), TCP[value]) << int(value);
        EXPECT_EQ(is_decided(status), value >= 2) << int(value);
    }
    static constexpr const char* TLS[] = {"waiting_for_peer", "peer_data", "peer_reset", "locally_ended",
                                          "ambiguous"};
    for (std::uint8_t value = 0; value < std::size(TLS); ++value) {
        EXPECT_EQ(status_text(static_cast<TlsSetupStatus>(value)), TLS[value]) << int(value);
    }
}

TEST(SetupEvidence, WrittenForms) {
    constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* what;
        std::string json;
        const char* golden;
    };
    const Case cases[] = {
        {"default tcp", written(TcpSetupEvidence{}),
         R"({"initial_sequence":0,"started_ms":0,"changed_ms":0,"retransmitted_ms":null,"status":"waiting_for_peer"})"},
        {"full tcp",
         written(TcpSetupEvidence{4294967295u, U64_MAX, U64_MAX - 1, U64_MAX, TcpSetupStatus::PeerRefused}),
         R"({"initial_sequence":4294967295,"started_ms":18446744073709551615,"changed_ms":18446744073709551614,)"
         R"("retransmitted_ms":18446744073709551615,"status":"peer_refused"})"},
        {"retransmitted at 0 is present, not null",
         written(TcpSetupEvidence{7, 1, 2, 0, TcpSetupStatus::Established}),
         R"({"initial_sequence":7,"started_ms":1,"changed_ms":2,"retransmitted_ms":0,"status":"established"})"},
        {"default tls", written(TlsSetupEvidence{}),
         R"({"server_name":"","started_ms":0,"changed_ms":0,"status":"waiting_for_peer"})"},
        {"full tls with escapes",
         written(TlsSetupEvidence{"a\"b\\c\x01.example", U64_MAX, 5, TlsSetupStatus::PeerReset}),
         R"({"server_name":"a\"b\\c\u0001.example","started_ms":18446744073709551615,"changed_ms":5,"status":"peer_reset"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.json, c.golden) << c.what;
}

}  // namespace
}  // namespace quillvane_capture::flow
