/*
 * Replaces the owned descriptor, closing the old one unless it is being reset to itself.
 */
#include "quillvane_support/fd.hpp"

#include <unistd.h>

namespace quillvane_support {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace quillvane_support
