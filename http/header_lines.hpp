// Header sets written as wire lines, and reading comma-separated header values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_set.hpp"

namespace http {

// Appends "Name: value\r\n" for every value of every field not named in excluded (compared without
// regard to case): names in ascending byte order, the values of one name in their order. A CR or LF
// inside a value is written as a space, so that no value can start a line of its own, and the value is
// then trimmed of surrounding spaces and tabs. A name that is not a valid token is left out.
void appendHeaderLines(std::string& out, const HeaderSet& headers,
                       std::span<const std::string_view> excluded = {});

// Whether a comma-separated value such as "keep-alive, Close" lists the token, compared without
// regard to case and ignoring blanks around the elements.
bool headerValueContainsToken(std::string_view value, std::string_view token);

// The same over every value of a header (null: the header is absent).
bool anyValueContainsToken(const std::vector<std::string>* values, std::string_view token);

// Content-Length = 1*DIGIT, fitting a signed 64-bit count; nothing for anything else.
std::optional<int64_t> parseContentLength(std::string_view s);

}  // namespace http
