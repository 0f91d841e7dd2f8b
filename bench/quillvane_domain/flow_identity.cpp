// Cost of naming on the packet path: the identity class of a host name and the service
// candidate of a flow, both on the built-in catalog.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "quillvane_domain/identity.hpp"
#include "quillvane_naming/naming.hpp"
#include "quillvane_service_catalog/active_catalog_set.hpp"

namespace {

constexpr std::array<std::string_view, 6> HOSTS = {
    "rr4---sn-4g5e6nzz.googlevideo.com", "www.google.com", "audio-ak-spotify-com.akamaized.net",
    "api-gateway.example-shop.net",     "teams.microsoft.com", "d1234abcd.cloudfront.net",
};

void hostname_identity_class(benchmark::State& state) {
    (void)quillvane_service_catalog::active_matcher_catalog();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillvane_naming::hostname_identity_class(HOSTS[i++ % HOSTS.size()]));
    }
}
BENCHMARK(hostname_identity_class);

void service_candidate_from_signals(benchmark::State& state) {
    (void)quillvane_service_catalog::active_matcher_catalog();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillvane_domain::identity::service_candidate_from_signals(
            "142.250.1.1:443", std::string_view("Google"), 90, HOSTS[i++ % HOSTS.size()], std::nullopt));
    }
}
BENCHMARK(service_candidate_from_signals);

}  // namespace

BENCHMARK_MAIN();
