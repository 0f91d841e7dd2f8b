// A capture state for collector tests: its clocks move only when a test moves them and its
// interface reader gives what the test set, counting its calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace quillvane_capture_helper::test_support {

namespace state = helper_runtime::state;

inline constexpr std::uint64_t TEST_WALL_START_MS = 1'700'000'000'000;

struct TestMachine {
    std::atomic<std::uint64_t> wall_ms{TEST_WALL_START_MS};
    std::atomic<std::uint64_t> monotonic_ns{5'000'000'000};
    std::atomic<int> address_reads{0};
    std::mutex addresses_mutex;
    state::LocalAddressSet addresses{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};

    void set_addresses(state::LocalAddressSet set) {
        std::lock_guard lock(addresses_mutex);
        addresses = std::move(set);
    }
    void advance_ms(std::uint64_t ms) {
        wall_ms += ms;
        monotonic_ns += ms * 1'000'000;
    }
};

// The state of `machine` behind its mutex; the machine must outlive it.
inline state::SharedCaptureState make_test_state(TestMachine& machine) {
    state::StateEnvironment environment;
    environment.wall_ms = [&machine] { return machine.wall_ms.load(); };
    environment.monotonic_ns = [&machine] { return machine.monotonic_ns.load(); };
    environment.local_addresses = [&machine] {
        ++machine.address_reads;
        std::lock_guard lock(machine.addresses_mutex);
        return machine.addresses;
    };
    environment.reverse_dns = state::resolve_no_name;
    return *state::CaptureState::with_ndpi_classifier(std::move(environment));
}

}  // namespace quillvane_capture_helper::test_support
