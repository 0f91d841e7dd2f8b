/*
 * These tests check the TRACE_ROUND request reader in both its object and ten-value array forms,
 * including which error is reported when several checks fail. They also check how probe_mode and
 * round_profile texts are trimmed and lower-cased. The reply is built with stub round runners: one
 * records the TraceRoundInput it is given and returns fixed evidence, the other always fails and
 * counts its calls. Replies are checked against their exact serialized text, including how numbers
 * that are not finite are written.
 */
#include "quillvane_platform_api/helper_trace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillvane_platform_api::helper_trace {
namespace {

using quillvane_support::IpAddress;

// Only the required keys; the target keeps its blanks, and slot_id 19 is the highest the reader
// accepts, since slots run up to 20 exclusive.
constexpr std::string_view REQUIRED_ONLY =
    R"({"schema_version":1,"target":" example.net ","target_port":443,"probe_mode":"icmp",)"
    R"("round_profile":"steady","hop_limit":30,"slot_id":19})";

// Adds key-value text just before the closing brace of an object text, so the base must end in
// '}'. Example: with("{\"a\":1}", "\"b\":2") gives {"a":1,"b":2}.
std::string with(std::string_view base, std::string_view key_values) {
    std::string text(base);
    text.insert(text.size() - 1, std::string(",") + std::string(key_values));
    return text;
}

TEST(TraceRoundRequest, ReadsBothFormsAndReportsTheFirstFailingCheck) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The ten values follow the envelope's field order. The upper-case "UDP" is accepted because
    // the reader keeps probe_mode as text and does not check it.
    const std::string array_form =
        R"([1,"192.0.2.1",0,null,"UDP","initial",10,[3,5],0,null])";
    // Accepted rows have an empty error. The last four rows add one fix at a time to a request
    // that fails every later check (schema 2, blank target, hop_limit 0, slot_id 20). Each row
    // then reports the next check in order: schema, target, hop_limit, slot_id.
    const std::vector<Case> cases = {
        {std::string(REQUIRED_ONLY), ""},
        {array_form, ""},
        {with(REQUIRED_ONLY, R"("interface_name":null,"ttl_plan":null,"udp_target_port":null,"colour":"red")"), ""},
        {R"([1,"192.0.2.1",0,null,"udp","initial",10,[3,5],0])",
         "invalid trace request json: invalid length 9, expected struct TraceRoundRequestEnvelope with 10 elements"},
        {R"([1,"192.0.2.1",0,null,"udp","initial",10,[3,5],0,null,1])", "invalid trace request json: trailing characters"},
        {with(REQUIRED_ONLY, R"("target":"x")"), "invalid trace request json: duplicate field `target`"},
        {R"({"schema_version":1,"target":"x","target_port":1,"probe_mode":"icmp","round_profile":"steady","hop_limit":1})",
         "invalid trace request json: missing field `slot_id`"},
        {R"([1,"x",1,null,"icmp","steady",256,null,0,null])", "invalid trace request json: invalid value: integer `256`"},
        {R"([1,"x",-1,null,"icmp","steady",1,null,0,null])", "invalid trace request json: invalid value: integer `-1`"},
        {R"([1,"x",1,null,"icmp","steady",1,[3,300],0,null])", "invalid trace request json: invalid value: integer `300`"},
        {R"([1,"x",1,null,"icmp","steady",1,3,0,null])", "invalid trace request json: invalid type: integer `3`"},
        {R"([1,null,1,null,"icmp","steady",1,null,0,null])", "invalid trace request json: invalid type: null"},
        {"TRACE", "invalid trace request json: "},
        {R"([2,"  ",1,null,"icmp","steady",0,null,20,null])", "trace request schema mismatch: 2"},
        {R"([1," \t ",1,null,"icmp","steady",0,null,20,null])", "trace request target is required"},
        {R"([1,"x",1,null,"icmp","steady",0,null,20,null])", "trace request hop_limit must be >= 1"},
        {R"([1,"x",1,null,"icmp","steady",1,null,20,null])", "trace request slot_id must be in 0..20"},
    };
    for (const Case& c : cases) {
        auto request = parse_trace_round_request(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(request.has_value()) << c.text << ": " << request.error();
        } else {
            ASSERT_FALSE(request.has_value()) << c.text;
            // Only the start is compared, because JSON-layer errors may carry more text after the
            // part shown. The "TRACE" row checks just the prefix.
            EXPECT_TRUE(request.error().starts_with(c.error)) << c.text << ": " << request.error();
        }
    }

    auto required = parse_trace_round_request(REQUIRED_ONLY);
    ASSERT_TRUE(required.has_value());
    EXPECT_EQ(required->target, " example.net ") << "kept as received";
    EXPECT_EQ(required->slot_id, 19);
    // Keys left out of the object leave their optional fields empty rather than default-filled.
    EXPECT_FALSE(required->interface_name || required->ttl_plan || required->udp_target_port);

    auto array = parse_trace_round_request(array_form);
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->probe_mode, "UDP");
    EXPECT_EQ(array->ttl_plan, (std::vector<std::uint8_t>{3, 5}));
    EXPECT_EQ(array->hop_limit, 10);
}

TEST(TraceRoundRequest, ProbeModeAndProfileTextsAreTrimmedAndLowerCased) {
    EXPECT_EQ(parse_trace_probe_mode(" ICMP ").value(), TraceProbeMode::Icmp);
    EXPECT_EQ(parse_trace_probe_mode("udp").value(), TraceProbeMode::Udp);
    EXPECT_EQ(parse_trace_probe_mode("Tcp\t").value(), TraceProbeMode::Tcp);
    // The error repeats the trimmed, lower-cased text: " Raw " is reported as 'raw'.
    EXPECT_EQ(parse_trace_probe_mode(" Raw ").error(), "unsupported probe_mode 'raw'");
    EXPECT_EQ(parse_trace_round_profile(" Fallback_Fast").value(), TraceRoundProfile::FallbackFast);
    EXPECT_EQ(parse_trace_round_profile("sparse_long").value(), TraceRoundProfile::SparseLong);
    EXPECT_EQ(parse_trace_round_profile("fast").error(), "unsupported round_profile 'fast'");
    EXPECT_EQ(debug_name(TraceRoundProfile::SparseShort), "SparseShort");
}

// A reachable hop with one 1.25 ms sample; second_lowest_rtt_ms and hostname stay empty and are
// written as null.
MtrHopSample hop(std::uint8_t index, std::string address) {
    MtrHopSample sample;
    sample.hop_index = index;
    sample.address = std::move(address);
    sample.loss_pct = 0;
    sample.latency_ms = 1.5;
    sample.min_rtt_ms = 1.25;
    sample.jitter_ms = 0.25;
    sample.sent_count = 1;
    sample.received_count = 1;
    sample.timing_samples_count = 1;
    sample.successful_rtt_samples_ms = {1.25};
    sample.reachable = true;
    return sample;
}

// The runner must be called exactly once, and the input it gets must equal a default
// TraceRoundInput with only the request's values changed. So interface_name "en0" and slot_id 3 do
// not reach the round, rounds stays 1 and privileged stays true. The reply repeats the mode text "
// ICMP " as received, while the input carries the parsed Icmp. A loss of 0 is written as 0.0, and
// unset diagnostics counters as 0.
TEST(TraceRoundResponse, CompletedRoundRepeatsTheModeTextAndCarriesTheRoundsResults) {
    std::vector<TraceRoundInput> inputs;
    const TraceRoundRunner runner = [&inputs](const TraceRoundInput& input) -> quillvane_support::Result<TraceProbeEvidence> {
        inputs.push_back(input);
        TraceProbeEvidence evidence;
        evidence.hops = {hop(1, "10.0.0.1"), hop(2, "192.0.2.9")};
        evidence.hops[0].hostname = "r1.example";
        evidence.hops[1].has_mpls_extension = true;
        evidence.timing_diagnostics.icmp_kernel_recv = 2;
        evidence.timing_diagnostics.tcp_completion_observed = 7;
        evidence.resolved_target_ip = *IpAddress::parse("192.0.2.9");
        evidence.local_source_ip = IpAddress::parse("10.0.0.2");
        return evidence;
    };
    const std::string request =
        R"({"schema_version":1,"target":"192.0.2.9","target_port":80,"interface_name":"en0","probe_mode":" ICMP ",)"
        R"("round_profile":"fallback_fast","hop_limit":9,"ttl_plan":[1,2],"slot_id":3,"udp_target_port":33500})";
    const TraceRoundResponseEnvelope envelope = trace_round_response(request, runner);

    ASSERT_EQ(inputs.size(), 1u);
    TraceRoundInput expected;
    expected.ttl_plan = std::vector<std::uint8_t>{1, 2};
    expected.target = "192.0.2.9";
    expected.target_port = 80;
    expected.udp_target_port = 33500;
    expected.hop_limit = 9;
    expected.round_profile = TraceRoundProfile::FallbackFast;
    expected.probe_mode = TraceProbeMode::Icmp;
    EXPECT_EQ(inputs[0], expected) << "no interface, one privileged round, the slot dropped";

    EXPECT_EQ(serialize(envelope),
              R"({"schema_version":1,"probe_mode":" ICMP ","resolved_target_ip":"192.0.2.9","local_source_ip":"10.0.0.2",)"
              R"("timing_diagnostics":{"icmp_kernel_recv":2,"icmp_fallback_ready":0,"icmp_fallback_no_cmsg":0,)"
              R"("icmp_fallback_cmsg_truncated":0,"icmp_fallback_unsupported_or_parse_failure":0,)"
              R"("tcp_completion_observed":7},"hops":[)"
              R"({"hop_index":1,"address":"10.0.0.1","hostname":"r1.example","loss_pct":0.0,"latency_ms":1.5,)"
              R"("min_rtt_ms":1.25,"second_lowest_rtt_ms":null,"jitter_ms":0.25,"sent_count":1,"received_count":1,)"
              R"("timing_samples_count":1,"successful_rtt_samples_ms":[1.25],"reachable":true,)"
              R"("has_mpls_extension":false,"has_rfc5837_interface_info":false},)"
              R"({"hop_index":2,"address":"192.0.2.9","hostname":null,"loss_pct":0.0,"latency_ms":1.5,)"
              R"("min_rtt_ms":1.25,"second_lowest_rtt_ms":null,"jitter_ms":0.25,"sent_count":1,"received_count":1,)"
              R"("timing_samples_count":1,"successful_rtt_samples_ms":[1.25],"reachable":true,)"
              R"("has_mpls_extension":true,"has_rfc5837_interface_info":false}],"error":null})");
}

// The runner counts its calls so the test can show that a request failing mode or profile parsing
// never reaches the round.
TEST(TraceRoundResponse, FailuresCarryOnlyTheirText) {
    int runs = 0;
    const TraceRoundRunner failing = [&runs](const TraceRoundInput&) -> quillvane_support::Result<TraceProbeEvidence> {
        ++runs;
        return quillvane_support::error("vorrel run failed: IO error: boom");
    };
    // A valid array request with two placeholders for the mode and profile texts.
    const std::string base = R"([1,"x",1,null,"{mode}","{profile}",1,null,0,null])";
    auto request = [&base](std::string_view mode, std::string_view profile) {
        std::string text = base;
        // 6 and 9 are the lengths of "{mode}" and "{profile}", so each placeholder is replaced
        // whole.
        text.replace(text.find("{mode}"), 6, mode);
        text.replace(text.find("{profile}"), 9, profile);
        return text;
    };
    struct Case {
        std::string text;
        std::string error;
    };
    // The first row has both a bad mode and a bad profile but reports only the mode, so the mode
    // is checked first. "Nope" is reported as 'nope' after lower-casing. Only the third row runs
    // the round, and its error wraps the runner's own text.
    const std::vector<Case> cases = {
        {request("raw", "nope"), "unsupported probe_mode 'raw'"},
        {request("tcp", "Nope"), "unsupported round_profile 'nope'"},
        {request("tcp", "steady"), "trace round execution failed: vorrel run failed: IO error: boom"},
    };
    for (const Case& c : cases) {
        const TraceRoundResponseEnvelope envelope = trace_round_response(c.text, failing);
        // Whatever the failure, every other key is null and hops is an empty array.
        EXPECT_EQ(serialize(envelope), R"({"schema_version":1,"probe_mode":null,"resolved_target_ip":null,)"
                                       R"("local_source_ip":null,"timing_diagnostics":null,"hops":[],"error":)" +
                                           std::string("\"") + c.error + "\"}")
            << c.text;
    }
    EXPECT_EQ(runs, 1) << "the round runs only for a readable request";
}

// NaN and both infinities become null in plain fields, in the optional min_rtt_ms, and inside the
// sample array. second_lowest_rtt_ms is null only because it was never set.
TEST(TraceRoundResponse, NumbersThatAreNotFiniteAreWrittenAsNull) {
    TraceRoundResponseEnvelope envelope;
    MtrHopSample sample;
    sample.hop_index = 4;
    sample.loss_pct = std::numeric_limits<double>::quiet_NaN();
    sample.latency_ms = std::numeric_limits<double>::infinity();
    sample.min_rtt_ms = -std::numeric_limits<double>::infinity();
    sample.jitter_ms = std::numeric_limits<double>::quiet_NaN();
    sample.successful_rtt_samples_ms = {std::numeric_limits<double>::infinity(), 0.5};
    envelope.hops.push_back(sample);
    const std::string json = serialize(envelope);
    EXPECT_NE(json.find(R"("loss_pct":null,"latency_ms":null,"min_rtt_ms":null,"second_lowest_rtt_ms":null,)"
                        R"("jitter_ms":null)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("successful_rtt_samples_ms":[null,0.5])"), std::string::npos) << json;
}

}  // namespace
}  // namespace quillvane_platform_api::helper_trace
