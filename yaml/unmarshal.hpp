// Decoding one YAML document onto plain records: the schema says which keys exist and where values go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yaml {

// Where a decoded value lands. A record names its fields by key; leaves point into the caller's record.
struct Target {
    enum class Kind { Record, Int, String };

    Kind kind;
    // The type name used in type-mismatch entries: "int", "string", or the record's name.
    std::string typeName;
    std::int64_t* intField = nullptr;
    std::string* stringField = nullptr;
    std::vector<std::pair<std::string, Target>> fields;  // Record only, matched by exact key

    static Target integer(std::int64_t& field);
    static Target text(std::string& field);
    static Target record(std::string name, std::vector<std::pair<std::string, Target>> fields);

  private:
    // Only the factories build targets. Declaring a constructor also spares the compiler from asking
    // whether Target is default-constructible while std::pair<std::string, Target> is still incomplete,
    // which clang with libstdc++ rejects.
    Target(Kind k, std::string name, std::int64_t* i, std::string* s,
           std::vector<std::pair<std::string, Target>> f)
        : kind(k), typeName(std::move(name)), intField(i), stringField(s), fields(std::move(f)) {}
};

inline Target Target::integer(std::int64_t& field) {
    return Target(Kind::Int, "int", &field, nullptr, {});
}
inline Target Target::text(std::string& field) {
    return Target(Kind::String, "string", nullptr, &field, {});
}
inline Target Target::record(std::string name, std::vector<std::pair<std::string, Target>> fields) {
    return Target(Kind::Record, std::move(name), nullptr, nullptr, std::move(fields));
}

// The description of a failed decode, always beginning with "yaml: ".
struct Error {
    std::string description;
};

// Parses the first document of `bytes` and decodes it onto `root`. A syntax fault anywhere in the first
// document is reported before anything is written; type mismatches are collected in document order
// while the values that do fit are still stored.
std::optional<Error> unmarshal(std::string_view bytes, const Target& root);

}  // namespace yaml
