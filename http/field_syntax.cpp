#include "http/field_syntax.hpp"

#include <cstdint>
#include <cstring>

#include "http/header_set.hpp"
#include "http/text.hpp"

namespace http {

namespace {

// Whether any of the eight bytes in `word` is below 0x20 or is 0x7f: each such byte leaves its high bit
// set in the result, and no other byte does.
constexpr std::uint64_t controlBytes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const std::uint64_t below20 = (word - ones * 0x20) & ~word;
    const std::uint64_t del = word ^ (ones * 0x7f);
    const std::uint64_t is7f = (del - ones) & ~del;
    return (below20 | is7f) & highs;
}

}  // namespace

// Eight bytes at a time while none is a control byte; a word with one (a tab, say) is looked at byte
// by byte.
bool isValidFieldValue(std::string_view value) {
    size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, value.data() + i, 8);
        if (controlBytes(word) == 0) continue;
        for (size_t k = i; k < i + 8; ++k) {
            if (!isFieldValueChar(value[k])) return false;
        }
    }
    for (; i < value.size(); ++i) {
        if (!isFieldValueChar(value[i])) return false;
    }
    return true;
}

bool copyFieldValue(std::string_view value, char* out) {
    // Eight bytes checked, then copied.
    const auto word = [&](size_t at) {
        std::uint64_t bytes;
        std::memcpy(&bytes, value.data() + at, 8);
        if (controlBytes(bytes) != 0) {
            for (size_t k = at; k < at + 8; ++k) {
                if (!isFieldValueChar(value[k])) return false;
            }
        }
        std::memcpy(out + at, &bytes, 8);
        return true;
    };
    if (value.size() < 8) {
        for (size_t i = 0; i < value.size(); ++i) {
            if (!isFieldValueChar(value[i])) return false;
            out[i] = value[i];
        }
        return true;
    }
    size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        if (!word(i)) return false;
    }
    // What is left goes as the last eight bytes, overlapping some already copied.
    return i == value.size() || word(value.size() - 8);
}

FieldLine parseFieldLine(std::string_view line) {
    FieldLine out;
    if (line.empty() || isBlank(line.front())) {
        out.status = FieldLineStatus::Malformed;
        return out;
    }
    // The name is read as far as it is a token; a colon is none, so a valid name ends right at it.
    size_t tokenEnd = 0;
    while (tokenEnd < line.size() && isTokenChar(static_cast<unsigned char>(line[tokenEnd]))) ++tokenEnd;
    const size_t colon =
        tokenEnd < line.size() && line[tokenEnd] == ':' ? tokenEnd : line.find(':', tokenEnd);
    if (colon == std::string_view::npos) {
        out.status = FieldLineStatus::Malformed;
        return out;
    }
    out.name = line.substr(0, colon);
    out.value = trimBlanks(line.substr(colon + 1));
    if (!out.name.empty() && isBlank(out.name.back())) {
        out.status = FieldLineStatus::Malformed;
    } else if (tokenEnd != colon || colon == 0) {
        out.status = FieldLineStatus::InvalidName;
    } else if (!isValidFieldValue(out.value)) {
        out.status = FieldLineStatus::InvalidValue;
    }
    return out;
}

}  // namespace http
