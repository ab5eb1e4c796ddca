// The header set: header names in canonical form, each with its ordered list of values.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace http {

// RFC 9110 tchar: the characters a header name or a method may hold.
bool isTokenChar(unsigned char c);
bool isToken(std::string_view s);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper case, all
// other letters lower case. A name holding anything outside the token set is returned unchanged, so
// that a bad name can still be recognised (and dropped) later instead of being silently repaired.
std::string canonicalHeaderKey(std::string_view name);

struct HeaderField {
    std::string name;  // canonical
    std::vector<std::string> values;
};

// A small vector in insertion order: real requests carry a dozen names, where a linear scan beats any
// map and keeps allocations to the strings themselves. A head may hold tens of thousands of distinct
// names, though (a 1 MiB request head, a 10 MiB answer head), and scanning for each of them would cost
// the square of their number; past a few dozen names an index by name takes over.
class HeaderSet {
  public:
    // Canonicalises the name and appends the value to that name's list.
    void add(std::string_view name, std::string_view value);
    // Replaces every value of the name with this one.
    void set(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    void clear() {
        fields_.clear();
        index_.clear();
    }

    // Lookups canonicalise their argument, so "content-length" finds "Content-Length".
    const std::vector<std::string>* values(std::string_view name) const;
    std::vector<std::string>* values(std::string_view name);
    bool has(std::string_view name) const { return values(name) != nullptr; }
    // The first value, or an empty view when the name is absent.
    std::string_view first(std::string_view name) const;

    // Pointers to the fields with names in ascending byte order, as they go on the wire.
    std::vector<const HeaderField*> sorted() const;

    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

  private:
    HeaderField* find(std::string_view name);
    const HeaderField* find(std::string_view name) const;
    void append(std::string key, std::string_view value);
    void reindex();

    static constexpr size_t indexFrom = 32;  // names
    std::vector<HeaderField> fields_;
    std::unordered_map<std::string, size_t> index_;  // name -> position; empty below indexFrom
};

}  // namespace http
