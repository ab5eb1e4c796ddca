/*
 * Turns arbitrary bytes into double-quoted, printable text by consuming them from the front.
 * printableUtf8() is asked first whether a whole multi-byte character stands there, which is then
 * copied unchanged; otherwise a single byte is taken and escaped or copied, so reading resumes
 * right after a broken sequence's first byte.
 */
#include "logging/quote.hpp"

#include <cstdint>
#include <cstdio>

namespace logging {

namespace {

// The length of the valid UTF-8 sequence at the front of `s` for a code point from U+00A0 up (one
// that prints), or 0.
size_t printableUtf8(std::string_view s) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // ASCII also gives 0 and is left to the caller's switch. 0xC0 and 0xC1 could only begin
    // overlong two-byte forms, so the overlong test below needs no case for length 2.
    if (s.empty() || b(0) < 0xC2) return 0;
    size_t len = 0;
    std::uint32_t cp = 0;
    if (b(0) < 0xE0) {
        len = 2;
        cp = b(0) & 0x1Fu;
    } else if (b(0) < 0xF0) {
        len = 3;
        cp = b(0) & 0x0Fu;
    } else if (b(0) < 0xF5) {
        len = 4;
        cp = b(0) & 0x07u;
    } else {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if (!cont(k)) return 0;
        cp = (cp << 6) | (b(k) & 0x3Fu);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // E0 80 AF, for example, decodes to 0x2F in three bytes and is refused as overlong. U+2028 and
    // U+2029 are line and paragraph separators, which could break the output line.
    if (overlong || surrogate || cp > 0x10FFFF || cp < 0xA0 || cp == 0x2028 || cp == 0x2029) return 0;
    return len;
}


}  // namespace

std::string quoted(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const unsigned char c = static_cast<unsigned char>(bytes.front());
        if (const size_t n = printableUtf8(bytes)) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            continue;
        }
        bytes.remove_prefix(1);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Bytes from 0x80 up arrive here when they begin no printable character: C2 85
                // (U+0085) comes out as \xc2\x85.
                if (c < 0x20 || c >= 0x7f) {
                    char buf[5];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace logging
