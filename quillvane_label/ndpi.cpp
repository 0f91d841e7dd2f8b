/*
 * Loads nDPI at run time and wraps it as a classifier. NDpiLoader::load checks the library file
 * and opens it through a descriptor, NDpiFunctions::resolve looks its functions up, and
 * NDpiClassifier::start builds the context and detection module into one NDpiModule behind a
 * shared pointer. The classifier and every NDpiPacketFlow share that module, so the library stays
 * loaded until the last of them is gone. Packets go through classify_packet on a caller's flow,
 * while host names and addresses use a flow made and dropped per call. Load and start-up failures
 * come back as NDpiLoadError values.
 */
#include "quillvane_label/ndpi.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "quillvane_label/naming.hpp"
#include "quillvane_support/address.hpp"
#include "quillvane_support/fd.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_label::ndpi {

namespace detail {

// Owns one started module. Its destructor exits the detection module, then deinitialises the
// context, the reverse of start. The destructor body runs before any member is destroyed, so
// `library` is still loaded during both calls.
struct NDpiModule {
    NDpiFunctions functions;
    void* context = nullptr;
    void* module = nullptr;
    std::uint32_t flow_size = 0;
    // Declared first of the owned parts so that it is closed last.
    std::optional<NDpiHandle> library;

    NDpiModule(const NDpiFunctions& fns, void* ctx, void* mod, std::uint32_t size, std::optional<NDpiHandle> handle)
        : functions(fns), context(ctx), module(mod), flow_size(size), library(std::move(handle)) {}
    ~NDpiModule() {
        if (module != nullptr) functions.exit_detection_module(module);
        if (context != nullptr) functions.global_deinit(context);
    }
    NDpiModule(const NDpiModule&) = delete;
    NDpiModule& operator=(const NDpiModule&) = delete;
};

}  // namespace detail

namespace {

using Kind = NDpiLoadError::Kind;

constexpr std::string_view DLOPEN_FAILED = "dlopen failed";
constexpr std::string_view DLOPEN_FAILED_UNREPORTED = "dlopen failed, but system did not report the error";
constexpr std::string_view DLSYM_FAILED = "dlsym failed";
constexpr std::string_view DLSYM_FAILED_UNREPORTED = "dlsym failed, but system did not report the error";

NDpiLoadError load_error(Kind kind, std::string value) { return NDpiLoadError{kind, std::move(value)}; }

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::MissingLibrary: return "MissingLibrary";
        case Kind::DynamicLoadFailed: return "DynamicLoadFailed";
        case Kind::SymbolLookupFailed: return "SymbolLookupFailed";
        case Kind::InitializationFailed: return "InitializationFailed";
    }
    return "InitializationFailed";
}

// A C string handed out by the library, as UTF-8 text.
std::string library_text(const char* text) { return quillvane_support::lossy_utf8(std::string_view(text)); }

}  // namespace

// Walks the value once: runs between the six characters escaped here go through
// escape_outside_text, with each escape appended between them. For MissingLibrary and value a"b,
// run "a" is flushed, \" is appended, run_start becomes 2, and the last flush adds "b", giving
// MissingLibrary("a\"b").
std::string NDpiLoadError::debug_form() const {
    std::string out(kind_name(kind));
    out += "(\"";
    std::size_t run_start = 0;
    auto flush = [&](std::size_t end) {
        if (end > run_start) out += quillvane_support::escape_outside_text(std::string_view(value).substr(run_start, end - run_start));
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string_view escape;
        switch (value[i]) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            case '\0': escape = "\\0"; break;
            default: continue;
        }
        flush(i);
        out += escape;
        run_start = i + 1;
    }
    flush(value.size());
    out += "\")";
    return out;
}

// ---- the library ----

NDpiHandle::~NDpiHandle() {
    if (library_ != nullptr) ::dlclose(library_);
}

NDpiHandle::NDpiHandle(NDpiHandle&& other) noexcept
    : path_(std::move(other.path_)), library_(std::exchange(other.library_, nullptr)) {}

NDpiHandle& NDpiHandle::operator=(NDpiHandle&& other) noexcept {
    if (this != &other) {
        // The library this handle held is closed before the other's is taken, so assigning over a
        // loaded handle does not leak it.
        if (library_ != nullptr) ::dlclose(library_);
        path_ = std::move(other.path_);
        library_ = std::exchange(other.library_, nullptr);
    }
    return *this;
}

LoadResult<void*> NDpiHandle::resolve_address(const char* name) const {
    (void)::dlerror();
    // The error state was cleared just before, so dlerror after a null result reflects this lookup
    // only; a null with no error pending still fails, with the unreported wording.
    void* address = ::dlsym(library_, name);
    if (address != nullptr) return address;
    const bool reported = ::dlerror() != nullptr;
    return std::unexpected(load_error(Kind::SymbolLookupFailed,
                                      fmt::format("{} ({})", name, reported ? DLSYM_FAILED : DLSYM_FAILED_UNREPORTED)));
}

LoadResult<NDpiHandle> NDpiLoader::load() const {
    const std::string& file = path();
    struct stat status {};
    // This stat only decides MissingLibrary; the checks below use the descriptor's fstat, which
    // overwrites `status`.
    if (::stat(file.c_str(), &status) != 0) return std::unexpected(load_error(Kind::MissingLibrary, file));

    // The file is checked and then loaded through the same descriptor, so it cannot be
    // swapped for another between the check and the load. The descriptor only names the
    // file: a pipe or a device is refused without being opened (which could wait for a
    // writer, or act on the device).
    quillvane_support::UniqueFd fd(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(load_error(
            Kind::DynamicLoadFailed, fmt::format("cannot open the library file: {}", std::strerror(errno))));
    }
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(load_error(
            Kind::DynamicLoadFailed, fmt::format("cannot read the library file's status: {}", std::strerror(errno))));
    }
    // Refused unless the owner is required_owner_uid, neither group nor others may write, and the
    // file is regular. Example: a root-owned file of mode 0664 has S_IWGRP set and is refused with
    // "owner root", "owner uid 0" and "mode 0664".
    if (status.st_uid != required_owner_uid || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !S_ISREG(status.st_mode)) {
        const std::string owner = required_owner_uid == 0 ? std::string("root") : fmt::format("uid {}", required_owner_uid);
        return std::unexpected(load_error(
            Kind::DynamicLoadFailed,
            fmt::format("refused: the library must be a regular file owned by {} and not writable by group or others "
                        "(owner uid {}, mode {:04o})",
                        owner, status.st_uid, status.st_mode & 07777)));
    }

    (void)::dlerror();
    // The descriptor's /proc path makes dlopen load the file just checked; fd closes only when
    // load returns. RTLD_NOW makes unresolved symbols fail here rather than at a later call.
    void* library = ::dlopen(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const bool reported = ::dlerror() != nullptr;
        return std::unexpected(
            load_error(Kind::DynamicLoadFailed, std::string(reported ? DLOPEN_FAILED : DLOPEN_FAILED_UNREPORTED)));
    }
    return NDpiHandle(file, library);
}

// A successful load leaves a handle that is destroyed at once, closing the library; nothing is
// resolved or started.
bool NDpiLoader::can_load() const { return load().has_value(); }

LoadResult<NDpiClassifier> NDpiLoader::load_classifier() const {
    auto handle = load();
    // A load failure is passed on unchanged; on success the handle moves into from_handle, which
    // then owns the closing.
    if (!handle) return std::unexpected(std::move(handle.error()));
    return NDpiClassifier::from_handle(std::move(*handle));
}

LoadResult<NDpiFunctions> NDpiFunctions::resolve(const NDpiHandle& handle) {
    NDpiFunctions f;
    // The order is fixed: ndpi_global_init comes first, so a library of another interface
    // fails before anything else of it is looked at.
    auto required = [&handle]<class Fn>(Fn*& slot, const char* name) -> std::optional<NDpiLoadError> {
        auto address = handle.resolve_symbol<Fn>(name);
        if (!address) return std::move(address.error());
        slot = *address;
        return std::nullopt;
    };
    auto optional = [&handle]<class Fn>(Fn*& slot, const char* name) { slot = handle.resolve_symbol_optional<Fn>(name); };
    // Holds the first error; once set, need and may do nothing, so later names are never looked
    // up. Example: a library lacking ndpi_flow_malloc fails with a SymbolLookupFailed naming it,
    // and none of the twelve names after it is tried.
    std::optional<NDpiLoadError> failed;
    auto need = [&](auto& slot, const char* name) {
        if (!failed) failed = required(slot, name);
    };
    auto may = [&](auto& slot, const char* name) {
        if (!failed) optional(slot, name);
    };
    need(f.global_init, "ndpi_global_init");
    need(f.global_deinit, "ndpi_global_deinit");
    need(f.init_detection_module, "ndpi_init_detection_module");
    need(f.finalize_initialization, "ndpi_finalize_initialization");
    need(f.exit_detection_module, "ndpi_exit_detection_module");
    need(f.sizeof_flow_struct, "ndpi_detection_get_sizeof_ndpi_flow_struct");
    need(f.flow_malloc, "ndpi_flow_malloc");
    need(f.flow_free, "ndpi_flow_free");
    need(f.match_hostname_protocol, "ndpi_match_hostname_protocol");
    may(f.match_host_subprotocol, "ndpi_match_host_subprotocol");
    need(f.guess_host_protocol_id, "ndpi_guess_host_protocol_id");
    need(f.network_port_ptree_match, "ndpi_network_port_ptree_match");
    need(f.network_port_ptree6_match, "ndpi_network_port_ptree6_match");
    need(f.network_ptree_match, "ndpi_network_ptree_match");
    need(f.network_ptree6_match, "ndpi_network_ptree6_match");
    need(f.get_proto_name, "ndpi_get_proto_name");
    may(f.detection_process_packet, "ndpi_detection_process_packet");
    may(f.get_flow_appprotocol, "ndpi_get_flow_appprotocol");
    may(f.get_flow_info, "ndpi_get_flow_info");
    if (failed) return std::unexpected(std::move(*failed));
    return f;
}

// ---- flows ----

NDpiPacketFlow::NDpiPacketFlow(std::shared_ptr<const detail::NDpiModule> module, void* flow)
    : module_(std::move(module)), flow_(flow) {}

NDpiPacketFlow::~NDpiPacketFlow() { reset(); }

NDpiPacketFlow::NDpiPacketFlow(NDpiPacketFlow&& other) noexcept
    : module_(std::move(other.module_)), flow_(std::exchange(other.flow_, nullptr)) {}

NDpiPacketFlow& NDpiPacketFlow::operator=(NDpiPacketFlow&& other) noexcept {
    if (this != &other) {
        // The flow held here is freed with its own module before the other's is taken.
        reset();
        module_ = std::move(other.module_);
        flow_ = std::exchange(other.flow_, nullptr);
    }
    return *this;
}

void NDpiPacketFlow::reset() {
    if (flow_ != nullptr && module_) module_->functions.flow_free(flow_);
    flow_ = nullptr;
    // The module reference is dropped only after flow_free, since releasing the last one exits the
    // module and closes the library that flow_free lives in.
    module_.reset();
}

// ---- the classifier ----

LoadResult<NDpiClassifier> NDpiClassifier::from_handle(NDpiHandle handle) {
    auto functions = NDpiFunctions::resolve(handle);
    // A lookup failure returns with `handle` still owned here, so the library is closed on the way
    // out.
    if (!functions) return std::unexpected(std::move(functions.error()));
    return start(*functions, std::move(handle));
}

LoadResult<NDpiClassifier> NDpiClassifier::from_functions(const NDpiFunctions& functions) {
    return start(functions, std::nullopt);
}

LoadResult<NDpiClassifier> NDpiClassifier::start(const NDpiFunctions& f, std::optional<NDpiHandle> handle) {
    // Every failure below returns with `handle`, which closes the library on the way out.
    void* context = f.global_init();
    if (context == nullptr) {
        return std::unexpected(load_error(Kind::InitializationFailed, "ndpi_global_init returned null"));
    }
    void* module = f.init_detection_module(context);
    if (module == nullptr) {
        // Each failure undoes only what succeeded before it, newest first; here only the context
        // exists.
        f.global_deinit(context);
        return std::unexpected(load_error(Kind::InitializationFailed, "ndpi_init_detection_module returned null"));
    }
    if (const std::int32_t result = f.finalize_initialization(module); result != 0) {
        f.exit_detection_module(module);
        f.global_deinit(context);
        return std::unexpected(
            load_error(Kind::InitializationFailed, fmt::format("ndpi_finalize_initialization returned {}", result)));
    }
    const std::uint32_t size = f.sizeof_flow_struct();
    // A zero size is refused, since each flow is allocated and zero-filled with this size.
    if (size == 0) {
        f.exit_detection_module(module);
        f.global_deinit(context);
        return std::unexpected(load_error(Kind::InitializationFailed, "ndpi flow struct size was zero"));
    }
    // On success the handle moves into the shared module, which closes the library after its last
    // owner, classifier or flow, is gone.
    return NDpiClassifier(std::make_shared<const detail::NDpiModule>(f, context, module, size, std::move(handle)));
}

std::uint32_t NDpiClassifier::flow_struct_size() const { return module_->flow_size; }

std::optional<NDpiPacketFlow> NDpiClassifier::new_packet_flow() const {
    void* flow = module_->functions.flow_malloc(module_->flow_size);
    if (flow == nullptr) return std::nullopt;
    // The block is zero-filled over the size read at start-up, so each flow begins blank.
    std::memset(flow, 0, module_->flow_size);
    return NDpiPacketFlow(module_, flow);
}

std::optional<std::string> NDpiClassifier::protocol_name(std::uint16_t protocol_id) const {
    const char* name = module_->functions.get_proto_name(module_->module, protocol_id);
    if (name == nullptr) return std::nullopt;
    // The library's string is copied into UTF-8 text at once; its pointer is not kept.
    const std::string text = library_text(name);
    std::string label(quillvane_support::trim(text));
    // After trimming, "unknown" and "ndpi_protocol_unknown" are refused in any letter case, and
    // other names have underscores turned into blanks. Example: "HTTP_Proxy" becomes "HTTP Proxy",
    // while " Unknown " gives none.
    if (label.empty() || quillvane_support::ascii_iequals(label, "unknown") ||
        quillvane_support::ascii_iequals(label, "ndpi_protocol_unknown")) {
        return std::nullopt;
    }
    for (char& c : label) {
        if (c == '_') c = ' ';
    }
    return label;
}

std::optional<NDpiClassificationResult> NDpiClassifier::classify_packet(const NDpiPacketFlow& flow,
                                                                        std::span<const std::uint8_t> packet,
                                                                        std::uint64_t packet_time_ms) const {
    const NDpiFunctions& f = module_->functions;
    // No result without the packet function, for an empty or null flow or packet, or above 65535
    // bytes, the most the 16-bit length below can carry.
    if (f.detection_process_packet == nullptr || packet.empty() || packet.size() > 65535 || !flow) return std::nullopt;
    const abi::ProtocolRecord record =
        f.detection_process_packet(module_->module, flow.get(), packet.data(), static_cast<std::uint16_t>(packet.size()),
                                   packet_time_ms, nullptr);
    // Only detection states 2 and 3 count as complete; any other gives a partial result.
    const bool complete = record.detection_state == 2 || record.detection_state == 3;

    // The first non-zero id wins: the flow's application protocol when that function exists, then
    // the record's app protocol, then its master protocol. Example: 0, 0 and 7 give id 7; all zero
    // gives no result.
    std::uint16_t id = 0;
    if (f.get_flow_appprotocol != nullptr) id = f.get_flow_appprotocol(flow.get());
    if (id == 0) id = record.app_protocol;
    if (id == 0) id = record.master_protocol;
    if (id == 0) return std::nullopt;
    auto label = protocol_name(id);
    if (!label) return std::nullopt;

    std::optional<std::string> hint;
    // A host hint is read only for a complete detection; a name that normalises to none leaves it
    // empty.
    if (complete && f.get_flow_info != nullptr) {
        if (const char* info = f.get_flow_info(flow.get(), &record); info != nullptr) {
            hint = naming::normalize_hostname_signal(library_text(info));
        }
    }
    return NDpiClassificationResult{std::move(*label), id, complete ? KIND_DPI : KIND_DPI_PARTIAL, std::move(hint)};
}

std::optional<NDpiClassificationResult> NDpiClassifier::classify_flow_from_hostname_candidates(
    std::string_view remote_ip, std::uint16_t port, std::optional<std::string_view> hostname) const {
    const NDpiFunctions& f = module_->functions;
    // Each call makes its own zero-filled flow, freed on every return path; none when allocation
    // fails.
    auto flow = new_packet_flow();
    if (!flow) return std::nullopt;
    auto named = [this](std::uint16_t id, std::uint8_t kind) -> std::optional<NDpiClassificationResult> {
        auto label = protocol_name(id);
        if (!label) return std::nullopt;
        return NDpiClassificationResult{std::move(*label), id, kind, std::nullopt};
    };

    std::uint8_t kind = KIND_UNKNOWN;
    // A host name that normalises to none (empty, control bytes, an address) counts as no host
    // name.
    std::optional<std::string> host = hostname ? naming::normalize_hostname_signal(*hostname) : std::nullopt;
    if (host) {
        const auto length = static_cast<std::uint32_t>(host->size());
        // A sub-protocol match by host name returns KIND_DPI at once; without this function the
        // code goes straight to match_hostname_protocol.
        if (f.match_host_subprotocol != nullptr) {
            abi::MatchResult match{};
            const std::uint16_t id = f.match_host_subprotocol(module_->module, flow->get(), host->data(), length, &match,
                                                              0, 1);
            if (id != 0) return named(id, KIND_DPI);
        }
        (void)f.match_hostname_protocol(module_->module, flow->get(), 0, host->data(), length);
        // With a usable host name, a later guess reports KIND_DPI_PARTIAL; without one it stays
        // KIND_UNKNOWN.
        kind = KIND_DPI_PARTIAL;
    }
    if (const std::uint16_t id = f.guess_host_protocol_id(module_->module, flow->get()); id != 0) return named(id, kind);

    const auto ip = quillvane_support::IpAddress::parse(remote_ip);
    if (!ip) return std::nullopt;
    const std::uint16_t port_be = htons(port);
    std::uint16_t id = 0;
    // Each family tries the address-and-port table first and the address-only table only when that
    // gives 0.
    if (ip->is_v4()) {
        in_addr address{};
        std::memcpy(&address.s_addr, ip->bytes().data(), 4);
        id = f.network_port_ptree_match(module_->module, &address, port_be);
        if (id == 0) id = f.network_ptree_match(module_->module, &address);
    } else {
        in6_addr address{};
        std::memcpy(address.s6_addr, ip->bytes().data(), 16);
        id = f.network_port_ptree6_match(module_->module, &address, port_be);
        if (id == 0) id = f.network_ptree6_match(module_->module, &address);
    }
    if (id == 0) return std::nullopt;
    // The kind follows the port argument alone: port 0 gives KIND_MATCH_BY_IP, any other port
    // KIND_MATCH_BY_PORT.
    return named(id, port == 0 ? KIND_MATCH_BY_IP : KIND_MATCH_BY_PORT);
}

}  // namespace quillvane_label::ndpi
