// Decoding a parsed document onto a Target tree.
#pragma once

#include <optional>
#include <string>

#include "yaml/node.hpp"
#include "yaml/unmarshal.hpp"

namespace yaml {

// Walks the document along the schema only: keys the records do not name are skipped without looking at
// their values. Type mismatches are collected in document order while fitting values are stored; any other
// fault stops the walk and is the sole result. `doc.root` must name a node.
std::optional<std::string> decodeDocument(const Document& doc, const Target& root);

}  // namespace yaml
