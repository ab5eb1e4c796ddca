#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace logging {

std::string formatLine(std::time_t when, std::string_view message) {
    std::tm local{};
    localtime_r(&when, &local);
    char prefix[32];
    int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line;
    line.reserve(static_cast<size_t>(n) + message.size() + 1);
    line.append(prefix, static_cast<size_t>(n));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    const std::string line = formatLine(std::time(nullptr), message);
    // One write per line; a pipe or terminal takes writes up to PIPE_BUF atomically, and longer lines
    // are still never split by us. Retry only on EINTR; anything else is dropped on purpose.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace logging
