// The real helper on a machine whose resolver is a stub on 127.0.0.53, as systemd-resolved
// runs one: the helper's resolv.conf names the stub, the stub runs on the helper's loopback,
// and a program asks it over lo for a name before it connects to the address it got. With
// native capture and with a packet capture command alike, the exchange with the stub is the
// machine talking to itself (the loopback device holds all of 127.0.0.0/8): no evidence row,
// no reverse lookup of 127.0.0.53; the stub's answer still names the connection's flow.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_platform_network/tests/support/ptr_answers.hpp"

// A namespace of its own: the root tests build in unity batches with other files that name
// their own helpers alike.
namespace quillvane_capture_helper::loopback_stub_lab {
namespace {

using nlohmann::json;
using test_support::helper_exchange;
using test_support::HelperSandbox;
using test_support::HelperSandboxOptions;
using test_support::SANDBOX_SOCKET;
namespace fb = quillvane_capture::test;
namespace ptr = quillvane_platform_network::test_support::ptr;
using quillvane_platform_macos::topology_support::run_command_with_timeout;

constexpr const char* SERVICE_NAME = "api.example.com";
constexpr const char* CLIENT_ADDRESS = "192.0.2.2";
// The address the stub gives for SERVICE_NAME, and one no answer names; neither is local.
constexpr const char* NAMED_ADDRESS = "198.51.100.12";
constexpr const char* UNNAMED_ADDRESS = "198.51.100.13";
constexpr const char* STUB_QUESTION = "53.0.0.127.in-addr.arpa";
constexpr const char* UNNAMED_QUESTION = "13.100.51.198.in-addr.arpa";

sockaddr_in address_of(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Runs `body` on a thread inside the helper's network namespace and waits for it.
template <class Body>
void in_helper_namespace(const HelperSandbox& sandbox, Body body) {
    const std::string path = "/proc/" + std::to_string(sandbox.pid()) + "/ns/net";
    std::thread([&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "setns " << path << ": " << std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        body();
    }).join();
}

// The stub resolver on 127.0.0.53:53: SERVICE_NAME has NAMED_ADDRESS, every other question
// has no answer; the names it was asked are kept.
class LoopbackStub {
public:
    explicit LoopbackStub(const HelperSandbox& sandbox) {
        in_helper_namespace(sandbox, [this] {
            server_ = std::make_unique<ptr::NameServer>(
                std::array<std::uint8_t, 4>{127, 0, 0, 53}, 53,
                [this](const ptr::Bytes& query) -> std::optional<ptr::Bytes> {
                    const std::string name = ptr::question_name(query);
                    {
                        std::lock_guard lock(mutex_);
                        asked_.insert(name);
                    }
                    if (name == SERVICE_NAME) {
                        return ptr::answer(query, ptr::RCODE_NOERROR, {{{}, ptr::TYPE_A, {198, 51, 100, 12}}});
                    }
                    return ptr::answer(query, ptr::RCODE_NXDOMAIN, {});
                });
        });
    }
    bool ok() const { return server_ && server_->ok(); }
    bool asked(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return asked_.contains(name);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> asked_;
    std::unique_ptr<ptr::NameServer> server_;
};

// A program of the machine: asks the stub for SERVICE_NAME over lo from 127.0.0.1, then
// opens a connection to the named address and one to the unnamed address from
// CLIENT_ADDRESS (their SYNs leave through lo; nobody answers them).
void ask_the_stub_and_connect(const HelperSandbox& sandbox) {
    in_helper_namespace(sandbox, [] {
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in stub = address_of("127.0.0.53", 53);
        const fb::Bytes question = fb::dns_message(fb::dns_name(SERVICE_NAME), {}, false);
        ::sendto(dns, question.data(), question.size(), 0, reinterpret_cast<const sockaddr*>(&stub), sizeof stub);
        pollfd entry{dns, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 20000), 1) << "the stub did not answer";
        ::close(dns);
        for (const char* peer : {NAMED_ADDRESS, UNNAMED_ADDRESS}) {
            const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const sockaddr_in local = address_of(CLIENT_ADDRESS, 0);
            const sockaddr_in remote = address_of(peer, 443);
            EXPECT_EQ(::bind(tcp, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
            (void)::connect(tcp, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
            ::close(tcp);
        }
    });
}

struct CaptureCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

class LoopbackStubRoot : public testing::TestWithParam<CaptureCase> {};

TEST_P(LoopbackStubRoot, ExchangeWithTheStubGivesNoRowAndNoReverseLookup) {
    if (auto reason = test_support::helper_sandbox_unavailable()) GTEST_SKIP() << "skipped: " << *reason;
    const CaptureCase& c = GetParam();
    if (!c.args.empty() && !std::filesystem::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump is needed";
    HelperSandboxOptions options;
    options.binary = QUILLVANE_HELPER_BINARY;
    options.args = {"--socket", std::string(SANDBOX_SOCKET)};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.overlay_files = {{"/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n"},
                             {"/etc/hosts", "127.0.0.1 localhost\n"},
                             {"/etc/nsswitch.conf", "hosts: files dns\n"}};
    auto sandbox = HelperSandbox::start(std::move(options));
    ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
    ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();
    const std::string target = std::to_string(sandbox->pid());
    for (std::vector<std::string> command :
         {std::vector<std::string>{"ip", "addr", "add", "192.0.2.2/32", "dev", "lo"},
          std::vector<std::string>{"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}}) {
        command.insert(command.begin(), {"-t", target, "-n"});
        const auto done = run_command_with_timeout("nsenter", command, std::chrono::seconds(10));
        ASSERT_TRUE(done && done->status == 0) << (done ? done->stderr_bytes : "nsenter did not run");
    }
    LoopbackStub stub(*sandbox);
    ASSERT_TRUE(stub.ok());
    auto pull = [&](const std::string& tokens) {
        return json::parse(helper_exchange(*sandbox, SANDBOX_SOCKET, "PULL_FLOW_EVIDENCE " + tokens + "\n", true),
                           nullptr, false);
    };
    ASSERT_FALSE(pull("refresh_local").is_discarded());

    // A capture command's start is not announced: the program runs again until its named
    // flow is there and the unnamed one's reverse lookup has reached the stub. Lookups run
    // one at a time in the order their flows came, so by then a lookup of 127.0.0.53 (whose
    // flow came first) would have asked the stub too.
    json reply;
    bool named = false;
    const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
    while (!(named && stub.asked(UNNAMED_QUESTION)) && std::chrono::steady_clock::now() < deadline) {
        ask_the_stub_and_connect(*sandbox);
        reply = pull("");
        for (const auto& row : reply["evidences"]) {
            named =
                named || (row["endpoint"] == std::string(NAMED_ADDRESS) + ":443" && row["dns_name"] == SERVICE_NAME);
        }
    }
    ASSERT_TRUE(named) << reply.dump();
    ASSERT_TRUE(stub.asked(UNNAMED_QUESTION)) << "no reverse lookup of the unnamed flow reached the stub";
    EXPECT_FALSE(stub.asked(STUB_QUESTION)) << "the stub's own address was looked up";
    reply = pull("");
    for (const auto& row : reply["evidences"]) {
        const bool loopback = row["endpoint"].dump().find("127.") != std::string::npos ||
                              row["local_ip"].dump().find("127.") != std::string::npos;
        EXPECT_FALSE(loopback) << "a row of loopback traffic: " << row.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, LoopbackStubRoot,
                         testing::Values(CaptureCase{"native", {}},
                                         CaptureCase{"packet_command",
                                                     {"--capture-packet-command", "tcpdump -i any -U -w -"}}),
                         [](const testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillvane_capture_helper::loopback_stub_lab
