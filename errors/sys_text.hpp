// The system's own text for an errno value, as our error descriptions end in it.
#pragma once

#include <string>

namespace errors {

// Lower-case and without a trailing period ("connection refused"), unlike strerror(3), whose texts
// are capitalised and differ between C libraries. Unknown values read "errno N".
std::string sysText(int err);

}  // namespace errors
