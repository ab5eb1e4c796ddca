#include "http/header_lines.hpp"

#include <algorithm>

namespace http {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char toLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return toLower(x) == toLower(y); });
}

}  // namespace

void appendHeaderLines(std::string& out, const HeaderSet& headers,
                       std::span<const std::string_view> excluded) {
    std::string value;
    for (const HeaderField* field : headers.sorted()) {
        if (!isToken(field->name)) continue;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](std::string_view name) { return equalNoCase(name, field->name); })) {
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
    if (token.empty()) return false;  // "a,,b" holds empty elements, but no token is empty
    while (true) {
        const std::size_t comma = value.find(',');
        if (equalNoCase(trimBlanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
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
