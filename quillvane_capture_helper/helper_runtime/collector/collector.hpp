// The machine's interface addresses, as the capture state, the flow-evidence command and the
// speed-test arming see them, and the system-tool reverse lookup of evidence flow addresses.
// On Linux getifaddrs also lists packet-socket entries; only AF_INET and AF_INET6 addresses
// count. The reverse lookup asks what `getent hosts` answers (the resolver's own order of
// files and DNS) first, then what the `host` tool answers; both questions are asked inside
// this process where it can give the tools' answers, and the tools run only where it cannot.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillvane_capture/speed_test.hpp"
#include "quillvane_platform_network/name_lookups.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/result.hpp"

namespace quillvane_capture_helper::helper_runtime::collector {

// Address texts in canonical form (dotted decimal, RFC 5952 without scope) and "localhost".
using LocalAddressSet = std::unordered_set<std::string>;

// The reader of the local address set, injected where tests must control the addresses.
using LocalAddressReader = std::function<LocalAddressSet()>;

// One enumerated interface entry; an address or netmask of another family is absent. The
// speed-test arming picks its on-link networks from these entries.
using InterfaceAddressEntry = quillvane_capture::speed_test::InterfaceAddressEntry;

// Every entry of the interface enumeration, in its order, interfaces that are down included;
// the error is "getifaddrs failed: {}" with the system's text.
quillvane_support::Result<std::vector<InterfaceAddressEntry>> read_interface_addresses();

// "127.0.0.1", "::1" and "localhost", plus the address of every entry that has one. The
// rest of 127.0.0.0/8 is the machine's own too: the state's on-device check knows it without
// a text for each address.
LocalAddressSet local_addresses_from_entries(std::span<const InterfaceAddressEntry> entries);

// The local address set of this machine: the three loopback entries alone when the
// enumeration fails (nothing is reported).
LocalAddressSet collect_local_interface_addresses();

// ---- reverse names of evidence flow addresses ----

// What the reverse lookup of one address gives: the name, and whether one of the tools
// gave no result (it timed out or could not be started).
struct ReverseDnsOutcome {
    std::optional<std::string> hostname;
    bool command_failed = false;

    friend bool operator==(const ReverseDnsOutcome&, const ReverseDnsOutcome&) = default;
};

// The tools the reverse lookup runs, in order, each with `timeout`.
struct ReverseDnsTools {
    // Run with "hosts" and the address; exit status 0 with a line "<address> <name> ..."
    // is an answer, anything else passes the question on to the host tools.
    std::string hosts_database_program = "/usr/bin/getent";
    // Run with the address as the only argument, each in turn while the previous one gave
    // no result; a name without "/" is looked up on the search path.
    std::vector<std::string> host_programs = {"/usr/bin/host", "host"};
    std::chrono::nanoseconds timeout = std::chrono::seconds(3);
    // The clock that tells how much of the time-out a question asked here used.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

    // The same two questions asked in this process, each with `timeout`, before any tool: an
    // answer or a time-out stands for the tool's; NotAsked starts the tool. Empty: the tools
    // alone.
    std::function<quillvane_platform_network::name_lookups::HostsDatabaseReply(std::string_view address,
                                                                               std::chrono::nanoseconds timeout)>
        hosts_database;
    std::function<quillvane_platform_network::name_lookups::PointerReply(const quillvane_support::IpAddress& address,
                                                                         std::chrono::nanoseconds timeout)>
        pointer_query;
};

// The production tools with both questions asked in this process first: the hosts database
// on the process-wide lookup threads, the PTR question over UDP to the configured name servers.
ReverseDnsTools system_reverse_dns_tools();

// The reverse name of `ip` from `system_reverse_dns_tools()`: at most three questions or tool
// runs of 3 seconds each, so up to about 9 seconds. Blocks; called
// only by the state's reverse-DNS worker. A text that is not an IP address gives no name
// and no failure without running anything.
ReverseDnsOutcome resolve_reverse_dns_name_system(std::string_view ip);

// The same lookup with the given tools.
ReverseDnsOutcome resolve_reverse_dns_name_with_tools(std::string_view ip, const ReverseDnsTools& tools);

// A host name as the lookup accepts it from tool output: trimmed, every trailing "."
// removed, normalised like every host text, at most 253 bytes, no control character,
// white space or bracket inside, and not an IP address text. None otherwise.
std::optional<std::string> reverse_dns_name_from_text(std::string_view text);

// The name of the first line of `getent hosts` output that is an address followed by a
// usable name (lines that give none are skipped); none when no line does.
std::optional<std::string> parse_hosts_database_output(std::string_view output);

// The name after the first " pointer " of the first line of `host` output that holds one;
// none when that name is unusable or no line holds " pointer ".
std::optional<std::string> parse_host_pointer_output(std::string_view output);

}  // namespace quillvane_capture_helper::helper_runtime::collector
