// The binary interface of the nDPI functions this program calls in a library it loads at run
// time: the function types, and the layout of the records passed across it. No nDPI header
// is included anywhere in the binding; a library built against another nDPI release must
// export these functions with exactly these types (ndpi_global_init being the marker of the
// interface), or be wrapped by one that does.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace quillvane_label::ndpi::abi {

// The protocol record returned by packet inspection. Only the two protocol ids and the
// detection state are read; the rest belongs to the library.
struct ProtocolRecord {
    std::uint16_t master_protocol;
    std::uint16_t app_protocol;
    std::uint8_t unread[44];
    // 2 and 3 mean that detection is complete.
    std::uint32_t detection_state;
};
static_assert(offsetof(ProtocolRecord, master_protocol) == 0);
static_assert(offsetof(ProtocolRecord, app_protocol) == 2);
static_assert(offsetof(ProtocolRecord, detection_state) == 48);
static_assert(sizeof(ProtocolRecord) == 52);

// Where a host-name match reports its details; handed over zero-filled and not read back.
struct MatchResult {
    alignas(8) std::uint8_t bytes[64];
};
static_assert(sizeof(MatchResult) == 64);

extern "C" {
using GlobalInit = void*();
using GlobalDeinit = void(void* context);
using InitDetectionModule = void*(void* context);
// 0 means success.
using FinalizeInitialization = std::int32_t(void* module);
using ExitDetectionModule = void(void* module);
using SizeofFlowStruct = std::uint32_t();
using FlowMalloc = void*(std::size_t size);
using FlowFree = void(void* flow);
using MatchHostnameProtocol = std::int32_t(void* module, void* flow, std::uint16_t master_protocol, char* name,
                                           std::uint32_t name_length);
using MatchHostSubprotocol = std::uint16_t(void* module, void* flow, char* name, std::uint32_t name_length,
                                           MatchResult* match, std::uint16_t master_protocol,
                                           std::uint8_t update_flow_classification);
using GuessHostProtocolId = std::uint16_t(void* module, void* flow);
// Addresses and ports in network byte order.
using NetworkPortPtreeMatch = std::uint16_t(void* module, const in_addr* address, std::uint16_t port);
using NetworkPortPtree6Match = std::uint16_t(void* module, const in6_addr* address, std::uint16_t port);
using NetworkPtreeMatch = std::uint16_t(void* module, const in_addr* address);
using NetworkPtree6Match = std::uint16_t(void* module, const in6_addr* address);
using GetProtoName = const char*(void* module, std::uint16_t protocol_id);
// `input_info` is always null here.
using DetectionProcessPacket = ProtocolRecord(void* module, void* flow, const std::uint8_t* packet,
                                              std::uint16_t length, std::uint64_t time_ms, const void* input_info);
using GetFlowAppProtocol = std::uint16_t(const void* flow);
using GetFlowInfo = const char*(const void* flow, const ProtocolRecord* record);
}

}  // namespace quillvane_label::ndpi::abi
