/*
 * Reads and raises the soft limit on open files. raise_open_file_limit reads both limits, lets
 * open_file_soft_limit_to_set choose, and calls setrlimit only when a new soft value comes back.
 * Errors from either step are passed up unchanged.
 */
#include "quillvane_platform_macos/resource_limits.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace quillvane_platform_macos::resource_limits {

using quillvane_support::error;
using quillvane_support::Result;

Result<std::optional<std::uint64_t>> open_file_soft_limit_to_set(OpenFileLimits current, std::uint64_t required) {
    // With soft 1024 and hard 4096: required 512 gives none, 2048 gives 2048, and 8192 gives the
    // hard-limit error.
    if (current.soft >= required) {
        return std::optional<std::uint64_t>{};
    }
    if (current.hard < required) {
        return error(fmt::format("file hard limit {} below required {}", current.hard, required));
    }
    return std::optional<std::uint64_t>{required};
}

Result<OpenFileLimits> read_open_file_limits() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        return error(std::system_category().message(errno));
    }
    return OpenFileLimits{static_cast<std::uint64_t>(limits.rlim_cur), static_cast<std::uint64_t>(limits.rlim_max)};
}

Result<void> raise_open_file_limit(std::uint64_t required) {
    auto current = read_open_file_limits();
    if (!current) {
        return std::unexpected(current.error());
    }
    auto target = open_file_soft_limit_to_set(*current, required);
    if (!target) {
        return std::unexpected(target.error());
    }
    if (!*target) {
        return {};
    }
    rlimit limits{};
    limits.rlim_cur = static_cast<rlim_t>(**target);
    // The hard limit is written back as it was read, so only the soft value changes.
    limits.rlim_max = static_cast<rlim_t>(current->hard);
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        return error(std::system_category().message(errno));
    }
    return {};
}

}  // namespace quillvane_platform_macos::resource_limits
