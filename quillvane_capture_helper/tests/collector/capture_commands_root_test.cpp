// The real helper with capture commands in a private namespace: the known-traffic captures,
// moved to the present, fed through --capture-packet-command give evidence rows with the
// recorded DNS and TLS server names in every file form; the status follows the command;
// a restart request ends the command's whole process group and starts a new session.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane_capture/tests/support/frame_builder.hpp"
#include "quillvane_capture_helper/tests/support/helper_sandbox.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_support/byte_view.hpp"

namespace quillvane_capture_helper {
namespace {

using nlohmann::json;
using test_support::helper_exchange;
using test_support::HelperSandbox;
using test_support::HelperSandboxOptions;
using test_support::SANDBOX_SOCKET;

const std::filesystem::path CAPTURES = std::filesystem::path(QUILLVANE_TESTDATA_DIR) / "captures";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
void set32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// The little-endian capture `bytes` with every packet time moved by the same whole number
// of seconds, so that its first packet lies at `now_s`.
std::string moved_to(std::string bytes, std::uint64_t now_s) {
    if (get32(bytes, 0) == 0x0A0D0D0A) {
        std::vector<std::uint64_t> units;  // per interface: timestamp units per second
        std::optional<std::int64_t> shift;
        for (std::size_t at = 0; at + 12 <= bytes.size();) {
            const std::uint32_t type = get32(bytes, at);
            const std::uint32_t length = get32(bytes, at + 4);
            if (type == 0x0A0D0D0A) units.clear();
            if (type == 1) {
                std::uint64_t per_second = 1'000'000;
                for (std::size_t opt = at + 16; opt + 4 <= at + length - 4;) {
                    std::uint16_t code = 0, size = 0;
                    std::memcpy(&code, bytes.data() + opt, 2);
                    std::memcpy(&size, bytes.data() + opt + 2, 2);
                    if (code == 0) break;
                    if (code == 9) {
                        per_second = 1;
                        for (int i = 0; i < (bytes[opt + 4] & 0x7F); ++i) per_second *= 10;
                    }
                    opt += 4 + ((size + 3u) & ~3u);
                }
                units.push_back(per_second);
            }
            if (type == 6) {
                const std::uint64_t per_second = units.at(get32(bytes, at + 8));
                std::uint64_t t = (std::uint64_t{get32(bytes, at + 12)} << 32) | get32(bytes, at + 16);
                if (!shift) shift = static_cast<std::int64_t>(now_s) - static_cast<std::int64_t>(t / per_second);
                t += static_cast<std::uint64_t>(*shift) * per_second;
                set32(bytes, at + 12, static_cast<std::uint32_t>(t >> 32));
                set32(bytes, at + 16, static_cast<std::uint32_t>(t));
            }
            at += length;
        }
        return bytes;
    }
    std::optional<std::uint32_t> shift;
    for (std::size_t at = 24; at + 16 <= bytes.size(); at += 16 + get32(bytes, at + 8)) {
        if (!shift) shift = static_cast<std::uint32_t>(now_s) - get32(bytes, at);
        set32(bytes, at, get32(bytes, at) + *shift);
    }
    return bytes;
}

std::uint64_t now_s() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Rows the known traffic must give: endpoint -> (DNS name, TLS server name).
std::map<std::string, std::pair<std::string, std::string>> expected_rows() {
    std::map<std::string, std::string> dns;
    std::istringstream dns_lines(read_file(CAPTURES / "dns-answers.tsv"));
    for (std::string name, ip; dns_lines >> name >> ip;) dns[ip] = name;
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::istringstream tls_lines(read_file(CAPTURES / "tls-server-names.tsv"));
    for (std::string src, src_port, dst, dst_port, name; tls_lines >> src >> src_port >> dst >> dst_port >> name;) {
        const std::string endpoint = dst.find(':') != std::string::npos ? "[" + dst + "]:" + dst_port : dst + ":" + dst_port;
        rows[endpoint] = {dns.at(dst), name};
    }
    return rows;
}

class CaptureCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) {
            GTEST_SKIP() << "capture command tests skipped: " << *reason;
        }
        if (!std::filesystem::is_directory(CAPTURES)) GTEST_SKIP() << "no captures at " << CAPTURES;
    }

    static HelperSandbox start(const std::string& command, const std::string& capture,
                               std::vector<std::string> more_args = {},
                               std::vector<std::pair<std::string, std::string>> more_files = {},
                               std::vector<int> ignored_signals = {}) {
        HelperSandboxOptions options;
        options.ignored_signals = std::move(ignored_signals);
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = {"--socket", std::string(SANDBOX_SOCKET), "--capture-packet-command", command};
        options.args.insert(options.args.end(), more_args.begin(), more_args.end());
        options.files = {{"/tmp/capture", capture}};
        options.files.insert(options.files.end(), more_files.begin(), more_files.end());
        auto sandbox = HelperSandbox::start(std::move(options));
        if (!sandbox) {
            ADD_FAILURE() << sandbox.error();
            std::abort();
        }
        EXPECT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();
        return std::move(*sandbox);
    }

    static json pull(const HelperSandbox& sandbox, const std::string& tokens = "") {
        const std::string reply = helper_exchange(sandbox, SANDBOX_SOCKET, "PULL_FLOW_EVIDENCE " + tokens + "\n", true);
        return json::parse(reply, nullptr, false);
    }

    // Pulls until `done` holds for a reply (bounded); gives the last reply.
    template <class Done>
    static json pull_until(const HelperSandbox& sandbox, Done done) {
        json reply;
        const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        do {
            reply = pull(sandbox);
            if (!reply.is_discarded() && done(reply)) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "no such reply; last: " << reply.dump();
        return reply;
    }

    // The client's addresses on the helper's loopback, so its flows have a local side.
    static void add_client_addresses(const HelperSandbox& sandbox) {
        const std::string target = std::to_string(sandbox.pid());
        for (const char* address : {"192.0.2.2/32", "2001:db8::2/128"}) {
            auto added = quillvane_platform_macos::topology_support::run_command_with_timeout(
                "nsenter", {"-t", target, "-n", "ip", "addr", "add", address, "dev", "lo"}, std::chrono::seconds(10));
            ASSERT_TRUE(added && added->status == 0) << (added ? added->stderr_bytes : "nsenter did not run");
        }
    }

    // The process group of the helper's capture child (the shell that runs the command).
    static std::optional<pid_t> capture_child(const HelperSandbox& sandbox) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(sandbox.pid()) + "/task")) {
            std::ifstream children(task.path() / "children");
            for (pid_t pid; children >> pid;) return pid;
        }
        return std::nullopt;
    }
};

std::map<std::string, std::pair<std::string, std::string>> named_rows(const json& reply) {
    std::map<std::string, std::pair<std::string, std::string>> rows;
    for (const auto& row : reply["evidences"]) {
        if (!row["tls_sni"].is_string()) continue;
        rows[row["endpoint"]] = {row["dns_name"].is_string() ? row["dns_name"].get<std::string>() : "",
                                 row["tls_sni"].get<std::string>()};
    }
    return rows;
}

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// The program names of the processes of `group` that have not ended (a zombie has ended;
// who reaps it is no matter here).
std::multiset<std::string> live_members(pid_t group) {
    std::multiset<std::string> members;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Read with one call: a process that ends meanwhile fails the read (a stream would
        // throw).
        const quillvane_support::UniqueFd file(::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
        char buffer[1024];
        const ssize_t got = file ? ::read(file.get(), buffer, sizeof buffer) : -1;
        if (got <= 0) continue;
        const std::string stat(buffer, static_cast<std::size_t>(got));
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        int parent = 0;
        int process_group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &process_group) != 3) continue;
        if (process_group == group && state != 'Z') members.insert(stat.substr(open + 1, close - open - 1));
    }
    return members;
}

// Waits until no process of `group` runs any more; false when one still runs at the bound.
bool wait_until_gone(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
    while (!live_members(group).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(CaptureCommandsTest, KnownCapturesGiveTheRecordedNamesInEveryForm) {
    const auto expected = expected_rows();
    ASSERT_EQ(expected.size(), 20u);
    for (const char* file : {"linux-any-sll2.pcap", "linux-any-sll2.pcapng", "ethernet.pcap", "ethernet-nsec.pcap"}) {
        SCOPED_TRACE(file);
        auto sandbox = start("cat /tmp/capture; sleep 600", moved_to(read_file(CAPTURES / file), now_s()));
        pull_until(sandbox, [](const json& r) { return r["capture_status"]["packet"]["state"] == "running"; });
        const auto old_child = capture_child(sandbox);
        ASSERT_TRUE(old_child.has_value());
        ASSERT_TRUE(group_alive(*old_child));

        // The addresses were not local when the file was first read: a refresh with a
        // restart reads it again as a new session.
        add_client_addresses(sandbox);
        const json restarted = pull(sandbox, "refresh_local restart_capture RESTART_REASON=topology_changed");
        EXPECT_EQ(restarted["capture_status"]["last_packet_restart_reason"], "topology_changed");
        const json reply = pull_until(sandbox, [&](const json& r) {
            return r["interface_throughput"]["capture_session_id"] == 2 && named_rows(r).size() == expected.size();
        });
        EXPECT_EQ(named_rows(reply), expected);
        EXPECT_EQ(reply["capture_status"]["packet"]["state"], "running");
        EXPECT_EQ(reply["capture_status"]["packet_restart_pending"], false);
        const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        while (group_alive(*old_child) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(group_alive(*old_child)) << "the whole process group of the first command is gone";
        const auto new_child = capture_child(sandbox);
        ASSERT_TRUE(new_child.has_value());
        EXPECT_NE(*new_child, *old_child);
    }
}

// The capture command's end with the helper needs no recorded traffic: one frame is fed.
class CaptureCommandEnd : public CaptureCommandsTest {
protected:
    void SetUp() override {
        if (auto reason = test_support::helper_sandbox_unavailable()) {
            GTEST_SKIP() << "capture command tests skipped: " << *reason;
        }
    }

    // A classic pcap file of one Ethernet frame (a DNS answer over UDP) taken at `seconds`.
    static std::string one_frame_capture(std::uint64_t seconds) {
        namespace fb = quillvane_capture::test;
        const fb::Bytes frame = fb::ethernet(
            0x0800, fb::ipv4({192, 0, 2, 53}, {192, 0, 2, 2}, 17,
                             fb::udp(53, 40000, fb::dns_message(fb::dns_name("api.example.com"), {}))));
        fb::Bytes file;
        for (const std::uint32_t field : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 1u}) fb::put32le(file, field);
        for (const std::uint32_t field : {static_cast<std::uint32_t>(seconds), 0u, static_cast<std::uint32_t>(frame.size()),
                                          static_cast<std::uint32_t>(frame.size())}) {
            fb::put32le(file, field);
        }
        fb::append(file, frame);
        return std::string(file.begin(), file.end());
    }
};

// SIGTERM (a service manager's stop), SIGINT (Ctrl-C), SIGHUP (a closed terminal) and SIGQUIT
// (Ctrl-\) end the helper, but the capture command leads a process group of its own that
// none of them reaches: the helper ends that whole group first, says so, and then ends by the
// signal. Killed outright, the helper cannot act: the kernel kills the command it started
// (the shell, here replaced by the waiting tool).
TEST_F(CaptureCommandEnd, TheCaptureCommandEndsWithTheHelper) {
    struct Case {
        int signal;
        const char* command;
        const char* line;
    };
    const Case cases[] = {
        {SIGTERM, "cat /tmp/capture; sleep 600", "quillvane_capture_helper stopped by SIGTERM"},
        {SIGINT, "cat /tmp/capture; sleep 600", "quillvane_capture_helper stopped by SIGINT"},
        {SIGHUP, "cat /tmp/capture; sleep 600", "quillvane_capture_helper stopped by SIGHUP"},
        {SIGQUIT, "cat /tmp/capture; sleep 600", "quillvane_capture_helper stopped by SIGQUIT"},
        {SIGKILL, "cat /tmp/capture; exec sleep 600", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::sigabbrev_np(c.signal));
        auto sandbox = start(c.command, one_frame_capture(now_s()));
        pull_until(sandbox, [](const json& r) { return r["capture_status"]["packet"]["state"] == "running"; });
        const auto group = capture_child(sandbox);
        ASSERT_TRUE(group.has_value());
        // The command has fed the capture and waits: the shell and its sleep, or the sleep
        // that took the shell's place.
        const std::multiset<std::string> waiting =
            c.signal == SIGKILL ? std::multiset<std::string>{"sleep"} : std::multiset<std::string>{"sh", "sleep"};
        const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        while (live_members(*group) != waiting && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(live_members(*group), waiting);

        ASSERT_EQ(::kill(sandbox.pid(), c.signal), 0);
        EXPECT_EQ(sandbox.wait_exit(), std::nullopt);
        const auto status = sandbox.wait_status();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        if (c.line != nullptr) {
            EXPECT_TRUE(sandbox.wait_for_stderr_line(c.line, std::chrono::milliseconds(0)).has_value())
                << sandbox.stderr_text();
        }
        EXPECT_TRUE(wait_until_gone(*group)) << "the command's process group outlived the helper";
        // What a failure left running must not outlive the test.
        if (!live_members(*group).empty()) ::kill(-*group, SIGKILL);
    }
}

// Started by nohup, the helper keeps SIGHUP ignored: a closed terminal ends neither the helper
// nor its command, and SIGTERM still ends both as usual.
TEST_F(CaptureCommandEnd, AHangUpIgnoredAtStartStaysIgnored) {
    auto sandbox = start("cat /tmp/capture; sleep 600", one_frame_capture(now_s()), {}, {}, {SIGHUP});
    pull_until(sandbox, [](const json& r) { return r["capture_status"]["packet"]["state"] == "running"; });
    const auto group = capture_child(sandbox);
    ASSERT_TRUE(group.has_value());
    const std::multiset<std::string> waiting{"sh", "sleep"};
    const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
    while (live_members(*group) != waiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(live_members(*group), waiting);

    ASSERT_EQ(::kill(sandbox.pid(), SIGHUP), 0);
    // A signal that is not ignored is handled before the helper can answer again.
    const json reply = pull(sandbox);
    EXPECT_EQ(reply["capture_status"]["packet"]["state"], "running") << reply.dump();
    EXPECT_EQ(live_members(*group), waiting);

    ASSERT_EQ(::kill(sandbox.pid(), SIGTERM), 0);
    EXPECT_EQ(sandbox.wait_exit(), std::nullopt);
    const auto status = sandbox.wait_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    const auto stop_line = sandbox.wait_for_stderr_line("quillvane_capture_helper stopped by SIGTERM",
                                                         std::chrono::milliseconds(0));
    EXPECT_TRUE(stop_line.has_value()) << sandbox.stderr_text();
    EXPECT_EQ(sandbox.stderr_text().find("stopped by SIGHUP"), std::string::npos) << sandbox.stderr_text();
    EXPECT_TRUE(wait_until_gone(*group)) << "the command's process group outlived the helper";
    if (!live_members(*group).empty()) ::kill(-*group, SIGKILL);
}

TEST_F(CaptureCommandsTest, CommandThatEndsIsRecordedAsRestarting) {
    auto sandbox = start("cat /tmp/capture", moved_to(read_file(CAPTURES / "ethernet.pcap"), now_s()));
    const json reply = pull_until(sandbox, [](const json& r) {
        return r["capture_status"]["packet"]["state"] == "restarting";
    });
    const auto& packet = reply["capture_status"]["packet"];
    EXPECT_EQ(packet["last_error"], "packet capture stream ended: exit_status=exit status: 0");
    EXPECT_GE(packet["consecutive_failures"].get<int>(), 1);
    EXPECT_GE(packet["next_retry_delay_secs"].get<int>(), 1);
    EXPECT_EQ(reply["capture_status"]["text"]["state"], "disabled");
}

// The README's examples, run live on the helper's loopback: tcpdump as the packet command,
// and tcpdump's text as the text command (with the packet command seeing TCP only, so the
// name can only come from the text).
TEST_F(CaptureCommandsTest, ReadmeExamplesNameALiveFlow) {
    if (!std::filesystem::exists("/usr/bin/tcpdump") || !std::filesystem::exists("/usr/bin/socat")) {
        GTEST_SKIP() << "tcpdump and socat are needed";
    }
    namespace fb = quillvane_capture::test;
    const std::vector<fb::DnsRecord> answers = {{{0xC0, 0x0C}, 1, 1, fb::a_data({198, 51, 100, 12})}};
    const fb::Bytes dns = fb::dns_message(fb::dns_name("api.example.com"), answers);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"packet command", {"--capture-packet-command", "tcpdump -i any -U -w -"}},
        {"text command",
         {"--capture-packet-command", "tcpdump -i any -U -w - tcp", "--capture-command",
          "tcpdump -l -n -vv -i any port 53"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperSandboxOptions options;
        options.binary = QUILLVANE_HELPER_BINARY;
        options.args = {"--socket", std::string(SANDBOX_SOCKET)};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.files = {{"/tmp/dns-answer", std::string(dns.begin(), dns.end())}};
        auto sandbox = HelperSandbox::start(std::move(options));
        ASSERT_TRUE(sandbox.has_value()) << sandbox.error();
        ASSERT_TRUE(sandbox->wait_for_stderr_line("connection lanes:").has_value()) << sandbox->stderr_text();
        add_client_addresses(*sandbox);
        const std::string target = std::to_string(sandbox->pid());
        auto in_namespace = [&](std::vector<std::string> command) {
            command.insert(command.begin(), {"-t", target, "-n"});
            return quillvane_platform_macos::topology_support::run_command_with_timeout("nsenter", command,
                                                                                         std::chrono::seconds(10));
        };
        // Packets to the server leave through the loopback device, where tcpdump sees them.
        ASSERT_TRUE(in_namespace({"ip", "route", "add", "198.51.100.0/24", "dev", "lo"}));
        pull(*sandbox, "refresh_local");
        // tcpdump's start is not announced: send the answer and a connection attempt again
        // until the flow carries the name.
        json reply;
        bool named = false;
        const auto deadline = std::chrono::steady_clock::now() + test_support::HANG_GUARD;
        while (!named && std::chrono::steady_clock::now() < deadline) {
            in_namespace({"socat", "-u", "OPEN:" + sandbox->outside("/tmp/dns-answer").string(),
                          "UDP4-SENDTO:127.0.0.1:40000,sourceport=53"});
            in_namespace({"socat", "-u", "/dev/null", "TCP4:198.51.100.12:443,bind=192.0.2.2,connect-timeout=0.2"});
            reply = pull(*sandbox);
            for (const auto& row : reply["evidences"]) {
                named = named || (row["endpoint"] == "198.51.100.12:443" && row["dns_name"] == "api.example.com");
            }
        }
        EXPECT_TRUE(named) << reply.dump();
    }
}

// With the adapter over Debian's nDPI, the TLS flows of the known traffic carry the labels
// that nDPI's own reader gives the same file.
TEST_F(CaptureCommandsTest, WithNdpiTlsFlowsCarryTheLabelsOfNdpiReader) {
#ifndef QUILLVANE_NDPI_ADAPTER
    GTEST_SKIP() << "the nDPI adapter is not built (Debian's libndpi 4.2 is not installed)";
#else
    if (!std::filesystem::exists("/usr/bin/ndpiReader")) GTEST_SKIP() << "ndpiReader (libndpi-bin) is needed";
    const auto file = CAPTURES / "ethernet.pcap";
    auto reader = quillvane_platform_macos::topology_support::run_command_with_timeout(
        "/usr/bin/ndpiReader", {"-i", file.string(), "-v", "2"}, std::chrono::seconds(60));
    ASSERT_TRUE(reader && reader->status == 0) << (reader ? reader->stderr_bytes : "ndpiReader did not run");
    // "TCP 192.0.2.2:46280 <-> 198.51.100.10:443 [proto: 91.124/TLS.YouTube]..." gives
    // 198.51.100.10:443 -> YouTube; a flow of TLS alone gives TLS.
    std::map<std::string, std::string> expected;
    std::istringstream lines(reader->stdout_bytes);
    for (std::string line; std::getline(lines, line);) {
        const auto tcp = line.find("TCP ");
        const auto arrow = line.find(" <-> ");
        const auto proto = line.find(" [proto: ");
        if (tcp == std::string::npos || arrow == std::string::npos || proto == std::string::npos) continue;
        const std::string server = line.substr(arrow + 5, proto - arrow - 5);
        const auto slash = line.find('/', proto);
        std::string name = line.substr(slash + 1, line.find(']', slash) - slash - 1);
        if (!name.starts_with("TLS")) continue;
        if (const auto dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
        std::replace(name.begin(), name.end(), '_', ' ');
        expected[server] = name;
    }
    ASSERT_EQ(expected.size(), 20u) << reader->stdout_bytes;

    auto sandbox = start("cat /tmp/capture; sleep 600", moved_to(read_file(file), now_s()),
                         {"--ndpi-lib", "/tmp/ndpi-adapter.so"}, {{"/tmp/ndpi-adapter.so", read_file(QUILLVANE_NDPI_ADAPTER)}});
    pull_until(sandbox, [](const json& r) { return r["capture_status"]["packet"]["state"] == "running"; });
    add_client_addresses(sandbox);
    pull(sandbox, "refresh_local restart_capture RESTART_REASON=topology_changed");
    auto labels = [](const json& reply) {
        std::map<std::string, std::string> found;
        for (const auto& row : reply["evidences"]) {
            if (row["tls_sni"].is_string() && row["ndpi_service"].is_string()) found[row["endpoint"]] = row["ndpi_service"];
        }
        return found;
    };
    const json reply = pull_until(sandbox, [&](const json& r) {
        return r["interface_throughput"]["capture_session_id"] == 2 && labels(r).size() == expected.size();
    });
    EXPECT_EQ(labels(reply), expected);
    for (const auto& row : reply["evidences"]) {
        if (!row["tls_sni"].is_string()) continue;
        EXPECT_EQ(row["ndpi_source"], "ndpi") << row.dump();
        EXPECT_EQ(row["ndpi_confidence_enum"], "NDPI_CONFIDENCE_DPI") << row.dump();
    }
    EXPECT_EQ(sandbox.stderr_text().find("nDPI"), std::string::npos) << sandbox.stderr_text();
#endif
}

}  // namespace
}  // namespace quillvane_capture_helper
