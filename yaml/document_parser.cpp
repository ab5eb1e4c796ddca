/*
 * Turns libyaml's event stream into a flat array of nodes that refer to each other by index.
 * parseFirstDocument() pulls one event at a time and passes it to TreeBuilder::take(), which
 * appends nodes and keeps a stack of the collections still open, until the first document ends or
 * something fails. Alongside, the builder tells TabRules which byte ranges to leave out of its
 * checks. Both finish() and the failure() paths consult those rules last, so an earlier tab fault
 * replaces success or a later error.
 */
#include "yaml/document_parser.hpp"

#include <yaml.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "yaml/error_text.hpp"
#include "yaml/input_text.hpp"
#include "yaml/tab_rules.hpp"

namespace yaml {

namespace {

// libyaml rescans every open flow level for each token, so nesting costs time quadratic in its depth; no
// configuration comes near this.
constexpr std::size_t kMaxDepth = 10000;

// Owns the libyaml parser. Only an initialized one is deleted, and copying is barred because two
// owners would free the same buffers.
struct Parser {
    yaml_parser_t raw;
    bool ready = false;
    Parser() { ready = yaml_parser_initialize(&raw) != 0; }
    ~Parser() {
        if (ready) yaml_parser_delete(&raw);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Frees the event's strings when the loop iteration ends, so whatever take() wants to keep it has
// to copy into the node.
struct Event {
    yaml_event_t raw;
    ~Event() { yaml_event_delete(&raw); }
};

// A null pointer, as libyaml gives for an absent tag, becomes an empty string.
std::string text(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

class TreeBuilder {
  public:
    TreeBuilder(InputText& input, Document& doc) : input_(input), doc_(doc) {}

    enum class Step { More, Done, Failed };

    // Takes one event: Done once the first document (or a stream with none) has ended, Failed when the
    // document nests too deeply (see failure()).
    Step take(const yaml_event_t& ev);
    std::optional<std::string> finish();
    // The description after libyaml failed.
    std::string failure(const yaml_parser_t& parser);
    // The description after take() failed.
    std::string failure();

  private:
    struct Open {
        std::uint32_t node;
        bool blockMapping;
        std::size_t lastChildEnd;  // byte offset where the latest complete child ended
    };

    // libyaml marks count characters, while the tab rules and the text work in bytes.
    std::size_t offset(const yaml_mark_t& mark) { return input_.byteOffset(mark.index); }
    std::uint32_t addNode(NodeKind kind, const yaml_event_t& ev, const yaml_char_t* anchor,
                          const yaml_char_t* tag);
    void childEnded(const yaml_mark_t& end);
    void openCollection(std::uint32_t index, const yaml_event_t& ev, bool flow, bool blockMapping);
    void closeCollection(const yaml_event_t& ev);
    std::optional<std::string> tabFault(std::size_t limit);
    std::string failure(std::size_t pos, std::size_t line, std::string_view problem);

    InputText& input_;
    Document& doc_;
    TabRules tabs_;
    std::vector<Open> open_;
    std::vector<bool> isOpen_;    // by node index, so an alias can tell that its anchor encloses it
    std::vector<bool> openFlow_;  // the open collections, outermost first: is each a flow one
    std::unordered_map<std::string, std::uint32_t> anchors_;
    std::size_t flowDepth_ = 0;
    // Byte offset of the outermost open flow collection; meaningful only while flowDepth_ is above
    // 0.
    std::size_t flowStart_ = 0;
    std::size_t end_ = 0;
    yaml_mark_t tooDeep_{};
};

// Appends a node and links it to the innermost open collection, or makes it the root if none is
// open. isOpen_ grows in step with doc_.nodes, so the document must start out empty. The anchor is
// registered before any children arrive, which lets an alias inside the collection find it, and a
// repeated anchor name replaces the earlier one for the aliases that follow.
std::uint32_t TreeBuilder::addNode(NodeKind kind, const yaml_event_t& ev, const yaml_char_t* anchor,
                                   const yaml_char_t* tag) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    Node& node = doc_.nodes.emplace_back();
    node.kind = kind;
    node.line = ev.start_mark.line + 1;
    node.tag = text(tag);
    isOpen_.push_back(false);
    if (anchor) anchors_[text(anchor)] = index;

    if (open_.empty()) {
        doc_.root = index;
        return index;
    }
    Open& parent = open_.back();
    auto& siblings = doc_.nodes[parent.node].children;
    // An odd count of children means the key is in place and this node is its value, so the gap to
    // check begins where the key ended.
    if (parent.blockMapping && siblings.size() % 2 == 1)
        tabs_.checkAfterColon(input_.text(), parent.lastChildEnd);
    siblings.push_back(index);
    return index;
}

void TreeBuilder::childEnded(const yaml_mark_t& end) {
    if (!open_.empty()) open_.back().lastChildEnd = offset(end);
}

void TreeBuilder::openCollection(std::uint32_t index, const yaml_event_t& ev, bool flow, bool blockMapping) {
    if (flow && flowDepth_++ == 0) flowStart_ = offset(ev.start_mark);
    isOpen_[index] = true;
    // The 0 is never read: lastChildEnd is used only once a key has been added and has ended.
    open_.push_back({index, blockMapping, 0});
    openFlow_.push_back(flow);
}

// Only flow collections lower flowDepth_, matching openCollection(), and the outermost one
// excludes its whole range at once. The pop has to precede childEnded(), which must record the end
// in the parent and not in the collection being closed.
void TreeBuilder::closeCollection(const yaml_event_t& ev) {
    isOpen_[open_.back().node] = false;
    if (openFlow_.back() && --flowDepth_ == 0) tabs_.exclude(flowStart_, offset(ev.end_mark));
    open_.pop_back();
    openFlow_.pop_back();
    childEnded(ev.end_mark);
}

TreeBuilder::Step TreeBuilder::take(const yaml_event_t& ev) {
    // open_ holds the collections around this one, so 10000 levels pass and the start of level
    // 10001 fails.
    if ((ev.type == YAML_SEQUENCE_START_EVENT || ev.type == YAML_MAPPING_START_EVENT) &&
        open_.size() == kMaxDepth) {
        tooDeep_ = ev.start_mark;
        return Step::Failed;
    }
    switch (ev.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
            end_ = offset(ev.start_mark);
            return Step::Done;
        case YAML_SCALAR_EVENT: {
            const auto& s = ev.data.scalar;
            const std::uint32_t index = addNode(NodeKind::Scalar, ev, s.anchor, s.tag);
            Node& node = doc_.nodes[index];
            node.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
            // Copied by length, since a scalar may contain NUL characters.
            node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
            const bool quoted =
                s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
            // Inside a flow collection this is unnecessary, as the range of the outermost one
            // covers the scalar.
            if (quoted && flowDepth_ == 0) tabs_.exclude(offset(ev.start_mark), offset(ev.end_mark));
            childEnded(ev.end_mark);
            return Step::More;
        }
        case YAML_ALIAS_EVENT: {
            const std::string name = text(ev.data.alias.anchor);
            const auto found = anchors_.find(name);
            const std::uint32_t index = addNode(NodeKind::Alias, ev, nullptr, nullptr);
            Node& node = doc_.nodes[index];
            node.value = name;
            // An unknown anchor is no failure here: the target stays unset and the decoder reports
            // it only if its walk reaches the alias. An anchor whose collection is still open
            // encloses the alias, as in "&a [*a]", and is marked cyclic.
            if (found != anchors_.end()) {
                node.target = found->second;
                node.cyclic = isOpen_[found->second];
            }
            childEnded(ev.end_mark);
            return Step::More;
        }
        case YAML_SEQUENCE_START_EVENT: {
            const auto& s = ev.data.sequence_start;
            const std::uint32_t index = addNode(NodeKind::Sequence, ev, s.anchor, s.tag);
            openCollection(index, ev, s.style == YAML_FLOW_SEQUENCE_STYLE, false);
            return Step::More;
        }
        case YAML_MAPPING_START_EVENT: {
            const auto& m = ev.data.mapping_start;
            const std::uint32_t index = addNode(NodeKind::Mapping, ev, m.anchor, m.tag);
            const bool flow = m.style == YAML_FLOW_MAPPING_STYLE;
            openCollection(index, ev, flow, !flow);
            return Step::More;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            closeCollection(ev);
            return Step::More;
        default:  // stream and document starts carry nothing to keep
            return Step::More;
    }
}

// Runs after the exclusions have been made, because checkLineStarts() scans the text in one go. A
// fault past `limit` is dropped, as it lies beyond the document's end or behind the error being
// reported.
std::optional<std::string> TreeBuilder::tabFault(std::size_t limit) {
    tabs_.checkLineStarts(input_.text(), limit);
    const auto pos = tabs_.fault();
    if (!pos || *pos > limit) return std::nullopt;
    return errtext::malformed(input_.lineOf(*pos), errtext::kTabCannotStartToken);
}

std::optional<std::string> TreeBuilder::finish() {
    return tabFault(end_);
}

// A tab fault before `pos` came first in the text and wins. Stretches that were still being scanned (an
// open flow collection, an unterminated quoted scalar) keep their tabs.
std::string TreeBuilder::failure(std::size_t pos, std::size_t line, std::string_view problem) {
    if (flowDepth_ > 0) tabs_.exclude(flowStart_, TabRules::kToEnd);
    if (auto tab = tabFault(pos)) return *tab;
    return errtext::malformed(line, problem);
}

std::string TreeBuilder::failure() {
    const std::string problem = "exceeded max depth of " + std::to_string(kMaxDepth);
    return failure(offset(tooDeep_), tooDeep_.line + 1, problem);
}

std::string TreeBuilder::failure(const yaml_parser_t& parser) {
    std::string problem(parser.problem ? parser.problem : errtext::kUnknownProblem);
    std::size_t line = 0;
    std::size_t pos = 0;
    // Reader errors carry a byte offset instead of a mark, so no line is named. If InputText
    // itself refused the bytes, its own words and position replace libyaml's.
    if (parser.error == YAML_READER_ERROR) {
        pos = parser.problem_offset;
        if (input_.fault()) {
            problem = input_.fault();
            pos = input_.faultOffset();
        }
    } else {
        pos = offset(parser.problem_mark);
        line = parser.problem_mark.line + 1;
        if (line == 1 && parser.context_mark.line > parser.problem_mark.line)
            line = parser.context_mark.line + 1;
    }
    // The unfinished scalar never became an event, so take() had no chance to exclude its range.
    if (parser.context && std::strcmp(parser.context, "while scanning a quoted scalar") == 0) {
        tabs_.exclude(offset(parser.context_mark), TabRules::kToEnd);
    }
    return failure(pos, line, problem);
}

}  // namespace

std::optional<std::string> parseFirstDocument(std::string_view bytes, Document& out) {
    // libyaml keeps a pointer to `input` and calls back into it during parsing, so it must live as
    // long as the loop.
    InputText input(bytes);
    Parser parser;
    if (!parser.ready) return errtext::malformed(0, errtext::kUnknownProblem);
    yaml_parser_set_input(&parser.raw, &InputText::read, &input);
    // InputText has already removed any byte order mark and converts UTF-16 itself, so libyaml
    // must not detect an encoding.
    yaml_parser_set_encoding(&parser.raw, YAML_UTF8_ENCODING);

    TreeBuilder builder(input, out);
    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.raw, &ev.raw)) {
            // A failed parse leaves the event zeroed, so deleting it is harmless.
            return builder.failure(parser.raw);
        }
        const auto step = builder.take(ev.raw);
        if (step == TreeBuilder::Step::Failed) return builder.failure();
        if (step == TreeBuilder::Step::Done) break;
    }
    return builder.finish();
}

}  // namespace yaml
