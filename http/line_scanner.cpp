/*
 * Finds the next line feed in a buffer that may grow between calls, resuming where the last search
 * stopped. The offsets count from the front of bytes, so earlier lines must stay there.
 */
#include "http/line_scanner.hpp"

#include <algorithm>
#include <cstring>

namespace http {

LineScanner::Next LineScanner::next(std::string_view bytes) {
    // With a limit_ of 4, "abc\n" is a line but "abcd\n" is TooLong.
    const size_t searchEnd = std::min(bytes.size(), limit_);
    const void* lf = nullptr;
    if (scanned_ < searchEnd) lf = std::memchr(bytes.data() + scanned_, '\n', searchEnd - scanned_);
    if (lf == nullptr) {
        scanned_ = std::max(scanned_, searchEnd);
        return {bytes.size() >= limit_ ? Status::TooLong : Status::NeedMore, {}, 0};
    }
    const size_t lfAt = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
    std::string_view line = bytes.substr(lineStart_, lfAt - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart_ = scanned_ = lfAt + 1;
    return {Status::Line, line, lfAt + 1};
}

}  // namespace http
