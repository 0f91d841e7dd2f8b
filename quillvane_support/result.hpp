// The result type of fallible operations: a value or the system's own error text.
#pragma once

#include <expected>
#include <string>

namespace quillvane_support {

// An error is a human-readable text: what failed, ": ", then the cause.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace quillvane_support
