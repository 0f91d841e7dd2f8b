// The nDPI classifier, loaded at run time: the library is opened with the dynamic loader, its
// functions are looked up by name once, and one detection module is made. It labels flows by
// their packets and by their host names and addresses. It has no lock of its own: the capture
// state calls it only under the state mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillvane_label/ndpi_abi.hpp"

namespace quillvane_label::ndpi {

// Where the classifier is looked for when no other path is given.
inline constexpr std::string_view DEFAULT_NDPI_LIBRARY_PATH = "/Library/Application Support/Quillvane/libndpi.dylib";

struct NDpiLoadError {
    enum class Kind { MissingLibrary, DynamicLoadFailed, SymbolLookupFailed, InitializationFailed };
    Kind kind = Kind::MissingLibrary;
    std::string value;

    // The kind's name and the value quoted with escapes: SymbolLookupFailed("x (dlsym failed)").
    // Control characters, invalid UTF-8 and other characters that could disguise a line are
    // escaped too, so the form can go into a diagnostic line as it is.
    std::string debug_form() const;

    friend bool operator==(const NDpiLoadError&, const NDpiLoadError&) = default;
};

template <class T>
using LoadResult = std::expected<T, NDpiLoadError>;

// An opened library; closing it is left to the destructor.
class NDpiHandle {
public:
    NDpiHandle(std::string path, void* library) : path_(std::move(path)), library_(library) {}
    ~NDpiHandle();
    NDpiHandle(NDpiHandle&& other) noexcept;
    NDpiHandle& operator=(NDpiHandle&& other) noexcept;
    NDpiHandle(const NDpiHandle&) = delete;
    NDpiHandle& operator=(const NDpiHandle&) = delete;

    const std::string& path() const { return path_; }

    // The address of the function `name`, or SymbolLookupFailed("name (dlsym failed)").
    template <class Fn>
    LoadResult<Fn*> resolve_symbol(const char* name) const {
        auto address = resolve_address(name);
        if (!address) return std::unexpected(std::move(address.error()));
        return reinterpret_cast<Fn*>(*address);
    }
    // The address of the function `name`, or null when the library has none.
    template <class Fn>
    Fn* resolve_symbol_optional(const char* name) const {
        auto address = resolve_address(name);
        return address ? reinterpret_cast<Fn*>(*address) : nullptr;
    }

private:
    LoadResult<void*> resolve_address(const char* name) const;

    std::string path_;
    void* library_ = nullptr;
};

// The nDPI functions in their lookup order. `match_host_subprotocol` and the last three are
// optional (null when the library has none); the other 15 are required.
struct NDpiFunctions {
    abi::GlobalInit* global_init = nullptr;
    abi::GlobalDeinit* global_deinit = nullptr;
    abi::InitDetectionModule* init_detection_module = nullptr;
    abi::FinalizeInitialization* finalize_initialization = nullptr;
    abi::ExitDetectionModule* exit_detection_module = nullptr;
    abi::SizeofFlowStruct* sizeof_flow_struct = nullptr;
    abi::FlowMalloc* flow_malloc = nullptr;
    abi::FlowFree* flow_free = nullptr;
    abi::MatchHostnameProtocol* match_hostname_protocol = nullptr;
    abi::MatchHostSubprotocol* match_host_subprotocol = nullptr;
    abi::GuessHostProtocolId* guess_host_protocol_id = nullptr;
    abi::NetworkPortPtreeMatch* network_port_ptree_match = nullptr;
    abi::NetworkPortPtree6Match* network_port_ptree6_match = nullptr;
    abi::NetworkPtreeMatch* network_ptree_match = nullptr;
    abi::NetworkPtree6Match* network_ptree6_match = nullptr;
    abi::GetProtoName* get_proto_name = nullptr;
    abi::DetectionProcessPacket* detection_process_packet = nullptr;
    abi::GetFlowAppProtocol* get_flow_appprotocol = nullptr;
    abi::GetFlowInfo* get_flow_info = nullptr;

    // Looks the 19 functions up in their fixed order; the first missing required one fails.
    static LoadResult<NDpiFunctions> resolve(const NDpiHandle& handle);
};

// Confidence kinds the classifier reports (the program's own scale).
inline constexpr std::uint8_t KIND_UNKNOWN = 0;
inline constexpr std::uint8_t KIND_MATCH_BY_PORT = 1;
inline constexpr std::uint8_t KIND_MATCH_BY_IP = 2;
inline constexpr std::uint8_t KIND_DPI_PARTIAL = 5;
inline constexpr std::uint8_t KIND_DPI = 8;

struct NDpiClassificationResult {
    std::string label;
    std::uint16_t protocol_id = 0;
    std::uint8_t confidence_kind = KIND_UNKNOWN;
    std::optional<std::string> hostname_hint;

    friend bool operator==(const NDpiClassificationResult&, const NDpiClassificationResult&) = default;
};

namespace detail {
// The loaded library with its detection module; every flow keeps it alive.
struct NDpiModule;
}  // namespace detail

// One zero-filled nDPI flow structure, freed exactly once when dropped. It keeps the library
// loaded for as long as it lives.
class NDpiPacketFlow {
public:
    NDpiPacketFlow() = default;
    NDpiPacketFlow(std::shared_ptr<const detail::NDpiModule> module, void* flow);
    ~NDpiPacketFlow();
    NDpiPacketFlow(NDpiPacketFlow&& other) noexcept;
    NDpiPacketFlow& operator=(NDpiPacketFlow&& other) noexcept;
    NDpiPacketFlow(const NDpiPacketFlow&) = delete;
    NDpiPacketFlow& operator=(const NDpiPacketFlow&) = delete;

    void* get() const { return flow_; }
    explicit operator bool() const { return flow_ != nullptr; }

private:
    void reset();

    std::shared_ptr<const detail::NDpiModule> module_;
    void* flow_ = nullptr;
};
// The flow structure of a single hostname classification.
using ScopedNdpiFlow = NDpiPacketFlow;

class NDpiClassifier {
public:
    // Takes the library over: looks its functions up, makes the global context and the
    // detection module, finishes the initialisation and reads the flow structure size. On
    // any failure what was made is undone in reverse and the library is closed.
    static LoadResult<NDpiClassifier> from_handle(NDpiHandle handle);
    // The same start-up over functions that are already at hand (linked in), with no
    // library to close.
    static LoadResult<NDpiClassifier> from_functions(const NDpiFunctions& functions);

    // A fresh flow structure for a packet flow; none when nDPI cannot allocate one.
    std::optional<NDpiPacketFlow> new_packet_flow() const;
    // Feeds one IP packet (from its IP header to the end of the captured data) of the flow.
    std::optional<NDpiClassificationResult> classify_packet(const NDpiPacketFlow& flow,
                                                            std::span<const std::uint8_t> packet,
                                                            std::uint64_t packet_time_ms) const;
    // The label of a flow to (`remote_ip`, `port`) from a host name, else from nDPI's guess,
    // else from its address tables.
    std::optional<NDpiClassificationResult> classify_flow_from_hostname_candidates(
        std::string_view remote_ip, std::uint16_t port, std::optional<std::string_view> hostname) const;
    // The protocol's name with "_" read as a blank; none for unknown protocols.
    std::optional<std::string> protocol_name(std::uint16_t protocol_id) const;

    std::uint32_t flow_struct_size() const;

private:
    explicit NDpiClassifier(std::shared_ptr<const detail::NDpiModule> module) : module_(std::move(module)) {}
    static LoadResult<NDpiClassifier> start(const NDpiFunctions& functions, std::optional<NDpiHandle> handle);

    std::shared_ptr<const detail::NDpiModule> module_;
};

// Which library to open. Only a file owned by `required_owner_uid` (root) and writable by
// nobody else is opened: the helper runs as root, and whoever may change the file would run
// code inside it.
class NDpiLoader {
public:
    std::string default_library_path{DEFAULT_NDPI_LIBRARY_PATH};
    std::optional<std::string> override_library_path;
    std::uint32_t required_owner_uid = 0;

    void set_override_library_path(std::string path) { override_library_path = std::move(path); }
    const std::string& path() const { return override_library_path ? *override_library_path : default_library_path; }

    // Opens the library with immediate binding and local symbols. MissingLibrary when the
    // file's status cannot be read; DynamicLoadFailed when the file is refused or the loader
    // fails.
    LoadResult<NDpiHandle> load() const;
    // Whether `load` succeeds; the library is closed again.
    bool can_load() const;
    // `load`, then the classifier's start-up on the library.
    LoadResult<NDpiClassifier> load_classifier() const;
};

}  // namespace quillvane_label::ndpi
