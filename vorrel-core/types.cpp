/*
 * Gives the configuration enums display names and finds a plan's next TTL by scanning its 64-bit
 * words, starting with the word that holds the start TTL.
 */
#include "vorrel-core/types.hpp"

#include <bit>

namespace vorrel_core {

std::string_view to_string(Protocol protocol) {
    switch (protocol) {
        case Protocol::Icmp:
            return "Icmp";
        case Protocol::Udp:
            return "Udp";
        case Protocol::Tcp:
            return "Tcp";
    }
    // Reached only for a value outside the three enumerators, which is then named like Icmp.
    return "Icmp";
}

std::string_view to_string(PrivilegeMode mode) {
    return mode == PrivilegeMode::Privileged ? "Privileged" : "Unprivileged";
}

std::string_view to_string(MultipathStrategy strategy) {
    switch (strategy) {
        case MultipathStrategy::Classic:
            return "Classic";
        case MultipathStrategy::Paris:
            return "Paris";
        case MultipathStrategy::Dublin:
            return "Dublin";
    }
    return "Classic";
}

std::string_view to_string(IcmpExtensionParseMode mode) {
    return mode == IcmpExtensionParseMode::Enabled ? "Enabled" : "Disabled";
}

std::optional<TimeToLive> TtlPlan::next_at_or_after(TimeToLive from) const {
    for (unsigned word = from.value / 64; word < words.size(); ++word) {
        std::uint64_t bits = words[word];
        // Only the first word is masked, to drop TTLs below from: for from 70, word 1 keeps bits 6
        // and up, so TTLs 64 to 69 are skipped.
        if (word == from.value / 64u) bits &= ~std::uint64_t{0} << (from.value % 64);
        if (bits != 0) return TimeToLive(static_cast<std::uint8_t>(word * 64 + std::countr_zero(bits)));
    }
    return std::nullopt;
}

}  // namespace vorrel_core
