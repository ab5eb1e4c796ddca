/*
 * Parses the first document completely before decoding it, and returns the description from
 * whichever step fails first; an empty optional means success, including for input without a
 * document.
 */
#include "yaml/unmarshal.hpp"

#include "yaml/decoder.hpp"
#include "yaml/document_parser.hpp"

namespace yaml {

std::optional<Error> unmarshal(std::string_view bytes, const Target& root) {
    Document doc;
    if (auto malformed = parseFirstDocument(bytes, doc)) return Error{std::move(*malformed)};
    if (doc.root == Node::kNone) return std::nullopt;  // no document at all: nothing to decode
    if (auto failed = decodeDocument(doc, root)) return Error{std::move(*failed)};
    return std::nullopt;
}

}  // namespace yaml
