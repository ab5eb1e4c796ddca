// Which HTTP version rules a message's version brings with it.
#pragma once

namespace http {

// HTTP/1.1 rules (persistence by default, transfer codings, Host required, 100-continue) hold from
// version 1.1 up, so a later major version counts whatever its minor number.
constexpr bool atLeast11(int major, int minor) {
    return major > 1 || (major == 1 && minor >= 1);
}

}  // namespace http
