// Drives the DNS name table and the per-flow activity and confidence histories with
// arbitrary sequences of operations, names and times (clocks that jump both ways), and checks
// the bounds and orderings every reader relies on.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_capture/activity.hpp"
#include "quillvane_capture/confidence.hpp"
#include "quillvane_capture/dns_names.hpp"
#include "quillvane_support/byte_view.hpp"

namespace {

using quillvane_capture::activity::FlowActivity;
using quillvane_capture::confidence::FlowConfidence;
using quillvane_capture::dns::AddressDnsNames;

// Aborting makes the fuzzer record a crash for any broken invariant.
void require(bool ok) {
    if (!ok) std::abort();
}

// Gives lookup a fixed class computed from the name: an empty name gets 7, any other name gets its
// first byte mod 5, so "a" (97) gets 2.
std::uint8_t fuzz_identity_class(std::string_view name) { return name.empty() ? 7 : static_cast<std::uint8_t>(name[0] % 5); }

// Requires the key count to stay within its bound, and each key to hold 1 to DNS_NAMES_PER_KEY
// names. Times must never decrease along a key's list and must not pass newest_seen_ms, and no
// name may repeat within a key.
void check(const AddressDnsNames& table) {
    require(table.size() <= quillvane_capture::dns::DNS_NAMES_MAX_KEYS);
    for (const auto& [key, names] : table.entries()) {
        require(!names.empty() && names.size() <= quillvane_capture::dns::DNS_NAMES_PER_KEY);
        for (std::size_t i = 0; i < names.size(); ++i) {
            require(names[i].observed_at_ms <= table.newest_seen_ms());
            if (i > 0) require(names[i - 1].observed_at_ms <= names[i].observed_at_ms);
            for (std::size_t j = i + 1; j < names.size(); ++j) require(names[i].name != names[j].name);
        }
    }
}

// Requires at most ACTIVITY_WINDOW_SECS + 1 buckets, with strictly increasing seconds that never
// pass newest_second. Any bucket implies a last-seen time.
void check(const FlowActivity& a) {
    const auto& buckets = a.buckets();
    require(buckets.size() <= quillvane_capture::activity::ACTIVITY_WINDOW_SECS + 1);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        require(buckets[i].second <= a.newest_second());
        if (i > 0) require(buckets[i - 1].second < buckets[i].second);
    }
    require(buckets.empty() || a.last_seen_ms().has_value());
}

// Requires the sample count to stay within its bound, every stored kind to be below KIND_NONE, and
// seconds to be strictly increasing.
void check(const FlowConfidence& c) {
    const auto& samples = c.samples();
    require(samples.size() <= quillvane_capture::confidence::CONFIDENCE_MAX_SAMPLES);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        require(samples[i].kind < quillvane_capture::confidence::KIND_NONE);
        if (i > 0) require(samples[i - 1].second < samples[i].second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is read as records of one op byte followed by a big-endian 16-bit delta. The loop
    // ends at the first record that cannot be read whole.
    quillvane_support::ByteReader in(quillvane_support::ByteView(data, size));
    AddressDnsNames names;
    FlowActivity activity;
    FlowConfidence confidence;
    std::uint64_t clock = 0;

    while (true) {
        auto op = in.u8();
        auto delta = in.u16be();
        if (!op || !delta) break;
        // Mostly forward in time, sometimes far back, sometimes a big jump ahead.
        const std::uint64_t d = *delta;
        // The top two op bits move the clock: 0 adds d, 1 goes back d*1000 and stops at 0, 2 adds
        // d*100, 3 adds d*60000. For example, with d=5 and clock 3000, case 1 gives 0.
        switch (*op >> 6) {
            case 0: clock += d; break;
            case 1: clock = clock > d * 1000 ? clock - d * 1000 : 0; break;
            case 2: clock += d * 100; break;
            default: clock += d * 60000; break;
        }
        // The low four bits pick one of 16 keys, "k0" to "k15", so operations often land on the
        // same key.
        const std::string key = "k" + std::to_string(*op & 0x0f);
        // Bits 4 and 5 choose the operation: observe, lookup and prune, record, or read and maybe
        // prune.
        switch ((*op >> 4) & 0x03) {
            case 0: {
                auto length = in.u8();
                if (!length) break;
                // The name length is the byte mod 24, so 0 to 23. If too few bytes remain, an
                // empty name is observed.
                auto text = in.bytes(*length % 24);
                std::string name = text ? std::string(text->as_chars()) : std::string();
                names.observe(std::string_view(key), name, clock);
                break;
            }
            case 1: {
                // A successful lookup means the key must still have a name list. Pruning at half
                // the clock then tests removal against a cutoff that lags behind the clock.
                auto found = names.lookup(std::string_view(key), clock, fuzz_identity_class);
                if (found) require(names.names_of(std::string_view(key)) != nullptr);
                names.prune(clock / 2);
                break;
            }
            case 2: {
                activity.record(clock, static_cast<std::uint32_t>(d << 16), d << 48);
                // Kinds 0 to 11 are offered here, and check() requires every stored kind to be
                // below KIND_NONE.
                confidence.record(clock, static_cast<std::uint8_t>(*op % 12));
                break;
            }
            default: {
                // The 5-second totals may never exceed the 30-second totals. A score, when
                // present, is at most 100 and exists exactly when the category is not KIND_NONE.
                const auto totals = activity.totals(clock);
                require(totals.packets_5s <= totals.packets_30s && totals.bytes_5s <= totals.bytes_30s);
                const auto score = confidence.score(clock);
                require(!score || *score <= 100);
                const auto category = confidence.category(clock);
                require(category <= quillvane_capture::confidence::KIND_NONE);
                require(score.has_value() == (category != quillvane_capture::confidence::KIND_NONE));
                // Only odd ops prune both histories at the current clock.
                if (*op & 1) {
                    activity.prune(clock);
                    confidence.prune(clock);
                }
                break;
            }
        }
        // All three tables are checked after every operation, not only at the end.
        check(names);
        check(activity);
        check(confidence);
    }
    return 0;
}
