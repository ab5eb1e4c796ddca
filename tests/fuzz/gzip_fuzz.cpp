// Feeds arbitrary bytes to the gzip decoder, whole and in three pieces, and to a plain zlib decoder that
// follows the same rules (concatenated members are one stream; bytes after a member that start none are
// a bad header). The two inflate implementations must agree on the plain bytes, the end of the stream
// and the verdict of every input that decodes, and on the kind of most failures (below).
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/gzip_decoder.hpp"
#include "cuts.hpp"

namespace {

struct Outcome {
    std::string plain;
    bool done = false;
    std::error_code error;   // from decoding
    std::error_code finish;  // at the end of the input

    bool operator==(const Outcome&) const = default;
};

// Input ending at each of `ends`, then at its end, into an output buffer of `cap` bytes; every call gets
// what the previous ones left unconsumed of the bytes received so far.
Outcome decodeInPieces(std::string_view in, std::initializer_list<size_t> ends, size_t cap) {
    client::GzipDecoder decoder;
    Outcome o;
    std::vector<char> buf(cap);
    size_t pos = 0;
    auto next = ends.begin();
    for (;;) {
        while (next != ends.end() && *next <= pos) ++next;
        const size_t end = next != ends.end() ? *next : in.size();
        // A copy of its own, spoilt after the call, as a socket's buffer is reused: a decoder that kept
        // pointing into bytes from an earlier call would decode the wrong ones.
        std::vector<char> given(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                in.begin() + static_cast<std::ptrdiff_t>(end));
        const client::GzipPiece p = decoder.decode({given.data(), given.size()}, buf.data(), cap);
        std::fill(given.begin(), given.end(), '\xaa');
        if (p.consumed > end - pos || p.produced > cap) std::abort();
        o.plain.append(buf.data(), p.produced);
        pos += p.consumed;
        o.done = p.done;
        if (p.error) {
            o.error = p.error;
            break;
        }
        // Called again only while the buffer came back full or bytes are left, as the body reader does;
        // a call that takes and gives nothing would stall that reader.
        if (p.produced < cap && pos == end) {
            if (end == in.size()) break;
            continue;
        }
        if (p.consumed == 0 && p.produced == 0) std::abort();
    }
    o.finish = decoder.finish();
    return o;
}

bool isChecksumFailure(const char* msg) {
    return msg &&
           (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0);
}

Outcome decodeWithZlib(std::string_view in) {
    z_stream zs{};
    gz_header header{};
    Outcome o;
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) std::abort();
    inflateGetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<const Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    bool inMember = false;
    std::vector<char> buf(16384);
    for (;;) {
        if (!inMember) {
            if (zs.avail_in == 0) break;
            if (o.done) {
                inflateReset(&zs);
                header = gz_header{};
                inflateGetHeader(&zs, &header);
            }
            inMember = true;
            o.done = false;
        }
        zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        o.plain.append(buf.data(), buf.size() - zs.avail_out);
        if (rc == Z_STREAM_END) {
            inMember = false;
            o.done = true;
            continue;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR) break;  // all input taken
        if (header.done != 1) {
            o.error = client::GzipError::InvalidHeader;
        } else if (isChecksumFailure(zs.msg)) {
            o.error = client::GzipError::InvalidChecksum;
        } else {
            o.error = client::GzipError::CorruptInput;
        }
        o.done = false;
        break;
    }
    inflateEnd(&zs);
    o.finish = o.error    ? o.error
               : inMember ? make_error_code(client::GzipError::UnexpectedEof)
                          : std::error_code{};
    return o;
}

// A stream that decodes is decoded the same in every respect; one that fails fails with the same kind.
// Between the decoder and zlib, some failures may differ in kind:
// - zlib refuses an invalid code set as soon as it reads it; ISA-L decodes through some of them and
//   fails later, at another fault or at the trailer, having decoded bytes that depend on where the
//   pieces end. So where zlib finds the data corrupt, any failure will do, and what a failing stream
//   decoded is compared only as far as zlib got.
// - zlib judges each field of a deflate block's header as its bits arrive, ISA-L mostly once it holds
//   the whole header, yet some faults sooner: a body cut short inside a block header that is already
//   wrong may be corrupt to the decoder where it is a cut body to zlib.
bool agreeWithZlib(const Outcome& ours, const Outcome& zlib) {
    if (!ours.finish && !zlib.finish) return ours == zlib;
    if (!ours.finish || !zlib.finish) return false;
    const size_t n = std::min(ours.plain.size(), zlib.plain.size());
    if (ours.plain.compare(0, n, zlib.plain, 0, n) != 0) return false;
    return ours.finish == zlib.finish || zlib.finish == client::GzipError::CorruptInput ||
           (zlib.finish == client::GzipError::UnexpectedEof &&
            ours.finish == client::GzipError::CorruptInput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the output buffer, from 64 bytes to 16 KiB, so that decoding stops with the
    // buffer full in every kind of place.
    const size_t cap = size_t{64} << (data[0] % 9);
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    const Outcome whole = decodeInPieces(in, {}, cap);
    const auto [a, b] = fuzz::cutsOf(in);
    const Outcome pieces = decodeInPieces(in, {a, b}, cap);
    const Outcome zlib = decodeWithZlib(in);
    if (!agreeWithZlib(whole, zlib) || !agreeWithZlib(pieces, zlib)) std::abort();
    // Where zlib finds no fault in the deflate data, where the pieces end changes nothing at all.
    if (zlib.finish != client::GzipError::CorruptInput) {
        if (whole.finish ? whole.finish != pieces.finish : whole != pieces) std::abort();
    }
    return 0;
}
