// Reason phrases and status lines of the responses the server writes.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The reason phrase the server uses for a code; empty for a code it does not know. The server always
// writes its own phrase, whatever phrase the upstream sent.
std::string_view statusText(int code);

// "HTTP/1.1 200 OK\r\n". An unknown code still gets a non-empty reason, "299 status code 299", so that
// clients that split the line on spaces always find three parts.
void appendStatusLine(std::string& out, int major, int minor, int code);

}  // namespace http
