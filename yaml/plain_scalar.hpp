// What an untagged plain scalar means: null, boolean, integer, float, timestamp, merge key or text.
#pragma once

#include <cstdint>
#include <string_view>

namespace yaml {

enum class ScalarKind : std::uint8_t { Null, Bool, Int, Float, Timestamp, Merge, Str, Binary, Other };

struct PlainValue {
    ScalarKind kind = ScalarKind::Str;
    bool intFits = false;       // Int: within the signed 64-bit range (an Int may also lie in [2^63, 2^64))
    std::int64_t intValue = 0;  // Int, when it fits
    double number = 0;          // Int and Float: the value as a double
};

// The short tag of a kind, as type-mismatch entries show it ("!!int").
std::string_view kindTag(ScalarKind kind);

// Resolves the text of a plain scalar by the YAML 1.1 rules: the null and boolean words, integers with
// underscores and base prefixes, decimal floats and the .inf/.nan words, dates, and "<<".
PlainValue resolvePlain(std::string_view text);

}  // namespace yaml
