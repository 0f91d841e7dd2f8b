/*
 * Renders the engine's errors as text and maps errno values to error kinds. IoError and Error each
 * hold a variant tag plus optional payloads. Each Error factory sets the tag and only the payload
 * that variant uses. to_string and the accessors read the payloads back, giving empty text or null
 * where a payload is absent. os_error_text supplies the OS wording that every IoError message ends
 * with.
 */
#include "vorrel-core/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace vorrel_core {

std::string_view to_string(IoOperation operation) {
    switch (operation) {
        case IoOperation::NewSocket:
            return "create new socket";
        case IoOperation::SetNonBlocking:
            return "set non-blocking";
        case IoOperation::Select:
            return "select";
        case IoOperation::RecvFrom:
            return "recv from";
        case IoOperation::Shutdown:
            return "shutdown";
        case IoOperation::LocalAddr:
            return "local addr";
        case IoOperation::PeerAddr:
            return "peer addr";
        case IoOperation::TakeError:
            return "take error";
        case IoOperation::SetTos:
            return "set TOS";
        case IoOperation::SetTclassV6:
            return "set TCLASS v6";
        case IoOperation::SetTtl:
            return "set TTL";
        case IoOperation::SetReusePort:
            return "set reuse port";
        case IoOperation::SetHeaderIncluded:
            return "set header included";
        case IoOperation::SetUnicastHopsV6:
            return "set unicast hops v6";
        case IoOperation::SetIcmpv6Filter:
            return "set ICMPv6 filter";
        case IoOperation::Disconnect:
            return "disconnect";
        case IoOperation::TcpInfo:
            return "TCP info";
    }
    // Reached only for values outside the enumerators listed above.
    return "unknown operation";
}

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // If the returned pointer is null, the numeric code is shown instead of any wording.
    return text ? std::string(text) : fmt::format("os error {}", code);
}

namespace error {

// Maps only the listed errno values; every other code, including unrecognized ones, becomes
// `Other`.
StdKind std_kind_of(int code) {
    switch (code) {
        case ENOENT:
            return StdKind::NotFound;
        case EPERM:
        case EACCES:
            return StdKind::PermissionDenied;
        case ECONNREFUSED:
            return StdKind::ConnectionRefused;
        case ECONNRESET:
            return StdKind::ConnectionReset;
        case EHOSTUNREACH:
            return StdKind::HostUnreachable;
        case ENETUNREACH:
            return StdKind::NetworkUnreachable;
        case ECONNABORTED:
            return StdKind::ConnectionAborted;
        case ENOTCONN:
            return StdKind::NotConnected;
        case EADDRINUSE:
            return StdKind::AddrInUse;
        case EADDRNOTAVAIL:
            return StdKind::AddrNotAvailable;
        case ENETDOWN:
            return StdKind::NetworkDown;
        case EPIPE:
            return StdKind::BrokenPipe;
        case EEXIST:
            return StdKind::AlreadyExists;
        // Only `EAGAIN` is named here, so a distinct `EWOULDBLOCK` value would map to `Other`.
        case EAGAIN:
            return StdKind::WouldBlock;
        case EINVAL:
            return StdKind::InvalidInput;
        case ETIMEDOUT:
            return StdKind::TimedOut;
        case EINTR:
            return StdKind::Interrupted;
        case EOPNOTSUPP:
            return StdKind::Unsupported;
        case ENOMEM:
            return StdKind::OutOfMemory;
        default:
            return StdKind::Other;
    }
}

// EINPROGRESS, EHOSTUNREACH and ENETUNREACH get dedicated kinds here, so through this path the
// latter two never reach StdKind::HostUnreachable or NetworkUnreachable. All other codes are
// wrapped as standard kinds.
ErrorKind ErrorKind::from_errno(int code) {
    switch (code) {
        case EINPROGRESS:
            return in_progress();
        case EHOSTUNREACH:
            return host_unreachable();
        case ENETUNREACH:
            return net_unreachable();
        default:
            return std(std_kind_of(code));
    }
}

}  // namespace error

// Bind, Connect and SendTo errors name the address involved, while `Other` names the failed
// operation instead. Every variant ends with the OS text for `os_error`.
std::string IoError::to_string() const {
    switch (variant) {
        case Variant::Bind:
            return fmt::format("Bind error for {}: {}", addr.to_string(), os_error_text(os_error));
        case Variant::Connect:
            return fmt::format("Connect error for {}: {}", addr.to_string(), os_error_text(os_error));
        case Variant::SendTo:
            return fmt::format("Sendto error for {}: {}", addr.to_string(), os_error_text(os_error));
        case Variant::Other:
            return fmt::format("Failed to {}: {}", vorrel_core::to_string(operation), os_error_text(os_error));
    }
    return {};
}

PacketError PacketError::insufficient(std::string_view header, std::size_t minimum, std::size_t provided) {
    return {fmt::format("insufficient buffer for {} packet, minimum={}, provided={}", header, minimum, provided)};
}

namespace error {

// Each factory starts from a default Error and sets one variant plus the payload that variant
// uses. The other payloads stay empty, which is what the accessors and to_string test.
Error Error::invalid_packet_size(std::uint64_t size) {
    Error e;
    e.variant_ = Variant::InvalidPacketSize;
    e.size_ = size;
    return e;
}
Error Error::packet(vorrel_core::PacketError error) {
    Error e;
    e.variant_ = Variant::PacketError;
    e.packet_ = std::move(error);
    return e;
}
Error Error::unknown_interface(std::string name) {
    Error e;
    e.variant_ = Variant::UnknownInterface;
    e.text_ = std::move(name);
    return e;
}
Error Error::bad_config(std::string text) {
    Error e;
    e.variant_ = Variant::BadConfig;
    e.text_ = std::move(text);
    return e;
}
Error Error::io(vorrel_core::IoError error) {
    Error e;
    e.variant_ = Variant::IoError;
    e.io_ = error;
    return e;
}
// Stores its IoError in the same field as `io`, so `io_error()` is non-null for both the IoError
// and ProbeFailed variants.
Error Error::probe_failed(vorrel_core::IoError error) {
    Error e;
    e.variant_ = Variant::ProbeFailed;
    e.io_ = error;
    return e;
}
Error Error::insufficient_capacity() {
    Error e;
    e.variant_ = Variant::InsufficientCapacity;
    return e;
}
Error Error::address_in_use(SocketAddress addr) {
    Error e;
    e.variant_ = Variant::AddressInUse;
    e.socket_addr_ = addr;
    return e;
}
Error Error::invalid_source_addr(IpAddress addr) {
    Error e;
    e.variant_ = Variant::InvalidSourceAddr;
    e.ip_ = addr;
    return e;
}
Error Error::missing_addr() {
    Error e;
    e.variant_ = Variant::MissingAddr;
    return e;
}
Error Error::other(std::string text) {
    Error e;
    e.variant_ = Variant::Other;
    e.text_ = std::move(text);
    return e;
}

// Each accessor returns a pointer into this Error, or nullptr when its payload is empty. The
// pointer is valid only while this Error lives.
const vorrel_core::IoError* Error::io_error() const { return io_ ? &*io_ : nullptr; }
const vorrel_core::PacketError* Error::packet_error() const { return packet_ ? &*packet_ : nullptr; }
const SocketAddress* Error::address() const { return socket_addr_ ? &*socket_addr_ : nullptr; }

// When a variant's payload is missing, its message is printed with empty text in that place.
std::string Error::to_string() const {
    switch (variant_) {
        case Variant::InvalidPacketSize:
            return fmt::format("invalid packet size: {}", size_);
        case Variant::PacketError:
            return fmt::format("invalid packet: {}", packet_ ? packet_->text : "");
        case Variant::UnknownInterface:
            return fmt::format("unknown interface: {}", text_);
        case Variant::BadConfig:
            return fmt::format("invalid config: {}", text_);
        case Variant::IoError:
            return fmt::format("IO error: {}", io_ ? io_->to_string() : "");
        case Variant::ProbeFailed:
            return fmt::format("Probe failed to send: {}", io_ ? io_->to_string() : "");
        case Variant::InsufficientCapacity:
            return "insufficient buffer capacity";
        case Variant::AddressInUse:
            return fmt::format("address {} in use", socket_addr_ ? socket_addr_->to_string() : "");
        case Variant::InvalidSourceAddr:
            return fmt::format("source IP address {} could not be bound", ip_ ? ip_->to_string() : "");
        case Variant::MissingAddr:
            return "missing address from socket call";
        case Variant::Other:
            return fmt::format("tracer error: {}", text_);
    }
    return {};
}

// Only PacketError and IoError have a source text. ProbeFailed also carries an IoError, yet it
// returns nullopt.
std::optional<std::string> Error::source_text() const {
    if (variant_ == Variant::PacketError && packet_) return packet_->text;
    if (variant_ == Variant::IoError && io_) return io_->to_string();
    return std::nullopt;
}

}  // namespace error
}  // namespace vorrel_core
