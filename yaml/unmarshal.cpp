#include "yaml/unmarshal.hpp"

namespace yaml {

std::optional<Error> unmarshal(std::string_view, const Target&) { return Error{"yaml: not implemented"}; }

}  // namespace yaml
