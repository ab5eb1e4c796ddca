#include "yaml/scalar.hpp"

#include <string_view>

#include "yaml/base64.hpp"
#include "yaml/error_text.hpp"

namespace yaml {

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

ScalarResolution text(std::string tag) {
    ScalarResolution r;
    r.scalar.value.kind = ScalarKind::Str;
    r.scalar.tag = std::move(tag);
    return r;
}

}  // namespace

std::string shortTag(const std::string& tag) {
    if (tag.compare(0, kCorePrefix.size(), kCorePrefix) == 0) return "!!" + tag.substr(kCorePrefix.size());
    return tag;
}

ScalarResolution resolveScalar(const Node& node) {
    ScalarResolution r;
    if (node.tag.empty()) {
        if (!node.plain) return text("!!str");
        r.scalar.value = resolvePlain(node.value);
        r.scalar.tag = std::string(kindTag(r.scalar.value.kind));
        return r;
    }
    // The non-specific tag "!" only says the scalar is not to be resolved.
    if (node.tag == "!") return text("!!str");

    const std::string written = shortTag(node.tag);
    r.scalar.tag = written;
    if (written == "!!str") return text(written);
    if (written == "!!null") {
        r.scalar.value.kind = ScalarKind::Null;
        return r;
    }
    if (written == "!!binary") {
        auto bytes = decodeBase64(node.value);
        if (!bytes) {
            r.fault = errtext::invalidBase64();
            return r;
        }
        r.scalar.value.kind = ScalarKind::Binary;
        r.scalar.bytes = std::move(*bytes);
        return r;
    }
    if (written == "!!int" || written == "!!float" || written == "!!bool" || written == "!!timestamp" ||
        written == "!!merge") {
        PlainValue v = resolvePlain(node.value);
        const std::string_view resolved = kindTag(v.kind);
        // Every integer is also a float.
        if (written == "!!float" && v.kind == ScalarKind::Int) v.kind = ScalarKind::Float;
        if (kindTag(v.kind) != written) {
            r.fault = errtext::cannotDecode(resolved, node.value, written);
            return r;
        }
        r.scalar.value = v;
        return r;
    }
    // Any other tag (a local one, or a collection tag on a scalar) leaves the text as it is.
    r.scalar.value.kind = ScalarKind::Other;
    return r;
}

}  // namespace yaml
