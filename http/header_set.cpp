#include "http/header_set.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "http/field_syntax.hpp"
#include "http/text.hpp"

namespace http {

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

namespace {

constexpr std::array<char, 256> caseTable(bool upper) {
    std::array<char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        int to = c;
        if (upper && c >= 'a' && c <= 'z') to = c - 'a' + 'A';
        if (!upper && c >= 'A' && c <= 'Z') to = c - 'A' + 'a';
        table[static_cast<size_t>(c)] = static_cast<char>(to);
    }
    return table;
}
constexpr auto kUpper = caseTable(true);
constexpr auto kLower = caseTable(false);

// One step of putting a token in canonical form: for each byte, from 256 on where it begins a word,
// its canonical form in the low byte (0 for a byte that is no token character) and, for a hyphen, 256
// above it: where the next byte's step is looked up. Reading a name and writing its canonical form is
// then one pass with one lookup a byte.
constexpr std::array<std::uint16_t, 512> kTokenSteps = [] {
    std::array<std::uint16_t, 512> table{};
    for (size_t c = 0; c < 256; ++c) {
        if (!tokenChars[c]) continue;
        const std::uint16_t next = c == '-' ? 256 : 0;
        table[c] = static_cast<std::uint16_t>(static_cast<unsigned char>(kLower[c]) | next);
        table[256 + c] = static_cast<std::uint16_t>(static_cast<unsigned char>(kUpper[c]) | next);
    }
    return table;
}();
constexpr size_t kWordStart = 256;

// Writes the canonical form of the token that `text` begins with to `out`, and returns its length:
// the bytes before the first one that is no token character.
size_t writeCanonicalPrefix(std::string_view text, char* out) {
    size_t n = 0;
    size_t from = kWordStart;
    for (; n < text.size(); ++n) {
        const std::uint16_t step = kTokenSteps[from + static_cast<unsigned char>(text[n])];
        if ((step & 0xff) == 0) break;
        out[n] = static_cast<char>(step);
        from = step & kWordStart;
    }
    return n;
}

// The canonical form of a token, whose every byte is known to be a token character.
void writeCanonicalToken(std::string_view name, char* out) {
    writeCanonicalPrefix(name, out);
}

}  // namespace

void writeCanonicalHeaderKey(std::string_view name, char* out) {
    if (isToken(name)) {
        writeCanonicalToken(name, out);
    } else if (!name.empty()) {
        std::memcpy(out, name.data(), name.size());  // kept as written, to be recognised and dropped
    }
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name.size(), '\0');
    writeCanonicalHeaderKey(name, out.data());
    return out;
}

void ValueList::push_back(std::string_view value) {
    if (empty_) {
        first_ = value;
        empty_ = false;
    } else {
        rest_.push_back(value);
    }
}

void ValueList::assign(std::string_view value) {
    first_ = value;
    rest_.clear();
    empty_ = false;
}

bool ValueList::operator==(const ValueList& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

bool ValueList::operator==(const std::vector<std::string>& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

HeaderSet::HeaderSet(const HeaderSet& other) {
    *this = other;
}

HeaderSet& HeaderSet::operator=(const HeaderSet& other) {
    if (this == &other) return *this;
    clear();
    for (const HeaderField& f : other.fields_) {
        for (const std::string_view v : f.values) add(f.name, v);
    }
    return *this;
}

HeaderSet::HeaderSet(HeaderSet&& other) noexcept
    : text_(std::move(other.text_)),
      fields_(std::move(other.fields_)),
      index_(std::move(other.index_)),
      knownAt_(std::exchange(other.knownAt_, {})),
      lengths_(std::exchange(other.lengths_, 0)),
      wireReady_(std::exchange(other.wireReady_, true)) {
    other.fields_.clear();
}

HeaderSet& HeaderSet::operator=(HeaderSet&& other) noexcept {
    if (this != &other) {
        text_ = std::move(other.text_);
        fields_ = std::move(other.fields_);
        index_ = std::move(other.index_);
        knownAt_ = std::exchange(other.knownAt_, {});
        lengths_ = std::exchange(other.lengths_, 0);
        wireReady_ = std::exchange(other.wireReady_, true);
        other.fields_.clear();
    }
    return *this;
}

const HeaderField* HeaderSet::lookup(FieldName name) const {
    if (name.known() < 0) return find(name.text());
    const std::uint8_t at = knownAt_[static_cast<size_t>(name.known())];
    if (at == farAway) return find(name.text());
    return at == 0 ? nullptr : &fields_[at - 1u];
}

HeaderField* HeaderSet::find(std::string_view name, bool token) {
    return const_cast<HeaderField*>(std::as_const(*this).find(name, token));
}

// A name finds a field when its canonical form is the field's name. Stored names are canonical, so the
// same bytes always match, and for a token so does equality ignoring ASCII case; any other name is kept
// as it is. Most lookups name a field the way it is stored, so the bytes are compared first.
const HeaderField* HeaderSet::find(std::string_view name, bool knownToken) const {
    if (index_) {
        char small[128];
        std::string large;
        char* key = small;
        if (name.size() > sizeof small) {
            large.resize(name.size());
            key = large.data();
        }
        writeCanonicalHeaderKey(name, key);
        const auto it = index_->find(std::string_view(key, name.size()));
        return it == index_->end() ? nullptr : &fields_[it->second];
    }
    if ((lengths_ & lengthBit(name.size())) == 0) return nullptr;
    int token = knownToken ? 1 : -1;  // -1: not yet known
    for (const HeaderField& f : fields_) {
        if (f.name.size() != name.size()) continue;
        if (std::memcmp(f.name.data(), name.data(), name.size()) == 0) return &f;
        if (token < 0) token = isToken(name) ? 1 : 0;
        if (token == 1 && equalsIgnoreCase(f.name, name)) return &f;
    }
    return nullptr;
}

void HeaderSet::append(std::string_view name, std::string_view value, bool token) {
    // The field is kept as its wire line, "Name: value\r\n", so that a writer can send it whole.
    const size_t n = name.size();
    char* line = text_.place(n + value.size() + 4);
    if (token) {
        writeCanonicalToken(name, line);
    } else {
        writeCanonicalHeaderKey(name, line);
    }
    line[n] = ':';
    line[n + 1] = ' ';
    if (!value.empty()) std::memcpy(line + n + 2, value.data(), value.size());
    line[n + 2 + value.size()] = '\r';
    line[n + 3 + value.size()] = '\n';
    const std::string_view stored(line, n);
    addField(stored, std::string_view(line + n + 2, value.size()), knownFieldOf(stored));
}

HeaderSet::PlacedField HeaderSet::placeFieldLine(std::string_view line) {
    // The wire line is never longer than the field line and the three bytes of ' ', CR and LF.
    char* out = text_.place(line.size() + 3);
    const size_t n = writeCanonicalPrefix(line, out);
    if (n == 0 || n == line.size() || line[n] != ':') return {};
    const std::string_view value = trimBlanks(line.substr(n + 1));
    out[n] = ':';
    out[n + 1] = ' ';
    if (!copyFieldValue(value, out + n + 2)) return {};
    out[n + 2 + value.size()] = '\r';
    out[n + 3 + value.size()] = '\n';
    return {std::string_view(out, n), std::string_view(out + n + 2, value.size())};
}

void HeaderSet::addPlaced(PlacedField field) {
    const int known = knownFieldOf(field.name);
    const std::uint8_t at = known >= 0 ? knownAt_[static_cast<size_t>(known)] : farAway;
    HeaderField* f = at == farAway ? find(field.name, true) : at == 0 ? nullptr : &fields_[at - 1u];
    if (f != nullptr) {
        f->values.push_back(field.value);
        return;
    }
    addField(field.name, field.value, known);
}

void HeaderSet::addField(std::string_view name, std::string_view value, int known) {
    // Room for a usual head at once, instead of growing through 1, 2, 4 and 8 fields.
    if (fields_.empty()) fields_.reserve(kArenaBlockBytes / sizeof(HeaderField));
    fields_.push_back(HeaderField{name, ValueList(value)});
    lengths_ |= lengthBit(name.size());
    if (known >= 0) {
        knownAt_[static_cast<size_t>(known)] =
            fields_.size() < farAway ? static_cast<std::uint8_t>(fields_.size()) : farAway;
    }
    if (index_) {
        index_->emplace(fields_.back().name, fields_.size() - 1);
    } else if (fields_.size() > indexFrom) {
        reindex();
    }
}

void HeaderSet::reindex() {
    index_.reset();
    if (fields_.size() <= indexFrom) return;
    index_ = std::make_unique<std::unordered_map<std::string_view, size_t>>();
    index_->reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) index_->emplace(fields_[i].name, i);
}

// A name or value set by hand may need mending on its way out, which the writer then does.
void HeaderSet::noteUnchecked(std::string_view name, std::string_view value) {
    if (!wireReady_) return;
    const auto mended = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const bool asItStands = value.empty() || (!mended(value.front()) && !mended(value.back()) &&
                                              value.find_first_of("\r\n") == std::string_view::npos);
    if (!asItStands || !isToken(name)) wireReady_ = false;
}

void HeaderSet::add(std::string_view name, std::string_view value) {
    noteUnchecked(name, value);
    addValue(name, value, false);
}

void HeaderSet::addParsed(std::string_view name, std::string_view value) {
    addValue(name, value, true);
}

void HeaderSet::addValue(std::string_view name, std::string_view value, bool token) {
    if (HeaderField* f = find(name, token)) {
        f->values.push_back(text_.copy(value));
        return;
    }
    append(name, value, token);
}

void HeaderSet::set(std::string_view name, std::string_view value) {
    noteUnchecked(name, value);
    if (HeaderField* f = find(name)) {
        f->values.assign(text_.copy(value));
        return;
    }
    append(name, value, false);
}

void HeaderSet::erase(FieldName name) {
    const HeaderField* f = lookup(name);
    if (f == nullptr) return;
    const auto at = static_cast<size_t>(f - fields_.data()) + 1;
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(at - 1));
    // The known fields after it move up by one; those far down stay searched for.
    for (std::uint8_t& known : knownAt_) {
        if (known == farAway) continue;
        if (known == at) {
            known = 0;
        } else if (known > at) {
            --known;
        }
    }
    if (index_) reindex();
}

const ValueList* HeaderSet::values(FieldName name) const {
    const HeaderField* f = lookup(name);
    return f ? &f->values : nullptr;
}

ValueList* HeaderSet::values(FieldName name) {
    const HeaderField* f = lookup(name);
    return f ? const_cast<ValueList*>(&f->values) : nullptr;
}

std::string_view HeaderSet::first(FieldName name) const {
    const auto* v = values(name);
    return v && !v->empty() ? v->front() : std::string_view();
}

void HeaderSet::sortInto(const HeaderField** order) const {
    for (size_t i = 0; i < fields_.size(); ++i) order[i] = &fields_[i];
    std::sort(order, order + fields_.size(),
              [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
}

}  // namespace http
