// Content-Type sniffing for responses that arrive without one.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// Never more than this many leading bytes of a body decide its type.
inline constexpr std::size_t kSniffLength = 512;

// The type of a body judged from its first bytes (anything past kSniffLength is ignored), after the
// WHATWG MIME Sniffing rules for a resource of unknown type: HTML, XML, PDF and PostScript, byte-order
// marks, images, audio and video, fonts, archives, WebAssembly, then plain text unless a byte is binary.
// An empty body is plain text.
std::string_view sniffContentType(std::string_view data);

}  // namespace http
