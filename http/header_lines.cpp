#include "http/header_lines.hpp"

#include <algorithm>

#include "http/text.hpp"

namespace http {

void appendHeaderLines(std::string& out, const HeaderSet& headers,
                       std::span<const std::string_view> excluded) {
    std::string value;
    for (const HeaderField* field : headers.sorted()) {
        if (!isToken(field->name)) continue;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](std::string_view name) { return equalsIgnoreCase(name, field->name); })) {
            continue;
        }
        for (const std::string& raw : field->values) {
            value = raw;
            std::replace_if(
                value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
            out += field->name;
            out += ": ";
            out += trimBlanks(value);
            out += "\r\n";
        }
    }
}

bool headerValueContainsToken(std::string_view value, std::string_view token) {
    std::string_view element;
    while (takeListElement(value, element)) {
        if (equalsIgnoreCase(element, token)) return true;
    }
    return false;
}

bool anyValueContainsToken(const std::vector<std::string>* values, std::string_view token) {
    if (values == nullptr) return false;
    for (const std::string& v : *values) {
        if (headerValueContainsToken(v, token)) return true;
    }
    return false;
}

std::optional<int64_t> parseContentLength(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (n > (INT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace http
