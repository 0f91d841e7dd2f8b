// Checks a configured source address before a run uses it.
#pragma once

#include "vorrel-core/error.hpp"
#include "vorrel-core/types.hpp"

namespace vorrel_core::net {

struct SourceAddr {
    // The address when a socket of its family can be bound to it (port 0, scope id 0);
    // `InvalidSourceAddr` with the address otherwise; `IoError` when no socket can be made.
    static Expected<IpAddress> validate(const IpAddress& addr);
};

}  // namespace vorrel_core::net
