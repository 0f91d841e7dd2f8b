/*
 * Builds the line and its newline in one buffer and writes it to standard error, continuing after
 * partial writes until every byte is out.
 */
#include "quillvane_support/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillvane_support {

void write_diagnostic_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0) {
            // Interrupted by a signal: retry; any other error drops the rest of the line.
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace quillvane_support
