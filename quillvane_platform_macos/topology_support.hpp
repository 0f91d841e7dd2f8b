// Running a system tool as a child process with a time-out, and the process-wide lock that
// serialises every start of a child process (and the opening of the packet capture).
// On Linux: posix_spawn with no inherited descriptors but the two pipes, SIGPIPE back to its
// default in the child, and a timed wait on a pidfd with poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_support/fd.hpp"
#include "quillvane_support/poison_mutex.hpp"

namespace quillvane_platform_macos {

// Held only while a child process is being started (never while it runs or is waited for),
// and by the capture library wrapper for the whole opening of the packet capture. A holder
// that fails leaves it poisoned for the life of the process.
inline quillvane_support::PoisonableLock COMMAND_SPAWN_LOCK;

}  // namespace quillvane_platform_macos

namespace quillvane_platform_macos::topology_support {

// The result of a child that ended within its time-out.
struct CommandOutput {
    // The wait status as waitpid reports it; 0 is a normal exit with code 0.
    std::int32_t status = 0;
    // Everything the child wrote to standard output and standard error (bytes, unlimited).
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Runs `program` (an absolute path, or a name looked up on PATH when it holds no "/") with
// `args` unchanged, standard input, environment and working directory inherited, and both
// output streams collected. No result when COMMAND_SPAWN_LOCK is poisoned, the program
// cannot be started, waiting fails, or `timeout` passes; at the time-out the child is killed
// and reaped and "quillvane_platform_macos command timeout: path={} args={}" is printed.
// A child that was started has always been reaped when this returns. A reader thread that
// cannot be created throws std::system_error after the child was killed and reaped.
std::optional<CommandOutput> run_command_with_timeout(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::nanoseconds timeout);

// Reads `pipe` to its end (a read error ends the reading, keeping what was read), closes it,
// and returns the bytes.
std::string read_pipe_to_vec(quillvane_support::UniqueFd pipe);

}  // namespace quillvane_platform_macos::topology_support
