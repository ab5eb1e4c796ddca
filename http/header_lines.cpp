/*
 * Turns a HeaderSet into wire text and reads the header values that decide how a message is framed
 * and whether its connection persists. Writing visits the fields in sorted order and asks once
 * whether the whole set can go out as stored; otherwise names are checked and values mended one by
 * one. The reading helpers split comma-separated values with takeListElement, and the answers
 * about single tokens build on one another. No state is kept between calls.
 */
#include "http/header_lines.hpp"

#include <algorithm>

#include "http/text.hpp"

namespace http {

void appendFieldValue(std::string& out, std::string_view value) {
    const auto isLineBreak = [](char c) { return c == '\r' || c == '\n'; };
    // Line breaks at the edges count as blanks because they would become spaces: "\r\na\nb " goes
    // out as "a b".
    const auto isSpaceOnceWritten = [&](char c) { return isBlank(c) || isLineBreak(c); };
    while (!value.empty() && isSpaceOnceWritten(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpaceOnceWritten(value.back())) value.remove_suffix(1);
    // A parsed value holds no line break, so it goes as it is; only one set by hand may need mending.
    const auto lineBreak = std::find_if(value.begin(), value.end(), isLineBreak);
    if (lineBreak == value.end()) {
        out.append(value);
        return;
    }
    // Only the bytes appended here are rewritten; the line ends already in `out` must survive.
    const size_t start = out.size();
    out.append(value);
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), isLineBreak, ' ');
}

void appendHeaderLines(std::string& out, const HeaderSet& headers,
                       std::span<const std::string_view> excluded) {
    // One value or name in need of mending clears this for the whole set, so every field then
    // takes the checked path.
    const bool asTheyStand = headers.wireReady();
    headers.visitSorted([&](const HeaderField& field) {
        if (!asTheyStand && !isToken(field.name)) return;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](std::string_view name) { return equalsIgnoreCase(name, field.name); })) {
            return;
        }
        if (asTheyStand) {
            // An empty wire line means the field can't be sent in one piece, and its values are
            // written below instead.
            if (const std::string_view line = field.wireLine(); !line.empty()) {
                out += line;
                return;
            }
        }
        for (const std::string_view value : field.values) {
            out += field.name;
            out += ": ";
            if (asTheyStand) {
                out += value;
            } else {
                appendFieldValue(out, value);
            }
            out += "\r\n";
        }
    });
}

bool headerValueContainsToken(std::string_view value, std::string_view token) {
    std::string_view element;
    while (takeListElement(value, element)) {
        if (equalsIgnoreCase(element, token)) return true;
    }
    return false;
}

bool persistsByVersion(bool http11, const ValueList* connection) {
    // An absent header lists nothing, so HTTP/1.1 persists and earlier versions close.
    return http11 ? !anyValueContainsToken(connection, "close")
                  : anyValueContainsToken(connection, "keep-alive");
}

bool anyValueContainsToken(const ValueList* values, std::string_view token) {
    if (values == nullptr) return false;
    for (const std::string_view v : *values) {
        if (headerValueContainsToken(v, token)) return true;
    }
    return false;
}

DeclaredTrailers declaredTrailers(const ValueList& trailerValues) {
    DeclaredTrailers out;
    for (const std::string_view value : trailerValues) {
        std::string_view rest = value;
        std::string_view element;
        while (takeListElement(rest, element)) {
            // In canonical form, "content-length" and "Content-Length" compare equal, both for the
            // framing test and for duplicates.
            std::string name = canonicalHeaderKey(element);
            const bool framing = name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length";
            std::vector<std::string>& list = framing ? out.framing : out.names;
            if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
        }
    }
    return out;
}

std::optional<int64_t> parseContentLength(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before multiplying, so n never overflows: after 922337203685477580 a 7 still
        // fits, giving INT64_MAX, while an 8 is refused.
        if (n > (INT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

const std::string_view* collapseContentLengths(ValueList& lengths) {
    if (lengths.empty()) return nullptr;
    // A part of the first value: the list keeps viewing the text it viewed.
    const std::string_view first = trimBlanks(lengths.front());
    // The list is changed only once every value has matched.
    for (const std::string_view& v : lengths) {
        if (trimBlanks(v) != first) return &v;
    }
    lengths.assign(first);
    return nullptr;
}

}  // namespace http
