#include "http/http_date.hpp"

#include <chrono>
#include <cstdio>

namespace http {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string formatDate(std::time_t when) {
    using namespace std::chrono;
    const sys_seconds at{seconds{when}};
    const sys_days day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss hms{at - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kWeekdays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

}  // namespace

std::string_view httpDate(std::time_t when) {
    // Every response carries a Date, and a busy thread writes many per second: remember the last one.
    // One cache per thread needs no lock.
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    if (cached.empty() || cachedAt != when) {
        cached = formatDate(when);
        cachedAt = when;
    }
    return cached;
}

}  // namespace http
