// Throughput of the per-flow tables on the packet path: DNS name inserts and lookups, and the
// per-second activity and confidence records, with the heap allocations each operation makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture/activity.hpp"
#include "quillvane_capture/confidence.hpp"
#include "quillvane_capture/dns_names.hpp"
#include "quillvane_support/address.hpp"

namespace {
std::atomic<std::uint64_t> ALLOCATIONS{0};
}  // namespace

void* operator new(std::size_t size) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using quillvane_capture::activity::FlowActivity;
using quillvane_capture::confidence::FlowConfidence;
using quillvane_capture::dns::AddressDnsNames;
using quillvane_capture::dns::interface_field;
using quillvane_capture::dns::NativeDnsKey;
using quillvane_capture::dns::NativeDnsNames;
using quillvane_support::IpAddress;

// Stands in for the naming rules' ranking: cheap, so the table's own cost shows.
std::uint8_t bench_identity_class(std::string_view name) { return name.size() % 4; }

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        static_cast<double>(ALLOCATIONS.load(std::memory_order_relaxed) - before), benchmark::Counter::kAvgIterations);
}

std::vector<std::string> address_texts(std::size_t count) {
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            texts.push_back("198.51." + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff));
        } else {
            texts.push_back("2001:db8:" + std::to_string(i % 9973) + "::" + std::to_string(i % 251 + 1));
        }
    }
    return texts;
}

const std::string NAMES[] = {"edge.example-cdn.test", "api.service.test", "media.video.test", "x.test"};

// New addresses all the time: every observation inserts a key, and every 4000 keys past
// the limit an eviction runs.
void BM_DnsNamesObserveNewKeys(benchmark::State& state) {
    const auto texts = address_texts(64 * 1024);
    AddressDnsNames table;
    std::uint64_t now = 1;
    std::size_t i = 0;
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        table.observe(std::string_view(texts[i % texts.size()]), NAMES[i % 4], now);
        ++i;
        now += 3;
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsNamesObserveNewKeys);

// The common case of DNS answers: the same names for the same addresses again.
void BM_DnsNamesObserveRepeat(benchmark::State& state) {
    const auto texts = address_texts(4096);
    AddressDnsNames table;
    std::uint64_t now = 1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (const auto& name : NAMES) table.observe(std::string_view(texts[i]), name, now);
    }
    std::size_t i = 0;
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        table.observe(std::string_view(texts[i % texts.size()]), NAMES[i % 4], now);
        ++i;
        ++now;
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsNamesObserveRepeat);

// A flow's name lookup by the remote address text, as a view, in a full table.
void BM_DnsNamesLookup(benchmark::State& state) {
    const auto texts = address_texts(16000);
    AddressDnsNames table;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t n = 0; n < 3; ++n) table.observe(std::string_view(texts[i]), NAMES[(i + n) % 4], 1000 + n);
    }
    std::size_t i = 0, found = 0;
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        auto name = table.lookup(std::string_view(texts[(i * 7919) % texts.size()]), 2000, bench_identity_class);
        found += name.has_value();
        benchmark::DoNotOptimize(name);
        ++i;
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
    if (found != i) state.SkipWithError("lookup missed a name");
}
BENCHMARK(BM_DnsNamesLookup);

// The native setup capture's table: an insert and a unique-name query per answer.
void BM_NativeDnsNamesObserveAndQuery(benchmark::State& state) {
    NativeDnsNames table;
    const auto iface = interface_field("en0");
    std::uint64_t now = 1;
    std::uint32_t i = 0;
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        const std::uint32_t slot = i % 20000;
        std::array<std::uint8_t, 4> answer{203, 0, static_cast<std::uint8_t>(slot >> 8), static_cast<std::uint8_t>(slot)};
        std::array<std::uint8_t, 4> client{192, 168, 1, static_cast<std::uint8_t>(slot % 7)};
        NativeDnsKey key{iface, IpAddress::v4(client), IpAddress::v4(answer)};
        table.observe(key, NAMES[i % 4], now);
        benchmark::DoNotOptimize(table.unique_name_at(key, now));
        ++i;
        ++now;
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeDnsNamesObserveAndQuery);

// One packet of an established flow: an activity record and a confidence sample, time
// moving forward by 0.1 ms per packet.
void BM_FlowActivityAndConfidenceRecord(benchmark::State& state) {
    FlowActivity activity;
    FlowConfidence confidence;
    std::uint64_t now_us = 1'700'000'000'000'000;
    activity.record(now_us / 1000, 1, 1500);
    confidence.record(now_us / 1000, 8);
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        activity.record(now_us / 1000, 1, 1500);
        confidence.record(now_us / 1000, 8);
        now_us += 100;
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowActivityAndConfidenceRecord);

// What one evidence row costs: prune, totals, score and category of a flow with a full window.
void BM_FlowRowValues(benchmark::State& state) {
    FlowActivity activity;
    FlowConfidence confidence;
    const std::uint64_t start = 1'700'000'000'000;
    for (std::uint64_t s = 0; s < 90; ++s) {
        activity.record(start + s * 1000, 10, 15000);
        confidence.record(start + s * 1000, static_cast<std::uint8_t>(s % 10));
    }
    const std::uint64_t now = start + 89 * 1000;
    const std::uint64_t before = ALLOCATIONS.load();
    for (auto _ : state) {
        activity.prune(now);
        confidence.prune(now);
        benchmark::DoNotOptimize(activity.totals(now));
        benchmark::DoNotOptimize(confidence.score(now));
        benchmark::DoNotOptimize(confidence.category(now));
    }
    report_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlowRowValues);

}  // namespace

BENCHMARK_MAIN();
