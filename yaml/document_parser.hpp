// Reading the first YAML document of some bytes into a node tree, with libyaml's event parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "yaml/node.hpp"

namespace yaml {

// Builds the whole first document before anything is decoded, so that a syntax fault anywhere in it is
// what gets reported. Later documents are never read. Returns the malformed-YAML description on failure;
// on success `out.root` is Node::kNone when the bytes hold no document (empty, comments only).
std::optional<std::string> parseFirstDocument(std::string_view bytes, Document& out);

}  // namespace yaml
