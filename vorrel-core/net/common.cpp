/*
 * Rewrites a failed `Expected<void>` carrying an `IoError` of one given kind into another engine
 * error, or into success for in-progress; every other result passes unchanged. Each mapper looks
 * only at the `IoError` variant, so in a chain the first step that rewrites a result settles it.
 */
#include "vorrel-core/net/common.hpp"

namespace vorrel_core::net {

namespace {

// Null for success and for an already rewritten error, since `ProbeFailed` also carries an I/O
// error but has another variant.
const IoError* io_of(const Expected<void>& result) {
    if (result || result.error().variant() != error::Error::Variant::IoError) return nullptr;
    return result.error().io_error();
}

}  // namespace

Expected<void> ErrorMapper::in_progress(Expected<void> result) {
    const IoError* io = io_of(result);
    if (io && io->kind() == error::ErrorKind::in_progress()) return {};
    return result;
}

Expected<void> ErrorMapper::addr_in_use(Expected<void> result, const SocketAddress& addr) {
    const IoError* io = io_of(result);
    if (io && io->kind() == error::ErrorKind::std(error::StdKind::AddrInUse)) {
        return fail(error::Error::address_in_use(addr));
    }
    return result;
}

Expected<void> ErrorMapper::connect_port_clash(Expected<void> result, const SocketAddress& addr) {
    const IoError* io = io_of(result);
    if (io && io->kind() == error::ErrorKind::std(error::StdKind::AddrNotAvailable)) {
        return fail(error::Error::address_in_use(addr));
    }
    return result;
}

Expected<void> ErrorMapper::probe_failed(Expected<void> result, error::ErrorKind kind) {
    const IoError* io = io_of(result);
    if (io && io->kind() == kind) return fail(error::Error::probe_failed(*io));
    return result;
}

}  // namespace vorrel_core::net
