// Cost of writing the flow-evidence reply (the largest record a pull produces) and a full
// capture checkpoint reply, reported as rows per second and bytes per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "quillvane_capture/protocol.hpp"

using namespace quillvane_capture;
using namespace quillvane_capture::protocol;

namespace {

// Builds an envelope with the given number of evidence rows and fixed status and throughput
// fields. The endpoint, name, local port and last-seen time vary by row, so the rows are not
// identical strings.
HelperEvidenceEnvelope envelope_with_rows(std::size_t rows) {
    HelperEvidenceEnvelope envelope;
    envelope.captured_at_ms = 1700000000000;
    envelope.capture_status.packet = CaptureCollectorStatusRecord::starting(1700000000000);
    envelope.capture_status.effective_local_ips = {"192.168.1.20", "2001:db8::1"};
    envelope.interface_throughput.capture_instance_id = "4242-1700000000000000000-1";
    envelope.interface_throughput.local_ip_counters = {{"192.168.1.20", 123456789, 98765}, {"2001:db8::1", 1, 2}};
    for (std::size_t i = 0; i < rows; ++i) {
        HelperEvidenceRecord row;
        row.endpoint = "203.0.113." + std::to_string(i % 250) + ":443/tcp";
        row.dns_name = "edge-" + std::to_string(i) + ".cdn.example.net";
        // Only even rows carry a server name, so 100 rows give 50 with tls_sni set.
        if (i % 2 == 0) row.tls_sni = *row.dns_name;
        row.port = 443;
        row.l4_proto = 6;
        row.local_ip = "192.168.1.20";
        // 49152 + i % 16000 peaks at 65151, so the value always fits in 16 bits.
        row.local_port = static_cast<std::uint16_t>(49152 + i % 16000);
        row.ndpi_service = "Example";
        row.ndpi_source = "ndpi";
        row.ndpi_confidence = 100;
        row.ndpi_confidence_enum = "NDPI_CONFIDENCE_DPI";
        row.last_seen_ms = 1700000000000 + i;
        row.flow_packet_count_5s = 40;
        row.flow_byte_count_5s = 48000;
        row.flow_packet_count_30s = 240;
        row.flow_byte_count_30s = 288000;
        envelope.evidences.push_back(std::move(row));
    }
    envelope.capture_checkpoint_v1 = true;
    return envelope;
}

// range(0) is the row count. The envelope is built once, outside the timed loop.
void BM_WriteEvidenceEnvelope(benchmark::State& state) {
    auto envelope = envelope_with_rows(static_cast<std::size_t>(state.range(0)));
    // out is reused across iterations and cleared before each write, so each measured write starts
    // from an empty string.
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        write_json(out, envelope);
        // The summed output sizes feed the bytes-per-second figure.
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Items are rows times iterations, so Arg(0) reports zero items while bytes are still counted.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteEvidenceEnvelope)->Arg(0)->Arg(100)->Arg(2000);

// Builds a checkpoint reply whose TCP setup report holds range(0) attempts. The report is shared
// through a shared_ptr, and only the writing is timed.
void BM_WriteCheckpointReply(benchmark::State& state) {
    auto report = std::make_shared<CaptureSetupReport>();
    report->from_ms = 1700000000000;
    report->complete_from_ms = 1700000000001;
    for (int i = 0; i < state.range(0); ++i) {
        CaptureSetupAttempt attempt;
        attempt.interface = "en0";
        // The initiator port is 50000 + i, so 128 attempts use ports 50000 through 50127.
        attempt.initiator = quillvane_support::SocketAddress(*quillvane_support::IpAddress::parse("2001:db8::1"),
                                                             static_cast<std::uint16_t>(50000 + i));
        attempt.peer = quillvane_support::SocketAddress(*quillvane_support::IpAddress::parse("2001:db8:1::443"), 443);
        attempt.evidence = {static_cast<std::uint32_t>(i), 1700000000000, 1700000000020, std::nullopt,
                            flow::TcpSetupStatus::Established};
        attempt.tls = flow::TlsSetupEvidence{"svc.example.com", 1700000000021, 1700000000050,
                                             flow::TlsSetupStatus::PeerData};
        report->attempts.push_back(std::move(attempt));
    }
    // The writer takes an optional, and here it always holds a reply.
    std::optional<CaptureCheckpointReply> reply(CaptureCheckpointReply{});
    reply->capture_instance_id = "4242-1700000000000000000-1";
    reply->coverage = CaptureCoverage{1, 2, 3, 4, 5, 6, 7, 8};
    reply->tcp_setups = report;
    std::string out;
    for (auto _ : state) {
        out.clear();
        write_checkpoint_reply_or_null(out, reply);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are attempts times iterations. Unlike the envelope benchmark, no bytes are reported.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteCheckpointReply)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
