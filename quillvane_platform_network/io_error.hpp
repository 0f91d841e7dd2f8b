// The error value of the probe network code: a kind, as callers branch on it, and the fixed
// lower-case text that names the failure (for a failed system call, the call and the
// system's text).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillvane_platform_network {

enum class IoErrorKind : std::uint8_t {
    Interrupted,
    TimedOut,
    WouldBlock,
    UnexpectedEof,
    InvalidData,
    InvalidInput,
    NotFound,
    BrokenPipe,
    WriteZero,
    ConnectionRefused,
    AddressInUse,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // A failed system call: the kind that its errno stands for, and the system's text.
    static IoError from_errno(int code);
    static IoError from_errno(int code, std::string_view what);

    friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
    return std::unexpected<IoError>(IoError{kind, std::move(message)});
}

inline std::unexpected<IoError> errno_error(int code) { return std::unexpected<IoError>(IoError::from_errno(code)); }

}  // namespace quillvane_platform_network
