/*
 * Drops line breaks from base64 text, then decodes the rest four symbols at a time, each group
 * giving three bytes, or fewer where the last one is padded. A bad length or a stray symbol yields
 * nullopt and no partial output, while empty text decodes to an empty string.
 */
#include "yaml/base64.hpp"

namespace yaml {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string symbols;
    for (const char c : text) {
        if (c != '\n' && c != '\r') symbols += c;
    }
    if (symbols.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        const bool last = i + 4 == symbols.size();
        // Padding may only fill the end of the last quantum: "xx==" or "xxx=".
        const std::size_t padding = !last ? 0 : symbols[i + 3] != '=' ? 0 : symbols[i + 2] != '=' ? 1 : 2;
        unsigned bits = 0;
        for (std::size_t k = 0; k < 4 - padding; ++k) {
            const int v = sextet(symbols[i + k]);
            if (v < 0) return std::nullopt;
            bits = bits << 6 | static_cast<unsigned>(v);
        }
        // Lines the bits up as if the padding were zero sextets, so the first byte sits at bits 16
        // to 23: "TQ==" gives 19 << 6 | 16 = 1232, shifted by 12 to 0x4D0000, hence the single
        // byte "M".
        bits <<= 6 * padding;
        out += static_cast<char>(bits >> 16 & 0xFF);
        if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

}  // namespace yaml
