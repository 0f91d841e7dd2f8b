// Connected Unix-domain stream pairs for tests of the connection code.
#pragma once

#include <string>

#include "quillvane_support/fd.hpp"

namespace quillvane_capture_helper::test_support {

struct SocketPair {
    quillvane_support::UniqueFd server;  // the end the code under test owns
    quillvane_support::UniqueFd client;  // the test's end
};

// A blocking, close-on-exec pair; aborts the test binary when it cannot be made.
SocketPair make_socket_pair();

// Everything the client end receives until the other end is closed (or 2 s pass).
std::string read_until_closed(int fd);

// One line (with its newline) from `fd`, waiting at most 5 s for each byte; what arrived
// before the peer closed or went quiet otherwise.
std::string read_line(int fd);

// Writes all of `bytes`; returns false on failure.
bool send_all(int fd, const std::string& bytes);

}  // namespace quillvane_capture_helper::test_support
