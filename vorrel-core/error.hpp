// The trace engine's errors: failed socket calls (`IoError`), packet-codec errors and the
// engine error `error::Error` with its display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorrel-core/types.hpp"

namespace vorrel_core {

// The socket call that failed.
enum class IoOperation {
    NewSocket,
    SetNonBlocking,
    Select,
    RecvFrom,
    Shutdown,
    LocalAddr,
    PeerAddr,
    TakeError,
    SetTos,
    SetTclassV6,
    SetTtl,
    SetReusePort,
    SetHeaderIncluded,
    SetUnicastHopsV6,
    SetIcmpv6Filter,
    Disconnect,
    TcpInfo,
};
std::string_view to_string(IoOperation operation);

namespace error {

// The standard classes of I/O errors the engine distinguishes.
enum class StdKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    TimedOut,
    Interrupted,
    Unsupported,
    OutOfMemory,
    Other,
};

// The class of an operating-system error as the probe code needs it: three own kinds taken
// from the error number before the standard mapping, else the standard kind.
struct ErrorKind {
    enum class Own { Std, InProgress, HostUnreachable, NetUnreachable };
    Own own = Own::Std;
    StdKind std_kind = StdKind::Other;  // meaningful for Own::Std only

    static ErrorKind from_errno(int code);
    static constexpr ErrorKind std(StdKind kind) { return {Own::Std, kind}; }
    static constexpr ErrorKind in_progress() { return {Own::InProgress, StdKind::Other}; }
    static constexpr ErrorKind host_unreachable() { return {Own::HostUnreachable, StdKind::Other}; }
    static constexpr ErrorKind net_unreachable() { return {Own::NetUnreachable, StdKind::Other}; }
    friend bool operator==(const ErrorKind& a, const ErrorKind& b) {
        return a.own == b.own && (a.own != Own::Std || a.std_kind == b.std_kind);
    }
};

// The standard kind of an error number.
StdKind std_kind_of(int code);

}  // namespace error

// A failed socket call with its operating-system error number.
struct IoError {
    enum class Variant { Bind, Connect, SendTo, Other };
    Variant variant = Variant::Other;
    int os_error = 0;
    SocketAddress addr;                              // Bind, Connect, SendTo
    IoOperation operation = IoOperation::NewSocket;  // Other

    static IoError bind(int os_error, SocketAddress addr) { return {Variant::Bind, os_error, addr, {}}; }
    static IoError connect(int os_error, SocketAddress addr) { return {Variant::Connect, os_error, addr, {}}; }
    static IoError send_to(int os_error, SocketAddress addr) { return {Variant::SendTo, os_error, addr, {}}; }
    static IoError other(int os_error, IoOperation op) { return {Variant::Other, os_error, {}, op}; }

    error::ErrorKind kind() const { return error::ErrorKind::from_errno(os_error); }
    std::string to_string() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// The operating system's description of an error number.
std::string os_error_text(int code);

// An error of the packet codec: a header that does not fit the bytes present, or a
// malformed length field.
struct PacketError {
    std::string text;

    // "insufficient buffer for {} packet, minimum={}, provided={}".
    static PacketError insufficient(std::string_view header, std::size_t minimum, std::size_t provided);
    friend bool operator==(const PacketError&, const PacketError&) = default;
};

namespace error {

// The engine's error.
class Error {
public:
    enum class Variant {
        InvalidPacketSize,
        PacketError,
        UnknownInterface,
        BadConfig,
        IoError,
        ProbeFailed,
        InsufficientCapacity,
        AddressInUse,
        InvalidSourceAddr,
        MissingAddr,
        Other,
    };

    static Error invalid_packet_size(std::uint64_t size);
    static Error packet(PacketError error);
    static Error unknown_interface(std::string name);
    static Error bad_config(std::string text);
    static Error io(IoError error);
    static Error probe_failed(IoError error);
    static Error insufficient_capacity();
    static Error address_in_use(SocketAddress addr);
    static Error invalid_source_addr(IpAddress addr);
    static Error missing_addr();
    static Error other(std::string text);

    Variant variant() const { return variant_; }
    // The carried I/O error of `IoError` and `ProbeFailed`, else none.
    const vorrel_core::IoError* io_error() const;
    const vorrel_core::PacketError* packet_error() const;
    const SocketAddress* address() const;
    // The display text.
    std::string to_string() const;
    // The display text of the error's source (the codec error or the I/O error), if any.
    std::optional<std::string> source_text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Variant variant_ = Variant::Other;
    std::uint64_t size_ = 0;
    std::string text_;
    std::optional<vorrel_core::IoError> io_;
    std::optional<vorrel_core::PacketError> packet_;
    std::optional<SocketAddress> socket_addr_;
    std::optional<IpAddress> ip_;
};

}  // namespace error

template <class T>
using Expected = std::expected<T, error::Error>;

inline std::unexpected<error::Error> fail(error::Error e) { return std::unexpected<error::Error>(std::move(e)); }

}  // namespace vorrel_core
