// The small text rules the whole service shares: blanks, ASCII case, digits, UTF-8, comma-separated
// lists, the HTTP version, and quoting untrusted bytes for a message. Each is written once, here, so
// that no two parsers can disagree on what a blank, a version or a quoted byte is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// SP and HTAB, the only whitespace of OWS and BWS (RFC 9110 section 5.6.3).
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether every "%" of `s` opens a two-digit hexadecimal escape: a path is decoded later, and a stray
// "%" would leave one that cannot be.
bool hasValidEscapes(std::string_view s);

// ASCII letters only: names, tokens and schemes on the wire are ASCII, and the C library's tolower
// would make them depend on the locale.
constexpr char toLowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s);

// Compares ASCII letters without regard to case and every other byte exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Without the blanks at either end.
// Inline: every field value of every head is trimmed.
inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// #rule lists (RFC 9110 section 5.6.1): takes the first element off `list`, trimmed of blanks, and
// returns true, or returns false once the list holds no more. Empty elements ("a, ,b", a trailing
// comma) are passed over, as the RFC has a recipient ignore them.
bool takeListElement(std::string_view& list, std::string_view& element);

struct HttpVersion {
    int major = 0;
    int minor = 0;
};

// HTTP-version = "HTTP/" DIGIT "." DIGIT   (RFC 9112 section 2.3); the name is case-sensitive, and any
// digits are accepted, since which versions are served is the caller's decision.
std::optional<HttpVersion> parseHttpVersion(std::string_view text);

// The length of the valid UTF-8 sequence at the front of `s` (1 for ASCII), with its code point in
// `cp`; 0 for an empty `s` or bytes that are no such sequence (cut short, overlong, a surrogate, or
// beyond U+10FFFF).
size_t decodeUtf8(std::string_view s, char32_t& cp);

// Bytes as a double-quoted string for a log line or an error text (the %q of log templates):
// printable ASCII and printable UTF-8 as they are; quotes and backslashes escaped; control bytes as \n,
// \t and the like or \xNN; C1 controls, the line and paragraph separators and bytes that are no valid
// UTF-8 as \xNN each, so the message stays one line and shows what was really there.
std::string quoted(std::string_view bytes);

// Untrusted text as the descriptions of a failed upstream head or framing show it: in double quotes,
// cut after 120 bytes (with "..." after the closing quote), quotes and backslashes escaped and every
// byte other than printable ASCII as \xNN, so a description stays one short ASCII line in the log
// whatever the upstream sent.
std::string quoteForDescription(std::string_view text);

}  // namespace http
