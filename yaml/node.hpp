// The parsed form of one YAML document: every node of it, held in one vector and linked by index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yaml {

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };

struct Node {
    static constexpr std::uint32_t kNone = UINT32_MAX;

    NodeKind kind = NodeKind::Scalar;
    // A scalar written without quotes or a block indicator; only these resolve to numbers, nulls and such.
    bool plain = false;
    // An alias whose anchor sits on a node that encloses the alias, so following it would never end.
    bool cyclic = false;
    std::size_t line = 0;  // 1-based line where the node starts, its anchor or tag included
    std::string value;     // scalar: the text with escapes resolved; alias: the anchor name
    std::string tag;       // explicit tag in full form ("tag:yaml.org,2002:int"); empty if none
    std::vector<std::uint32_t> children;  // sequence: the items; mapping: key, value, key, value...
    std::uint32_t target = kNone;         // alias: the anchored node, kNone when no such anchor precedes it
};

// Nodes are only ever referred to by index, so the vector may grow while the tree is built and freeing a
// deep tree never recurses.
struct Document {
    std::vector<Node> nodes;
    std::uint32_t root = Node::kNone;  // kNone when the input holds no document at all
};

}  // namespace yaml
