/*
 * Feeds libyaml UTF-8 whatever the input's encoding, and maps positions in that text back to bytes
 * and lines. The constructor picks the encoding from the byte order mark and strips it; UTF-16 is
 * then converted piece by piece as read() is called, while UTF-8 is handed over as it stands.
 * Offsets therefore refer to text(), which for UTF-16 holds only what has been converted so far.
 */
#include "yaml/input_text.hpp"

#include <algorithm>
#include <cstring>

namespace yaml {

namespace {

// A UTF-16 line longer than this is converted in pieces; libyaml never needs more at once.
constexpr std::size_t kUnitsPerConversion = 4096;

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Expects a code point that is no surrogate and at most 0x10FFFF, which convertLine() ensures. For
// example, 0xE9 becomes C3 A9.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

// Called for every byte of a document by the tab rules and the line count, so it decides on the first
// byte alone for all but the few that can begin a break, and looks at the bytes after those directly.
std::size_t lineBreakAt(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    // Reads 0 past the end, so a break sequence cut short by the end of the text is not taken for
    // a break.
    const auto at = [&](std::size_t k) {
        return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0u;
    };
    switch (at(0)) {
        case '\n':
            return 1;
        case '\r':
            return at(1) == '\n' ? 2 : 1;
        case 0xC2:  // NEL is C2 85
            return at(1) == 0x85 ? 2 : 0;
        case 0xE2:  // LS and PS are E2 80 A8 and E2 80 A9
            return at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9) ? 3 : 0;
        default:
            return 0;
    }
}

InputText::InputText(std::string_view bytes) : raw_(bytes) {
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        raw_ = bytes.substr(3);
    } else if (startsWith(bytes, "\xFF\xFE")) {
        encoding_ = Encoding::Utf16LE;
        raw_ = bytes.substr(2);
    } else if (startsWith(bytes, "\xFE\xFF")) {
        encoding_ = Encoding::Utf16BE;
        raw_ = bytes.substr(2);
    }
}

std::string_view InputText::text() const {
    return encoding_ == Encoding::Utf8 ? raw_ : std::string_view(converted_);
}

// Reads two bytes, so the caller must first check that both are there.
char16_t InputText::unitAt(std::size_t pos) const {
    const auto lo = static_cast<unsigned char>(raw_[encoding_ == Encoding::Utf16LE ? pos : pos + 1]);
    const auto hi = static_cast<unsigned char>(raw_[encoding_ == Encoding::Utf16LE ? pos + 1 : pos]);
    return static_cast<char16_t>(hi << 8 | lo);
}

// Converts the next line (or a long line's next piece) of UTF-16. The faults and their words are those
// libyaml's own reader would give for the same bytes.
bool InputText::convertLine() {
    // Despite its name, `units` counts characters: a surrogate pair adds one and is never split
    // between pieces.
    for (std::size_t units = 0; units < kUnitsPerConversion && rawPos_ < raw_.size(); ++units) {
        if (raw_.size() - rawPos_ < 2) {
            fault_ = "incomplete UTF-16 character";
            return false;
        }
        const char16_t unit = unitAt(rawPos_);
        char32_t c = unit;
        std::size_t width = 2;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fault_ = "unexpected low surrogate area";
            return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (raw_.size() - rawPos_ < 4) {
                fault_ = "incomplete UTF-16 surrogate pair";
                return false;
            }
            const char16_t low = unitAt(rawPos_ + 2);
            if (low < 0xDC00 || low > 0xDFFF) {
                fault_ = "expected low surrogate area";
                return false;
            }
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
            width = 4;
        }
        appendUtf8(converted_, c);
        rawPos_ += width;
        if (c == '\n' || c == '\r') break;
    }
    return true;
}

// libyaml's read handler: 0 reports an error, and 1 with nothing read means the end of input. Each
// call hands out at most one line, so bad bytes in a later line cannot raise an error before the
// lines ahead of them have been delivered. More UTF-16 is converted only once all converted text
// has been handed out.
int InputText::read(void* self, unsigned char* buffer, std::size_t size, std::size_t* sizeRead) {
    auto& in = *static_cast<InputText*>(self);
    if (in.encoding_ != Encoding::Utf8 && in.handed_ == in.converted_.size() && in.rawPos_ < in.raw_.size()) {
        if (!in.convertLine()) return 0;
    }
    // Fetched after the conversion, which may move the storage of converted_.
    const std::string_view text = in.text();
    std::size_t end = std::min(text.size(), in.handed_ + size);
    for (std::size_t i = in.handed_; i < end; ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            end = i + 1;
            break;
        }
    }
    *sizeRead = end - in.handed_;
    if (*sizeRead > 0) std::memcpy(buffer, text.data() + in.handed_, *sizeRead);
    in.handed_ = end;
    return 1;
}

// Walks a remembered cursor forward or back, so a query costs the distance from the previous one
// and not from the start. In "é: a", character 1 is at byte 2. An index past the end stops at the
// text's size.
std::size_t InputText::byteOffset(std::size_t charIndex) {
    const std::string_view t = text();
    while (cursorChar_ < charIndex && cursorByte_ < t.size()) {
        ++cursorByte_;
        while (cursorByte_ < t.size() && isContinuation(t[cursorByte_])) ++cursorByte_;
        ++cursorChar_;
    }
    while (cursorChar_ > charIndex) {
        --cursorByte_;
        while (cursorByte_ > 0 && isContinuation(t[cursorByte_])) --cursorByte_;
        --cursorChar_;
    }
    return cursorByte_;
}

std::size_t InputText::lineOf(std::size_t offset) const {
    const std::string_view t = text().substr(0, offset);
    std::size_t line = 1;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t br = lineBreakAt(t, i);
        if (br == 0) {
            ++i;
            continue;
        }
        ++line;
        i += br;
    }
    return line;
}

}  // namespace yaml
