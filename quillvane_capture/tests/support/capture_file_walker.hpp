// A minimal pcap and pcapng record walker for tests over capture files: it gives every packet
// record with its link type, and says when the file's framing is damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillvane_capture::test {

struct CaptureRecord {
    std::int32_t linktype = 0;
    std::uint64_t timestamp_ms = 0;
    std::vector<std::uint8_t> bytes;
};

struct CaptureFile {
    std::vector<CaptureRecord> records;
    // True when the walk stopped at damaged framing (the records before it are kept).
    bool truncated = false;
};

// Reads a whole pcap (either byte order, micro- or nanoseconds) or pcapng file; none when the
// file cannot be read or has neither format's magic.
std::optional<CaptureFile> read_capture_file(const std::string& path);

}  // namespace quillvane_capture::test
