#include "client/gzip_decoder.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace client {

namespace {

class GzipCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "gzip"; }
    std::string message(int ev) const override {
        switch (static_cast<GzipError>(ev)) {
            case GzipError::InvalidHeader:
                return "gzip: invalid header";
            case GzipError::InvalidChecksum:
                return "gzip: invalid checksum";
            case GzipError::CorruptInput:
                return "flate: corrupt input";
            case GzipError::UnexpectedEof:
                return "unexpected EOF";
            case GzipError::OutOfMemory:
                return "gzip: out of memory";
        }
        return "gzip: unknown error";
    }
};

// zlib reports a bad trailer with these texts and has no separate code for it.
bool isChecksumFailure(const char* msg) {
    return msg &&
           (std::strcmp(msg, "incorrect data check") == 0 || std::strcmp(msg, "incorrect length check") == 0);
}

}  // namespace

const std::error_category& gzipCategory() {
    static const GzipCategory category;
    return category;
}

std::error_code make_error_code(GzipError e) {
    return {static_cast<int>(e), gzipCategory()};
}

struct GzipDecoder::Stream {
    z_stream zs{};
    // zlib fills this while it reads a member's header; `done` is 1 once the header has been read whole,
    // which tells a bad header from bad data. Its buffer pointers stay null, so the optional name,
    // comment and extra fields are skipped, not kept.
    gz_header header{};
    bool ready = false;
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {
    // 16 + MAX_WBITS: gzip wrapping only, with the largest window a gzip member may use.
    if (inflateInit2(&stream_->zs, 16 + MAX_WBITS) != Z_OK) {
        error_ = GzipError::OutOfMemory;
        return;
    }
    stream_->ready = true;
    inflateGetHeader(&stream_->zs, &stream_->header);
}

GzipDecoder::~GzipDecoder() {
    if (stream_->ready) inflateEnd(&stream_->zs);
}

GzipPiece GzipDecoder::decode(std::string_view in, char* out, size_t cap) {
    if (error_) return GzipPiece{0, 0, false, error_};
    if (cap == 0) return GzipPiece{0, 0, memberEnded_, {}};
    z_stream& zs = stream_->zs;
    // zlib counts in uInt; larger pieces are taken in several calls, which the caller makes anyway.
    zs.next_in = reinterpret_cast<const Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(cap, UINT32_MAX));
    const uInt inStart = zs.avail_in, outStart = zs.avail_out;

    for (;;) {
        if (!inMember_) {
            if (zs.avail_in == 0) break;
            // Another member follows the one that ended: RFC 1952 makes a concatenation one file.
            if (memberEnded_) {
                inflateReset(&zs);
                stream_->header = gz_header{};
                inflateGetHeader(&zs, &stream_->header);
            }
            inMember_ = true;
            memberEnded_ = false;
        }
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            inMember_ = false;
            memberEnded_ = true;
            continue;
        }
        if (rc == Z_OK && zs.avail_in > 0 && zs.avail_out > 0) continue;
        if (rc == Z_OK || rc == Z_BUF_ERROR) break;
        if (rc == Z_MEM_ERROR) {
            error_ = GzipError::OutOfMemory;
        } else if (stream_->header.done != 1) {  // -1 when the bytes are no gzip member at all
            error_ = GzipError::InvalidHeader;
        } else if (isChecksumFailure(zs.msg)) {
            error_ = GzipError::InvalidChecksum;
        } else {
            error_ = GzipError::CorruptInput;
        }
        break;
    }
    return GzipPiece{inStart - zs.avail_in, outStart - zs.avail_out, memberEnded_ && !error_, error_};
}

std::error_code GzipDecoder::finish() const {
    if (error_) return error_;
    if (inMember_) return GzipError::UnexpectedEof;
    return {};
}

}  // namespace client
