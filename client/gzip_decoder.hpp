// Streaming gzip decoding (RFC 1952) of response bodies, over ISA-L's inflate, in bounded memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

namespace client {

enum class GzipError {
    InvalidHeader = 1,  // not a gzip member, or an unsupported one; also bytes after a member that start none
    InvalidChecksum,    // the trailer's CRC-32 or length does not match the data
    CorruptInput,       // the deflate data itself is malformed
    UnexpectedEof,      // the input ended inside a member
    OutOfMemory,
};

const std::error_category& gzipCategory();
std::error_code make_error_code(GzipError e);

struct GzipPiece {
    size_t consumed = 0;  // input bytes used; the rest must be offered again
    size_t produced = 0;  // plain bytes written to the front of the output buffer
    // The input so far ends exactly after a member's trailer. More input may still start another
    // member, which is decoded as a continuation of the same stream.
    bool done = false;
    std::error_code error;  // once set, every later call returns it again
};

// Feed the compressed bytes as they arrive; plain bytes go straight into the caller's buffer, so the
// decoder holds nothing beyond the library's state (about 85 KiB, the 32 KiB window included), whatever
// the sizes involved. ISA-L rather than zlib: it inflates 2.4 to 3.4 times as fast (bench/README.md).
// That state is kept per thread between decoders (so per loop), and cleared whole for each new one.
class GzipDecoder {
  public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes from `in` until the input is used up or `out` (of `cap` > 0 bytes) is full. A call that
    // fills `out` may leave input unconsumed, and the library may hold back output it already decoded: call
    // again (with the rest, or with no input) while `produced` == `cap`.
    GzipPiece decode(std::string_view in, char* out, size_t cap);

    // To be called when the compressed input has ended: UnexpectedEof when that end falls inside a
    // member, and any earlier error again. Input that never started a member is an empty body.
    std::error_code finish() const;

  private:
    struct Stream;  // the library's state; keeps its headers out of this one
    // Hands the state to the thread's spares rather than to the allocator.
    struct StreamReturn {
        void operator()(Stream* stream) const noexcept;
    };
    static std::unique_ptr<Stream, StreamReturn> takeStream();

    std::unique_ptr<Stream, StreamReturn> stream_;
    bool inMember_ = false;     // bytes of a member have been taken and its trailer not yet
    bool memberEnded_ = false;  // the last byte taken ended a member
    std::error_code error_;
};

}  // namespace client

template <>
struct std::is_error_code_enum<client::GzipError> : std::true_type {};
