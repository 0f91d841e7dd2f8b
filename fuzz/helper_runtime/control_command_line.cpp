// One CONTROL_FAST command line with an arbitrary payload, served on a capture state whose
// packet source runs (so windows can be armed, read and cancelled), the reply read and
// dropped. The first byte picks the command word.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/active_probes/active_probes.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

using namespace quillvane_capture_helper::helper_runtime;

namespace {

constexpr std::array<std::string_view, 8> WORDS = {
    "PULL_HELPER_STATS",        "PULL_HELPER_VERSION",       "SET_SERVICE_CATALOG",
    "SET_HELPER_TIMING_DIAGNOSTICS", "ARM_SPEED_TEST_CAPTURE", "READ_SPEED_TEST_CAPTURE",
    "CANCEL_SPEED_TEST_CAPTURE", "IPC_PING",
};

// Shared clock read by the environment lambdas on every call; it only grows, since each input adds
// data[0] * 37 ms, e.g. a first byte of 255 moves it on by 9435 ms.
std::uint64_t WALL_MS = 1'700'000'000'000;

SharedHelperContext make_context() {
    state::StateEnvironment environment;
    environment.wall_ms = [] { return WALL_MS; };
    // Monotonic time is derived from the same wall value, so both clocks move together; 1.7e12 ms
    // times 1e6 is about 1.7e18 ns, which still fits in 64 bits.
    environment.monotonic_ns = [] { return WALL_MS * 1'000'000; };
    environment.local_addresses = [] { return collector::LocalAddressSet{"127.0.0.1", "192.0.2.10"}; };
    environment.reverse_dns = state::resolve_no_name;
    auto made = CaptureState::with_ndpi_classifier(std::move(environment));
    if (!made) std::abort();
    (void)state::with_capture_state(*made, [](CaptureState& s) { s.begin_packet_command_capture_session(4242); });
    auto context = std::make_shared<HelperRuntimeContext>();
    context->state = *made;
    context->interface_addresses =
        []() -> quillvane_support::Result<std::vector<collector::InterfaceAddressEntry>> {
        return std::vector<collector::InterfaceAddressEntry>{
            {"eth0", quillvane_support::IpAddress::parse("192.0.2.10").value(),
             quillvane_support::IpAddress::parse("255.255.255.0").value()},
        };
    };
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 60000) {
        return 0;
    }
    // Built on the first input and reused, so what one command leaves behind, such as an armed
    // window or a catalog, carries into later inputs.
    static const SharedHelperContext CONTEXT = make_context();
    // Time moves so that windows open, end and expire across inputs.
    WALL_MS += data[0] * 37;

    // data[0] % 8 picks the word, e.g. 13 gives index 5, READ_SPEED_TEST_CAPTURE; the line is that
    // word, one space, then the remaining size - 1 bytes, possibly none.
    std::string line(WORDS[data[0] % WORDS.size()]);
    line += ' ';
    line.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    int ends[2];
    // The socket pair stands in for a client connection; if it cannot be made, the input is
    // skipped.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return 0;
    }
    (void)active_probes::dispatch_command_line(ends[0], CONTEXT, line);
    ::close(ends[0]);
    // The write end is already closed, so recv returns 0 once the reply is drained; an error also
    // ends the loop.
    char buffer[4096];
    while (::recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ::close(ends[1]);
    return 0;
}
