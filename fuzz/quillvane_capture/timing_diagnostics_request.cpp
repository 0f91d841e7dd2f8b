// Reads arbitrary text as the payload of the timing-diagnostics switch and as a command's
// decimal number; both must answer without fault, and what they read must agree with the
// text (a value only from digits, the switch only from its exact words).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillvane_capture/stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace stats = quillvane_capture::stats;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto request = stats::parse_timing_diagnostics_request(text);
    if (request.ttl_ms && text.find("TTL_MS=") == std::string_view::npos) std::abort();
    stats::TimingDiagnosticsSwitch timing;
    timing.set(request.enabled, request.ttl_ms, size);
    if (timing.enabled != request.enabled) std::abort();
    if (timing.enabled && (!timing.expires_at_ms || *timing.expires_at_ms <= size)) std::abort();

    if (const auto value = stats::parse_command_decimal(text)) {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) std::abort();
        if (*value == 0 && digits.find_first_not_of('0') != std::string_view::npos) std::abort();
    }
    return 0;
}
