/*
 * Builds the message texts for parse and decode failures by plain concatenation. Mismatch entries
 * are made one by one without the "yaml: " prefix, and mismatches() later joins them under a
 * single heading that carries it.
 */
#include "yaml/error_text.hpp"

namespace yaml::errtext {

namespace {

// Long values are cut so that one bad entry cannot flood the log line.
constexpr std::size_t kLongValue = 10;
// With the three dots a cut value is again 10 bytes long: 10 bytes are shown whole, while
// "abcdefghijk" becomes "abcdefg...".
constexpr std::size_t kCutTo = 7;

std::string yaml(std::string_view text) {
    return std::string("yaml: ").append(text);
}

}  // namespace

std::string malformed(std::size_t line, std::string_view problem) {
    std::string out = "yaml: ";
    if (line > 1) out += "line " + std::to_string(line) + ": ";
    return out.append(problem);
}

std::string mismatchEntry(std::size_t line, std::string_view tag, const std::string* value,
                          std::string_view typeName) {
    std::string out = "line " + std::to_string(line) + ": cannot unmarshal ";
    out.append(tag);
    if (value) {
        out += " `";
        if (value->size() > kLongValue) {
            out.append(*value, 0, kCutTo).append("...");
        } else {
            out += *value;
        }
        out += '`';
    }
    return out.append(" into ").append(typeName);
}

// Puts each entry on its own indented line, in the order given. The decoder calls this only when
// there is at least one.
std::string mismatches(const std::vector<std::string>& entries) {
    std::string out = "yaml: unmarshal errors:";
    for (const auto& entry : entries) out.append("\n  ").append(entry);
    return out;
}

// Unlike in mismatchEntry(), the value is shown at full length.
std::string cannotDecode(std::string_view resolvedTag, std::string_view value, std::string_view writtenTag) {
    std::string out = "yaml: cannot decode ";
    out.append(resolvedTag).append(" `").append(value).append("` as a ").append(writtenTag);
    return out;
}

std::string unknownAnchor(std::string_view name) {
    return yaml("unknown anchor '").append(name).append("' referenced");
}

std::string anchorContainsItself(std::string_view name) {
    return yaml("anchor '").append(name).append("' value contains itself");
}

std::string mergeNeedsMaps() {
    return yaml("map merge requires map or sequence of maps as the value");
}
std::string excessiveAliasing() {
    return yaml("document contains excessive aliasing");
}
std::string invalidBase64() {
    return yaml("!!binary value contains invalid base64 data");
}

}  // namespace yaml::errtext
