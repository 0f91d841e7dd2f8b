#include "quillvane_capture_helper/helper_runtime/collector/collector.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "quillvane_capture/packet.hpp"
#include "quillvane_platform_macos/topology_support.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

namespace name_lookups = quillvane_platform_network::name_lookups;
using quillvane_support::IpAddress;

namespace {

// The IP address of an AF_INET or AF_INET6 socket address; none for any other family.
std::optional<IpAddress> ip_of(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
        return IpAddress::v4(bytes);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<std::uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        return IpAddress::v6(bytes);
    }
    return std::nullopt;
}

struct FreeInterfaceAddresses {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The longest name DNS can carry, in its text form without the final dot.
constexpr std::size_t MAX_HOST_NAME_BYTES = 253;

bool is_ip_address_text(std::string_view text) { return IpAddress::parse(text).has_value(); }

bool has_control_character(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Calls `visit` with each line of tool output decoded as UTF-8 (invalid sequences
// replaced), split at "\n" with a "\r" before it dropped, until `visit` gives a name.
template <class Visit>
std::optional<std::string> first_line_name(std::string_view output, Visit&& visit) {
    const std::string text = quillvane_support::lossy_utf8(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (auto name = visit(line)) return name;
    }
    return std::nullopt;
}

}  // namespace

quillvane_support::Result<std::vector<InterfaceAddressEntry>> read_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return quillvane_support::error(std::string("getifaddrs failed: ") + std::strerror(errno));
    }
    std::unique_ptr<ifaddrs, FreeInterfaceAddresses> list(raw);
    std::vector<InterfaceAddressEntry> entries;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        entries.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", ip_of(entry->ifa_addr),
                           ip_of(entry->ifa_netmask)});
    }
    return entries;
}

LocalAddressSet local_addresses_from_entries(std::span<const InterfaceAddressEntry> entries) {
    LocalAddressSet set{"127.0.0.1", "::1", "localhost"};
    for (const auto& entry : entries) {
        if (entry.address) set.insert(entry.address->to_string());
    }
    return set;
}

LocalAddressSet collect_local_interface_addresses() {
    auto entries = read_interface_addresses();
    if (!entries) return local_addresses_from_entries({});
    return local_addresses_from_entries(*entries);
}

std::optional<std::string> reverse_dns_name_from_text(std::string_view text) {
    std::string_view name = quillvane_support::trim(text);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::string normalized = quillvane_capture::packet::normalize_host(name);
    // Brackets and blanks around the name may have hidden more final dots.
    while (!normalized.empty() && normalized.back() == '.') normalized.pop_back();
    if (normalized.empty() || normalized.size() > MAX_HOST_NAME_BYTES) return std::nullopt;
    // A name with white space, control characters or brackets inside is not a host name but
    // a piece of some other line; it must not reach the evidence as a label.
    if (has_control_character(normalized) || quillvane_support::find_whitespace(normalized) != std::string::npos ||
        normalized.find_first_of("[]") != std::string::npos) {
        return std::nullopt;
    }
    if (is_ip_address_text(normalized)) return std::nullopt;
    return normalized;
}

std::optional<std::string> parse_hosts_database_output(std::string_view output) {
    return first_line_name(output, [](std::string_view line) -> std::optional<std::string> {
        const auto fields = quillvane_support::split_whitespace(line);
        if (fields.size() < 2) return std::nullopt;
        if (!is_ip_address_text(quillvane_capture::packet::normalize_host(fields[0]))) return std::nullopt;
        return reverse_dns_name_from_text(fields[1]);
    });
}

std::optional<std::string> parse_host_pointer_output(std::string_view output) {
    constexpr std::string_view POINTER = " pointer ";
    bool seen_pointer = false;
    auto name = first_line_name(output, [&](std::string_view line) -> std::optional<std::string> {
        if (seen_pointer) return std::nullopt;
        const std::size_t at = line.find(POINTER);
        if (at == std::string_view::npos) return std::nullopt;
        seen_pointer = true;
        return reverse_dns_name_from_text(line.substr(at + POINTER.size()));
    });
    return name;
}

ReverseDnsOutcome resolve_reverse_dns_name_with_tools(std::string_view ip, const ReverseDnsTools& tools) {
    using quillvane_platform_macos::topology_support::CommandOutput;
    using quillvane_platform_macos::topology_support::run_command_with_timeout;
    using name_lookups::AskOutcome;
    using name_lookups::HostsDatabaseReply;
    using name_lookups::PointerReply;

    const std::string address = quillvane_capture::packet::normalize_host(ip);
    if (!is_ip_address_text(address)) return {};

    bool failed = false;
    std::optional<CommandOutput> database;
    const HostsDatabaseReply asked =
        tools.hosts_database ? tools.hosts_database(address, tools.timeout) : HostsDatabaseReply{};
    if (asked.outcome == AskOutcome::Answered) {
        // The tool's exit code as a wait status.
        database = CommandOutput{asked.exit_code << 8, asked.output, {}};
    } else if (asked.outcome == AskOutcome::NotAsked) {
        database = run_command_with_timeout(tools.hosts_database_program, {"hosts", address}, tools.timeout);
    }
    if (!database) {
        failed = true;
    } else if (database->status == 0) {
        if (auto name = parse_hosts_database_output(database->stdout_bytes)) return {std::move(name), false};
    }

    // The first host tool's time-out; what the question asked here used of it is gone.
    std::chrono::nanoseconds first_host_timeout = tools.timeout;
    if (tools.pointer_query) {
        const auto started = tools.now();
        const PointerReply reply = tools.pointer_query(*IpAddress::parse(address), tools.timeout);
        // A time-out stands for the host tool's, which the fallback tool would repeat.
        if (reply.outcome == AskOutcome::TimedOut) return {std::nullopt, true};
        if (reply.outcome == AskOutcome::Answered) {
            if (!reply.target) return {std::nullopt, failed};
            return {reverse_dns_name_from_text(*reply.target), failed};
        }
        // Left to the tool (a truncated answer): it asks the same question again within what
        // is left of the time it would have had for the whole question, so the lookup still
        // ends within three time-outs.
        first_host_timeout = std::max(std::chrono::nanoseconds::zero(),
                                      tools.timeout - (tools.now() - started));
    }
    std::optional<CommandOutput> host;
    for (std::size_t i = 0; i < tools.host_programs.size(); ++i) {
        host = run_command_with_timeout(tools.host_programs[i], {address}, i == 0 ? first_host_timeout : tools.timeout);
        if (host) break;
        failed = true;
    }
    if (!host) return {std::nullopt, true};
    if (host->status != 0) return {std::nullopt, failed};
    return {parse_host_pointer_output(host->stdout_bytes), failed};
}

ReverseDnsTools system_reverse_dns_tools() {
    ReverseDnsTools tools;
    tools.hosts_database = [](std::string_view address, std::chrono::nanoseconds timeout) {
        return name_lookups::hosts_database_by_address(address, timeout);
    };
    tools.pointer_query = [](const IpAddress& address, std::chrono::nanoseconds timeout) {
        return name_lookups::query_pointer(address, {std::nullopt, timeout});
    };
    return tools;
}

ReverseDnsOutcome resolve_reverse_dns_name_system(std::string_view ip) {
    static const ReverseDnsTools TOOLS = system_reverse_dns_tools();
    return resolve_reverse_dns_name_with_tools(ip, TOOLS);
}

}  // namespace quillvane_capture_helper::helper_runtime::collector
