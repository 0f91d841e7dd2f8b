/* The half of the adapter that speaks nDPI 4.2. The library is opened at run time with
   local symbols rather than linked: its own calls between its functions must never reach
   the adapter's functions of the same names. */
#include <dlfcn.h>
#include <string.h>

/* The detection module's own layout, for the packet state it keeps (below). */
#define NDPI_LIB_COMPILATION
#include <ndpi_api.h>

#include "bridge.h"

#define QV42_FUNCTIONS(X)                                                                                        \
    X(ndpi_init_detection_module)                                                                                \
    X(ndpi_set_protocol_detection_bitmask2)                                                                      \
    X(ndpi_finalize_initialization)                                                                              \
    X(ndpi_exit_detection_module)                                                                                \
    X(ndpi_detection_get_sizeof_ndpi_flow_struct)                                                                \
    X(ndpi_flow_malloc)                                                                                          \
    X(ndpi_flow_free)                                                                                            \
    X(ndpi_match_hostname_protocol)                                                                              \
    X(ndpi_match_host_subprotocol)                                                                               \
    X(ndpi_guess_host_protocol_id)                                                                               \
    X(ndpi_network_port_ptree_match)                                                                             \
    X(ndpi_network_ptree_match)                                                                                  \
    X(ndpi_get_proto_name)                                                                                       \
    X(ndpi_detection_process_packet)                                                                             \
    X(ndpi_get_flow_info)

static struct {
#define QV42_FIELD(name) __typeof__(&name) name;
    QV42_FUNCTIONS(QV42_FIELD)
#undef QV42_FIELD
} qv42;

static int qv42_state; /* 0 not tried, 1 ready, -1 failed */

/* 4.2 keeps pointers into the packet it inspects in the detection module's packet state and
   reads them again later: its host guess takes the addresses of whatever packet was
   inspected last, of any flow, from memory that may hold another packet by then or be gone.
   The state is cleared after every packet call, so nothing outside one reads a packet. The
   module is written only once 4.2 was seen to keep a packet where its header says: the
   state pointed at the IP header of a packet it was just handed. */
static _Atomic int qv42_packet_state_known;

static struct ndpi_packet_struct* qv42_packet_state(void* module) {
    return &((struct ndpi_detection_module_struct*)module)->packet;
}

static void qv42_forget_packet(void* module, const uint8_t* packet) {
    struct ndpi_packet_struct* state = qv42_packet_state(module);
    if (!qv42_packet_state_known) {
        if ((const void*)state->iph != (const void*)packet && (const void*)state->iphv6 != (const void*)packet) return;
        qv42_packet_state_known = 1;
    }
    /* All zero is the state of a module that has inspected nothing yet. */
    memset(state, 0, sizeof *state);
}

int qv42_open(void) {
    if (qv42_state != 0) return qv42_state > 0;
    qv42_state = -1;
    void* library = dlopen(QUILLVANE_SYSTEM_NDPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return 0;
#define QV42_LOOKUP(name)                                                \
    *(void**)(&qv42.name) = dlsym(library, #name);                      \
    if (qv42.name == NULL) {                                             \
        dlclose(library);                                                \
        return 0;                                                        \
    }
    QV42_FUNCTIONS(QV42_LOOKUP)
#undef QV42_LOOKUP
    /* Kept open for the life of the process: flows of it may live anywhere. */
    qv42_state = 1;
    return 1;
}

void* qv42_init_module(void) {
    struct ndpi_detection_module_struct* module = qv42.ndpi_init_detection_module(ndpi_no_prefs);
    if (module == NULL) return NULL;
    /* Without a detection bitmask 4.2 detects nothing. */
    NDPI_PROTOCOL_BITMASK all;
    NDPI_BITMASK_SET_ALL(all);
    qv42.ndpi_set_protocol_detection_bitmask2(module, &all);
    return module;
}

void qv42_finalize(void* module) { qv42.ndpi_finalize_initialization(module); }
void qv42_exit_module(void* module) { qv42.ndpi_exit_detection_module(module); }
uint32_t qv42_flow_size(void) { return qv42.ndpi_detection_get_sizeof_ndpi_flow_struct(); }
void* qv42_flow_malloc(size_t size) { return qv42.ndpi_flow_malloc(size); }
void qv42_flow_free(void* flow) { qv42.ndpi_flow_free(flow); }

int32_t qv42_match_hostname(void* module, void* flow, uint16_t master, char* name, uint32_t length) {
    return qv42.ndpi_match_hostname_protocol(module, flow, master, name, length);
}

uint16_t qv42_match_host_subprotocol(void* module, void* flow, char* name, uint32_t length, uint16_t master) {
    ndpi_protocol_match_result match;
    memset(&match, 0, sizeof match);
    return qv42.ndpi_match_host_subprotocol(module, flow, name, length, &match, master);
}

uint16_t qv42_guess_host(void* module, void* flow) {
    /* 4.2 guesses from the packet being inspected. A flow that has seen none has nothing to
       guess from, and neither has any flow while the module's packet state may be another's. */
    const struct ndpi_flow_struct* own = (const struct ndpi_flow_struct*)flow;
    if (!qv42_packet_state_known || (own->num_processed_pkts == 0 && !own->init_finished)) return 0;
    return qv42.ndpi_guess_host_protocol_id(module, flow);
}

uint16_t qv42_port_ptree(void* module, const struct in_addr* address, uint16_t port) {
    struct in_addr copy = *address;
    return qv42.ndpi_network_port_ptree_match(module, &copy, port);
}

uint16_t qv42_ptree(void* module, const struct in_addr* address) {
    struct in_addr copy = *address;
    return qv42.ndpi_network_ptree_match(module, &copy);
}

const char* qv42_proto_name(void* module, uint16_t id) { return qv42.ndpi_get_proto_name(module, id); }

struct qv42_verdict qv42_process_packet(void* module, void* flow, const uint8_t* packet, uint16_t length,
                                        uint64_t time_ms) {
    ndpi_protocol protocol = qv42.ndpi_detection_process_packet(module, flow, packet, length, time_ms);
    qv42_forget_packet(module, packet);
    const ndpi_confidence_t confidence = ((const struct ndpi_flow_struct*)flow)->confidence;
    struct qv42_verdict verdict;
    verdict.master_protocol = protocol.master_protocol;
    verdict.app_protocol = protocol.app_protocol;
    verdict.complete = confidence == NDPI_CONFIDENCE_DPI || confidence == NDPI_CONFIDENCE_DPI_CACHE;
    return verdict;
}

const char* qv42_flow_info(const void* flow, uint16_t master, uint16_t app) {
    ndpi_protocol protocol;
    memset(&protocol, 0, sizeof protocol);
    protocol.master_protocol = master;
    protocol.app_protocol = app;
    return qv42.ndpi_get_flow_info(flow, &protocol);
}
