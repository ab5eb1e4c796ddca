// Chunked transfer coding (RFC 9112 section 7.1): an incremental decoder and the framing of chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "http/header_set.hpp"

namespace http {

enum class ChunkedError {
    BadChunkSize = 1,  // not hexadecimal digits, or none
    ChunkSizeOverflow,
    BadChunkExtension,
    LineTooLong,
    MissingCrlf,  // chunk data not followed by a line end
    BadTrailer,
    TrailersTooLarge,
};

const std::error_category& chunkedCategory();
std::error_code make_error_code(ChunkedError e);

// What a peer may make the decoder hold: without these, a size line that never ends or an endless
// trailer section would grow our buffers without bound.
struct ChunkedLimits {
    size_t maxLineBytes = 4096;      // a size line with its extensions, before its line feed
    size_t maxTrailerBytes = 65536;  // the whole trailer section, line ends and final empty line included
};

enum class ChunkedStatus { InProgress, Done, Failed };

struct ChunkedPiece {
    size_t consumed = 0;    // input bytes used, framing included
    std::string_view data;  // body bytes, a view into the input; may be empty
    ChunkedStatus status = ChunkedStatus::InProgress;
};

// Decodes one chunked body fed in pieces of any size. Body bytes are handed out as views into the input,
// never copied; only an unfinished size or trailer line is kept, within the limits. Serves request bodies
// and upstream response bodies alike.
class ChunkedDecoder {
  public:
    explicit ChunkedDecoder(ChunkedLimits limits = {}) : limits_(limits) {}

    // Reads from `in` until it has a run of body bytes to hand out, the body has ended, the input is used
    // up, or the syntax fails. Call again with the unconsumed rest (or new input) while InProgress. After
    // Done, `consumed` stops right after the body's last line; after Failed, error() says why, and the
    // connection cannot be read any further, so `consumed` means nothing.
    ChunkedPiece decode(std::string_view in);

    ChunkedError error() const { return error_; }
    const HeaderSet& trailers() const { return trailers_; }

  private:
    enum class State { Size, Data, DataCr, DataLf, Trailer, Done, Failed };

    ChunkedPiece fail(size_t consumed, ChunkedError e);
    bool takeSizeLine(std::string_view line);
    bool takeTrailerLine(std::string_view line);

    ChunkedLimits limits_;
    State state_ = State::Size;
    ChunkedError error_ = ChunkedError::BadChunkSize;
    uint64_t remaining_ = 0;  // bytes left in the current chunk
    size_t trailerBytes_ = 0;
    std::string line_;  // the unfinished size or trailer line
    HeaderSet trailers_;
};

// A chunked body read out of a receive buffer, for a reader that hands out body bytes from where they
// lie: the decoder's views point into the buffer, so the body bytes of a piece stay at its front, the
// framing before them dropped, and are copied out from there, as much as the caller takes at a time.
// The buffer itself is the reader's; each step says what to do with it.
struct ChunkedStep {
    enum class Action {
        Copy,    // hand out the `copy` bytes at the buffer's front, then drop them
        Fill,    // read more into the buffer, then step again; the end of the input cuts the body short
        Done,    // the body has ended; what is left in the buffer follows it
        Failed,  // the body's framing is broken: see the decoder's error()
    } action = Action::Fill;
    size_t drop = 0;  // framing bytes to drop from the buffer's front before anything else
    size_t copy = 0;
};

class ChunkedBodyReader {
  public:
    explicit ChunkedBodyReader(ChunkedLimits limits = {}) : decoder_(limits) {}

    // `buffered`: the bytes in the buffer, from its front; `cap`: how many the caller can take (more
    // than 0).
    ChunkedStep next(std::string_view buffered, size_t cap);

    const ChunkedDecoder& decoder() const { return decoder_; }

  private:
    ChunkedDecoder decoder_;
    size_t decoded_ = 0;  // body bytes of the last piece at the buffer's front, not yet handed out
};

// Appends one chunk: its size line, the data, kChunkDataEnd. Empty data appends nothing, since an empty
// chunk would end the body.
void appendChunk(std::string& out, std::string_view data);

// The two halves of appendChunk's framing, for a writer that sends large data from where it lies
// instead of copying it: the size line (the size in lower-case hexadecimal, CRLF) goes before the
// data, kChunkDataEnd after it. A size of 0 would be the last chunk: see appendLastChunk.
void appendChunkSizeLine(std::string& out, size_t size);
inline constexpr std::string_view kChunkDataEnd = "\r\n";

// Appends the end of a chunked body: "0" CRLF, the trailer fields written as header lines are (names in
// ascending order, line breaks in values turned into spaces, names that are no token left out), CRLF.
void appendLastChunk(std::string& out, const HeaderSet& trailers);

}  // namespace http

template <>
struct std::is_error_code_enum<http::ChunkedError> : std::true_type {};
