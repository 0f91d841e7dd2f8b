// One-time initialisation of the cryptography library before its first use.
#pragma once

namespace quillvane_service_catalog {

// Initialises libsodium once per process; aborts when it cannot be initialised, since no
// signature or digest could be trusted then.
void ensure_sodium();

}  // namespace quillvane_service_catalog
