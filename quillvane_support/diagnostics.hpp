// Diagnostics: one line each on standard error, written with a single write so lines from
// different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quillvane_support {

// Writes `line` and a newline to standard error in one write.
void write_diagnostic_line(std::string_view line);

template <class... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
    write_diagnostic_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quillvane_support
