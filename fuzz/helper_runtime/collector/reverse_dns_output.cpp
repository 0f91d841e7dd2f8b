// The output of the reverse-lookup tools (getent hosts and host), as arbitrary bytes: every
// name either parser accepts must be a usable host name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace collector = quillvane_capture_helper::helper_runtime::collector;

namespace {

void check_name(const std::optional<std::string>& name) {
    if (!name) return;
    const std::string& text = *name;
    if (text.empty() || text.size() > 253 || text.back() == '.') std::abort();
    if (quillvane_support::IpAddress::parse(text)) std::abort();
    if (quillvane_support::find_whitespace(text) != std::string::npos) std::abort();
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || (c >= 'A' && c <= 'Z')) std::abort();
    }
    // A name the rules accept is accepted again unchanged.
    if (collector::reverse_dns_name_from_text(text) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    check_name(collector::parse_hosts_database_output(output));
    check_name(collector::parse_host_pointer_output(output));
    check_name(collector::reverse_dns_name_from_text(output));
    return 0;
}
