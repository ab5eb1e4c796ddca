#include "http/header_set.hpp"

#include <algorithm>
#include <utility>

#include "http/text.hpp"

namespace http {

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

void ValueList::push_back(std::string_view value) {
    if (empty_) {
        first_.assign(value);
        empty_ = false;
    } else {
        rest_.emplace_back(value);
    }
}

void ValueList::assign(std::string_view value) {
    first_.assign(value);
    rest_.clear();
    empty_ = false;
}

bool ValueList::operator==(const ValueList& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

bool ValueList::operator==(const std::vector<std::string>& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

HeaderField* HeaderSet::find(std::string_view name) {
    return const_cast<HeaderField*>(std::as_const(*this).find(name));
}

// A name finds a field when its canonical form is the field's name. Stored names are canonical, so for
// a token that is equality ignoring ASCII case, and any other name is kept as it is: no lookup needs a
// canonical copy of its argument.
const HeaderField* HeaderSet::find(std::string_view name) const {
    if (!index_.empty()) return findCanonical(canonicalHeaderKey(name));
    const bool token = isToken(name);
    for (const auto& f : fields_) {
        if (token ? equalsIgnoreCase(f.name, name) : f.name == name) return &f;
    }
    return nullptr;
}

void HeaderSet::append(std::string key, std::string_view value) {
    // Room for a usual head at once, instead of growing through 1, 2, 4 and 8 fields.
    if (fields_.empty()) fields_.reserve(16);
    fields_.push_back(HeaderField{std::move(key), ValueList(value)});
    if (!index_.empty()) {
        index_.emplace(fields_.back().name, fields_.size() - 1);
    } else if (fields_.size() > indexFrom) {
        reindex();
    }
}

void HeaderSet::reindex() {
    index_.clear();
    if (fields_.size() <= indexFrom) return;
    index_.reserve(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
}

// Adding needs the canonical name anyway for a new field, so it is made first and compared as it is:
// every field a parser adds is looked up this way.
const HeaderField* HeaderSet::findCanonical(const std::string& key) const {
    if (!index_.empty()) {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &fields_[it->second];
    }
    for (const auto& f : fields_) {
        if (f.name == key) return &f;
    }
    return nullptr;
}

HeaderField* HeaderSet::findCanonical(const std::string& key) {
    return const_cast<HeaderField*>(std::as_const(*this).findCanonical(key));
}

void HeaderSet::add(std::string_view name, std::string_view value) {
    std::string key = canonicalHeaderKey(name);
    if (HeaderField* f = findCanonical(key)) {
        f->values.push_back(value);
        return;
    }
    append(std::move(key), value);
}

void HeaderSet::set(std::string_view name, std::string_view value) {
    std::string key = canonicalHeaderKey(name);
    if (HeaderField* f = findCanonical(key)) {
        f->values.assign(value);
        return;
    }
    append(std::move(key), value);
}

void HeaderSet::erase(std::string_view name) {
    const std::string key = canonicalHeaderKey(name);
    const size_t before = fields_.size();
    std::erase_if(fields_, [&](const HeaderField& f) { return f.name == key; });
    if (fields_.size() != before && !index_.empty()) reindex();
}

const ValueList* HeaderSet::values(std::string_view name) const {
    const HeaderField* f = find(name);
    return f ? &f->values : nullptr;
}

ValueList* HeaderSet::values(std::string_view name) {
    HeaderField* f = find(name);
    return f ? &f->values : nullptr;
}

std::string_view HeaderSet::first(std::string_view name) const {
    const auto* v = values(name);
    return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

std::vector<const HeaderField*> HeaderSet::sorted() const {
    std::vector<const HeaderField*> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(&f);
    std::sort(out.begin(), out.end(),
              [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
    return out;
}

}  // namespace http
