#include "http/pragma.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Row {
    const char* name;
    // A list of pairs and not a map, because a repeated name and the order of its values decide
    // some rows.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string cacheControl;  // the Cache-Control values afterwards, joined by '|'; "-": absent
};

std::string cacheControl(const http::HeaderSet& set) {
    const auto* values = set.values("Cache-Control");
    // Absent gives "-" and a single empty value gives "", so the two cannot be confused.
    if (values == nullptr) return "-";
    std::string out;
    for (size_t i = 0; i < values->size(); ++i) out += (i ? "|" : "") + std::string((*values)[i]);
    return out;
}

TEST(Pragma, NoCacheAddsCacheControl) {
    const Row rows[] = {
        {"no Pragma", {{"X", "1"}}, "-"},
        {"no-cache adds it", {{"Pragma", "no-cache"}}, "no-cache"},
        {"only exactly no-cache", {{"Pragma", "No-Cache"}}, "-"},
        {"a list is no exact value", {{"Pragma", "no-cache, x"}}, "-"},
        {"the first value only", {{"Pragma", "x"}, {"Pragma", "no-cache"}}, "-"},
        {"an empty first value", {{"Pragma", ""}, {"Pragma", "no-cache"}}, "-"},
        {"an existing Cache-Control stays alone",
         {{"Cache-Control", "max-age=5"}, {"Pragma", "no-cache"}},
         "max-age=5"},
        {"names without regard to case", {{"pragma", "no-cache"}}, "no-cache"},
    };
    for (const Row& r : rows) {
        http::HeaderSet set;
        for (const auto& [name, value] : r.fields) set.add(name, value);
        http::addNoCacheFromPragma(set);
        EXPECT_EQ(cacheControl(set), r.cacheControl) << r.name;
    }
}

}  // namespace
