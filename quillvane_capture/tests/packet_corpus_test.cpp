// The packet library over real captures: every capture of the corpus is parsed without
// fault, and the names found in the known-traffic captures equal the tables recorded with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quillvane_capture/packet.hpp"
#include "support/capture_file_walker.hpp"
#include "support/frame_checks.hpp"

namespace quillvane_capture::packet {
namespace {

using quillvane_capture::test::CaptureFile;
using quillvane_capture::test::exercise_frame;
using quillvane_capture::test::read_capture_file;

// QUILLVANE_TESTDATA_DIR must be defined as a path string at compile time, and both tests join
// their paths onto it.
const std::filesystem::path TESTDATA = QUILLVANE_TESTDATA_DIR;

TEST(PacketCorpus, EveryCaptureParsesWithoutFault) {
    const auto corpus = TESTDATA / "pcap-corpus";
    // A missing corpus directory skips the test instead of failing it.
    if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no capture corpus at " << corpus;
    std::size_t files = 0, records = 0, parsed = 0, answers = 0, names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        // Entries that read_capture_file cannot read are passed over and left out of the file
        // count, so other files in the directory do not count toward the 700 below.
        auto file = read_capture_file(entry.path().string());
        if (!file) continue;
        ++files;
        for (const auto& record : file->records) {
            // Adds the capture's file name to any failure raised while its records are checked.
            SCOPED_TRACE(entry.path().filename().string());
            // parsed and tls_name each add one per record where they are set, while dns_answers
            // adds its whole count.
            auto summary = exercise_frame(record.linktype, {record.bytes.data(), record.bytes.size()});
            ++records;
            parsed += summary.parsed;
            answers += summary.dns_answers;
            names += summary.tls_name;
            // Stops at the first failure so that one fault does not repeat through every later
            // record and file.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // The corpus is large and varied; a parser that found nothing in it would be broken.
    EXPECT_GT(files, 700u);
    // More than a quarter of all records must yield a frame; with integer division, 10 records
    // need at least 3 parsed.
    EXPECT_GT(parsed, records / 4);
    EXPECT_GT(answers, 10u);
    // The totals go to stdout for inspection, and the TLS name count is reported but not checked.
    std::cout << "corpus: " << files << " files, " << records << " records, " << parsed << " parsed, " << answers
              << " DNS answers, " << names << " TLS server names\n";
}

// Empty lines, such as a final blank line, are dropped and the rest is sorted, so the tables
// compare as sets of lines whatever their order. A missing file yields an empty list.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The parameter is a file name under TESTDATA/captures.
class KnownCaptures : public ::testing::TestWithParam<const char*> {};

TEST_P(KnownCaptures, NamesEqualTheRecordedTables) {
    const auto dir = TESTDATA / "captures";
    auto file = read_capture_file((dir / GetParam()).string());
    if (!file) GTEST_SKIP() << "no capture " << GetParam();
    // A truncated capture would lose records and throw off the exact counts below.
    ASSERT_FALSE(file->truncated);
    std::vector<std::string> dns, tls;
    std::size_t parsed = 0;
    for (const auto& record : file->records) {
        // Runs the shared frame checks for their own assertions; the names are then taken from a
        // separate direct parse.
        exercise_frame(record.linktype, {record.bytes.data(), record.bytes.size()});
        auto frame = ParsedPacketFrame::from_linktype(record.linktype, {record.bytes.data(), record.bytes.size()});
        if (!frame) continue;
        ++parsed;
        // Each answer becomes "hostname<TAB>ip"; repeated answers are kept here and removed after
        // sorting.
        for (const auto& answer : frame->dns_answer_mappings()) dns.push_back(answer.hostname + "\t" + answer.ip);
        // Server names are not deduplicated, so the table must list one line for each ClientHello
        // that carries a name.
        if (auto name = frame->tls_server_name_mapping()) {
            std::ostringstream line;
            line << name->src_ip << '\t' << name->src_port << '\t' << name->dst_ip << '\t' << name->dst_port << '\t'
                 << name->server_name;
            tls.push_back(line.str());
        }
    }
    // Every record but the two ARP frames is IPv4 or IPv6.
    EXPECT_EQ(parsed, file->records.size() - 2);
    // All four parameter files are held to 356 parsed frames and to the same two tables, so each
    // must hold 358 records of the same traffic in a different link or file format.
    EXPECT_EQ(parsed, 356u);
    std::sort(dns.begin(), dns.end());
    // std::unique only removes adjacent repeats, so it depends on the sort above.
    dns.erase(std::unique(dns.begin(), dns.end()), dns.end());
    std::sort(tls.begin(), tls.end());
    EXPECT_EQ(dns, read_lines(dir / "dns-answers.tsv"));
    EXPECT_EQ(tls, read_lines(dir / "tls-server-names.tsv"));
}

INSTANTIATE_TEST_SUITE_P(Files, KnownCaptures,
                         ::testing::Values("linux-any-sll2.pcap", "linux-any-sll2.pcapng", "ethernet.pcap",
                                           "ethernet-nsec.pcap"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and '_', so
                             // "linux-any-sll2.pcap" becomes "linux_any_sll2_pcap".
                             std::string name = info.param;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

}  // namespace
}  // namespace quillvane_capture::packet
