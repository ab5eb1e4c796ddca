#include "http/punycode.hpp"

#include <algorithm>
#include <cstdint>

#include "http/text.hpp"

namespace http {

namespace {

// The Bootstring parameters that make it Punycode (RFC 3492 section 5).
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr uint32_t kMaxInt = UINT32_MAX;

char digitChar(uint32_t d) {
    return d < 26 ? static_cast<char>('a' + d) : static_cast<char>('0' + (d - 26));
}

// RFC 3492 section 6.1: scales the bias so that the next delta's digits come out short.
uint32_t adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta / 2;
    delta += delta / numPoints;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Lower case where it is a fixed offset or an upper/lower pair; see the header for what is left out.
// U+0130 (capital I with dot) and U+0178 aside, whose lower forms lie elsewhere, the Latin Extended-A
// pairs put the capital first; two runs there start on an odd code point.
char32_t simpleLower(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 0x20;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1, without the multiplication sign
    if (c == 0x178) return 0xFF;
    if (c >= 0x100 && c <= 0x17F && c != 0x130) {
        const bool oddFirst = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool evenFirst = (c <= 0x137) || (c >= 0x14A && c <= 0x177);
        if ((oddFirst && c % 2 == 1) || (evenFirst && c % 2 == 0)) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek, without the reserved U+03A2
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic А to Я
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;                // Cyrillic Ѐ to Џ
    return c;
}

bool isLabelSeparator(char32_t c) {
    return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

}  // namespace

// RFC 3492 section 6.3, with its overflow checks.
std::optional<std::string> punycodeEncode(std::u32string_view input) {
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out += static_cast<char>(c);
    }
    const auto basic = static_cast<uint32_t>(out.size());
    if (basic > 0) out += '-';

    uint32_t n = kInitialN;
    uint32_t delta = 0;
    uint32_t bias = kInitialBias;
    for (uint32_t handled = basic; handled < input.size();) {
        uint32_t m = kMaxInt;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            uint32_t q = delta;
            for (uint32_t k = kBase;; k += kBase) {
                const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t) break;
                out += digitChar(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digitChar(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::string> hostToAscii(std::string_view host) {
    std::u32string mapped;
    mapped.reserve(host.size());
    for (size_t i = 0; i < host.size();) {
        char32_t cp = 0;
        const size_t n = decodeUtf8(host.substr(i), cp);
        if (n == 0) return std::nullopt;
        mapped += simpleLower(cp);
        i += n;
    }

    std::string out;
    out.reserve(host.size() + 8);
    std::u32string_view rest = mapped;
    while (true) {
        const auto end = std::find_if(rest.begin(), rest.end(), isLabelSeparator);
        const std::u32string_view label = rest.substr(0, static_cast<size_t>(end - rest.begin()));
        if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
            for (const char32_t c : label) out += static_cast<char>(c);
        } else {
            const std::optional<std::string> encoded = punycodeEncode(label);
            if (!encoded) return std::nullopt;
            out += "xn--";
            out += *encoded;
        }
        if (end == rest.end()) break;
        out += '.';
        rest.remove_prefix(label.size() + 1);
    }
    return out;
}

}  // namespace http
