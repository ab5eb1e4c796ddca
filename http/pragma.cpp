#include "http/pragma.hpp"

namespace http {

void addNoCacheFromPragma(HeaderSet& headers) {
    // Any existing Cache-Control wins, so a repeated call adds nothing.
    if (headers.first("Pragma") == "no-cache" && !headers.has("Cache-Control")) {
        headers.add("Cache-Control", "no-cache");
    }
}

}  // namespace http
