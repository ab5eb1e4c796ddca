// Tabs that libyaml lets through but that make a document malformed here.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace yaml {

// In block context a tab may not open a line, nor follow the colon of a key (libyaml 0.2.5 accepts both
// "port:\t80" and a tab on an otherwise empty line). Inside quoted scalars and flow collections tabs are
// ordinary white space, so those stretches are excluded before the line starts are checked.
class TabRules {
  public:
    static constexpr std::size_t kToEnd = static_cast<std::size_t>(-1);

    // Marks text[start, end) as a quoted scalar or flow collection.
    void exclude(std::size_t start, std::size_t end);
    // A block mapping key ends at `keyEnd`: checks the white space after the ':' that follows it.
    void checkAfterColon(std::string_view text, std::size_t keyEnd);
    // Checks every line that starts at or before `limit` and outside the excluded stretches.
    void checkLineStarts(std::string_view text, std::size_t limit);
    // The byte offset of the first offending tab found.
    std::optional<std::size_t> fault() const { return fault_; }

  private:
    void found(std::size_t pos);

    std::vector<std::pair<std::size_t, std::size_t>> excluded_;
    std::optional<std::size_t> fault_;
};

}  // namespace yaml
