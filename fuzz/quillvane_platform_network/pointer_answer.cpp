// DNS answers to a PTR question, as arbitrary bytes: a target the reader gives is always one
// name in the host tool's text form (printable bytes, no white space, the final dot).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillvane_platform_network/name_lookups.hpp"

namespace name_lookups = quillvane_platform_network::name_lookups;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const auto reply = name_lookups::pointer_reply_from_answer(std::span(data, size));
    if (reply.outcome == name_lookups::AskOutcome::TimedOut) std::abort();
    if (reply.outcome == name_lookups::AskOutcome::NotAsked && reply.target) std::abort();
    if (!reply.target) return 0;
    const std::string& target = *reply.target;
    // A name is at most 255 bytes on the wire; each byte prints as at most four ("\DDD").
    if (target.empty() || target.back() != '.' || target.size() > 4 * 255 + 1) std::abort();
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7f) std::abort();
    }
    return 0;
}
