// Whether a code point has the Unicode Uppercase property.
#pragma once

namespace quillvane_service_catalog {

bool is_unicode_uppercase(char32_t c);

}  // namespace quillvane_service_catalog
