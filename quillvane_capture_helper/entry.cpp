#include "quillvane_capture_helper/entry.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quillvane_capture_helper/helper_runtime/server/server.hpp"
#include "quillvane_capture_helper/probe_capacity.hpp"
#include "quillvane_capture_helper/process_support.hpp"
#include "quillvane_support/diagnostics.hpp"
#include "quillvane_support/text.hpp"

namespace quillvane_capture_helper {

void main(int argc, char** argv) {
    prepare_process_io();
    end_capture_commands_on_stop_signals();
    if (auto capacity = probe_capacity::prepare_probe_socket_capacity(); !capacity) {
        quillvane_support::diag("quillvane_capture_helper probe socket capacity unavailable: {}", capacity.error());
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    const std::string failure = helper_runtime::server::run(args);
    // Start-up errors quote the command line (an unknown argument, the socket path).
    quillvane_support::diag("quillvane_capture_helper: {}", quillvane_support::escape_outside_text(failure));
    std::fflush(nullptr);
    // Worker threads are detached and still running: end the process without unwinding.
    ::_exit(1);
}

}  // namespace quillvane_capture_helper
