#include "client/gzip_decoder.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <new>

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

// RFC 1952 section 2.3: ID1, ID2, CM (8, deflate) and FLG, whose three top bits are reserved and must
// be zero. The library judges these only once all ten fixed bytes are in and lets reserved bits pass;
// checking each as it arrives fails a body that is no gzip at all at once, whatever its length.
bool fixedHeaderByteValid(uint32_t pos, uint8_t byte) {
    switch (pos) {
        case 0:
            return byte == 0x1f;
        case 1:
            return byte == 0x8b;
        case 2:
            return byte == 8;
        case 3:
            return (byte & 0xe0) == 0;
    }
    return true;
}
constexpr uint32_t checkedHeaderBytes = 4;

}  // namespace

const std::error_category& gzipCategory() {
    static const GzipCategory category;
    return category;
}

std::error_code make_error_code(GzipError e) {
    return {static_cast<int>(e), gzipCategory()};
}

struct GzipDecoder::Stream {
    // Left uninitialised until isal_inflate_init: it is about 85 KiB, most of it buffers the library
    // writes before it reads them.
    inflate_state state;
    // The header's optional name, comment and extra field are skipped, not kept: its buffers stay null.
    isal_gzip_header header;
    // The header is read apart from the deflate data so that a bad header CRC-16 is told from a bad
    // trailer, which the library reports with the same code.
    bool inHeader = true;
    uint32_t headerTaken = 0;  // header bytes taken so far, counted up to those checked here

    Stream() { startMember(); }

    // Ready for a member's header. The input and output buffers are the caller's to set again.
    void startMember() {
        isal_inflate_init(&state);
        // The header is read here; the library checks the trailer's CRC-32 and length itself.
        state.crc_flag = ISAL_GZIP_NO_HDR_VER;
        isal_gzip_header_init(&header);
        inHeader = true;
        headerTaken = 0;
    }

    // As startMember, in the middle of a decode: the reset forgets the buffers, which are still in use.
    void nextMember() {
        uint8_t* const nextIn = state.next_in;
        const uint32_t availIn = state.avail_in;
        uint8_t* const nextOut = state.next_out;
        const uint32_t availOut = state.avail_out;
        startMember();
        state.next_in = nextIn;
        state.avail_in = availIn;
        state.next_out = nextOut;
        state.avail_out = availOut;
    }
};

// Without the exception an allocation failure would carry across the request: the decoder reports it as
// its error instead.
GzipDecoder::GzipDecoder() : stream_(new (std::nothrow) Stream) {
    if (!stream_) error_ = GzipError::OutOfMemory;
}

GzipDecoder::~GzipDecoder() = default;

GzipPiece GzipDecoder::decode(std::string_view in, char* out, size_t cap) {
    if (error_) return GzipPiece{0, 0, false, error_};
    if (cap == 0) return GzipPiece{0, 0, memberEnded_, {}};
    inflate_state& st = stream_->state;
    // The library counts in 32 bits; larger pieces are taken in several calls, which the caller makes
    // anyway. It reads through next_in only.
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    st.avail_in = static_cast<uint32_t>(std::min<size_t>(in.size(), UINT32_MAX));
    st.next_out = reinterpret_cast<uint8_t*>(out);
    st.avail_out = static_cast<uint32_t>(std::min<size_t>(cap, UINT32_MAX));
    const uint32_t inStart = st.avail_in, outStart = st.avail_out;

    for (;;) {
        if (!inMember_) {
            if (st.avail_in == 0) break;
            // Another member follows the one that ended: RFC 1952 makes a concatenation one file.
            if (memberEnded_) stream_->nextMember();
            inMember_ = true;
            memberEnded_ = false;
        }
        if (stream_->inHeader) {
            Stream& s = *stream_;
            for (uint32_t i = 0; s.headerTaken + i < checkedHeaderBytes && i < st.avail_in; ++i) {
                if (!fixedHeaderByteValid(s.headerTaken + i, st.next_in[i]))
                    error_ = GzipError::InvalidHeader;
            }
            if (error_) break;
            const uint32_t availIn = st.avail_in;
            const int rc = isal_read_gzip_header(&st, &s.header);
            s.headerTaken += availIn - st.avail_in;
            if (rc == ISAL_END_INPUT) break;  // the header goes on in the next piece
            if (rc != ISAL_DECOMP_OK) {
                error_ = GzipError::InvalidHeader;
                break;
            }
            s.inHeader = false;
        }
        const uint32_t availIn = st.avail_in, availOut = st.avail_out;
        const int rc = isal_inflate(&st);
        if (rc != ISAL_DECOMP_OK) {
            error_ = rc == ISAL_INCORRECT_CHECKSUM ? GzipError::InvalidChecksum : GzipError::CorruptInput;
            break;
        }
        // The library hands back the bytes it had read ahead past the trailer, so the next member's
        // header starts at next_in.
        if (st.block_state == ISAL_BLOCK_FINISH) {
            inMember_ = false;
            memberEnded_ = true;
            continue;
        }
        if (st.avail_in == 0 || st.avail_out == 0) break;
        // Room on both sides and nothing taken or given would leave the caller offering the same bytes
        // forever; no valid stream gets here.
        if (st.avail_in == availIn && st.avail_out == availOut) {
            error_ = GzipError::CorruptInput;
            break;
        }
    }
    // After a failure the library's input count can run past the bytes it was given (it rewinds over
    // what it had read ahead); a failed stream takes nothing more, so all of its input counts as used.
    const uint32_t consumed = error_ ? inStart : inStart - st.avail_in;
    return GzipPiece{consumed, outStart - st.avail_out, memberEnded_ && !error_, error_};
}

std::error_code GzipDecoder::finish() const {
    if (error_) return error_;
    if (inMember_) return GzipError::UnexpectedEof;
    return {};
}

}  // namespace client
