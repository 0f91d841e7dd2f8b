// Host names as nDPI reports them for a flow, in the form the labelling rules compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillvane_label::naming {

// A host name reported by nDPI as a flow's hint: trimmed, trailing dots removed, ASCII
// lower-cased; none when empty, when it holds a control character, a blank or DEL, or when
// it is an IP address.
std::optional<std::string> normalize_hostname_signal(std::string_view text);

}  // namespace quillvane_label::naming
