// The stand-in as a shared library. Built three times: with every function
// (QUILLVANE_STAND_IN_FULL), without ndpi_get_proto_name (QUILLVANE_STAND_IN_NO_PROTO_NAME),
// and with the required functions only (QUILLVANE_STAND_IN_REQUIRED_ONLY).
#include "quillvane_label/tests/stand_in/ndpi_stand_in.hpp"

namespace {

using namespace quillvane_label::ndpi;
using namespace quillvane_label::ndpi::stand_in;

// The function-local static gives each built library its own block. It is created on first use and
// shared by the control accessor and every exported function.
Control& library_control() {
    static Control control;
    return control;
}
using S = StandIn<library_control>;

}  // namespace

// C linkage keeps the names unmangled so the loader can find them by name. Default visibility
// keeps them exported even when the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

// Its name matches CONTROL_SYMBOL. A test that looks it up reaches the same block the exported
// functions answer from.
EXPORT Control* quillvane_ndpi_stand_in_control() { return &library_control(); }

// Every export below passes its arguments unchanged to the matching StandIn function.
EXPORT void* ndpi_global_init() { return S::global_init(); }
EXPORT void ndpi_global_deinit(void* context) { S::global_deinit(context); }
EXPORT void* ndpi_init_detection_module(void* context) { return S::init_detection_module(context); }
EXPORT std::int32_t ndpi_finalize_initialization(void* module) { return S::finalize_initialization(module); }
EXPORT void ndpi_exit_detection_module(void* module) { S::exit_detection_module(module); }
// Reports Control::flow_size, which a test can change before the binding asks for it.
EXPORT std::uint32_t ndpi_detection_get_sizeof_ndpi_flow_struct() { return S::sizeof_flow_struct(); }
EXPORT void* ndpi_flow_malloc(std::size_t size) { return S::flow_malloc(size); }
EXPORT void ndpi_flow_free(void* flow) { S::flow_free(flow); }
EXPORT std::int32_t ndpi_match_hostname_protocol(void* module, void* flow, std::uint16_t master, char* name,
                                                 std::uint32_t length) {
    return S::match_hostname_protocol(module, flow, master, name, length);
}
EXPORT std::uint16_t ndpi_guess_host_protocol_id(void* module, void* flow) { return S::guess_host_protocol_id(module, flow); }
EXPORT std::uint16_t ndpi_network_port_ptree_match(void* module, const in_addr* address, std::uint16_t port) {
    return S::network_port_ptree_match(module, address, port);
}
EXPORT std::uint16_t ndpi_network_port_ptree6_match(void* module, const in6_addr* address, std::uint16_t port) {
    return S::network_port_ptree6_match(module, address, port);
}
EXPORT std::uint16_t ndpi_network_ptree_match(void* module, const in_addr* address) {
    return S::network_ptree_match(module, address);
}
EXPORT std::uint16_t ndpi_network_ptree6_match(void* module, const in6_addr* address) {
    return S::network_ptree6_match(module, address);
}
#ifndef QUILLVANE_STAND_IN_NO_PROTO_NAME
// Left out when QUILLVANE_STAND_IN_NO_PROTO_NAME is defined, so the loader finds no
// ndpi_get_proto_name symbol.
EXPORT const char* ndpi_get_proto_name(void* module, std::uint16_t id) { return S::get_proto_name(module, id); }
#endif

#ifndef QUILLVANE_STAND_IN_REQUIRED_ONLY
// This export and the three after it are left out when QUILLVANE_STAND_IN_REQUIRED_ONLY is
// defined.
EXPORT std::uint16_t ndpi_match_host_subprotocol(void* module, void* flow, char* name, std::uint32_t length,
                                                 abi::MatchResult* match, std::uint16_t master, std::uint8_t update) {
    return S::match_host_subprotocol(module, flow, name, length, match, master, update);
}
// Returns Control::packet_record by value.
EXPORT abi::ProtocolRecord ndpi_detection_process_packet(void* module, void* flow, const std::uint8_t* packet,
                                                         std::uint16_t length, std::uint64_t time_ms,
                                                         const void* input) {
    return S::detection_process_packet(module, flow, packet, length, time_ms, input);
}
EXPORT std::uint16_t ndpi_get_flow_appprotocol(const void* flow) { return S::get_flow_appprotocol(flow); }
EXPORT const char* ndpi_get_flow_info(const void* flow, const abi::ProtocolRecord* record) {
    return S::get_flow_info(flow, record);
}
#endif
