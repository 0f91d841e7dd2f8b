// The built-in catalog as the build embeds it: the catalog text, its signature record and
// the public key that verifies every catalog signature. Defined by a source the build
// generates (a development build signs with a key of its own; a release build is given
// the public key and the signature record).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillvane_service_catalog::builtin_data {

extern const unsigned char CATALOG_TEXT[];
extern const std::size_t CATALOG_TEXT_SIZE;
extern const unsigned char SIGNATURE_RECORD_TEXT[];
extern const std::size_t SIGNATURE_RECORD_TEXT_SIZE;
extern const std::uint8_t PUBLIC_KEY[32];

}  // namespace quillvane_service_catalog::builtin_data
