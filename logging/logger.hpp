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
// fails.
void logLine(std::string_view message);
// The same, the message given in pieces: the line is put together in a buffer the thread keeps, so a
// line costs no allocation of its own.
void logLine(std::initializer_list<std::string_view> pieces);

// The same line as logLine would write at the given moment; exposed so that the format can be tested.
std::string formatLine(std::time_t when, std::string_view message);

}  // namespace logging
