// The half of the adapter that speaks this program's nDPI interface: each exported function
// calls the 4.2 half. Global contexts do not exist in 4.2, finalisation cannot fail there,
// and 4.2 keeps no IPv6 address tables: those answer as "nothing known".
#include <cstring>

#include "quillvane_label/ndpi42_adapter/bridge.h"
#include "quillvane_label/ndpi_abi.hpp"

namespace abi = quillvane_label::ndpi::abi;

namespace {
// The context handed out by ndpi_global_init; 4.2 has none of its own.
int GLOBAL_CONTEXT = 0;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* ndpi_global_init() { return qv42_open() != 0 ? &GLOBAL_CONTEXT : nullptr; }
EXPORT void ndpi_global_deinit(void*) {}
EXPORT void* ndpi_init_detection_module(void*) { return qv42_init_module(); }
EXPORT std::int32_t ndpi_finalize_initialization(void* module) {
    qv42_finalize(module);
    return 0;
}
EXPORT void ndpi_exit_detection_module(void* module) { qv42_exit_module(module); }
EXPORT std::uint32_t ndpi_detection_get_sizeof_ndpi_flow_struct() { return qv42_flow_size(); }
EXPORT void* ndpi_flow_malloc(std::size_t size) { return qv42_flow_malloc(size); }
EXPORT void ndpi_flow_free(void* flow) { qv42_flow_free(flow); }
EXPORT std::int32_t ndpi_match_hostname_protocol(void* module, void* flow, std::uint16_t master, char* name,
                                                 std::uint32_t length) {
    return qv42_match_hostname(module, flow, master, name, length);
}
// 4.2 always updates the flow's classification: the last argument has nothing to choose.
EXPORT std::uint16_t ndpi_match_host_subprotocol(void* module, void* flow, char* name, std::uint32_t length,
                                                 abi::MatchResult*, std::uint16_t master, std::uint8_t) {
    return qv42_match_host_subprotocol(module, flow, name, length, master);
}
EXPORT std::uint16_t ndpi_guess_host_protocol_id(void* module, void* flow) { return qv42_guess_host(module, flow); }
EXPORT std::uint16_t ndpi_network_port_ptree_match(void* module, const in_addr* address, std::uint16_t port) {
    return qv42_port_ptree(module, address, port);
}
EXPORT std::uint16_t ndpi_network_ptree_match(void* module, const in_addr* address) {
    return qv42_ptree(module, address);
}
EXPORT std::uint16_t ndpi_network_port_ptree6_match(void*, const in6_addr*, std::uint16_t) { return 0; }
EXPORT std::uint16_t ndpi_network_ptree6_match(void*, const in6_addr*) { return 0; }
EXPORT const char* ndpi_get_proto_name(void* module, std::uint16_t id) { return qv42_proto_name(module, id); }
EXPORT abi::ProtocolRecord ndpi_detection_process_packet(void* module, void* flow, const std::uint8_t* packet,
                                                         std::uint16_t length, std::uint64_t time_ms, const void*) {
    const qv42_verdict verdict = qv42_process_packet(module, flow, packet, length, time_ms);
    abi::ProtocolRecord record;
    std::memset(&record, 0, sizeof record);
    record.master_protocol = verdict.master_protocol;
    record.app_protocol = verdict.app_protocol;
    record.detection_state = verdict.complete != 0 ? 2 : 0;
    return record;
}
EXPORT const char* ndpi_get_flow_info(const void* flow, const abi::ProtocolRecord* record) {
    return qv42_flow_info(flow, record->master_protocol, record->app_protocol);
}
