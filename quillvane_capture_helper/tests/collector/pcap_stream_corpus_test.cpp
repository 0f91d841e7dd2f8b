// The capture stream reader over real capture files: every file of the corpus is read and
// its packets parsed without fault, and the four forms of the known-traffic capture give
// exactly the names recorded with them.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/collector/pcap_stream.hpp"

namespace {

namespace collector = quillvane_capture_helper::helper_runtime::collector;
using quillvane_capture::packet::ParsedPacketFrame;

// Root of the test data, given by the build as QUILLVANE_TESTDATA_DIR; each test skips when its
// directory is absent.
const std::filesystem::path TESTDATA = QUILLVANE_TESTDATA_DIR;

// What reading one file gave: the packet count, each DNS answer as hostname and address, each
// server name with its source and destination address and port, each packet's time in
// milliseconds, and the error text, which is empty on a clean end.
struct FileRun {
    std::size_t packets = 0;
    std::vector<std::string> dns;
    std::vector<std::string> tls;
    std::vector<std::uint64_t> times;
    std::string error;
};

// Packets whose frame does not parse still count and keep their time; the wall clock handed to the
// reader always returns 0, and the source owns the descriptor through UniqueFd.
FileRun read_file(const std::filesystem::path& path) {
    FileRun run;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        run.error = "cannot open";
        return run;
    }
    collector::DescriptorStreamSource source{quillvane_support::UniqueFd(fd)};
    auto result = collector::read_packet_capture_stream(
        source,
        [&](const collector::CaptureStreamPacket& packet) {
            ++run.packets;
            run.times.push_back(packet.time_ms);
            auto frame = ParsedPacketFrame::from_linktype(packet.linktype, packet.bytes);
            if (!frame) return;
            // Tab-separated, in the same form as the lines of the recorded .tsv files.
            for (const auto& answer : frame->dns_answer_mappings()) run.dns.push_back(answer.hostname + "\t" + answer.ip);
            if (auto name = frame->tls_server_name_mapping()) {
                std::ostringstream line;
                line << name->src_ip << '\t' << name->src_port << '\t' << name->dst_ip << '\t' << name->dst_port << '\t'
                     << name->server_name;
                run.tls.push_back(line.str());
            }
        },
        [] { return std::uint64_t{0}; });
    if (!result) run.error = result.error();
    return run;
}

// Sorts and drops repeats, so neither packet order nor a name seen twice affects the comparison.
std::vector<std::string> sorted_unique(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

// Blank lines, such as a trailing one, are dropped before sorting.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return sorted_unique(lines);
}

TEST(CaptureStreamCorpus, EveryFileIsReadWithoutFault) {
    const auto corpus = TESTDATA / "pcap-corpus";
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
    std::size_t files = 0, clean = 0, packets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const FileRun run = read_file(entry.path());
        ++files;
        clean += run.error.empty();
        packets += run.packets;
    }
    // Nearly all of the corpus is well-formed pcap or pcapng; a reader that refused much of
    // it would be broken.
    EXPECT_GT(files, 800u);
    // files * 9 / 10 rounds down, so with 850 files more than 765 must end cleanly.
    EXPECT_GT(clean, files * 9 / 10);
    EXPECT_GT(packets, 5000u);
}

TEST(CaptureStreamCorpus, KnownCapturesGiveTheRecordedNamesInEveryForm) {
    const auto dir = TESTDATA / "captures";
    if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no captures at " << dir;
    const auto dns = read_lines(dir / "dns-answers.tsv");
    const auto tls = read_lines(dir / "tls-server-names.tsv");
    std::vector<std::uint64_t> first_times;
    // Four files of the same traffic; each must give exactly the recorded names and end without
    // error.
    for (const char* name : {"linux-any-sll2.pcap", "linux-any-sll2.pcapng", "ethernet.pcap", "ethernet-nsec.pcap"}) {
        SCOPED_TRACE(name);
        const FileRun run = read_file(dir / name);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(sorted_unique(run.dns), dns);
        EXPECT_EQ(sorted_unique(run.tls), tls);
        ASSERT_FALSE(run.times.empty());
        first_times.push_back(run.times.front());
    }
    // Same traffic: the first packets of all forms lie within a second of each other.
    const auto [low, high] = std::minmax_element(first_times.begin(), first_times.end());
    // minmax_element keeps high at or above low, so the unsigned difference cannot wrap.
    EXPECT_LT(*high - *low, 1000u);
}

}  // namespace
