// Frames of a realistic mix through the capture state as the frame ingest hands them over
// (DNS answers, TLS server name, flow observation, all under the state mutex): many
// established flows to IPv4 and IPv6 servers, most of them named by earlier DNS answers and
// some by a ClientHello; and DNS answers for an address with thousands of flows. Reports
// packets per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace state = quillvane_capture_helper::helper_runtime::state;
namespace fb = quillvane_capture::test;
using quillvane_capture::packet::ParsedPacketFrame;

namespace {

struct Frame {
    fb::Bytes bytes;
    ParsedPacketFrame parsed;
    std::vector<quillvane_capture::packet::PacketDnsAnswerMapping> answers;
    std::optional<quillvane_capture::packet::PacketTlsServerNameMapping> server_name;
};

std::unique_ptr<Frame> make_frame(fb::Bytes bytes) {
    auto frame = std::make_unique<Frame>();
    frame->bytes = std::move(bytes);
    frame->parsed = *ParsedPacketFrame::from_l3(fb::view(frame->bytes), frame->bytes.size());
    frame->answers = frame->parsed.dns_answer_mappings();
    frame->server_name = frame->parsed.tls_server_name_mapping();
    return frame;
}

fb::V4 server4(std::size_t i) { return {198, 51, static_cast<std::uint8_t>(100 + i / 250), static_cast<std::uint8_t>(1 + i % 250)}; }
fb::V6 server6(std::size_t i) {
    fb::V6 a = fb::SERVER6;
    a[14] = static_cast<std::uint8_t>(i >> 8);
    a[15] = static_cast<std::uint8_t>(i);
    return a;
}

// `flows` flows, one in four over IPv6; three in four named by a DNS answer first, one in
// eight opened by a ClientHello. Setup frames come first, then `rounds` data segments per flow.
std::vector<std::unique_ptr<Frame>> mix(std::size_t flows, std::size_t rounds, std::size_t& setup_frames) {
    std::vector<std::unique_ptr<Frame>> frames;
    const fb::V4 resolver{198, 51, 100, 53};
    for (std::size_t i = 0; i < flows; ++i) {
        const std::string name = "edge-" + std::to_string(i) + ".cdn.example.com";
        if (i % 4 != 3 && i % 4 != 0) {
            const fb::Bytes question = fb::dns_name(name);
            frames.push_back(make_frame(fb::ipv4(
                resolver, fb::CLIENT4, 17,
                fb::udp(53, 40000, fb::dns_message(question, {{{0xC0, 0x0C}, 1, 1, fb::a_data(server4(i))}})))));
        }
        if (i % 8 == 5) {
            fb::ClientHelloSpec spec;
            spec.extensions = {fb::sni("video-" + std::to_string(i) + ".example.net")};
            frames.push_back(make_frame(
                fb::ipv4(fb::CLIENT4, server4(i), 6, fb::tcp(static_cast<std::uint16_t>(40000 + i), 443, fb::client_hello(spec)))));
        }
    }
    setup_frames = frames.size();
    const fb::Bytes payload(1200, 0x5A);
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < flows; ++i) {
            const auto port = static_cast<std::uint16_t>(40000 + i);
            if (i % 4 == 0) {
                frames.push_back(make_frame(fb::ipv6(server6(i), fb::CLIENT6, 6, fb::tcp(443, port, payload))));
            } else if (r % 2 == 0) {
                frames.push_back(make_frame(fb::ipv4(server4(i), fb::CLIENT4, 6, fb::tcp(443, port, payload))));
            } else {
                frames.push_back(make_frame(fb::ipv4(fb::CLIENT4, server4(i), 6, fb::tcp(port, 443, {}))));
            }
        }
    }
    return frames;
}

void ingest(state::SharedCaptureState& shared, const Frame& frame, std::uint64_t packet_ms) {
    auto guard = shared->lock();
    auto& capture = **guard;
    for (const auto& answer : frame.answers) capture.observe_dns_answer_mapping(answer.hostname, answer.ip);
    if (frame.server_name) {
        const auto& s = *frame.server_name;
        capture.observe_tls_server_name_mapping(s.server_name, s.src_ip, s.src_port, s.dst_ip, s.dst_port);
    }
    capture.observe_packet_flow_ref(frame.parsed.flow_observation(packet_ms));
}

void BM_ObserveEstablishedFlowMix(benchmark::State& run) {
    state::StateEnvironment environment;
    environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "2001:db8::2"}; };
    environment.reverse_dns = state::resolve_no_name;  // no lookups leave the machine
    auto shared = *state::CaptureState::with_ndpi_classifier(std::move(environment));
    std::size_t setup = 0;
    const auto frames = mix(static_cast<std::size_t>(run.range(0)), 8, setup);
    for (const auto& frame : frames) ingest(shared, *frame, 1000);  // flows and names established

    std::size_t next = setup;
    std::uint64_t packet_ms = 2000;
    for (auto _ : run) {
        ingest(shared, *frames[next], packet_ms);
        if (++next == frames.size()) {
            next = setup;
            ++packet_ms;
        }
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
}

// DNS answers from an address that has thousands of evidence flows and that names itself
// (a resolver answering for its own address, or such answers forged from it): each frame
// is an answer for the address with one of a few names, sent to one of its flows.
void BM_DnsAnswersForAnAddressWithManyFlows(benchmark::State& run) {
    state::StateEnvironment environment;
    environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2"}; };
    environment.reverse_dns = state::resolve_no_name;  // no lookups leave the machine
    auto shared = *state::CaptureState::with_ndpi_classifier(std::move(environment));
    const fb::V4 address{198, 51, 100, 99};
    std::vector<std::unique_ptr<Frame>> frames;
    for (std::size_t i = 0; i < 4000; ++i) {
        const fb::Bytes question = fb::dns_name("host-" + std::to_string(i % 3) + ".example.net");
        frames.push_back(make_frame(fb::ipv4(
            address, fb::CLIENT4, 17,
            fb::udp(53, static_cast<std::uint16_t>(20000 + i), fb::dns_message(question, {{{0xC0, 0x0C}, 1, 1, fb::a_data(address)}})))));
    }
    for (const auto& frame : frames) ingest(shared, *frame, 1000);  // the flows and their names
    std::size_t next = 0;
    for (auto _ : run) {
        ingest(shared, *frames[next], 2000);
        if (++next == frames.size()) next = 0;
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations()));
}

BENCHMARK(BM_ObserveEstablishedFlowMix)->Arg(256)->Arg(2048);
BENCHMARK(BM_DnsAnswersForAnAddressWithManyFlows);

}  // namespace

BENCHMARK_MAIN();
