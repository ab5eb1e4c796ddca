#include "http/chunked.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "http/field_syntax.hpp"
#include "http/header_lines.hpp"
#include "http/text.hpp"

namespace http {

namespace {

// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE   (RFC 9110 section 5.6.4)
// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
// quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
// Quote and backslash aside, both are the bytes a field value may hold.
bool skipQuotedString(std::string_view s, size_t& i) {
    ++i;  // the opening quote
    while (i < s.size()) {
        if (s[i] == '"') {
            ++i;
            return true;
        }
        if (s[i] == '\\') {
            if (i + 1 == s.size() || !isFieldValueChar(s[i + 1])) return false;
            i += 2;
            continue;
        }
        if (!isFieldValueChar(s[i])) return false;
        ++i;
    }
    return false;
}

bool skipToken(std::string_view s, size_t& i) {
    const size_t start = i;
    while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )   (RFC 9112 section 7.1.1)
// chunk-ext-val = token / quoted-string. We act on no extension, but a line that breaks this grammar
// is not one we can trust to frame the body.
bool isValidChunkExtensions(std::string_view s) {
    size_t i = 0;
    const auto skipBlanks = [&] {
        while (i < s.size() && isBlank(s[i])) ++i;
    };
    while (true) {
        skipBlanks();
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        ++i;
        skipBlanks();
        if (!skipToken(s, i)) return false;
        skipBlanks();
        if (i < s.size() && s[i] == '=') {
            ++i;
            skipBlanks();
            const bool ok = i < s.size() && s[i] == '"' ? skipQuotedString(s, i) : skipToken(s, i);
            if (!ok) return false;
        }
    }
}

class ChunkedCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "chunked"; }
    std::string message(int ev) const override {
        switch (static_cast<ChunkedError>(ev)) {
            case ChunkedError::BadChunkSize:
                return "malformed chunked encoding: invalid chunk size";
            case ChunkedError::ChunkSizeOverflow:
                return "malformed chunked encoding: chunk size too large";
            case ChunkedError::BadChunkExtension:
                return "malformed chunked encoding: invalid chunk extension";
            case ChunkedError::LineTooLong:
                return "malformed chunked encoding: chunk size line too long";
            case ChunkedError::MissingCrlf:
                return "malformed chunked encoding: missing line end after chunk data";
            case ChunkedError::BadTrailer:
                return "malformed chunked encoding: malformed trailer field";
            case ChunkedError::TrailersTooLarge:
                return "malformed chunked encoding: trailer section too large";
        }
        return "malformed chunked encoding";
    }
};

}  // namespace

const std::error_category& chunkedCategory() {
    static const ChunkedCategory category;
    return category;
}

std::error_code make_error_code(ChunkedError e) {
    return {static_cast<int>(e), chunkedCategory()};
}

ChunkedPiece ChunkedDecoder::fail(size_t consumed, ChunkedError e) {
    state_ = State::Failed;
    error_ = e;
    line_.clear();
    return {consumed, {}, ChunkedStatus::Failed};
}

// chunk-size [ chunk-ext ], the line end already gone. Blanks before an extension or the line end are
// the BWS of the grammar.
bool ChunkedDecoder::takeSizeLine(std::string_view line) {
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size() && hexDigitValue(line[i]) >= 0; ++i) {
        // Sizes stay below 2^63, so that no caller doing signed arithmetic on them can overflow.
        if (size > (uint64_t{INT64_MAX} >> 4)) {
            error_ = ChunkedError::ChunkSizeOverflow;
            return false;
        }
        size = size * 16 + static_cast<uint64_t>(hexDigitValue(line[i]));
    }
    if (i == 0) {
        error_ = ChunkedError::BadChunkSize;
        return false;
    }
    const std::string_view rest = line.substr(i);
    if (const std::string_view afterBlanks = trimBlanks(rest); !afterBlanks.empty()) {
        if (afterBlanks.front() != ';') {
            error_ = ChunkedError::BadChunkSize;
            return false;
        }
        if (!isValidChunkExtensions(rest)) {
            error_ = ChunkedError::BadChunkExtension;
            return false;
        }
    }
    remaining_ = size;
    state_ = size == 0 ? State::Trailer : State::Data;
    return true;
}

// trailer-section = *( field-line CRLF ), ended by an empty line.
bool ChunkedDecoder::takeTrailerLine(std::string_view line) {
    if (line.empty()) {
        state_ = State::Done;
        return true;
    }
    const FieldLine f = parseFieldLine(line);
    if (f.status != FieldLineStatus::Ok) {
        error_ = ChunkedError::BadTrailer;
        return false;
    }
    trailers_.addParsed(f.name, f.value);
    return true;
}

ChunkedPiece ChunkedDecoder::decode(std::string_view in) {
    size_t pos = 0;
    while (true) {
        if (state_ == State::Done) return {pos, {}, ChunkedStatus::Done};
        if (state_ == State::Failed) return {pos, {}, ChunkedStatus::Failed};
        if (pos == in.size()) return {pos, {}, ChunkedStatus::InProgress};

        switch (state_) {
            case State::Data: {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::DataCr;
                return {pos + take, in.substr(pos, take), ChunkedStatus::InProgress};
            }
            case State::DataCr:
            case State::DataLf:
                // CRLF after the data; a bare LF is accepted, as for every line end we read.
                if (in[pos] == '\r' && state_ == State::DataCr) {
                    state_ = State::DataLf;
                } else if (in[pos] == '\n') {
                    state_ = State::Size;
                } else {
                    return fail(pos, ChunkedError::MissingCrlf);
                }
                ++pos;
                break;
            case State::Size:
            case State::Trailer: {
                const bool sizeLine = state_ == State::Size;
                if (!sizeLine && trailerBytes_ >= limits_.maxTrailerBytes) {
                    return fail(pos, ChunkedError::TrailersTooLarge);  // not even a line feed fits
                }
                // Room left for this line, its line feed not counted. Looking one byte past it is enough
                // to tell a line that fits from one that does not.
                const size_t room = sizeLine ? limits_.maxLineBytes - line_.size()
                                             : limits_.maxTrailerBytes - trailerBytes_ - 1;
                const size_t searchLen = room < in.size() - pos ? room + 1 : in.size() - pos;
                const void* lf = std::memchr(in.data() + pos, '\n', searchLen);
                const size_t take =
                    lf ? static_cast<size_t>(static_cast<const char*>(lf) - (in.data() + pos)) : searchLen;
                if (take > room) {
                    return fail(pos, sizeLine ? ChunkedError::LineTooLong : ChunkedError::TrailersTooLarge);
                }
                if (!sizeLine) trailerBytes_ += take + (lf ? 1 : 0);
                if (lf == nullptr) {
                    line_.append(in.substr(pos, take));
                    pos += take;
                    break;
                }
                std::string_view line = in.substr(pos, take);
                if (!line_.empty()) {
                    line_.append(line);
                    line = line_;
                }
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                const bool ok = sizeLine ? takeSizeLine(line) : takeTrailerLine(line);
                line_.clear();
                if (!ok) return fail(pos, error_);
                pos += take + 1;
                break;
            }
            case State::Done:
            case State::Failed:
                break;
        }
    }
}

ChunkedStep ChunkedBodyReader::next(std::string_view buffered, size_t cap) {
    ChunkedStep step;
    if (decoded_ == 0) {
        if (buffered.empty()) return step;
        const ChunkedPiece piece = decoder_.decode(buffered);
        if (piece.status == ChunkedStatus::Failed) {
            step.action = ChunkedStep::Action::Failed;
            return step;
        }
        // The body bytes are the last ones of what the piece consumed.
        step.drop = piece.consumed - piece.data.size();
        decoded_ = piece.data.size();
        if (decoded_ == 0) {
            // Short of the body's end, a piece without body bytes used up the input.
            if (piece.status == ChunkedStatus::Done) step.action = ChunkedStep::Action::Done;
            return step;
        }
    }
    step.action = ChunkedStep::Action::Copy;
    step.copy = std::min(cap, decoded_);
    decoded_ -= step.copy;
    return step;
}

void appendChunkSizeLine(std::string& out, size_t size) {
    char line[24];
    const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
    out.append(line, static_cast<size_t>(n));
}

void appendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    appendChunkSizeLine(out, data.size());
    out.append(data).append(kChunkDataEnd);
}

void appendLastChunk(std::string& out, const HeaderSet& trailers) {
    out.append("0\r\n");
    appendHeaderLines(out, trailers);
    out.append("\r\n");
}

}  // namespace http
