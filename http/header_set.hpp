// The header set: header names in canonical form, each with its ordered list of values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/text_arena.hpp"

namespace http {

// RFC 9110 tchar: the characters a header name or a method may hold. A table, since every header name
// of every message is checked against it.
inline constexpr std::array<bool, 256> tokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<size_t>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();
inline bool isTokenChar(unsigned char c) {
    return tokenChars[c];
}
bool isToken(std::string_view s);

// "content-type" -> "Content-Type": the first letter and every letter after a hyphen upper case, all
// other letters lower case. A name holding anything outside the token set is returned unchanged, so
// that a bad name can still be recognised (and dropped) later instead of being silently repaired.
std::string canonicalHeaderKey(std::string_view name);

// Writes the canonical form of `name` (canonicalHeaderKey) to `out`, which has room for name.size().
void writeCanonicalHeaderKey(std::string_view name, char* out);

// The values of one name, in order, as views: a header set's lists view the set's own text, which
// stays put while the set lives. Nearly every name has exactly one value, which is kept in place; only
// further ones take a vector.
class ValueList {
  public:
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = const std::string_view&;

        const_iterator() = default;
        const_iterator(const ValueList* list, size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++at_;
            return was;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

      private:
        const ValueList* list_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;
    using size_type = size_t;

    ValueList() = default;
    explicit ValueList(std::string_view value) : first_(value), empty_(false) {}
    ValueList(std::initializer_list<std::string_view> values) {
        for (const std::string_view value : values) push_back(value);
    }

    size_t size() const { return empty_ ? 0 : 1 + rest_.size(); }
    bool empty() const { return empty_; }
    const std::string_view& front() const { return first_; }
    const std::string_view& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // These keep the view they are given: the text must outlive the list.
    void push_back(std::string_view value);
    // Only this one value from now on.
    void assign(std::string_view value);

    bool operator==(const ValueList& other) const;
    bool operator==(const std::vector<std::string>& other) const;

  private:
    std::string_view first_;
    std::vector<std::string_view> rest_;
    bool empty_ = true;
};

struct HeaderField {
    std::string_view name;  // canonical
    ValueList values;

    // "Name: value\r\n" when the field has one value and it is still the one it was added with, which
    // the set keeps right after the name; empty otherwise.
    std::string_view wireLine() const {
        if (values.size() != 1) return {};
        const std::string_view v = values.front();
        const char* line = name.data();
        if (v.data() != line + name.size() + 2 || v.data()[v.size()] != '\r') return {};
        return {line, name.size() + v.size() + 4};
    }
};

// The names the service itself asks sets for. Each has a place in every set that tells where its
// field is, so asking for one of them costs no search.
inline constexpr std::string_view kKnownFieldNames[] = {
    "Accept-Encoding",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",  //
    "Content-Type",
    "Date",
    "Expect",
    "Idempotency-Key",
    "Pragma",  //
    "Range",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "User-Agent",  //
    "X-Idempotency-Key",
};
inline constexpr size_t kKnownFieldCount = std::size(kKnownFieldNames);

// The known names by length, at most two of each: every field of every head is looked up here.
struct KnownByLength {
    static constexpr size_t maxLength = 17;
    std::array<std::array<std::int8_t, 2>, maxLength + 1> places{};
    constexpr KnownByLength() {
        for (auto& pair : places) pair = {-1, -1};
        for (size_t i = 0; i < kKnownFieldCount; ++i) {
            auto& pair = places[kKnownFieldNames[i].size()];
            pair[pair[0] < 0 ? 0 : 1] = static_cast<std::int8_t>(i);
        }
    }
};
inline constexpr KnownByLength kKnownByLength;

// The place of a canonical name among the known ones, or -1.
constexpr int knownFieldOf(std::string_view canonical) {
    if (canonical.size() > KnownByLength::maxLength) return -1;
    for (const std::int8_t place : kKnownByLength.places[canonical.size()]) {
        // The first byte tells most other names of the same length apart without a comparison.
        if (place < 0) continue;
        const std::string_view known = kKnownFieldNames[static_cast<size_t>(place)];
        if (known[0] == canonical[0] && known == canonical) return place;
    }
    return -1;
}
// Every known name has its place: no length holds more than two of them, and none is longer.
static_assert([] {
    for (size_t i = 0; i < kKnownFieldCount; ++i) {
        if (knownFieldOf(kKnownFieldNames[i]) != static_cast<int>(i)) return false;
    }
    return true;
}());

// A name to look up. A string literal is looked at when the program is compiled, and one in canonical
// form that the service asks for goes straight to its place; any other name is searched for.
class FieldName {
  public:
    template <size_t N>
    consteval FieldName(const char (&name)[N])  // NOLINT: a literal converts
        : text_(name, N - 1), known_(knownFieldOf(text_)) {}
    FieldName(std::string_view name) : text_(name) {}    // NOLINT
    FieldName(const std::string& name) : text_(name) {}  // NOLINT

    std::string_view text() const { return text_; }
    int known() const { return known_; }

  private:
    std::string_view text_;
    int known_ = -1;
};

// A small vector in insertion order: real requests carry a dozen names, where a linear scan beats any
// map. A head may hold tens of thousands of distinct names, though (a 1 MiB request head, a 10 MiB
// answer head), and scanning for each of them would cost the square of their number; past a few dozen
// names an index by name takes over. Names and values are copied into the set's own arena, whose
// blocks, like the list of fields, come back to the thread when the set goes.
class HeaderSet {
  public:
    HeaderSet() = default;
    HeaderSet(const HeaderSet& other);
    HeaderSet& operator=(const HeaderSet& other);
    HeaderSet(HeaderSet&& other) noexcept;
    HeaderSet& operator=(HeaderSet&& other) noexcept;

    // Canonicalises the name and appends the value to that name's list.
    void add(std::string_view name, std::string_view value);
    // The same for a field as a parser leaves it: the name a token, the value trimmed of blanks and
    // free of control characters but the tab. Such a field goes on the wire as it is.
    void addParsed(std::string_view name, std::string_view value);
    // A field line as a parser reads it, "Name: value" without its line end, checked and copied into
    // the set's text in one pass: the name in canonical form and the value trimmed, laid out as the
    // wire line. Nothing is added yet, since a following line may still continue the value; addPlaced
    // adds it. Both views are empty when the line is no valid field line: a name that is not a token
    // or does not end right at the colon, or a value holding a control character other than the tab.
    struct PlacedField {
        std::string_view name;
        std::string_view value;
        bool ok() const { return !name.empty(); }
    };
    PlacedField placeFieldLine(std::string_view line);
    void addPlaced(PlacedField field);
    // Replaces every value of the name with this one.
    void set(std::string_view name, std::string_view value);
    void erase(FieldName name);
    void clear() {
        fields_.clear();
        index_.reset();
        text_.clear();
        knownAt_ = {};
        lengths_ = 0;
        wireReady_ = true;
    }
    // Whether every name is a token and every value goes on the wire as it stands (see
    // appendFieldValue), so that a writer need not check them again.
    bool wireReady() const { return wireReady_; }

    // Lookups canonicalise their argument, so "content-length" finds "Content-Length".
    const ValueList* values(FieldName name) const;
    ValueList* values(FieldName name);
    bool has(FieldName name) const { return values(name) != nullptr; }
    // The first value, or an empty view when the name is absent.
    std::string_view first(FieldName name) const;

    // Calls `visit(const HeaderField&)` for the fields with names in ascending byte order, as they go
    // on the wire.
    template <class Visit>
    void visitSorted(Visit&& visit) const;

    bool empty() const { return fields_.empty(); }
    size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

  private:
    // `token`: the name is known to be a token.
    HeaderField* find(std::string_view name, bool token = false);
    const HeaderField* find(std::string_view name, bool token = false) const;
    const HeaderField* lookup(FieldName name) const;
    void append(std::string_view name, std::string_view value, bool token);
    // Adds a field whose wire line is already in the set's text; `known` is knownFieldOf(name).
    void addField(std::string_view name, std::string_view value, int known);
    // Appends the value to the name's field, made when there is none.
    void addValue(std::string_view name, std::string_view value, bool token);
    void noteUnchecked(std::string_view name, std::string_view value);
    void reindex();
    // Fills `order` (room for size() pointers) with the fields in ascending name order.
    void sortInto(const HeaderField** order) const;

    static constexpr size_t indexFrom = 32;  // names
    TextArena text_;
    std::vector<HeaderField, ArenaBlockAllocator<HeaderField>> fields_;
    // Name -> position, only from indexFrom names on: most sets never make one, and an empty map
    // still costs its construction, moves and destruction.
    std::unique_ptr<std::unordered_map<std::string_view, size_t>> index_;
    // Where each known name's field is, as its position + 1; 0: absent; farAway: so far down a huge
    // head that it is searched for. Small, since a set is moved several times on its way.
    static constexpr std::uint8_t farAway = 255;
    std::array<std::uint8_t, kKnownFieldCount> knownAt_{};
    // One bit for each name length seen (modulo 64): a name whose length no field has is not there, so
    // a head's fields are mostly added without a scan for an earlier one. Erasing leaves bits set.
    std::uint64_t lengths_ = 0;
    static constexpr std::uint64_t lengthBit(size_t n) { return std::uint64_t{1} << (n % 64); }
    bool wireReady_ = true;
};

template <class Visit>
void HeaderSet::visitSorted(Visit&& visit) const {
    constexpr size_t onStack = 64;
    const HeaderField* small[onStack];
    std::vector<const HeaderField*> large;
    const HeaderField** order = small;
    if (fields_.size() > onStack) {
        large.resize(fields_.size());
        order = large.data();
    }
    sortInto(order);
    for (size_t i = 0; i < fields_.size(); ++i) visit(*order[i]);
}

}  // namespace http
