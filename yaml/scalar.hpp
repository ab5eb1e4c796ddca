// What a scalar node means once its explicit tag, if any, is taken into account.
#pragma once

#include <optional>
#include <string>

#include "yaml/node.hpp"
#include "yaml/plain_scalar.hpp"

namespace yaml {

struct ScalarValue {
    PlainValue value;
    std::string tag;    // as type-mismatch entries show it: "!!int", or a custom tag as written
    std::string bytes;  // Binary: the decoded bytes
};

struct ScalarResolution {
    ScalarValue scalar;
    std::optional<std::string> fault;  // a full "yaml: ..." description when the tag does not fit the value
};

// "tag:yaml.org,2002:int" becomes "!!int"; other tags stay as written.
std::string shortTag(const std::string& tag);

// Only plain scalars resolve; quoted and block scalars are text. An explicit tag wins over both, but the
// value must read as what the tag names (a quoted 80 tagged !!int is the integer 80, abc tagged !!int is
// a fault). !!null makes any value null; !!binary is decoded from Base64.
ScalarResolution resolveScalar(const Node& node);

}  // namespace yaml
