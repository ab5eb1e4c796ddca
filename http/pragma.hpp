// The one header edit that bridges HTTP/1.0 caching to later hops.
#pragma once

#include "http/header_set.hpp"

namespace http {

// RFC 9111 section 5.4: HTTP/1.0 caches know only Pragma, so a message whose first Pragma value is
// exactly "no-cache" and that has no Cache-Control gets "Cache-Control: no-cache", giving later hops
// the same instruction. The value is compared as sent: "No-Cache" or a later "no-cache" add nothing.
void addNoCacheFromPragma(HeaderSet& headers);

}  // namespace http
