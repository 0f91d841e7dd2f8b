/* The adapter's two halves meet here: the exported functions (which know only this
   program's interface) call these, which know only nDPI 4.2's. */
#ifndef QUILLVANE_NDPI42_BRIDGE_H
#define QUILLVANE_NDPI42_BRIDGE_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the system's nDPI 4.2 library and looks its functions up, once; 0 when that fails. */
int qv42_open(void);
/* A detection module with every protocol enabled; null on failure. */
void* qv42_init_module(void);
void qv42_finalize(void* module);
void qv42_exit_module(void* module);
uint32_t qv42_flow_size(void);
void* qv42_flow_malloc(size_t size);
void qv42_flow_free(void* flow);
int32_t qv42_match_hostname(void* module, void* flow, uint16_t master, char* name, uint32_t length);
uint16_t qv42_match_host_subprotocol(void* module, void* flow, char* name, uint32_t length, uint16_t master);
/* nDPI's host guess, which sees no packet but one of the flow's own: 0 for a fresh flow. */
uint16_t qv42_guess_host(void* module, void* flow);
uint16_t qv42_port_ptree(void* module, const struct in_addr* address, uint16_t port);
uint16_t qv42_ptree(void* module, const struct in_addr* address);
const char* qv42_proto_name(void* module, uint16_t id);

struct qv42_verdict {
    uint16_t master_protocol;
    uint16_t app_protocol;
    /* 1 when the flow's classification came from deep inspection. */
    int complete;
};
struct qv42_verdict qv42_process_packet(void* module, void* flow, const uint8_t* packet, uint16_t length,
                                        uint64_t time_ms);
const char* qv42_flow_info(const void* flow, uint16_t master, uint16_t app);

#ifdef __cplusplus
}
#endif

#endif
