#include "http/header_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "http/text.hpp"

namespace http {

bool isToken(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

void writeCanonicalHeaderKey(std::string_view name, char* out) {
    bool upper = true;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (!isTokenChar(static_cast<unsigned char>(c))) {
            std::memcpy(out, name.data(), name.size());
            return;
        }
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out[i] = c;
        upper = c == '-';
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

HeaderField* HeaderSet::find(std::string_view name) {
    return const_cast<HeaderField*>(std::as_const(*this).find(name));
}

// A name finds a field when its canonical form is the field's name. Stored names are canonical, so the
// same bytes always match, and for a token so does equality ignoring ASCII case; any other name is kept
// as it is. Most lookups name a field the way it is stored, so the bytes are compared first.
const HeaderField* HeaderSet::find(std::string_view name) const {
    if (!index_.empty()) {
        char small[128];
        std::string large;
        char* key = small;
        if (name.size() > sizeof small) {
            large.resize(name.size());
            key = large.data();
        }
        writeCanonicalHeaderKey(name, key);
        const auto it = index_.find(std::string_view(key, name.size()));
        return it == index_.end() ? nullptr : &fields_[it->second];
    }
    int token = -1;  // not yet known
    for (const HeaderField& f : fields_) {
        if (f.name.size() != name.size()) continue;
        if (std::memcmp(f.name.data(), name.data(), name.size()) == 0) return &f;
        if (token < 0) token = isToken(name) ? 1 : 0;
        if (token == 1 && equalsIgnoreCase(f.name, name)) return &f;
    }
    return nullptr;
}

void HeaderSet::append(std::string_view name, std::string_view value) {
    // Room for a usual head at once, instead of growing through 1, 2, 4 and 8 fields.
    if (fields_.empty()) fields_.reserve(kArenaBlockBytes / sizeof(HeaderField));
    char* key = text_.place(name.size());
    writeCanonicalHeaderKey(name, key);
    fields_.push_back(HeaderField{std::string_view(key, name.size()), ValueList(text_.copy(value))});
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

void HeaderSet::add(std::string_view name, std::string_view value) {
    if (HeaderField* f = find(name)) {
        f->values.push_back(text_.copy(value));
        return;
    }
    append(name, value);
}

void HeaderSet::set(std::string_view name, std::string_view value) {
    if (HeaderField* f = find(name)) {
        f->values.assign(text_.copy(value));
        return;
    }
    append(name, value);
}

void HeaderSet::erase(std::string_view name) {
    const HeaderField* f = find(name);
    if (f == nullptr) return;
    fields_.erase(fields_.begin() + (f - fields_.data()));
    if (!index_.empty()) reindex();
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
    return v && !v->empty() ? v->front() : std::string_view();
}

void HeaderSet::sortInto(const HeaderField** order) const {
    for (size_t i = 0; i < fields_.size(); ++i) order[i] = &fields_[i];
    std::sort(order, order + fields_.size(),
              [](const HeaderField* a, const HeaderField* b) { return a->name < b->name; });
}

}  // namespace http
