// The %q form of log templates: bytes as a double-quoted string.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// Printable ASCII and printable UTF-8 text as it is; quotes and backslashes escaped; control bytes as
// \n, \t and the like or \xNN; bytes that are no valid UTF-8 as \xNN each.
std::string quoted(std::string_view bytes);

}  // namespace logging
