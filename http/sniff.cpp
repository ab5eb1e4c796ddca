#include "http/sniff.hpp"

#include <cstdint>

#include "http/text.hpp"

namespace http {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A fixed byte pattern at an offset. In the mask, 'x' marks a byte that must match and '.' one that
// may hold anything (the size fields of RIFF and IFF containers); an empty mask compares every byte.
struct Signature {
    std::string_view type;
    std::string_view pattern;
    std::string_view mask = {};
    std::size_t offset = 0;
};

bool matches(std::string_view data, const Signature& sig) {
    if (data.size() < sig.offset + sig.pattern.size()) return false;
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        if (!sig.mask.empty() && sig.mask[i] == '.') continue;
        if (data[sig.offset + i] != sig.pattern[i]) return false;
    }
    return true;
}

// Tried in this order before the MP4 box rule.
constexpr Signature kLeadingSignatures[] = {
    {"application/pdf", "%PDF-"},
    {"application/postscript", "%!PS-Adobe-"},

    // Byte-order marks. The standard's patterns are four bytes long with the last ones free, so a body
    // must hold at least that much before a mark counts.
    {"text/plain; charset=utf-16be", "\xFE\xFF\0\0"sv, "xx.."},
    {"text/plain; charset=utf-16le", "\xFF\xFE\0\0"sv, "xx.."},
    {"text/plain; charset=utf-8", "\xEF\xBB\xBF\0"sv, "xxx."},

    {"image/x-icon", "\0\0\1\0"sv},  // icon
    {"image/x-icon", "\0\0\2\0"sv},  // cursor
    {"image/bmp", "BM"},
    {"image/gif", "GIF87a"},
    {"image/gif", "GIF89a"},
    {"image/webp", "RIFF\0\0\0\0WEBPVP"sv, "xxxx....xxxxxx"},
    {"image/png", "\x89PNG\r\n\x1A\n"},
    {"image/jpeg", "\xFF\xD8\xFF"},

    {"audio/aiff", "FORM\0\0\0\0AIFF"sv, "xxxx....xxxx"},
    {"audio/mpeg", "ID3"},
    {"application/ogg", "OggS\0"sv},
    {"audio/midi", "MThd\0\0\0\6"sv},
    {"video/avi", "RIFF\0\0\0\0AVI "sv, "xxxx....xxxx"},
    {"audio/wave", "RIFF\0\0\0\0WAVE"sv, "xxxx....xxxx"},
};

// Tried in this order after the MP4 box rule.
constexpr Signature kTrailingSignatures[] = {
    {"video/webm", "\x1A\x45\xDF\xA3"},

    {"application/vnd.ms-fontobject", "LP", {}, 34},  // the magic number follows the EOT header fields
    {"font/ttf", "\0\1\0\0"sv},
    {"font/otf", "OTTO"},
    {"font/collection", "ttcf"},
    {"font/woff", "wOFF"},
    {"font/woff2", "wOF2"},

    {"application/x-gzip", "\x1F\x8B\x08"},
    {"application/zip", "PK\3\4"},
    {"application/x-rar-compressed", "Rar!\x1A\7\0"sv},

    {"application/wasm", "\0asm\1\0\0\0"sv},
};

// The HTML openers, compared without regard to letter case and only when a space or ">" follows them,
// so that "<bold" or "<a-tag" does not pass for HTML.
constexpr std::string_view kHtmlOpeners[] = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

bool isLeadingWhitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool isHtml(std::string_view text) {
    for (std::string_view opener : kHtmlOpeners) {
        if (text.size() > opener.size() && equalsIgnoreCase(text.substr(0, opener.size()), opener)) {
            const char next = text[opener.size()];
            if (next == ' ' || next == '>') return true;
        }
    }
    return false;
}

std::uint32_t bigEndian32(std::string_view b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

// An ISO base media file whose leading "ftyp" box names an mp4 brand, as the major brand at offset 8
// or as one of the compatible brands from offset 16 to the end of the box.
bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    const std::uint32_t boxSize = bigEndian32(data);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    if (data.substr(8, 3) == "mp4") return true;
    for (std::size_t at = 16; at < boxSize; at += 4) {
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape never occur in text.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, kSniffLength);

    std::string_view text = data;
    while (!text.empty() && isLeadingWhitespace(text.front())) text.remove_prefix(1);
    if (isHtml(text)) return kHtml;
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

    for (const Signature& sig : kLeadingSignatures) {
        if (matches(data, sig)) return sig.type;
    }
    if (isMp4(data)) return "video/mp4";
    for (const Signature& sig : kTrailingSignatures) {
        if (matches(data, sig)) return sig.type;
    }

    for (char c : data) {
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return kPlainText;
}

}  // namespace http
