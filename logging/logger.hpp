// The service's one line logger: standard error, local date and time in front of every message.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

// Writes "YYYY/MM/DD hh:mm:ss " and the message, adding a line feed when the message lacks one, with a
// single write(2) (more only after a short one), so that lines of concurrent tasks never interleave,
// however long. A failed write is ignored: the log must never be the reason a request or the process
// fails. On a thread that holds its lines (HeldLines) the line is kept for that thread's next flush
// instead.
void logLine(std::string_view message);
// The same, the message given in pieces: the line is put together in a buffer the thread keeps, so a
// line costs no allocation of its own.
void logLine(std::initializer_list<std::string_view> pieces);

// The same line as logLine would write at the given moment; exposed so that the format can be tested.
std::string formatLine(std::time_t when, std::string_view message);

// While one exists on a thread, the lines that thread logs are held, to go out together at its next
// flush: a thread that runs an event loop flushes whenever its loop is about to wait, so that the lines
// of a turn cost one write, or a few for many, rather than one each. A flush writes the lines in
// order, each whole, in writes of at most PIPE_BUF (4096) bytes cut at line ends, a size that a pipe
// never mixes with another writer's bytes; a longer line goes in a write of its own, as logLine writes
// it. A failed write loses its lines, and only those. Its end flushes what is still held and lets the
// thread's lines go out at once again. One at a time per thread; lines of other threads (start-up, the
// fatal line, helper threads) are not held.
class HeldLines {
  public:
    HeldLines() noexcept;
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;

    // Writes what the calling thread holds, if anything.
    static void flush() noexcept;
};

}  // namespace logging
