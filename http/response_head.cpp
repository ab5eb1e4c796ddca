#include "http/response_head.hpp"

#include <algorithm>

#include "http/field_syntax.hpp"
#include "http/text.hpp"

namespace http {

namespace {

// An empty result means the line was taken.
std::string parseStatusLine(std::string_view line, ResponseHead& head) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return "malformed HTTP response " + quoteForDescription(line);
    const std::string_view proto = line.substr(0, space);
    const std::optional<HttpVersion> version = parseHttpVersion(proto);
    if (!version) return "malformed HTTP version " + quoteForDescription(proto);
    head.versionMajor = version->major;
    head.versionMinor = version->minor;

    std::string_view rest = line.substr(space + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);  // "HTTP/1.1  200 OK" is seen in the wild
    const std::string_view code = rest.substr(0, rest.find(' '));
    // The size test also makes the three index reads below valid; a missing code arrives here as
    // an empty view and fails.
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), isDigit)) {
        return "malformed HTTP status code " + quoteForDescription(code);
    }
    head.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    // For "HTTP/1.1 200" the substr starts exactly at the end, which yields an empty reason and
    // does not throw.
    const std::string_view reason = trimBlanks(rest.substr(code.size()));
    if (!isValidFieldValue(reason)) return "malformed HTTP response " + quoteForDescription(line);
    head.reason = reason;
    return {};
}

std::string malformedFieldLine(std::string_view line) {
    return "malformed MIME header line: " + quoteForDescription(line);
}

}  // namespace

ResponseHeadResult parseResponseHead(ResponseHeadState& state, std::string_view bytes) {
    while (true) {
        const LineScanner::Next next = state.lines_.next(bytes);
        if (next.status == LineScanner::Status::TooLong) {
            const std::string limit = std::to_string(state.lines_.limit());
            return ResponseFailed{"response head longer than " + limit + " bytes"};
        }
        if (next.status == LineScanner::Status::NeedMore) return ResponseNeedMore{};
        if (state.haveStatusLine_ && next.line.empty()) {
            state.commitPendingField();
            return ResponseComplete{next.end, std::move(state.head_)};
        }
        if (!state.takeLine(next.line)) return ResponseFailed{std::move(state.failure_)};
    }
}

bool ResponseHeadState::takeLine(std::string_view line) {
    if (!haveStatusLine_) {
        haveStatusLine_ = true;
        failure_ = parseStatusLine(line, head_);
        return failure_.empty();
    }
    if (isBlank(line.front())) {
        // obs-fold: the line continues the previous field's value, joined to it by one space.
        if (!pending_.ok()) return fail("malformed MIME header initial line: " + quoteForDescription(line));
        const std::string_view more = trimBlanks(line);
        if (!isValidFieldValue(more)) return fail(malformedFieldLine(line));
        if (!more.empty()) {
            if (!folded_) {
                foldedValue_.assign(pending_.value);
                folded_ = true;
            }
            if (!foldedValue_.empty()) foldedValue_ += ' ';
            foldedValue_ += more;
        }
        return true;
    }
    // The field goes into the set's text at once; it is added once the next line shows whether it
    // goes on.
    const HeaderSet::PlacedField placed = head_.headers.placeFieldLine(line);
    if (!placed.ok()) return fail(malformedFieldLine(line));
    commitPendingField();
    pending_ = placed;
    return true;
}

bool ResponseHeadState::fail(std::string description) {
    failure_ = std::move(description);
    return false;
}

void ResponseHeadState::commitPendingField() {
    if (!pending_.ok()) return;
    if (folded_) {
        head_.headers.addParsed(pending_.name, foldedValue_);
    } else {
        head_.headers.addPlaced(pending_);
    }
    pending_ = {};
    folded_ = false;
}

}  // namespace http
