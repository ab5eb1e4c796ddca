/*
 * Classifies the text of a scalar and computes its numeric value where it has one. Control enters
 * at resolvePlain, which tries the fixed word lists first and then, for text opening with a digit,
 * a sign or a dot, an integer, a decimal float and a date in that order. A reader that refuses the
 * text simply lets the next one try, and text that nobody accepts stays a string. The functions
 * share only constant tables, so the order of the attempts is what settles ambiguous text. kindTag
 * then names the resulting kind for callers that compare or report tags.
 */
#include "yaml/plain_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace yaml {

namespace {

constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
// Only membership is tested: the kind becomes Bool, and PlainValue has no field for which truth
// value was written. Case must match a listed spelling, so tRUE stays text.
constexpr std::array<std::string_view, 22> kBoolWords = {
    "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
    "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
constexpr std::array<std::string_view, 9> kInfWords = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                       "+.INF", "-.inf", "-.Inf", "-.INF"};
constexpr std::array<std::string_view, 3> kNanWords = {".nan", ".NaN", ".NAN"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& words) {
    for (const auto w : words) {
        if (s == w) return true;
    }
    return false;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The 99 for other characters lies above every base in use, so the single d >= base test in
// readInteger rejects them together with letters too high for the base, such as g (16) in
// hexadecimal.
int digitValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// [-+]? then 0x/0X hex, 0o/0O octal, 0b/0B binary, a leading 0 octal, or decimal. Values past the
// signed range are still integers while they fit 64 unsigned bits; beyond that they are no integers.
std::optional<PlainValue> readInteger(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned base = 10;
    // A lone 0 has no second character and stays decimal. After a bare leading 0 the rest is
    // octal: 010 gives 8, while 08 is refused here and ends up as the float 8 in resolvePlain.
    if (s.size() - i >= 2 && s[i] == '0') {
        const char p = s[i + 1];
        if (p == 'x' || p == 'X') {
            base = 16;
            i += 2;
        } else if (p == 'o' || p == 'O') {
            base = 8;
            i += 2;
        } else if (p == 'b' || p == 'B') {
            base = 2;
            i += 2;
        } else {
            base = 8;
            i += 1;
        }
    }
    // A sign or a base prefix with no digits behind it, such as - or 0x, is no integer.
    if (i == s.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < s.size(); ++i) {
        const auto d = static_cast<unsigned>(digitValue(s[i]));
        // The limit is tested before multiplying, because unsigned arithmetic would wrap silently.
        // In decimal, 1844674407370955161 may still take a final 5, which gives exactly 2^64 - 1,
        // but not a 6.
        if (d >= base || magnitude > (kMax - d) / base) return std::nullopt;
        magnitude = magnitude * base + d;
    }
    constexpr std::uint64_t kSignedLimit = std::uint64_t{1} << 63;
    PlainValue v;
    v.kind = ScalarKind::Int;
    if (negative) {
        // Negative values have no unsigned range to fall back on; a decimal one below -2^63 is
        // then read as a float by resolvePlain.
        if (magnitude > kSignedLimit) return std::nullopt;
        v.intFits = true;
        // 2^63 itself does not fit a signed 64-bit integer, so the minimum is set directly instead
        // of being cast and negated.
        v.intValue = magnitude == kSignedLimit ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
        v.number = -static_cast<double>(magnitude);
    } else {
        // From 2^63 up the kind is still Int but intValue is 0, so intFits must be checked before
        // intValue is used; number holds the value either way, rounded to a double.
        v.intFits = magnitude < kSignedLimit;
        v.intValue = v.intFits ? static_cast<std::int64_t>(magnitude) : 0;
        v.number = static_cast<double>(magnitude);
    }
    return v;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool isDecimalFloat(std::string_view s) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        return i > start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) return false;
    } else {
        if (!digits()) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            // The result is ignored because the fraction may be empty: 1. is a float, whereas a
            // dot with no digit on either side is not.
            digits();
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

// Whether a well-formed decimal float that from_chars could not represent is huge (rather than tiny):
// the power of ten of its first significant digit, plus its exponent, decides.
bool overflows(std::string_view s) {
    // For 0.001e400 the first significant digit has order -3, the sum is 397 and the value is
    // huge; for 123e-400 it is 2 - 400 = -398, so the value is tiny.
    long order = 0;
    bool significant = false;
    bool afterPoint = false;
    long exponent = 0;
    bool exponentNegative = false;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
        if (s[i] == '.') {
            afterPoint = true;
        } else if (!significant && s[i] != '0') {
            significant = true;
            if (afterPoint) --order;
        } else if (significant && !afterPoint) {
            ++order;
        } else if (!significant && afterPoint) {
            --order;
        }
    }
    if (i < s.size()) {
        ++i;
        if (s[i] == '+' || s[i] == '-') exponentNegative = s[i++] == '-';
        // Reading stops once the exponent reaches a million, which keeps a very long exponent from
        // overflowing the long.
        for (; i < s.size() && exponent < 1'000'000; ++i) exponent = exponent * 10 + (s[i] - '0');
    }
    return order + (exponentNegative ? -exponent : exponent) >= 0;
}

// Expects text that isDecimalFloat has accepted, so s[0] exists. The sign is taken off because
// from_chars refuses a leading plus, and a minus is applied again at the end.
double readDecimalFloat(std::string_view s) {
    const bool negative = s[0] == '-';
    const std::string_view unsigned_ = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
    double value = 0;
    const auto result = std::from_chars(unsigned_.data(), unsigned_.data() + unsigned_.size(), value);
    // from_chars reports overflow and underflow with the same error and leaves value unchanged, so
    // the text itself has to decide.
    if (result.ec == std::errc::result_out_of_range) {
        value = overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

// Leaves i behind the digits it read, even on failure. A digit beyond maxCount is left for the
// caller's next check, so a five-digit year fails at the '-' test.
bool digitsAt(std::string_view s, std::size_t& i, std::size_t minCount, std::size_t maxCount, int& out) {
    const std::size_t start = i;
    out = 0;
    while (i < s.size() && i - start < maxCount && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
    return i - start >= minCount;
}

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// YYYY-M-D, a real calendar date, optionally followed by a time: T, t or blanks, then H:M:S with an
// optional fraction, then an optional zone (blanks and Z, or a signed hour with optional minutes).
bool isTimestamp(std::string_view s) {
    std::size_t i = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!digitsAt(s, i, 4, 4, year) || i >= s.size() || s[i++] != '-') return false;
    if (!digitsAt(s, i, 1, 2, month) || i >= s.size() || s[i++] != '-') return false;
    if (!digitsAt(s, i, 1, 2, day)) return false;
    static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it guards the index into kDays. February passes with 29
    // days here and is then narrowed by the leap year test, so 2023-02-29 is no date.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
    if (month == 2 && day == 29 && !isLeapYear(year)) return false;
    if (i == s.size()) return true;

    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else {
        const std::size_t start = i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == start) return false;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!digitsAt(s, i, 1, 2, hour) || i >= s.size() || s[i++] != ':') return false;
    if (!digitsAt(s, i, 1, 2, minute) || i >= s.size() || s[i++] != ':') return false;
    if (!digitsAt(s, i, 1, 2, second)) return false;
    // Seconds may reach 60, which admits a leap second.
    if (hour > 23 || minute > 59 || second > 60) return false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return true;
    if (s[i] == 'Z') return i + 1 == s.size();
    if (s[i] != '+' && s[i] != '-') return false;
    ++i;
    int zoneHour = 0;
    int zoneMinute = 0;
    if (!digitsAt(s, i, 1, 2, zoneHour)) return false;
    // Zone minutes need the colon and exactly two digits: +5:30 passes, but +0530 takes 05 as the
    // hour and fails on the leftover 30.
    if (i < s.size() && s[i] == ':') {
        ++i;
        if (!digitsAt(s, i, 2, 2, zoneMinute)) return false;
    }
    return i == s.size();
}

}  // namespace

// These strings must keep the form that shortTag produces, since resolveScalar compares the two to
// decide whether a tag fits its value. Other has no tag of its own and shares !!str.
std::string_view kindTag(ScalarKind kind) {
    switch (kind) {
        case ScalarKind::Null:
            return "!!null";
        case ScalarKind::Bool:
            return "!!bool";
        case ScalarKind::Int:
            return "!!int";
        case ScalarKind::Float:
            return "!!float";
        case ScalarKind::Timestamp:
            return "!!timestamp";
        case ScalarKind::Merge:
            return "!!merge";
        case ScalarKind::Binary:
            return "!!binary";
        case ScalarKind::Str:
        case ScalarKind::Other:
            break;
    }
    return "!!str";
}

PlainValue resolvePlain(std::string_view text) {
    PlainValue v;
    if (oneOf(text, kNullWords)) {
        v.kind = ScalarKind::Null;
    } else if (oneOf(text, kBoolWords)) {
        v.kind = ScalarKind::Bool;
    } else if (oneOf(text, kInfWords)) {
        v.kind = ScalarKind::Float;
        v.number = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
    } else if (oneOf(text, kNanWords)) {
        v.kind = ScalarKind::Float;
        v.number = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "<<") {
        v.kind = ScalarKind::Merge;
    } else if (isDigit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.') {
        // Underscores group digits and are dropped before the number is read, but only in a value
        // that begins with a digit or a sign: after a leading dot they stay, so .5_0 is text.
        const bool separators = text[0] != '.';
        std::string number;
        for (const char c : text) {
            if (c != '_' || !separators) number += c;
        }
        // Integers go first because plain digits also satisfy isDecimalFloat: 1_000 must become
        // the Int 1000, not a float.
        if (auto integer = readInteger(number)) return *integer;
        if (isDecimalFloat(number)) {
            v.kind = ScalarKind::Float;
            v.number = readDecimalFloat(number);
        } else if (isTimestamp(text)) {
            v.kind = ScalarKind::Timestamp;
        }
    }
    // Text that matched nothing, such as 1.2.3 or a lone -, keeps the default kind Str.
    return v;
}

}  // namespace yaml
