// Sorting the socket errors of a probe dispatch into the engine errors the round loop treats
// apart: a started connection is success, a taken source port asks for a reissue, and some
// failures mark only the one probe failed.
#pragma once

#include "vorrel-core/error.hpp"

namespace vorrel_core::net {

struct ErrorMapper {
    // An `IoError` of kind `InProgress` becomes success.
    static Expected<void> in_progress(Expected<void> result);
    // An `IoError` of kind address-in-use becomes `AddressInUse`(addr).
    static Expected<void> addr_in_use(Expected<void> result, const SocketAddress& addr);
    // On Linux a source port that another connection to the same destination holds shows at
    // `connect` as EADDRNOTAVAIL: it becomes `AddressInUse`(addr) too.
    static Expected<void> connect_port_clash(Expected<void> result, const SocketAddress& addr);
    // An `IoError` of the given kind becomes `ProbeFailed` with the same I/O error.
    static Expected<void> probe_failed(Expected<void> result, error::ErrorKind kind);
};

}  // namespace vorrel_core::net
