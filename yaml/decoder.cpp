#include "yaml/decoder.hpp"

#include <cmath>
#include <vector>

#include "yaml/error_text.hpp"
#include "yaml/scalar.hpp"

namespace yaml {

namespace {

// Aliases can make a small document expand enormously (each level of anchors naming the last several
// times). Past a few hundred thousand decoded nodes, those reached through an alias may make up only a
// shrinking share of them. Outside aliases every node is decoded at most once, so this bounds the work by
// the document's size.
constexpr std::uint64_t kAliasFloor = 100;
constexpr std::uint64_t kDecodeFloor = 1000;
constexpr double kRatioAtStart = 0.99;
constexpr double kRatioAtEnd = 0.10;
constexpr double kRatioStart = 400'000;
constexpr double kRatioEnd = 4'000'000;

double allowedAliasRatio(std::uint64_t decodes) {
    const auto d = static_cast<double>(decodes);
    if (d <= kRatioStart) return kRatioAtStart;
    if (d >= kRatioEnd) return kRatioAtEnd;
    return kRatioAtStart - (kRatioAtStart - kRatioAtEnd) * (d - kRatioStart) / (kRatioEnd - kRatioStart);
}

void zero(const Target& target) {
    switch (target.kind) {
        case Target::Kind::Int:
            *target.intField = 0;
            break;
        case Target::Kind::String:
            target.stringField->clear();
            break;
        case Target::Kind::Record:
            for (const auto& field : target.fields) zero(field.second);
            break;
    }
}

const Target* findField(const Target& record, const std::string& key) {
    for (const auto& field : record.fields) {
        if (field.first == key) return &field.second;
    }
    return nullptr;
}

bool isMergeKey(const Node& key) {
    if (key.kind != NodeKind::Scalar || key.value != "<<") return false;
    return key.tag.empty() ? key.plain : shortTag(key.tag) == "!!merge";
}

// A double fits when truncating it toward zero lands inside the signed 64-bit range.
bool fitsInt64(double d) {
    return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

class Decoder {
  public:
    explicit Decoder(const Document& doc) : doc_(doc) {}
    std::optional<std::string> run(const Target& root);

  private:
    // A mapping being decoded onto a record, pair by pair. Nested records and merged mappings are pushed
    // on top, so they take effect exactly where they stand, and a deep chain of merges needs no recursion.
    struct Frame {
        const Node* mapping;
        std::size_t next;
        const Target* record;
        bool viaAlias;  // the mapping was reached through an alias, so all below it is alias expansion
    };
    struct Visited {
        const Node* node;  // nullptr once the walk has failed
        bool viaAlias;
    };

    Visited visit(std::uint32_t index, bool viaAlias);
    void fail(std::string description);
    void decodeValue(const Target& target, std::uint32_t index, bool viaAlias);
    void decodeRecord(const Target& record, const Node& node, bool viaAlias);
    void decodeInt(const Target& target, const Node& node);
    void decodeText(const Target& target, const Node& node);
    void merge(const Target& record, std::uint32_t index, bool viaAlias);
    void drain();
    void mismatch(const Node& node, const std::string& tag, const Target& target);
    std::optional<ScalarValue> resolve(const Node& node);

    const Document& doc_;
    std::vector<Frame> frames_;
    std::vector<std::string> mismatches_;
    std::optional<std::string> fault_;
    std::uint64_t decodes_ = 0;
    std::uint64_t aliasDecodes_ = 0;  // decodes of nodes reached through an alias
};

void Decoder::fail(std::string description) {
    if (!fault_) fault_ = std::move(description);
}

// Every node the walk looks at goes through here, so that alias expansion is counted and bounded.
Decoder::Visited Decoder::visit(std::uint32_t index, bool viaAlias) {
    const Node* node = &doc_.nodes[index];
    ++decodes_;
    if (viaAlias) ++aliasDecodes_;
    if (node->kind == NodeKind::Alias) {
        if (node->target == Node::kNone) {
            fail(errtext::unknownAnchor(node->value));
            return {nullptr, viaAlias};
        }
        if (node->cyclic) {
            fail(errtext::anchorContainsItself(node->value));
            return {nullptr, viaAlias};
        }
        node = &doc_.nodes[node->target];
        viaAlias = true;
        ++decodes_;
        ++aliasDecodes_;
    }
    const bool ratioExceeded =
        aliasDecodes_ > kAliasFloor && decodes_ > kDecodeFloor &&
        static_cast<double>(aliasDecodes_) / static_cast<double>(decodes_) > allowedAliasRatio(decodes_);
    if (ratioExceeded) {
        fail(errtext::excessiveAliasing());
        return {nullptr, viaAlias};
    }
    return {node, viaAlias};
}

std::optional<ScalarValue> Decoder::resolve(const Node& node) {
    ScalarResolution r = resolveScalar(node);
    if (r.fault) {
        fail(std::move(*r.fault));
        return std::nullopt;
    }
    return std::move(r.scalar);
}

void Decoder::mismatch(const Node& node, const std::string& tag, const Target& target) {
    const bool scalar = node.kind == NodeKind::Scalar;
    mismatches_.push_back(
        errtext::mismatchEntry(node.line, tag, scalar ? &node.value : nullptr, target.typeName));
}

std::string collectionTag(const Node& node) {
    if (!node.tag.empty() && node.tag != "!") return shortTag(node.tag);
    return node.kind == NodeKind::Sequence ? "!!seq" : "!!map";
}

void Decoder::decodeValue(const Target& target, std::uint32_t index, bool viaAlias) {
    const auto [node, expanded] = visit(index, viaAlias);
    if (!node) return;
    switch (target.kind) {
        case Target::Kind::Record:
            return decodeRecord(target, *node, expanded);
        case Target::Kind::Int:
            return decodeInt(target, *node);
        case Target::Kind::String:
            return decodeText(target, *node);
    }
}

void Decoder::decodeRecord(const Target& record, const Node& node, bool viaAlias) {
    if (node.kind == NodeKind::Mapping) {
        frames_.push_back({&node, 0, &record, viaAlias});
        return;
    }
    if (node.kind != NodeKind::Scalar) return mismatch(node, collectionTag(node), record);
    const auto scalar = resolve(node);
    if (!scalar) return;
    if (scalar->value.kind == ScalarKind::Null) return zero(record);
    mismatch(node, scalar->tag, record);
}

void Decoder::decodeInt(const Target& target, const Node& node) {
    if (node.kind != NodeKind::Scalar) return mismatch(node, collectionTag(node), target);
    const auto scalar = resolve(node);
    if (!scalar) return;
    const PlainValue& v = scalar->value;
    if (v.kind == ScalarKind::Null) {
        *target.intField = 0;
    } else if (v.kind == ScalarKind::Int && v.intFits) {
        *target.intField = v.intValue;
    } else if (v.kind == ScalarKind::Float && fitsInt64(v.number)) {
        *target.intField = static_cast<std::int64_t>(v.number);
    } else {
        mismatch(node, scalar->tag, target);
    }
}

void Decoder::decodeText(const Target& target, const Node& node) {
    if (node.kind != NodeKind::Scalar) return mismatch(node, collectionTag(node), target);
    const auto scalar = resolve(node);
    if (!scalar) return;
    if (scalar->value.kind == ScalarKind::Null) {
        target.stringField->clear();
    } else if (scalar->value.kind == ScalarKind::Binary) {
        *target.stringField = scalar->bytes;
    } else {
        *target.stringField = node.value;
    }
}

// "<<" takes a mapping, or a sequence of mappings of which the earlier ones win: they are pushed first so
// that they are applied last.
void Decoder::merge(const Target& record, std::uint32_t index, bool viaAlias) {
    const auto [value, expanded] = visit(index, viaAlias);
    if (!value) return;
    if (value->kind == NodeKind::Mapping) {
        frames_.push_back({value, 0, &record, expanded});
        return;
    }
    if (value->kind != NodeKind::Sequence) return fail(errtext::mergeNeedsMaps());
    std::vector<Frame> mappings;
    for (const std::uint32_t item : value->children) {
        const auto [mapping, itemExpanded] = visit(item, expanded);
        if (!mapping) return;
        if (mapping->kind != NodeKind::Mapping) return fail(errtext::mergeNeedsMaps());
        mappings.push_back({mapping, 0, &record, itemExpanded});
    }
    frames_.insert(frames_.end(), mappings.begin(), mappings.end());
}

void Decoder::drain() {
    while (!frames_.empty() && !fault_) {
        Frame& top = frames_.back();
        if (top.next >= top.mapping->children.size()) {
            frames_.pop_back();
            continue;
        }
        const std::uint32_t keyIndex = top.mapping->children[top.next];
        const std::uint32_t valueIndex = top.mapping->children[top.next + 1];
        const Target& record = *top.record;
        const bool viaAlias = top.viaAlias;
        top.next += 2;  // `top` may dangle from here on: the calls below push frames

        const Node* key = visit(keyIndex, viaAlias).node;
        if (!key) return;
        if (isMergeKey(*key)) {
            merge(record, valueIndex, viaAlias);
        } else if (key->kind == NodeKind::Scalar) {
            if (const Target* field = findField(record, key->value))
                decodeValue(*field, valueIndex, viaAlias);
        }
    }
}

std::optional<std::string> Decoder::run(const Target& root) {
    decodeValue(root, doc_.root, false);
    drain();
    if (fault_) return fault_;
    if (!mismatches_.empty()) return errtext::mismatches(mismatches_);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decodeDocument(const Document& doc, const Target& root) {
    return Decoder(doc).run(root);
}

}  // namespace yaml
