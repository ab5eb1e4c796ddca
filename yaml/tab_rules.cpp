#include "yaml/tab_rules.hpp"

#include <algorithm>

#include "yaml/input_text.hpp"

namespace yaml {

void TabRules::found(std::size_t pos) {
    if (!fault_ || pos < *fault_) fault_ = pos;
}

void TabRules::exclude(std::size_t start, std::size_t end) {
    excluded_.emplace_back(start, end);
}

void TabRules::checkAfterColon(std::string_view text, std::size_t keyEnd) {
    // Between a key and its ':' there can only be white space, line breaks and comments.
    std::size_t i = keyEnd;
    while (i < text.size() && text[i] != ':') {
        if (const std::size_t br = lineBreakAt(text, i)) {
            i += br;
        } else if (text[i] == ' ' || text[i] == '\t') {
            ++i;
        } else if (text[i] == '#') {
            while (i < text.size() && lineBreakAt(text, i) == 0) ++i;
        } else {
            return;
        }
    }
    if (i >= text.size()) return;
    for (++i; i < text.size() && (text[i] == ' ' || text[i] == '\t'); ++i) {
        if (text[i] == '\t') return found(i);
    }
}

void TabRules::checkLineStarts(std::string_view text, std::size_t limit) {
    const std::size_t end = limit < text.size() ? limit + 1 : text.size();
    // Stretches added at a failure may start before earlier ones (an open flow collection around an
    // unterminated quoted scalar), so order them; overlaps are then skipped one after the other.
    std::sort(excluded_.begin(), excluded_.end());
    std::size_t next = 0;  // the first excluded stretch that does not end before i
    bool lineStart = true;
    for (std::size_t i = 0; i < end;) {
        while (next < excluded_.size() && excluded_[next].second <= i) ++next;
        if (next < excluded_.size() && excluded_[next].first <= i) {
            i = excluded_[next].second;
            lineStart = false;
            continue;
        }
        if (lineStart && text[i] == '\t') return found(i);
        const std::size_t br = lineBreakAt(text, i);
        lineStart = br != 0;
        i += std::max<std::size_t>(br, 1);
    }
}

}  // namespace yaml
