#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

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

// All of `bytes`, retrying only after EINTR or a short write; anything else drops the rest on purpose.
void writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

// A pipe takes a write of up to PIPE_BUF bytes whole, but lets others' writes into a longer one. Short
// writes, nearly all of them, go out side by side under a shared hold; a longer one holds everyone else
// off until all of it is out.
void emit(std::string_view bytes) {
    static std::shared_mutex writing;
    if (bytes.size() <= PIPE_BUF) {
        std::shared_lock hold(writing);
        writeAll(bytes);
    } else {
        std::unique_lock hold(writing);
        writeAll(bytes);
    }
}

// Appends the line to `out`.
void assemble(std::string& out, std::time_t when, std::initializer_list<std::string_view> pieces) {
    const size_t start = out.size();
    const std::string_view prefix = prefixOf(when);
    size_t size = prefix.size() + 1;
    for (const std::string_view piece : pieces) size += piece.size();
    out.reserve(start + size);
    out.append(prefix);
    for (const std::string_view piece : pieces) out.append(piece);
    if (out.size() == start + prefix.size() || out.back() != '\n') out.push_back('\n');
}

// Buffers are kept for the thread's next lines, unless a very long line (a request target of up to
// 1 MiB) or an unusually busy turn grew them beyond what they usually need.
void trim(std::string& buffer, size_t kept) {
    if (buffer.capacity() > kept) std::string().swap(buffer);
}

// The lines a thread holds (HeldLines), one after another, and where each ends.
struct Held {
    bool holding = false;
    std::string text;
    std::vector<size_t> ends;
};
thread_local Held held;

void writeHeld(Held& h) {
    const std::string_view text = h.text;
    size_t start = 0;
    size_t next = 0;
    while (next < h.ends.size()) {
        size_t end = h.ends[next++];
        // A line too long for a write of PIPE_BUF goes alone; a shorter one takes the lines after it
        // along while they fit.
        if (end - start <= PIPE_BUF) {
            while (next < h.ends.size() && h.ends[next] - start <= PIPE_BUF) end = h.ends[next++];
        }
        emit(text.substr(start, end - start));
        start = end;
    }
    h.text.clear();
    h.ends.clear();
    trim(h.text, 64 * 1024);
    if (h.ends.capacity() > 1024) std::vector<size_t>().swap(h.ends);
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
    Held& h = held;
    if (h.holding) {
        assemble(h.text, std::time(nullptr), pieces);
        h.ends.push_back(h.text.size());
        return;
    }
    thread_local std::string line;
    line.clear();
    assemble(line, std::time(nullptr), pieces);
    emit(line);
    trim(line, 16 * 1024);
}

HeldLines::HeldLines() noexcept {
    held.holding = true;
}

HeldLines::~HeldLines() {
    flush();
    held.holding = false;
}

void HeldLines::flush() noexcept {
    if (!held.ends.empty()) writeHeld(held);
}

}  // namespace logging
