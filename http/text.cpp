#include "http/text.hpp"

#include <algorithm>
#include <cstdint>

namespace http {

bool hasValidEscapes(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

namespace {

// A description quotes the start of a line that may be as long as a whole head: that says enough.
constexpr size_t kDescribedBytes = 120;

// The printable code points beyond ASCII: not the C1 controls below U+00A0, and not U+2028 and U+2029,
// which some log viewers take for line ends.
size_t printableUtf8(std::string_view s) {
    char32_t cp = 0;
    const size_t n = decodeUtf8(s, cp);
    return cp >= 0xA0 && cp != 0x2028 && cp != 0x2029 ? n : 0;
}

// The one escaping loop behind both quoting forms. `asText` keeps printable UTF-8 and writes the C
// escapes (\n, \t, ...) for the control bytes that have one; without it, every byte that is not
// printable ASCII becomes \xNN.
void appendQuoted(std::string& out, std::string_view bytes, bool asText) {
    static constexpr std::string_view kLettered = "\a\b\f\n\r\t\v";
    static constexpr std::string_view kLetters = "abfnrtv";
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!bytes.empty()) {
        if (asText) {
            if (const size_t n = printableUtf8(bytes)) {
                out.append(bytes.substr(0, n));
                bytes.remove_prefix(n);
                continue;
            }
        }
        const char ch = bytes.front();
        const auto c = static_cast<unsigned char>(ch);
        bytes.remove_prefix(1);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else if (const size_t k = kLettered.find(ch); asText && k != std::string_view::npos) {
            out += '\\';
            out += kLetters[k];
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out += '"';
}

}  // namespace

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), toLowerAscii);
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Letters differ in case by the one bit 0x20, and no other pair of bytes does so and matches.
        const unsigned lower = x | 0x20u;
        if (lower != (y | 0x20u) || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

bool takeListElement(std::string_view& list, std::string_view& element) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        element = trimBlanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (!element.empty()) return true;
    }
    return false;
}

std::optional<HttpVersion> parseHttpVersion(std::string_view text) {
    if (text.size() != 8 || !text.starts_with("HTTP/") || !isDigit(text[5]) || text[6] != '.' ||
        !isDigit(text[7])) {
        return std::nullopt;
    }
    return HttpVersion{text[5] - '0', text[7] - '0'};
}

size_t decodeUtf8(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t n;
    std::uint32_t value;
    std::uint32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        n = 2, value = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, value = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, value = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return 0;
        value = value << 6 | (b & 0x3Fu);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = static_cast<char32_t>(value);
    return n;
}

std::string quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    appendQuoted(out, bytes, true);
    return out;
}

std::string quoteForDescription(std::string_view text) {
    std::string out;
    appendQuoted(out, text.substr(0, kDescribedBytes), false);
    if (text.size() > kDescribedBytes) out += "...";
    return out;
}

}  // namespace http
