// The packet mix the capture benchmarks share: an Ethernet pcap file of TLS flows between
// this machine's client side (192.0.2.2, 2001:db8::2) and remote servers, each flow a DNS
// answer naming its server, the TCP handshake, a ClientHello with that server name and data
// segments both ways, one flow in ten over IPv6. Flows overlap as a busy host's do: a window
// of concurrent flows takes one packet each in turn. The packet times start now, 10 µs
// apart.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/capture_ingest.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_support/fd.hpp"

namespace quillvane_bench {

namespace fb = quillvane_capture::test;

struct PacketMix {
    std::size_t flows = 3000;
    std::size_t packets_per_flow = 100;  // the DNS answer, 3 handshake, the ClientHello, data
    std::size_t concurrent = 64;
    std::size_t servers = 550;  // distinct remote addresses
};

// The names the ClientHellos carry: a third of the flows name services nDPI knows.
inline std::string mix_server_name(std::size_t flow, std::size_t server) {
    static constexpr std::array<const char*, 5> KNOWN = {"www.youtube.com", "www.netflix.com", "api.spotify.com",
                                                         "web.whatsapp.com", "teams.microsoft.com"};
    if (flow % 3 == 0) return KNOWN[flow % KNOWN.size()];
    return "svc-" + std::to_string(server) + ".example.net";
}

// Both sides of one TCP connection from a client port to port 443: each segment carries
// the sequence and acknowledgement numbers its side has reached.
class TcpExchange {
public:
    TcpExchange(std::uint16_t client_port, std::uint32_t server_seq) : client_port_(client_port), server_seq_(server_seq) {}

    // The TCP header and payload of the next segment, from the client when `out`.
    fb::Bytes segment(bool out, std::uint8_t flags, const fb::Bytes& payload) {
        std::uint32_t& seq = out ? client_seq_ : server_seq_;
        const std::uint32_t ack = out ? server_seq_ : client_seq_;
        const fb::Bytes tcp = out ? fb::tcp(client_port_, 443, payload, flags, seq, ack)
                                  : fb::tcp(443, client_port_, payload, flags, seq, ack);
        seq += static_cast<std::uint32_t>(payload.size()) + ((flags & 0x03) != 0 ? 1 : 0);
        return tcp;
    }

private:
    std::uint16_t client_port_;
    std::uint32_t client_seq_ = 1000;
    std::uint32_t server_seq_;
};

// One flow of the mix, its packets made as they are taken.
class MixFlow {
public:
    MixFlow(std::size_t index, const PacketMix& mix) : index_(index), length_(mix.packets_per_flow) {
        v6_ = index % 10 == 9;
        const std::size_t server = index % mix.servers;
        server4_ = {server < 250 ? std::uint8_t{198} : std::uint8_t{203}, server < 250 ? std::uint8_t{51} : std::uint8_t{0},
                    server < 250 ? std::uint8_t{100} : std::uint8_t{113}, static_cast<std::uint8_t>(1 + server % 250)};
        if (server >= 500) server4_ = {198, 18, 0, static_cast<std::uint8_t>(1 + server % 250)};
        server6_ = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(server >> 8),
                    static_cast<std::uint8_t>(server)};
        name_ = mix_server_name(index, server);
        client_port_ = static_cast<std::uint16_t>(20000 + index % 40000);
        tcp_.emplace(client_port_, 5000);
    }
    bool done() const { return step_ >= length_; }

    fb::Bytes next() {
        const std::size_t step = step_++;
        switch (step) {
            case 0: return dns_answer();
            case 1: return segment(true, 0x02, {});
            case 2: return segment(false, 0x12, {});
            case 3: return segment(true, 0x10, {});
            case 4: return segment(true, 0x18, fb::typical_client_hello(name_));
            default: {
                const bool out = step % 3 == 0;
                return segment(out, out ? 0x10 : 0x18, out ? fb::Bytes{} : fb::Bytes(1200, 0x17));
            }
        }
    }

private:
    fb::Bytes ip(bool out, std::uint8_t protocol, const fb::Bytes& transport, bool from_resolver = false) const {
        if (v6_) {
            const fb::V6 resolver{0x20, 0x01, 0x0d, 0xb8, 0, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
            const fb::V6& remote = from_resolver ? resolver : server6_;
            return fb::ethernet(0x86DD, out ? fb::ipv6(fb::CLIENT6, remote, protocol, transport)
                                            : fb::ipv6(remote, fb::CLIENT6, protocol, transport));
        }
        const fb::V4 resolver{198, 51, 100, 253};
        const fb::V4& remote = from_resolver ? resolver : server4_;
        return fb::ethernet(0x0800, out ? fb::ipv4(fb::CLIENT4, remote, protocol, transport)
                                        : fb::ipv4(remote, fb::CLIENT4, protocol, transport));
    }
    fb::Bytes dns_answer() const {
        const std::vector<fb::DnsRecord> answers = {v6_ ? fb::DnsRecord{{0xC0, 0x0C}, 28, 1, fb::aaaa_data(server6_)}
                                                        : fb::DnsRecord{{0xC0, 0x0C}, 1, 1, fb::a_data(server4_)}};
        const auto port = static_cast<std::uint16_t>(30000 + index_ % 30000);
        return ip(false, 17, fb::udp(53, port, fb::dns_message(fb::dns_name(name_), answers)), true);
    }
    fb::Bytes segment(bool out, std::uint8_t flags, const fb::Bytes& payload) {
        return ip(out, 6, tcp_->segment(out, flags, payload));
    }

    std::size_t index_;
    std::size_t length_;
    std::size_t step_ = 0;
    bool v6_ = false;
    fb::V4 server4_{};
    fb::V6 server6_{};
    std::string name_;
    std::uint16_t client_port_ = 0;
    std::optional<TcpExchange> tcp_;
};

// Writes the mix as a pcap file at `path`; gives the number of frames written.
inline std::size_t write_packet_mix(const std::string& path, const PacketMix& mix = {}) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    fb::Bytes out;
    for (std::uint32_t v : {0xA1B2C3D4u, 0x00040002u, 0u, 0u, 65535u, 1u}) fb::put32le(out, v);
    const auto start_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::vector<MixFlow> active;
    std::size_t next_flow = 0;
    std::size_t turn = 0;
    std::size_t written = 0;
    for (;;) {
        while (active.size() < mix.concurrent && next_flow < mix.flows) active.emplace_back(next_flow++, mix);
        if (active.empty()) break;
        turn %= active.size();
        const fb::Bytes frame = active[turn].next();
        const std::uint64_t at_us = start_us + written * 10;
        fb::put32le(out, static_cast<std::uint32_t>(at_us / 1'000'000));
        fb::put32le(out, static_cast<std::uint32_t>(at_us % 1'000'000));
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::put32le(out, static_cast<std::uint32_t>(frame.size()));
        fb::append(out, frame);
        ++written;
        if (active[turn].done()) {
            active[turn] = std::move(active.back());
            active.pop_back();
        } else {
            ++turn;
        }
        if (out.size() >= (1u << 20)) {
            file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
            out.clear();
        }
    }
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return written;
}

// The addresses the helper finds on the benchmark's namespace: loopback and the veth that
// holds the mix's client side.
inline quillvane_capture_helper::helper_runtime::state::LocalAddressSet binary_local_addresses() {
    return {"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
}

// A reverse lookup as the helper's tools give it in a namespace without a resolver: no name,
// after a few milliseconds. Nothing leaves the machine.
inline quillvane_capture_helper::helper_runtime::state::ReverseDnsOutcome resolve_nothing_after_a_while(std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
}

// The state's surroundings as the binary has them in the benchmark's namespace: its
// addresses, and reverse lookups that find nothing.
inline quillvane_capture_helper::helper_runtime::state::StateEnvironment binary_environment() {
    quillvane_capture_helper::helper_runtime::state::StateEnvironment environment;
    environment.local_addresses = binary_local_addresses;
    environment.reverse_dns = resolve_nothing_after_a_while;
    return environment;
}

// Whether the run is CI's quick pass (a --benchmark_min_time below 0.1 s), which measures
// fewer packets.
inline bool quick_pass(int argc, char** argv) {
    constexpr std::string_view MIN_TIME = "--benchmark_min_time=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(MIN_TIME) && std::strtod(std::string(arg.substr(MIN_TIME.size())).c_str(), nullptr) < 0.1) {
            return true;
        }
    }
    return false;
}

// The read end of a pipe that `cat FILE` fills, as the packet-command collector reads its
// command's output; the child is waited for at the end.
class CatPipe {
public:
    explicit CatPipe(const std::string& path) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_ = quillvane_support::UniqueFd(fds[0]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string program = "cat";
        std::string file = path;
        char* argv[] = {program.data(), file.data(), nullptr};
        if (::posix_spawnp(&child_, "cat", &actions, nullptr, argv, environ) != 0) std::abort();
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    }
    CatPipe(const CatPipe&) = delete;
    CatPipe& operator=(const CatPipe&) = delete;
    ~CatPipe() {
        read_ = {};
        ::waitpid(child_, nullptr, 0);
    }
    quillvane_support::UniqueFd take() { return std::move(read_); }

private:
    quillvane_support::UniqueFd read_;
    pid_t child_ = -1;
};

// One pass of the capture file at `path` through the packet-command collector's reader and
// frame ingest into `shared`, read from a `cat` pipe; gives the frames read.
inline std::size_t helper_pass(const std::string& path,
                               const quillvane_capture_helper::helper_runtime::state::SharedCaptureState& shared) {
    namespace collector = quillvane_capture_helper::helper_runtime::collector;
    std::size_t frames = 0;
    CatPipe pipe(path);
    collector::DescriptorStreamSource source{pipe.take()};
    auto result = collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            collector::ingest_packet_capture_frame(packet.linktype, packet.bytes, packet.bytes.size(), packet.time_ms,
                                                   shared);
            ++frames;
        },
        quillvane_support::now_ms);
    if (!result) std::abort();
    return frames;
}

}  // namespace quillvane_bench
