// Flow evidence under names and addresses an outside machine chooses: DNS answers, TLS server
// names and observations with arbitrary texts, in any order. Checks what the evidence pull
// relies on: every entry matches its key, source codes say exactly whether a text is there,
// the remote-address index files exactly the entries with an address, and the cap holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillvane_capture_helper/helper_runtime/state/capture_state.hpp"

namespace state = quillvane_capture_helper::helper_runtime::state;

namespace {

std::uint64_t WALL_MS = 1'700'000'000'000;
std::uint64_t MONOTONIC_NS = 1'000'000'000;

state::CaptureState& shared_state() {
    static state::CaptureState* instance = [] {
        state::StateEnvironment environment;
        environment.wall_ms = [] { return WALL_MS; };
        environment.monotonic_ns = [] { return MONOTONIC_NS; };
        // Never look names up while fuzzing: that would run tools and send queries off the machine.
        environment.reverse_dns = state::resolve_no_name;
        environment.local_addresses = [] { return state::LocalAddressSet{"192.0.2.2", "2001:db8::2"}; };
        // A classifier that matches names with a digit, so labels come and go.
        environment.hostname_classifier = [](std::string_view, std::uint16_t,
                                             std::string_view candidate) -> std::optional<state::HostnameLabel> {
            if (candidate.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
            return state::HostnameLabel{std::string(candidate.substr(0, 8)),
                                        static_cast<std::uint8_t>(candidate.size() % 10)};
        };
        return new state::CaptureState(std::move(environment));
    }();
    return *instance;
}

void check(bool condition) {
    if (!condition) std::abort();
}

void check_source(const std::optional<std::string>& text, std::uint8_t source) {
    check(text.has_value() == (source != 2));
    check(source <= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || size > 2048) return 0;
    auto& capture = shared_state();
    const std::uint8_t op = data[0];
    const std::uint16_t port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const auto split = rest.find('|');
    const std::string_view first = rest.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view{} : rest.substr(split + 1);

    WALL_MS += op & 0x0F;
    MONOTONIC_NS += (op & 0x0F) * 1'000'000ULL;
    switch (op >> 6) {
        case 0: capture.observe_dns_answer_mapping(first, second); break;
        case 1: capture.observe_tls_server_name_mapping(first, "192.0.2.2", port, second, 443); break;
        default: {
            state::FlowObservationInput input;
            input.bytes = static_cast<std::uint32_t>(size);
            input.local_ip = (op & 0x10) ? "2001:db8::2" : "192.0.2.2";
            input.remote_ip = first;
            input.l4_class = static_cast<std::uint8_t>((op >> 4) & 3);
            input.protocol = input.l4_class == 0 ? 6 : input.l4_class == 1 ? 17 : input.l4_class == 2 ? 1 : 47;
            input.local_port = port;
            input.remote_port = 443;
            quillvane_capture_helper::helper_runtime::classification::PacketFlowClassification label;
            if (!second.empty()) {
                label = {std::string(second.substr(0, 16)), 0, static_cast<std::uint8_t>(op % 11), std::nullopt,
                         second.size() > 16 ? std::optional<std::string>(std::string(second.substr(16))) : std::nullopt};
                input.classification = &label;
            }
            capture.observe_flow_with_classification_at(input, WALL_MS, (op & 1) != 0);
            break;
        }
    }

    check(capture.flow_evidence.size() <= 4096);
    check(capture.tls_server_names.size() <= 16000);
    check(capture.reverse_dns_cache.size() <= 8192);
    // The whole-table checks cost a pass over up to 4096 flows: run them every 16th input.
    static std::uint64_t calls = 0;
    if (++calls % 16 != 0) return 0;
    std::size_t indexed = 0;
    for (const auto& [ip, keys] : capture.remote_ip_flow_keys) {
        check(!keys.empty());
        for (const auto& key : keys) {
            check(capture.flow_evidence.contains(key));
            check(state::flow_key_remote_ip(key.endpoint) == ip);
        }
        indexed += keys.size();
    }
    std::size_t with_address = 0;
    for (const auto& [key, e] : capture.flow_evidence) {
        check(e.endpoint == key.endpoint && e.local_ip == key.local_ip && e.local_port == key.local_port);
        check_source(e.dns_name, e.dns_name_source);
        check_source(e.tls_sni, e.tls_sni_source);
        check_source(e.ndpi_service, e.ndpi_source);
        if (e.hostname_classification) check(e.hostname_classification->key.host == state::endpoint_host(key.endpoint));
        if (state::flow_key_remote_ip(key.endpoint)) ++with_address;
    }
    check(indexed == with_address);
    return 0;
}
