// What the capture state takes from outside: the application's expected local address
// tokens, endpoint texts read back into hosts, and packet bytes with arbitrary address
// texts on the packet path, labelled by an nDPI stand-in whose answers and host names come
// from the input too. Checks the promises the callers rely on: the packet flow table and
// the endpoint label cache stay within their limits, and every nDPI flow is freed once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_capture/packet.hpp"
#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"
#include "quillvane_label/naming.hpp"
#include "quillvane_label/tests/stand_in/ndpi_stand_in.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/text.hpp"

namespace state = quillvane_capture_helper::helper_runtime::state;
using quillvane_support::IpAddress;

namespace {

namespace stand_in = quillvane_label::ndpi::stand_in;

stand_in::Control& fuzz_control() {
    static stand_in::Control control;
    return control;
}
using FuzzStandIn = stand_in::StandIn<fuzz_control>;

state::CaptureState& shared_state() {
    static state::CaptureState* instance = [] {
        state::StateEnvironment environment;
        environment.wall_ms = [] { return std::uint64_t{1'700'000'000'000}; };
        environment.monotonic_ns = [] { return std::uint64_t{1'000'000'000}; };
        // Never look names up while fuzzing: that would run tools and send queries off the machine.
        environment.reverse_dns = state::resolve_no_name;
        environment.local_addresses = [] {
            return state::LocalAddressSet{"127.0.0.1", "::1", "localhost", "192.0.2.2", "2001:db8::2"};
        };
        fuzz_control().flow_size = 32;
        fuzz_control().name(7, "NTP");
        fuzz_control().name(124, "YouTube");
        fuzz_control().name(5, "Some_Service");
        return new state::CaptureState(std::move(environment),
                                       *quillvane_label::ndpi::NDpiClassifier::from_functions(FuzzStandIn::functions()));
    }();
    return *instance;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 4096) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Tokens as a LOCAL_IP= list would carry them.
    std::vector<std::string> tokens;
    for (auto token : quillvane_support::split_whitespace(input)) tokens.emplace_back(token);
    const auto expected = state::normalize_expected_local_addresses(tokens);
    check(expected.size() <= state::MAX_EXPECTED_LOCAL_IPS);
    for (const auto& text : expected) {
        auto ip = IpAddress::parse(text);
        check(ip && !ip->is_loopback() && ip->to_string() == text);
    }
    const auto listed = state::interface_throughput_local_ips(expected, tokens);
    check(listed.size() <= state::MAX_THROUGHPUT_LOCAL_IPS);

    // Every endpoint the state writes reads back to its host.
    const std::string host = state::endpoint_host(input);
    (void)state::flow_key_remote_ip(input);
    if (auto ip = IpAddress::parse(host)) {
        const std::string text = ip->to_string();
        for (std::uint8_t l4_class = 0; l4_class < 4; ++l4_class) {
            const auto endpoint = state::format_evidence_endpoint(text, data[0], l4_class, data[0]);
            check(state::endpoint_host(endpoint) == text);
            check(state::flow_key_remote_ip(endpoint) == text);
        }
    }

    // A host name as nDPI may report it.
    if (auto hint = quillvane_label::naming::normalize_hostname_signal(input)) {
        check(!hint->empty() && !IpAddress::parse(*hint));
        for (char c : *hint) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && !(c >= 'A' && c <= 'Z'));
    }

    // The packet path with the input as packet bytes and as remote address text, at a packet
    // time that moves on by up to a minute per input, past the idle limits now and then.
    auto& capture = shared_state();
    auto& control = fuzz_control();
    static std::string info;
    info.assign(input.substr(0, std::min<std::size_t>(input.size(), 40)));
    control.packet_record.app_protocol = (data[0] & 0x30) == 0 ? 0 : (data[0] & 0x30) == 0x10 ? 7 : 124;
    control.packet_record.detection_state = data[0] >> 6;
    control.flow_info = info.c_str();
    static std::uint64_t packet_ms = 1'700'000'000'000;
    packet_ms += static_cast<std::uint64_t>(data[0]) * 250;
    const auto bytes = quillvane_support::ByteView(data + 1, size - 1);
    const std::uint8_t protocol = (data[0] & 3) == 0 ? 6 : (data[0] & 3) == 1 ? 17 : (data[0] & 3) == 2 ? 1 : 58;
    const std::string remote(input.substr(0, std::min<std::size_t>(input.size(), 48)));
    const std::uint16_t remote_port = (data[0] & 8) != 0 ? 123 : static_cast<std::uint16_t>(data[0] * 131);
    capture.observe_packet_flow_ref({"192.0.2.2", remote, bytes, packet_ms, static_cast<std::uint32_t>(size), 40000,
                                     remote_port, protocol});
    capture.observe_packet_flow_ref({remote, "2001:db8::2", bytes, packet_ms, static_cast<std::uint32_t>(size),
                                     remote_port, 33434, protocol});
    check(capture.packet_flows.size() <= 8192);
    check(capture.packet_endpoint_classifications.size() <= 3072);
    check(control.flows_allocated - control.flows_freed == capture.packet_flows.size());
    return 0;
}
