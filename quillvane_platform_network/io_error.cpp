/*
 * Turns an errno value into an IoError. The kind comes from a fixed table of errno values,
 * anything else being Other, and the message is the system's text for the code, optionally
 * prefixed with the failed call's name.
 */
#include "quillvane_platform_network/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace quillvane_platform_network {

namespace {

IoErrorKind kind_of(int code) {
    switch (code) {
        case EINTR: return IoErrorKind::Interrupted;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case EADDRINUSE: return IoErrorKind::AddressInUse;
        case ENOENT: return IoErrorKind::NotFound;
        case EINVAL: return IoErrorKind::InvalidInput;
        default: return IoErrorKind::Other;
    }
}

}  // namespace

IoError IoError::from_errno(int code) {
    char buffer[256];
    // The GNU strerror_r gives a pointer to the text, which may or may not be the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return IoError{kind_of(code), text};
}

IoError IoError::from_errno(int code, std::string_view what) {
    IoError error = from_errno(code);
    // The call name comes first, then ": ", then the system text; the kind is left as from_errno
    // chose it.
    error.message = std::string(what) + ": " + error.message;
    return error;
}

}  // namespace quillvane_platform_network
