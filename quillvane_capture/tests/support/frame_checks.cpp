/*
 * Cross-checks the packet and TLS parsers one frame at a time. exercise_frame parses the frame
 * twice, once only to the IP layer and once fully. It asserts that every returned view points into
 * the frame, that lengths agree between the two parses, and that DNS answers and TLS names are
 * well formed. It returns what was found so callers can count coverage. check_client_hello_splits
 * asserts that the incremental ClientHello reader reaches the same outcome however its input is
 * split.
 */
#include "frame_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quillvane_capture/dns.hpp"
#include "quillvane_capture/tls.hpp"
#include "quillvane_capture/tls_hello_prefix.hpp"

namespace quillvane_capture::test {
namespace {

using quillvane_support::ByteView;
using tls_hello_prefix::ClientHelloOutcome;
using tls_hello_prefix::ClientHelloPrefix;

// Compares addresses, so part must view the same buffer as whole; an empty part counts as inside
// anything.
bool inside(ByteView part, ByteView whole) {
    if (part.empty()) return true;
    const std::uint8_t* begin = whole.span().data();
    const std::uint8_t* first = part.span().data();
    return first >= begin && first + part.size() <= begin + whole.size();
}

}  // namespace

void check_client_hello_splits(ByteView bytes, std::size_t cut) {
    ClientHelloPrefix whole;
    ClientHelloOutcome expected = whole.push(bytes);

    ClientHelloPrefix bytewise;
    ClientHelloOutcome outcome = ClientHelloOutcome::need_more();
    // Feeding stops at the first outcome other than NeedMore, so later bytes are never pushed.
    for (std::size_t i = 0; i < bytes.size() && outcome.kind == ClientHelloOutcome::Kind::NeedMore; ++i) {
        outcome = bytewise.push(bytes.sub(i, 1));
    }
    // With no bytes the loop never runs, so a single empty push supplies the outcome to compare.
    if (bytes.empty()) outcome = bytewise.push(bytes);
    EXPECT_EQ(outcome, expected) << "byte by byte";

    ClientHelloPrefix halves;
    // The cut is clamped to the input, e.g. cut 100 on 40 bytes pushes everything in the first
    // part.
    cut = std::min(cut, bytes.size());
    outcome = halves.push(bytes.first(cut));
    if (outcome.kind == ClientHelloOutcome::Kind::NeedMore) outcome = halves.push(bytes.sub(cut));
    EXPECT_EQ(outcome, expected) << "split at " << cut;
}

FrameSummary exercise_frame(std::int32_t linktype, ByteView frame) {
    FrameSummary summary;
    auto link = packet::parse_l3_from_linktype(linktype, frame);
    auto parsed = packet::ParsedPacketFrame::from_linktype(linktype, frame);
    // A frame the link-layer parser rejects must also be rejected by the full parser.
    if (!link) {
        EXPECT_FALSE(parsed.has_value());
        return summary;
    }
    EXPECT_TRUE(inside(link->bytes, frame));
    EXPECT_LE(link->captured_len, frame.size());
    // Link-layer success with a failed full parse is allowed and leaves parsed false.
    if (!parsed) return summary;
    summary.parsed = true;
    EXPECT_TRUE(inside(parsed->ip_packet, frame));
    EXPECT_EQ(parsed->captured_len, link->captured_len);
    EXPECT_LE(parsed->transport_offset, parsed->ip_packet.size());
    if (parsed->transport_payload) {
        EXPECT_TRUE(inside(*parsed->transport_payload, parsed->ip_packet));
        EXPECT_TRUE(parsed->is_complete);
    }
    if (parsed->fragment) EXPECT_LE(parsed->fragment->data_offset, parsed->ip_packet.size());
    EXPECT_TRUE(parsed->ip_addresses().has_value());
    EXPECT_LE(packet::captured_ip_packet_len(parsed->ip_packet), parsed->ip_packet.size());
    EXPECT_TRUE(packet::declared_ip_packet_len(parsed->ip_packet).has_value());

    auto observation = parsed->flow_observation(1);
    EXPECT_EQ(observation.src_ip, parsed->src_ip.view());
    auto answers = parsed->dns_answer_mappings();
    for (const auto& answer : answers) {
        EXPECT_FALSE(answer.hostname.empty());
        EXPECT_EQ(answer.hostname, packet::normalize_host(answer.hostname));
        EXPECT_TRUE(quillvane_support::IpAddress::parse(answer.ip).has_value()) << answer.ip;
    }
    // Sorted order with no equal neighbours means the answers hold no duplicates.
    EXPECT_TRUE(std::is_sorted(answers.begin(), answers.end()));
    EXPECT_EQ(std::adjacent_find(answers.begin(), answers.end()), answers.end());
    summary.dns_answers = answers.size();
    auto name = parsed->tls_server_name_mapping();
    if (name) {
        EXPECT_FALSE(name->server_name.empty());
        EXPECT_EQ(name->src_port, parsed->src_port);
        summary.tls_name = true;
    }
    // Only non-empty TCP payloads go to the ClientHello reader, split at half their length.
    if (parsed->protocol == packet::PROTOCOL_TCP && parsed->transport_payload && !parsed->transport_payload->empty()) {
        check_client_hello_splits(*parsed->transport_payload, parsed->transport_payload->size() / 2);
        ClientHelloPrefix prefix;
        auto outcome = prefix.push(*parsed->transport_payload);
        if (outcome.kind == ClientHelloOutcome::Kind::Found) {
            // What the strict reader accepts, the per-segment reader finds too.
            EXPECT_TRUE(name.has_value());
            if (name) EXPECT_EQ(name->server_name, outcome.server_name);
        }
    }
    return summary;
}

}  // namespace quillvane_capture::test
