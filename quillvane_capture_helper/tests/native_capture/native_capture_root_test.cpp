// The real helper capturing natively in a private network namespace: live DNS answers and
// TLS ClientHellos sent across a veth pair to a peer namespace become evidence rows and
// checkpoint attempts (a refused connection, a TLS session answered with data); over the nDPI
// adapter, a DNS answer after a restart classifies a flow by its name alone; a checkpoint
// comes within two seconds while loopback traffic runs from the start; a restart begins a
// new session; and a LINUX_SLL2 file gives the same rows through the native record callback
// as through a packet capture command.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/capture_progress.hpp"
#include "quillvane_capture_helper/helper_runtime/native_capture/native_capture.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_platform_macos/topology_support.hpp"

namespace quillvane_capture_helper {
namespace {

using nlohmann::json;
using test_support::helper_exchange;
using test_support::HelperSandbox;
using test_support::HelperSandboxOptions;
using test_support::SANDBOX_SOCKET;
namespace fb = quillvane_capture::test;
namespace topology = quillvane_platform_macos::topology_support;

// Sent as the DNS question, answered by the peer and named in the ClientHello; the tests look for
// it in a row's dns_name and tls_sni and in an attempt's tcp_name and tls server_name.
constexpr const char* SERVICE_NAME = "svc.native-capture.example";
// Both ends get an address in the same /24, so the veth pair links them directly with no route to
// add.
constexpr const char* HELPER_ADDRESS = "198.18.77.1";
constexpr const char* PEER_ADDRESS = "198.18.77.2";
// Local ports outside the ranges the helper keeps for its own traffic.
constexpr std::uint16_t DNS_CLIENT_PORT = 45053;
// Fixed client ports make the expected initiator text exact and let a later DNS answer be sent to
// a known port.
constexpr std::uint16_t TLS_CLIENT_PORT = 45443;
// The port used to connect to the peer's closed port 444, apart from the TLS client's port.
constexpr std::uint16_t REFUSED_CLIENT_PORT = 45444;

// Runs a command with a 20 second limit and fails when it did not run or exited non-zero, showing
// its stderr. ASSERT_TRUE inside this void helper returns only from run, so the caller goes on to
// its next step after a failure.
void run(const std::string& program, const std::vector<std::string>& args) {
    auto done = topology::run_command_with_timeout(program, args, std::chrono::seconds(20));
    ASSERT_TRUE(done && done->status == 0) << program << " " << ::testing::PrintToString(args) << ": "
                                           << (done ? done->stderr_bytes : "did not run");
}

// Runs `body` on a thread inside the network namespace at `path`.
template <class Body>
std::thread in_namespace(const std::string& path, Body body) {
    // The thread is returned unjoined, and the caller must join it. setns moves only this new
    // thread into the namespace, so the test's other threads keep theirs. When open or setns
    // fails, the failure is recorded and body never runs.
    return std::thread([path, body = std::move(body)]() mutable {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns " << path << ": " << std::strerror(errno);
            return;
        }
        ::close(fd);
        body();
    });
}

// The port is put in network byte order. The address text goes through inet_pton, whose result is
// not looked at, so the callers pass valid dotted quads.
sockaddr_in address_of(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// SO_REUSEADDR lets a fixed port be bound again while an earlier connection on it lingers in
// TIME_WAIT. A failed bind is recorded with EXPECT, so the descriptor is returned anyway.
int bound_socket(int type, const char* ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = address_of(ip, port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

// True only when poll reports the one entry ready before timeout_ms; a timeout (0) or an error
// (-1) gives false. POLLHUP or POLLERR also make poll return 1, so a later recv may still return 0
// or fail.
bool readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

// A namespace of its own joined to the helper's by a veth pair: qvh0 (198.18.77.1) in the
// helper's namespace, qvp0 (198.18.77.2) in the peer's.
class PeerNamespace {
public:
    // The namespace name carries this process's id, so parallel runs do not collide. The veth pair
    // is made inside the peer namespace, and its qvh0 end is moved straight into the helper's
    // namespace by the helper's pid. Each end then gets its address and is brought up. Every step
    // goes through run, so a failed step records a failure and the next one still runs.
    explicit PeerNamespace(pid_t helper) : name_("qvnc" + std::to_string(::getpid())) {
        const std::string target = std::to_string(helper);
        run("ip", {"netns", "add", name_});
        run("ip", {"netns", "exec", name_, "ip", "link", "add", "qvp0", "type", "veth", "peer", "name", "qvh0", "netns",
                   target});
        run("ip", {"netns", "exec", name_, "ip", "addr", "add", std::string(PEER_ADDRESS) + "/24", "dev", "qvp0"});
        run("ip", {"netns", "exec", name_, "ip", "link", "set", "qvp0", "up"});
        run("ip", {"netns", "exec", name_, "ip", "link", "set", "lo", "up"});
        // nsenter -t pid -n enters the helper's network namespace through its process, as that
        // namespace has no name under ip netns.
        run("nsenter", {"-t", target, "-n", "ip", "addr", "add", std::string(HELPER_ADDRESS) + "/24", "dev", "qvh0"});
        run("nsenter", {"-t", target, "-n", "ip", "link", "set", "qvh0", "up"});
    }
    // The result is ignored, so tearing down never adds a failure of its own.
    ~PeerNamespace() { (void)topology::run_command_with_timeout("ip", {"netns", "del", name_}, std::chrono::seconds(20)); }
    // Where ip netns add keeps the namespace; in_namespace opens this path for setns.
    std::string path() const { return "/run/netns/" + name_; }

private:
    std::string name_;
};

class NativeCaptureBinaryTest : public ::testing::Test {
protected:
    // Skips the test when the sandbox cannot run here, or when nsenter is in neither usual
    // location, since PeerNamespace and the SLL2 test call it.
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
        if (!std::filesystem::exists("/usr/bin/nsenter") && !std::filesystem::exists("/bin/nsenter")) {
            GTEST_SKIP() << "nsenter is needed";
        }
    }

    // Starts the helper binary on the sandbox socket, with extra arguments after --socket and
    // files placed in the sandbox as path and contents pairs. A failed start is recorded and then
    // aborts the test program, because this function must return a sandbox by value.
    static HelperSandbox start(std::vector<std::string> extra = {},
                               std::vector<std::pair<std::string, std::string>> files = {}) {
        HelperSandboxOptions options;
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = {"--socket", std::string(SANDBOX_SOCKET)};
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        options.files = std::move(files);
        auto sandbox = HelperSandbox::start(std::move(options));
        if (!sandbox) {
            ADD_FAILURE() << sandbox.error();
            std::abort();
        }
        return std::move(*sandbox);
    }

    // Sends one newline-ended request line and parses the reply. The parse is done with exceptions
    // off, so a malformed or empty reply comes back as a discarded value instead of throwing.
    static json request(const HelperSandbox& sandbox, const std::string& line) {
        return json::parse(helper_exchange(sandbox, SANDBOX_SOCKET, line + "\n", true), nullptr, false);
    }

    // Asks until `done` holds for a reply (bounded by `limit`); gives the last reply.
    template <class Done>
    static json request_until(HelperSandbox& sandbox, const std::string& line, Done done,
                              std::chrono::milliseconds limit = test_support::HANG_GUARD) {
        // The do-while sends at least one request even when the limit is already over, and sleeps
        // 20 ms between tries. Discarded and null replies never reach done. On timeout, the
        // failure is recorded with the helper's stderr and the last reply is still returned, so
        // the caller's own checks run against it.
        json reply;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            reply = request(sandbox, line);
            if (!reply.is_discarded() && !reply.is_null() && done(reply)) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "no such reply to " << line << "; last: " << reply.dump() << "\n" << sandbox.stderr_text();
        return reply;
    }

    // Waits until the packet capture reads as running, so the traffic a test sends afterwards
    // falls inside a running capture.
    static json running(HelperSandbox& sandbox) {
        return request_until(sandbox, "PULL_FLOW_EVIDENCE", [](const json& r) {
            return r["capture_status"]["packet"]["state"] == "running";
        });
    }

    // The /proc path of the helper's network namespace, which in_namespace opens just like a named
    // namespace path.
    static std::string helper_namespace(const HelperSandbox& sandbox) {
        return "/proc/" + std::to_string(sandbox.pid()) + "/ns/net";
    }
};

// Returns a pointer into checkpoint, valid only while that json lives. It is nullptr when
// tcp_setups is missing or not an object, or when no attempt names peer.
const json* find_attempt(const json& checkpoint, const std::string& peer) {
    if (!checkpoint.contains("tcp_setups") || !checkpoint["tcp_setups"].is_object()) return nullptr;
    for (const auto& attempt : checkpoint["tcp_setups"]["attempts"]) {
        if (attempt["peer"] == peer) return &attempt;
    }
    return nullptr;
}

// The peer answers one DNS query for SERVICE_NAME with its own address and one TLS
// connection with data; the helper's side asks, connects with a ClientHello naming the
// service, and connects to a closed port.
void exchange_across_the_pair(const std::string& helper_ns, const std::string& peer_ns) {
    // The helper's side starts only after this flag is set, which happens once both peer sockets
    // are bound and the listener is listening. Otherwise the DNS query could be lost and the
    // connect refused.
    std::atomic<bool> serving{false};
    std::thread peer = in_namespace(peer_ns, [&serving] {
        const int dns = bound_socket(SOCK_DGRAM, PEER_ADDRESS, 53);
        const int listener = bound_socket(SOCK_STREAM, PEER_ADDRESS, 443);
        ASSERT_EQ(::listen(listener, 4), 0);
        serving = true;
        // 512 bytes hold a plain DNS query over UDP.
        std::uint8_t query[512];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Each blocking step waits at most 20 s, so a lost packet ends the thread with a failure
        // instead of hanging the test.
        ASSERT_TRUE(readable(dns, 20000));
        const ssize_t got = ::recvfrom(dns, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // At least the two id bytes copied below must have arrived.
        ASSERT_GT(got, 2);
        // One answer whose name is a compression pointer to offset 12, the question's name, with
        // type A, class IN and the peer's own address. The name thus resolves to the endpoint that
        // the TLS connection goes to.
        fb::Bytes answer =
            fb::dns_message(fb::dns_name(SERVICE_NAME), {{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 18, 77, 2})}});
        // The answer takes the query's id, as a DNS client matches an answer to its question by
        // it.
        answer[0] = query[0];
        answer[1] = query[1];
        ::sendto(dns, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);

        ASSERT_TRUE(readable(listener, 20000));
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);
        // The expected size comes from building the same ClientHello the helper's side sends. The
        // loop reads until all of it has arrived, the client closes, or 20 s pass with nothing to
        // read.
        const std::size_t hello_size = fb::typical_client_hello(SERVICE_NAME).size();
        std::vector<std::uint8_t> hello(hello_size);
        std::size_t have = 0;
        while (have < hello_size && readable(connection, 20000)) {
            const ssize_t n = ::recv(connection, hello.data() + have, hello_size - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(have, hello_size);
        // Data from the server side after the ClientHello; the checkpoint test expects the
        // attempt's tls status to be peer_data.
        const std::vector<std::uint8_t> reply(64, 0x16);
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::uint8_t rest[64];
        // Reads until the client closes, so the helper's side ends the connection before the peer
        // closes its own end.
        while (readable(connection, 20000) && ::recv(connection, rest, sizeof rest, 0) > 0) {
        }
        ::close(connection);
        ::close(listener);
        ::close(dns);
    });
    while (!serving) std::this_thread::yield();

    // The client steps run on a thread in the helper's namespace. That thread is joined before the
    // peer thread, so the peer's sockets stay open through all the client's traffic.
    in_namespace(helper_ns, [] {
        // Bound to the fixed client port, so the DNS flow's local end is known.
        const int dns = bound_socket(SOCK_DGRAM, HELPER_ADDRESS, DNS_CLIENT_PORT);
        const sockaddr_in server = address_of(PEER_ADDRESS, 53);
        fb::Bytes question = fb::dns_message(fb::dns_name(SERVICE_NAME), {}, false);
        ::sendto(dns, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        // Only waits for the answer to arrive; closing the socket discards it, since the helper
        // sees it on the wire anyway.
        ASSERT_TRUE(readable(dns, 20000)) << "no DNS answer";
        ::close(dns);

        const int tls = bound_socket(SOCK_STREAM, HELPER_ADDRESS, TLS_CLIENT_PORT);
        const sockaddr_in service = address_of(PEER_ADDRESS, 443);
        // The socket was bound to TLS_CLIENT_PORT before connect, which gives the initiator the
        // test checks for.
        ASSERT_EQ(::connect(tls, reinterpret_cast<const sockaddr*>(&service), sizeof service), 0) << std::strerror(errno);
        const fb::Bytes hello = fb::typical_client_hello(SERVICE_NAME);
        ASSERT_EQ(::send(tls, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
        std::uint8_t reply[64];
        ASSERT_TRUE(readable(tls, 20000));
        // The peer's 64 bytes must reach the client before it closes.
        EXPECT_GT(::recv(tls, reply, sizeof reply, 0), 0);
        ::close(tls);

        // Port 444 has no listener in the peer namespace, so the peer's kernel answers the SYN
        // with a reset and connect fails with ECONNREFUSED. The checkpoint shows this attempt as
        // peer_refused.
        const int refused = bound_socket(SOCK_STREAM, HELPER_ADDRESS, REFUSED_CLIENT_PORT);
        const sockaddr_in closed = address_of(PEER_ADDRESS, 444);
        EXPECT_NE(::connect(refused, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        ::close(refused);
    }).join();
    peer.join();
}

TEST_F(NativeCaptureBinaryTest, LiveTrafficAcrossAVethPairGivesRowsAndCheckpointAttempts) {
    auto sandbox = start();
    running(sandbox);
    // A checkpoint covers time from its base on: wait for the first, so that the traffic
    // below lies inside the next ones.
    request_until(sandbox, "PULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT", [](const json& r) { return r["coverage"].is_object(); });
    // The veth pair is created only after the first checkpoint, so qvh0 appears while the capture
    // is already running.
    PeerNamespace peer(sandbox.pid());
    // The new address becomes local before the traffic.
    const json refreshed = request(sandbox, "PULL_FLOW_EVIDENCE refresh_local");
    // discovered_local_ips is searched as dumped text, so the address counts wherever it appears
    // in that field.
    ASSERT_NE(refreshed["capture_status"]["discovered_local_ips"].dump().find(HELPER_ADDRESS), std::string::npos)
        << refreshed.dump();

    exchange_across_the_pair(helper_namespace(sandbox), peer.path());

    // The peer's address and port 443 joined as text, the form in which rows and attempts give an
    // endpoint.
    const std::string service = std::string(PEER_ADDRESS) + ":443";
    // A single row must join all three: the endpoint of the TCP flow, dns_name from the DNS answer
    // and tls_sni from the ClientHello.
    const json evidence = request_until(sandbox, "PULL_FLOW_EVIDENCE", [&](const json& r) {
        for (const auto& row : r["evidences"]) {
            if (row["endpoint"] == service && row["dns_name"] == SERVICE_NAME && row["tls_sni"] == SERVICE_NAME) {
                return true;
            }
        }
        return false;
    });

    // The TLS attempt and the refused attempt may show up in different checkpoints, so this waits
    // for one checkpoint that holds both.
    const json checkpoint = request_until(sandbox, "PULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT", [&](const json& r) {
        return find_attempt(r, service) != nullptr && find_attempt(r, std::string(PEER_ADDRESS) + ":444") != nullptr;
    });
    const json* tls = find_attempt(checkpoint, service);
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ((*tls)["interface"], "qvh0");
    EXPECT_EQ((*tls)["initiator"], std::string(HELPER_ADDRESS) + ":" + std::to_string(TLS_CLIENT_PORT));
    EXPECT_EQ((*tls)["evidence"]["status"], "established");
    EXPECT_EQ((*tls)["tcp_name"]["name"], SERVICE_NAME);
    EXPECT_EQ((*tls)["tls"]["server_name"], SERVICE_NAME);
    EXPECT_EQ((*tls)["tls"]["status"], "peer_data");
    const json* refused = find_attempt(checkpoint, std::string(PEER_ADDRESS) + ":444");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ((*refused)["interface"], "qvh0");
    EXPECT_EQ((*refused)["evidence"]["status"], "peer_refused");
    // The refused connect never sent a ClientHello, so its attempt has no tls member at all.
    EXPECT_FALSE(refused->contains("tls"));
    EXPECT_GT(checkpoint["coverage"]["observed_egress_records"].get<std::uint64_t>(), 0u);
    // The helper's stderr must hold no native capture error line for the whole run.
    EXPECT_EQ(sandbox.stderr_text().find("native packet capture error"), std::string::npos) << sandbox.stderr_text();

    // A restart request starts a new capture session.
    const json restarted = request(sandbox, "PULL_FLOW_EVIDENCE refresh_local restart_capture");
    // The reply to the restart request itself already shows the restart as pending.
    EXPECT_EQ(restarted["capture_status"]["packet_restart_pending"], true);
    // The first capture session has id 1, so id 2 with the restart no longer pending means the
    // restarted capture is the one running.
    const json after = request_until(sandbox, "PULL_FLOW_EVIDENCE", [](const json& r) {
        return r["interface_throughput"]["capture_session_id"] == 2 && r["capture_status"]["packet"]["state"] == "running" &&
               r["capture_status"]["packet_restart_pending"] == false;
    });
    EXPECT_EQ(after["capture_status"]["packet"]["consecutive_failures"], 0);
    EXPECT_EQ(after["capture_status"]["last_packet_restart_reason"], "capture_mismatch");
    const json next = request_until(sandbox, "PULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT", [](const json& r) {
        return r["coverage"].is_object() && r["coverage"]["capture_session_id"] == 2;
    });
    // A restart keeps the helper's capture_instance_id; only the session id moves on.
    EXPECT_EQ(next["capture_instance_id"], checkpoint["capture_instance_id"]);
}

// With the nDPI adapter over Debian's nDPI 4.2: a refused connection attempt is inspected, a
// restart frees the buffers its packets were read into, and then one DNS answer names the
// attempt's peer, so that the attempt's flow is classified by that name. The helper lives on,
// and the flow takes no label from a packet inspected before.
TEST_F(NativeCaptureBinaryTest, DnsAnswerAfterARestartIsClassifiedOverTheNdpiAdapter) {
#ifndef QUILLVANE_NDPI_ADAPTER
    GTEST_SKIP() << "the nDPI adapter is not built (Debian's libndpi 4.2 is not installed)";
#else
    // The adapter library is read from the build and handed to the sandbox as a file at
    // /tmp/ndpi-adapter.so, the path given to --ndpi-lib.
    std::ifstream adapter_file(QUILLVANE_NDPI_ADAPTER, std::ios::binary);
    const std::string adapter{std::istreambuf_iterator<char>(adapter_file), std::istreambuf_iterator<char>()};
    auto sandbox = start({"--ndpi-lib", "/tmp/ndpi-adapter.so"}, {{"/tmp/ndpi-adapter.so", adapter}});
    running(sandbox);
    PeerNamespace peer(sandbox.pid());
    const json refreshed = request(sandbox, "PULL_FLOW_EVIDENCE refresh_local");
    ASSERT_NE(refreshed["capture_status"]["discovered_local_ips"].dump().find(HELPER_ADDRESS), std::string::npos)
        << refreshed.dump();

    // Only a refused connection attempt, with no DNS question, so the attempt's flow has no name
    // before the answer below.
    in_namespace(helper_namespace(sandbox), [] {
        const int refused = bound_socket(SOCK_STREAM, HELPER_ADDRESS, REFUSED_CLIENT_PORT);
        const sockaddr_in closed = address_of(PEER_ADDRESS, 444);
        EXPECT_NE(::connect(refused, reinterpret_cast<const sockaddr*>(&closed), sizeof closed), 0);
        ::close(refused);
    }).join();
    const std::string attempted = std::string(PEER_ADDRESS) + ":444";
    // Returns a pointer into reply, valid while that reply lives.
    auto attempt_row = [&attempted](const json& reply) -> const json* {
        for (const auto& row : reply["evidences"]) {
            if (row["endpoint"] == attempted) return &row;
        }
        return nullptr;
    };
    // Waits until the attempt is a row, so its packets have been inspected before the restart.
    request_until(sandbox, "PULL_FLOW_EVIDENCE", [&](const json& r) { return attempt_row(r) != nullptr; });

    // The restart ends the first session; the wait below makes sure session 2 runs before the
    // answer is sent.
    request(sandbox, "PULL_FLOW_EVIDENCE refresh_local restart_capture");
    request_until(sandbox, "PULL_FLOW_EVIDENCE", [](const json& r) {
        return r["interface_throughput"]["capture_session_id"] == 2 && r["capture_status"]["packet"]["state"] == "running" &&
               r["capture_status"]["packet_restart_pending"] == false;
    });

    // The answer alone, with no question before it.
    in_namespace(peer.path(), [] {
        // Sends from port 53 to DNS_CLIENT_PORT, where nothing listens any longer. The helper only
        // has to see the answer crossing qvh0.
        const int dns = bound_socket(SOCK_DGRAM, PEER_ADDRESS, 53);
        in_addr peer_address{};
        ::inet_pton(AF_INET, PEER_ADDRESS, &peer_address);
        // The same four bytes as PEER_ADDRESS, in network order from inet_pton, so the answer
        // names the attempt's peer.
        fb::V4 peer_bytes{};
        std::memcpy(peer_bytes.data(), &peer_address, 4);
        const fb::Bytes answer =
            fb::dns_message(fb::dns_name(SERVICE_NAME), {{{0xC0, 0x0C}, 1, 1, fb::a_data(peer_bytes)}});
        const sockaddr_in client = address_of(HELPER_ADDRESS, DNS_CLIENT_PORT);
        EXPECT_EQ(::sendto(dns, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client),
                  static_cast<ssize_t>(answer.size()))
            << std::strerror(errno);
        ::close(dns);
    }).join();
    // The row of the earlier attempt must now carry the name from this answer alone.
    const json named = request_until(sandbox, "PULL_FLOW_EVIDENCE", [&](const json& r) {
        const json* row = attempt_row(r);
        return row != nullptr && (*row)["dns_name"] == SERVICE_NAME;
    });
    // A discarded reply means no JSON came back, which is what request_until returns once the
    // helper has stopped answering.
    ASSERT_FALSE(named.is_discarded()) << "the helper no longer answers\n" << sandbox.stderr_text();
    const json* row = attempt_row(named);
    ASSERT_NE(row, nullptr);
    // No nDPI label on the row, so the classification drew nothing from the packet inspected
    // before the restart.
    EXPECT_FALSE((*row)["ndpi_service"].is_string()) << row->dump();
    // The word nDPI must appear nowhere in the helper's stderr during the run.
    EXPECT_EQ(sandbox.stderr_text().find("nDPI"), std::string::npos) << sandbox.stderr_text();
#endif
}

TEST_F(NativeCaptureBinaryTest, CheckpointWithinTwoSecondsWhileLoopbackTrafficRuns) {
    auto sandbox = start();
    // Loopback datagrams from the moment the helper runs in its namespace, through the
    // capture's opening and on.
    ASSERT_TRUE(sandbox.wait_for_stderr_line("listening at").has_value()) << sandbox.stderr_text();
    std::atomic<bool> stop{false};
    // About two thousand 200 byte datagrams a second to port 9 on loopback, kept up until the
    // checkpoint arrives.
    std::thread traffic = in_namespace(helper_namespace(sandbox), [&stop] {
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = address_of("127.0.0.1", 9);
        const std::vector<char> payload(200, 'x');
        while (!stop) {
            ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(sender);
    });
    // Timing starts at this stderr line, so the two seconds are measured from it to the first
    // checkpoint.
    ASSERT_TRUE(sandbox.wait_for_stderr_line("connection lanes:").has_value()) << sandbox.stderr_text();
    const auto first_request = std::chrono::steady_clock::now();
    // The 10 s limit lies above the two seconds checked below, so a slow checkpoint is measured
    // instead of cut off.
    const json checkpoint = request_until(
        sandbox, "PULL_FLOW_EVIDENCE CAPTURE_CHECKPOINT", [](const json& r) { return r["coverage"].is_object(); },
        std::chrono::seconds(10));
    const auto waited = std::chrono::steady_clock::now() - first_request;
    // The traffic stops before the checks, so no failing assertion can leave the thread running.
    stop = true;
    traffic.join();
    EXPECT_LE(waited, std::chrono::seconds(2));
    const auto& coverage = checkpoint["coverage"];
    ASSERT_TRUE(coverage.is_object());
    EXPECT_GT(coverage["producer_through_records"].get<std::uint64_t>(), 0u);
    // Every record the producer had counted through the checkpoint must have been applied.
    EXPECT_GE(coverage["applied_records"].get<std::uint64_t>(), coverage["producer_through_records"].get<std::uint64_t>());
    // The covered span must not be empty.
    EXPECT_LT(coverage["from_ms"].get<std::uint64_t>(), coverage["through_ms"].get<std::uint64_t>());
    EXPECT_EQ(sandbox.stderr_text().find("native packet capture error"), std::string::npos) << sandbox.stderr_text();
}

// ---- checkpoints under traffic from several processors ----

// A measurement, not a check of a target: the native worker captures in a network namespace
// of its own while one sender per processor (up to six) sends loopback datagrams, and a
// reader asks for a checkpoint ten times a second, as a client would. Each request that
// reaches the worker (the state lets through one a second) is answered with a checkpoint or
// refused; the figures are printed. Records of different processors come slightly out of
// order; were that taken for a clock change, requests would be refused while nothing was lost.
TEST(NativeCaptureWorkerRoot, MeasuresCheckpointRefusalsUnderTrafficFromSeveralProcessors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a packet socket and a network namespace";
    namespace runtime = quillvane_capture_helper::helper_runtime;
    namespace native = runtime::native_capture;
    // How long checkpoints are asked for while the senders run.
    constexpr auto TRAFFIC = std::chrono::seconds(6);

    runtime::state::StateEnvironment environment;
    environment.reverse_dns = runtime::state::resolve_no_name;
    environment.local_addresses = [] { return runtime::state::LocalAddressSet{"127.0.0.1"}; };
    auto shared = *runtime::CaptureState::with_ndpi_classifier(std::move(environment));
    // The first channel end goes to the capture state, which sends checkpoint requests and wakes
    // the worker through it; the second goes to the worker.
    auto channels = native::make_native_capture_channels();
    ASSERT_TRUE(channels) << channels.error();
    (void)runtime::state::with_capture_state(shared, [&](runtime::CaptureState& s) {
        s.attach_native_capture_control(channels->first);
    });
    native::NativeCaptureEnvironment env;
    // Only the ordering of records is measured here, not the cost of the capture state.
    env.ingest = [](const auto&, std::uint64_t, const auto&) { return true; };
    std::vector<std::string> log;
    // Every line the worker logs becomes a test failure after the run.
    env.log = [&log](std::string_view line) { log.emplace_back(line); };
    native::NativeCaptureWorker worker(std::move(channels->second), shared, std::move(env));

    // Runs query under the state's lock and gives its result; the lock call itself must succeed.
    auto state_says = [&](auto query) { return *runtime::state::with_capture_state(shared, query); };
    std::atomic<bool> stop{false};
    // asked and refused count tickets after the first one, refused being those with no checkpoint.
    // reads counts every loop turn, and reads_without_coverage counts the turns after which no
    // checkpoint was stored.
    std::uint64_t asked = 0;
    std::uint64_t refused = 0;
    std::uint64_t reads = 0;
    std::uint64_t reads_without_coverage = 0;
    // Set by the capture thread when the namespace or loopback cannot be set up; the waits below
    // then stop.
    std::string setup_failure;
    std::thread capture([&] {
        // unshare moves only this thread into a new network namespace. The senders and the
        // worker's capture are made on this thread afterwards, so they live in it too, apart from
        // the host's loopback traffic.
        if (::unshare(CLONE_NEWNET) != 0) {
            setup_failure = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_flags = IFF_UP;
        if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) setup_failure = "bring lo up failed";
        ::close(sock);
        if (!setup_failure.empty()) return;
        // hardware_concurrency may report 0, so at least one sender runs, and at most six.
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        const unsigned senders_count = std::min(6u, cpus);
        std::vector<std::thread> senders;
        for (unsigned k = 0; k < senders_count; ++k) {
            // Each sender is pinned to its own processor k, so records come from several
            // processors and may reach the capture slightly out of order. A failed pin is ignored.
            senders.emplace_back([k, &stop] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(k, &set);
                (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
                const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = address_of("127.0.0.1", 9);
                const char payload[64] = {};
                while (!stop) {
                    // Bursts of four 64 byte datagrams every 200 µs per sender.
                    for (int i = 0; i < 4; ++i) {
                        ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ::close(sender);
            });
        }
        worker.run_once();  // until the restart below
        // The senders stop only after the worker returns, so traffic runs through the whole
        // measurement.
        stop = true;
        for (auto& sender : senders) sender.join();
    });

    // Waits up to 20 s for the worker to mark the capture running, or for a setup failure.
    const auto running_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (setup_failure.empty() && !state_says([](runtime::CaptureState& s) { return s.native_capture_running; }) &&
           std::chrono::steady_clock::now() < running_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The first request that gets a ticket is left out of the counts.
    bool base_taken = false;
    const auto until = std::chrono::steady_clock::now() + TRAFFIC;
    while (setup_failure.empty() && std::chrono::steady_clock::now() < until) {
        // Without a ticket, no request reached the worker; the state lets through one a second, so
        // most of the ten reads a second get none.
        auto outcome = state_says([](runtime::CaptureState& s) { return s.request_native_capture_checkpoint(); });
        ++reads;
        if (outcome && outcome->ticket) {
            // A ticket not completed within 1.5 s counts as refused.
            const bool answered = outcome->ticket->completion->recv_timeout(std::chrono::milliseconds(1500)).has_value();
            const bool checkpoint =
                answered && state_says([](runtime::CaptureState& s) { return s.latest_native_checkpoint.has_value(); });
            if (base_taken) {
                ++asked;
                if (!checkpoint) ++refused;
            }
            base_taken = true;
        }
        const bool coverage =
            outcome && state_says([](runtime::CaptureState& s) { return s.latest_native_checkpoint.has_value(); });
        if (!coverage) ++reads_without_coverage;
        // 100 ms between reads makes the ten reads a second that a client would make.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)runtime::state::with_capture_state(shared, [](runtime::CaptureState& s) {
        // The restart request is what ends run_once on the capture thread.
        s.request_packet_capture_restart_with_reason(quillvane_domain::HelperPacketCaptureRestartReason::TopologyChanged);
    });
    capture.join();
    ASSERT_EQ(setup_failure, "");
    EXPECT_GT(asked, 0u);
    // Log lines become failures only after the counts are in.
    for (const auto& line : log) ADD_FAILURE() << line;
    ::testing::Test::RecordProperty("checkpoints_asked", std::to_string(asked));
    ::testing::Test::RecordProperty("checkpoints_refused", std::to_string(refused));
    // The figures are printed as a measurement; only asked being above zero is checked.
    std::printf("%llu of %llu checkpoints refused; %llu of %llu reads without coverage\n",
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(asked),
                static_cast<unsigned long long>(reads_without_coverage), static_cast<unsigned long long>(reads));
}

// ---- the same records through both roads ----

const std::filesystem::path SLL2_CAPTURE =
    std::filesystem::path(QUILLVANE_TESTDATA_DIR) / "captures" / "linux-any-sll2.pcap";

// The little-endian microsecond pcap `bytes` with its packet times moved so the first lies
// at `now_s`.
std::string moved_to(std::string bytes, std::uint32_t now_s) {
    // shift is set from the first record and added to every record's seconds, and unsigned
    // arithmetic wraps, so a capture newer than now_s moves back as well. Example: a first record
    // at 1000 s with now_s at 5000 gives a shift of 4000, and a record at 1003 s becomes 5003 s.
    std::uint32_t shift = 0;
    // Records start after the 24 byte file header. Each has a 16 byte header, with seconds at
    // offset 0 and the captured length at offset 8, then that many bytes. The loop stops when
    // fewer than 16 bytes remain, and the fields are read as host integers.
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        std::uint32_t seconds = 0;
        std::uint32_t captured = 0;
        std::memcpy(&seconds, bytes.data() + at, 4);
        std::memcpy(&captured, bytes.data() + at + 8, 4);
        if (at == 24) shift = now_s - seconds;
        seconds += shift;
        std::memcpy(bytes.data() + at, &seconds, 4);
        at += 16 + captured;
    }
    return bytes;
}

using RowKey = std::tuple<std::string, std::string, std::string, int, int, std::string, int, std::string>;

// Missing or mistyped fields become "-" or -1, so rows still compare field by field when some
// members are absent or null. ndpi_service is in the key, so both roads must agree on
// classification too.
RowKey key_of(const json& row) {
    auto text = [&](const char* key) { return row[key].is_string() ? row[key].get<std::string>() : std::string("-"); };
    auto number = [&](const char* key) { return row[key].is_number() ? row[key].get<int>() : -1; };
    return {text("endpoint"), text("dns_name"), text("tls_sni"), number("port"),
            number("l4_proto"), text("local_ip"), number("local_port"), text("ndpi_service")};
}

TEST_F(NativeCaptureBinaryTest, Sll2FileGivesTheSameRowsThroughTheNativeCallbackAndACaptureCommand) {
    if (!std::filesystem::exists(SLL2_CAPTURE)) GTEST_SKIP() << "no capture at " << SLL2_CAPTURE;
    std::ifstream in(SLL2_CAPTURE, std::ios::binary);
    const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Seconds since the epoch, to which the capture's stamps are moved.
    const auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const std::string capture = moved_to(original, now);

    // Through the native record callback, into a capture state of this process.
    namespace runtime = quillvane_capture_helper::helper_runtime;
    // The local set includes the addresses later put on the sandbox's lo, so both roads treat the
    // same addresses as local.
    runtime::state::StateEnvironment environment;
    environment.reverse_dns = runtime::state::resolve_no_name;
    environment.local_addresses = [] {
        return runtime::state::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
    };
    auto shared = *runtime::CaptureState::with_ndpi_classifier(std::move(environment));
    runtime::native_capture::CaptureRunEnvironment run_env;
    runtime::native_capture::CaptureProgress progress;
    // A file name per process id, removed once the file is read.
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("sll2-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary).write(capture.data(), static_cast<std::streamsize>(capture.size()));
    char errors[PCAP_ERRBUF_SIZE] = {};
    pcap_t* reader = ::pcap_open_offline(file.c_str(), errors);
    ASSERT_NE(reader, nullptr) << errors;
    // The file must have the link type that the receiver below is built for.
    ASSERT_EQ(::pcap_datalink(reader), 276);
    {
        // The receiver lives in its own scope, so it is destroyed before the reader is closed and
        // the rows are pulled.
        runtime::native_capture::RecordReceiver receiver(progress, 276, shared, run_env, 0);
        pcap_pkthdr* header = nullptr;
        const u_char* bytes = nullptr;
        // pcap_next_ex returns 1 for each record read; end of file or an error ends the loop.
        while (::pcap_next_ex(reader, &header, &bytes) == 1) {
            receiver.record({header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len},
                            quillvane_support::ByteView(bytes, header->caplen));
        }
    }
    ::pcap_close(reader);
    std::filesystem::remove(file);
    std::set<RowKey> native_rows;
    // Each pulled row goes through the protocol's JSON encoding, so it is keyed from the same
    // fields a helper reply carries.
    for (const auto& row : (**shared->lock()).pull_app_evidences({})) {
        native_rows.insert(key_of(json::parse(quillvane_capture::protocol::to_json(row))));
    }
    // Every record of the file was usable whole on the native road.
    EXPECT_EQ(progress.incomplete_records, 0u);

    // Through a packet capture command of the real helper.
    auto sandbox = start({"--capture-packet-command", "cat /tmp/capture; sleep 600"}, {{"/tmp/capture", capture}});
    running(sandbox);
    // The same addresses as the native road's local set go onto lo in the helper's namespace.
    for (const char* address : {"192.0.2.2/32", "2001:db8::2/128"}) {
        run("nsenter", {"-t", std::to_string(sandbox.pid()), "-n", "ip", "addr", "add", address, "dev", "lo"});
    }
    // The restart makes session 2 begin after the addresses are local; the wait below asks for
    // that session.
    request(sandbox, "PULL_FLOW_EVIDENCE refresh_local restart_capture");
    // The command's frames arrive over time: a pull may come between a flow's first packet and
    // its ClientHello, so wait for the rows themselves, not only for their number.
    auto rows_of = [](const json& r) {
        std::set<RowKey> rows;
        for (const auto& row : r["evidences"]) rows.insert(key_of(row));
        return rows;
    };
    // Waits for session 2 and an exact match of the row sets, since rows fill in as frames arrive.
    const json reply = request_until(sandbox, "PULL_FLOW_EVIDENCE", [&](const json& r) {
        return r["interface_throughput"]["capture_session_id"] == 2 && rows_of(r) == native_rows;
    });
    const std::set<RowKey> command_rows = rows_of(reply);
    // At least 20 distinct rows, so the comparison covers real traffic and not only a few rows.
    EXPECT_GE(native_rows.size(), 20u);
    EXPECT_EQ(native_rows, command_rows);
}

}  // namespace
}  // namespace quillvane_capture_helper
