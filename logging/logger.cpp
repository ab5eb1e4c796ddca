#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace logging {

namespace {

// The local-time prefix of a second. The conversion takes a lock inside the C library, and a busy
// service writes many lines a second from every thread: each thread keeps the last one it made.
std::string_view prefixOf(std::time_t when) {
    thread_local std::time_t cachedAt = -1;
    thread_local char prefix[32];
    thread_local size_t length = 0;
    if (when != cachedAt) {
        std::tm local{};
        localtime_r(&when, &local);
        const int n =
            std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        length = n > 0 ? static_cast<size_t>(n) : 0;
        cachedAt = when;
    }
    return {prefix, length};
}

void writeAll(std::string_view line) {
    while (!line.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        line.remove_prefix(static_cast<size_t>(written));
    }
}

void assemble(std::string& line, std::time_t when, std::initializer_list<std::string_view> pieces) {
    const std::string_view prefix = prefixOf(when);
    size_t size = prefix.size() + 1;
    for (const std::string_view piece : pieces) size += piece.size();
    line.reserve(size);
    line.append(prefix);
    for (const std::string_view piece : pieces) line.append(piece);
    if (line.size() == prefix.size() || line.back() != '\n') line.push_back('\n');
}

}  // namespace

std::string formatLine(std::time_t when, std::string_view message) {
    std::string line;
    assemble(line, when, {message});
    return line;
}

void logLine(std::string_view message) {
    logLine(std::initializer_list<std::string_view>{message});
}

void logLine(std::initializer_list<std::string_view> pieces) {
    // Kept for the thread's next line, unless a very long one (a request target of up to 1 MiB) grew
    // it beyond what lines usually need.
    constexpr size_t keptCapacity = 16 * 1024;
    thread_local std::string line;
    line.clear();
    assemble(line, std::time(nullptr), pieces);
    // A pipe takes a write of up to PIPE_BUF bytes whole, but lets others' writes into a longer one. Short
    // lines, nearly all of them, go out side by side under a shared hold; a longer line holds everyone
    // else off until all of it is out. Retry only after EINTR or a short write; anything else is
    // dropped on purpose.
    static std::shared_mutex writing;
    if (line.size() <= PIPE_BUF) {
        std::shared_lock hold(writing);
        writeAll(line);
    } else {
        std::unique_lock hold(writing);
        writeAll(line);
    }
    if (line.capacity() > keptCapacity) std::string().swap(line);
}

}  // namespace logging
