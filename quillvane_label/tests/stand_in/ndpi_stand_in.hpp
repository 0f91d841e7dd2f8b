// A stand-in for the nDPI library: the functions the binding calls, answering from a control
// block that a test sets and reads (answers, the calls made, flows allocated and freed).
// Built into small shared libraries that the loader opens, and usable in process through
// `StandIn<...>::functions()`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quillvane_label/ndpi.hpp"

namespace quillvane_label::ndpi::stand_in {

// call() drops records once 64 are stored and call_count stays at 64, so a test that checks the
// call sequence sees only the first 64 calls.
inline constexpr std::size_t MAX_CALLS = 64;
// name() ignores any registration after 16 entries.
inline constexpr std::size_t MAX_NAMES = 16;
// The exported function that gives a library's control block.
inline constexpr const char* CONTROL_SYMBOL = "quillvane_ndpi_stand_in_control";

// One id-to-name entry for get_proto_name. At most 63 characters are copied, so the
// zero-initialised last byte always ends the string.
struct ProtocolName {
    std::uint16_t id = 0;
    char name[64] = {};
};

// Shared between a test and the StandIn functions. The functions read the first group to choose
// their return values and write the second group, so a test sets answers before the binding runs
// and reads the record afterwards.
struct Control {
    // Answers.
    bool global_init_fails = false;
    bool init_module_fails = false;
    // Returned as it is by finalize_initialization.
    std::int32_t finalize_result = 0;
    // Reported by sizeof_flow_struct. It is also the number of bytes zeroed() inspects in the flow
    // passed to the host-match functions and to the first packet.
    std::uint32_t flow_size = 96;
    // When set, flow_malloc returns null without counting an allocation.
    bool flow_malloc_fails = false;
    ProtocolName names[MAX_NAMES] = {};
    // Number of entries in names that are in use; get_proto_name searches only these.
    std::size_t name_count = 0;
    // Returned by copy from every detection_process_packet call.
    abi::ProtocolRecord packet_record = {};
    // This and flow_info are returned whatever flow is passed; flow_info is null unless a test
    // sets it.
    std::uint16_t flow_appprotocol = 0;
    const char* flow_info = nullptr;
    // This and the five ids below are the fixed answers, one for each lookup function.
    std::uint16_t host_subprotocol_id = 0;
    std::uint16_t guess_id = 0;
    std::uint16_t port_ptree_id = 0;
    std::uint16_t ptree_id = 0;
    std::uint16_t port_ptree6_id = 0;
    std::uint16_t ptree6_id = 0;

    // What the binding did.
    const char* calls[MAX_CALLS] = {};
    // calls holds the pointers given to call(), not copies of the text.
    std::size_t call_count = 0;
    // Counts each flow_malloc call that is not made to fail.
    std::uint32_t flows_allocated = 0;
    // Counts every flow_free call, a null flow included.
    std::uint32_t flows_freed = 0;
    // Counts detection_process_packet calls; only the first call also checks flow_was_zeroed.
    std::uint32_t packets = 0;
    std::uint64_t last_packet_time_ms = 0;
    std::uint16_t last_packet_length = 0;
    // Each host-match call overwrites this, and so does the first packet, so it holds the most
    // recent check.
    bool flow_was_zeroed = false;
    // Holds at most 255 bytes of the last hostname, always ending in a NUL.
    char last_hostname[256] = {};
    // The length that was passed, or 0xFFFFFFFF when the byte at name[length] is not a NUL.
    std::uint32_t last_hostname_length = 0;
    // An IPv4 lookup writes 4 bytes and an IPv6 lookup writes 16, so after an IPv4 call bytes
    // 4..15 still hold the earlier address.
    std::uint8_t last_address[16] = {};
    // Copied byte for byte, in the byte order the caller passed.
    std::uint16_t last_port = 0;

    // For example, name(7, "http") fills the next free slot with id 7. Each slot is written once
    // because name_count only grows, so the zero after the copied text is always there.
    void name(std::uint16_t id, std::string_view text) {
        if (name_count >= MAX_NAMES) return;
        names[name_count].id = id;
        std::memcpy(names[name_count].name, text.data(), std::min(text.size(), sizeof names[0].name - 1));
        ++name_count;
    }
    // Stores the pointer only, so `what` must outlive the Control; StandIn always passes string
    // literals.
    void call(const char* what) {
        if (call_count < MAX_CALLS) calls[call_count++] = what;
    }
};

using ControlAccess = Control*();

namespace impl {

// Returns true when all `size` bytes are zero, and also when size is 0. The flow must have at
// least `size` readable bytes.
inline bool zeroed(const void* flow, std::uint32_t size) {
    const auto* bytes = static_cast<const unsigned char*>(flow);
    for (std::uint32_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace impl

// The functions over the control block that `Get` gives.
template <Control& (*Get)()>
struct StandIn {
    static void* global_init() {
        Get().call("ndpi_global_init");
        return Get().global_init_fails ? nullptr : static_cast<void*>(&Get());
    }
    static void global_deinit(void*) { Get().call("ndpi_global_deinit"); }
    static void* init_detection_module(void*) {
        Get().call("ndpi_init_detection_module");
        return Get().init_module_fails ? nullptr : static_cast<void*>(&Get().names);
    }
    static std::int32_t finalize_initialization(void*) {
        Get().call("ndpi_finalize_initialization");
        return Get().finalize_result;
    }
    static void exit_detection_module(void*) { Get().call("ndpi_exit_detection_module"); }
    // sizeof_flow_struct, flow_malloc, flow_free, get_proto_name, detection_process_packet and the
    // get_flow functions never appear in calls.
    static std::uint32_t sizeof_flow_struct() { return Get().flow_size; }
    // The memory is filled with 0xA5, so a flow the binding forgets to clear fails the zeroed()
    // check.
    static void* flow_malloc(std::size_t size) {
        if (Get().flow_malloc_fails) return nullptr;
        void* flow = std::malloc(size);
        // Not zero: the binding must clear it.
        if (flow != nullptr) std::memset(flow, 0xA5, size);
        ++Get().flows_allocated;
        return flow;
    }
    // The free is counted before std::free, which does nothing for null.
    static void flow_free(void* flow) {
        ++Get().flows_freed;
        std::free(flow);
    }
    // Always returns 0.
    static std::int32_t match_hostname_protocol(void*, void* flow, std::uint16_t, char* name, std::uint32_t length) {
        Get().call("ndpi_match_hostname_protocol");
        remember_host(flow, name, length);
        return 0;
    }
    // The MatchResult, the master id and the flag are ignored.
    static std::uint16_t match_host_subprotocol(void*, void* flow, char* name, std::uint32_t length, abi::MatchResult*,
                                                std::uint16_t, std::uint8_t) {
        Get().call("ndpi_match_host_subprotocol");
        remember_host(flow, name, length);
        return Get().host_subprotocol_id;
    }
    static std::uint16_t guess_host_protocol_id(void*, void*) {
        Get().call("ndpi_guess_host_protocol_id");
        return Get().guess_id;
    }
    // Records the 4 address bytes and the port.
    static std::uint16_t network_port_ptree_match(void*, const in_addr* address, std::uint16_t port) {
        Get().call("ndpi_network_port_ptree_match");
        remember_address(address, 4, port);
        return Get().port_ptree_id;
    }
    static std::uint16_t network_port_ptree6_match(void*, const in6_addr* address, std::uint16_t port) {
        Get().call("ndpi_network_port_ptree6_match");
        remember_address(address, 16, port);
        return Get().port_ptree6_id;
    }
    // Records neither the address nor anything else beyond the call itself.
    static std::uint16_t network_ptree_match(void*, const in_addr*) {
        Get().call("ndpi_network_ptree_match");
        return Get().ptree_id;
    }
    static std::uint16_t network_ptree6_match(void*, const in6_addr*) {
        Get().call("ndpi_network_ptree6_match");
        return Get().ptree6_id;
    }
    // Searches the entries in order, so with duplicate ids the first entry wins. An unknown id
    // gives null.
    static const char* get_proto_name(void*, std::uint16_t id) {
        const Control& c = Get();
        for (std::size_t i = 0; i < c.name_count; ++i) {
            if (c.names[i].id == id) return c.names[i].name;
        }
        return nullptr;
    }
    // The packet bytes and the last pointer are ignored. Because of the post-increment, only the
    // first call samples the flow, and later packets keep that result.
    static abi::ProtocolRecord detection_process_packet(void*, void* flow, const std::uint8_t*, std::uint16_t length,
                                                        std::uint64_t time_ms, const void*) {
        Control& c = Get();
        if (c.packets++ == 0) c.flow_was_zeroed = impl::zeroed(flow, c.flow_size);
        c.last_packet_length = length;
        c.last_packet_time_ms = time_ms;
        return c.packet_record;
    }
    static std::uint16_t get_flow_appprotocol(const void*) { return Get().flow_appprotocol; }
    static const char* get_flow_info(const void*, const abi::ProtocolRecord*) { return Get().flow_info; }

    // Every function, the optional ones included.
    static NDpiFunctions functions() {
        // Fills every member, so in-process tests get the full set even though the library builds
        // may leave some symbols out.
        NDpiFunctions f;
        f.global_init = &global_init;
        f.global_deinit = &global_deinit;
        f.init_detection_module = &init_detection_module;
        f.finalize_initialization = &finalize_initialization;
        f.exit_detection_module = &exit_detection_module;
        f.sizeof_flow_struct = &sizeof_flow_struct;
        f.flow_malloc = &flow_malloc;
        f.flow_free = &flow_free;
        f.match_hostname_protocol = &match_hostname_protocol;
        f.match_host_subprotocol = &match_host_subprotocol;
        f.guess_host_protocol_id = &guess_host_protocol_id;
        f.network_port_ptree_match = &network_port_ptree_match;
        f.network_port_ptree6_match = &network_port_ptree6_match;
        f.network_ptree_match = &network_ptree_match;
        f.network_ptree6_match = &network_ptree6_match;
        f.get_proto_name = &get_proto_name;
        f.detection_process_packet = &detection_process_packet;
        f.get_flow_appprotocol = &get_flow_appprotocol;
        f.get_flow_info = &get_flow_info;
        return f;
    }

private:
    // Reads name[length], so the caller's buffer must hold at least length+1 bytes. For example,
    // "abc" with length 3 gives length 3; a length of 300 copies 255 bytes and puts the NUL at
    // index 255.
    static void remember_host(void* flow, const char* name, std::uint32_t length) {
        Control& c = Get();
        c.flow_was_zeroed = impl::zeroed(flow, c.flow_size);
        // The name must end with a NUL right after its length.
        c.last_hostname_length = name[length] == '\0' ? length : 0xFFFFFFFFu;
        std::memcpy(c.last_hostname, name, std::min<std::size_t>(length, sizeof c.last_hostname - 1));
        c.last_hostname[std::min<std::size_t>(length, sizeof c.last_hostname - 1)] = '\0';
    }
    // Copies `size` bytes from the address; the port is copied as its raw 2 bytes.
    static void remember_address(const void* address, std::size_t size, std::uint16_t port) {
        Control& c = Get();
        std::memcpy(c.last_address, address, size);
        std::memcpy(&c.last_port, &port, 2);
    }
};

}  // namespace quillvane_label::ndpi::stand_in
