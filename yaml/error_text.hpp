// The descriptions a failed decode hands back; every one starts with "yaml: ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yaml::errtext {

inline constexpr std::string_view kUnknownProblem = "unknown problem parsing YAML content";
inline constexpr std::string_view kTabCannotStartToken = "found character that cannot start any token";

// Malformed YAML; the line is named only past the first one, and 0 (no line known) names none.
std::string malformed(std::size_t line, std::string_view problem);

// One type-mismatch entry. `value` is shown, cut to a few bytes, for scalars only.
std::string mismatchEntry(std::size_t line, std::string_view tag, const std::string* value,
                          std::string_view typeName);
std::string mismatches(const std::vector<std::string>& entries);

std::string cannotDecode(std::string_view resolvedTag, std::string_view value, std::string_view writtenTag);
std::string unknownAnchor(std::string_view name);
std::string anchorContainsItself(std::string_view name);
std::string mergeNeedsMaps();
std::string excessiveAliasing();
std::string invalidBase64();

}  // namespace yaml::errtext
