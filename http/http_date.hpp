// The HTTP date form of the Date header.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// RFC 9110 IMF-fixdate in UTC: "Tue, 15 Nov 1994 08:12:31 GMT". Day and month names are the fixed
// English ones, never the locale's. The text is the thread's, valid until its next call.
std::string_view httpDate(std::time_t when);

}  // namespace http
