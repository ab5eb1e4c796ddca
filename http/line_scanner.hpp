// Finding the lines of a message head that arrives in pieces, for the request and response head
// parsers alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace http {

// The caller passes the head from its first byte every time, the same bytes as before with more
// appended. The search for the next line feed resumes where it stopped, so a head trickled in one byte
// at a time costs linear time in all. Lines end in CRLF or a bare LF.
class LineScanner {
  public:
    explicit LineScanner(size_t limit) : limit_(limit) {}

    enum class Status {
        Line,      // `line` is the next complete line
        NeedMore,  // the current line has not ended yet
        TooLong,   // the limit is full and the current line has not ended: the head cannot end within it
    };
    struct Next {
        Status status = Status::NeedMore;
        std::string_view line;  // without its line end, a view into the bytes passed
        size_t end = 0;         // the offset just past the line's line feed
    };

    // The next line of `bytes` after those already handed out. Only the first `limit` bytes are
    // searched, and TooLong is decided as soon as that many bytes are there.
    // Inline: every line of every head comes through here.
    Next next(std::string_view bytes) {
        const size_t searchEnd = bytes.size() < limit_ ? bytes.size() : limit_;
        const void* lf = nullptr;
        if (scanned_ < searchEnd) lf = std::memchr(bytes.data() + scanned_, '\n', searchEnd - scanned_);
        if (lf == nullptr) {
            if (scanned_ < searchEnd) scanned_ = searchEnd;
            return {bytes.size() >= limit_ ? Status::TooLong : Status::NeedMore, {}, 0};
        }
        const size_t lfAt = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
        size_t length = lfAt - lineStart_;
        if (length > 0 && bytes[lfAt - 1] == '\r') --length;
        const std::string_view line(bytes.data() + lineStart_, length);
        lineStart_ = scanned_ = lfAt + 1;
        return {Status::Line, line, lfAt + 1};
    }

    size_t limit() const { return limit_; }

  private:
    size_t limit_;
    size_t lineStart_ = 0;  // where the current, incomplete line begins
    size_t scanned_ = 0;    // bytes up to here are known to hold no line feed
};

}  // namespace http
