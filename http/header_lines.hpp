// Header sets written as wire lines, and reading comma-separated header values.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

}  // namespace http
