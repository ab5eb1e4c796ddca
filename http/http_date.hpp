// The HTTP date form of the Date header.
#pragma once

#include <ctime>
#include <string>

namespace http {

// RFC 9110 IMF-fixdate in UTC: "Tue, 15 Nov 1994 08:12:31 GMT". Day and month names are the fixed
// English ones, never the locale's.
std::string httpDate(std::time_t when);

}  // namespace http
