#include "client/gzip_decoder.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/spare_list.hpp"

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

// RFC 1952 section 2.3: the header opens with ID1 ID2 (0x1f 0x8b), then CM (8, deflate) and FLG,
// whose three top bits are reserved and must be zero. The library judges these only once all ten fixed
// bytes are in and lets reserved bits pass. Here each pair is judged as soon as both its bytes are in, so
// a body that is no gzip at all fails at once, whatever its length.
constexpr uint32_t checkedHeaderBytes = 4;
bool fixedHeaderValid(const uint8_t (&fixed)[checkedHeaderBytes], uint32_t last) {
    if (last == 1) return fixed[0] == 0x1f && fixed[1] == 0x8b;
    if (last == 3) return fixed[2] == 8 && (fixed[3] & 0xe0) == 0;
    return true;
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
    // Cleared whole for each body, not only initialised by the library: fed an invalid code set, it
    // decodes a few bytes from parts of this state it never wrote before it fails, and those must not be
    // whatever the memory held before: an earlier body's bytes, as the state passes from body to body,
    // or anything else left in memory the allocator gave. Not again for each member, which would clear
    // 85 KiB per member of a body that may be made of many tiny ones; a later member's stale state holds
    // only this body's own bytes.
    inflate_state state;
    // The header's optional name, comment and extra field are skipped, not kept: its buffers stay null.
    isal_gzip_header header;
    // The library inflates the deflate data only. The header is read apart so that a bad header CRC-16
    // is told from a bad trailer, which the library reports with the same code; the trailer is checked
    // here so that its CRC-32 is judged as soon as it is in, even if the body is cut before the length.
    enum class Phase { Header, Data, Trailer } phase = Phase::Header;
    uint32_t headerTaken = 0;  // header bytes taken so far, counted up to those checked here
    uint8_t fixed[checkedHeaderBytes];
    uint8_t trailer[8];  // RFC 1952 section 2.3: CRC-32, then ISIZE, both little-endian
    uint32_t trailerTaken = 0;

    // Ready for a new body's first member, with nothing left of an earlier body.
    void startBody() {
        std::memset(&state, 0, sizeof state);
        startMember();
    }

    // Ready for a member's header. The input and output buffers are the caller's to set again.
    void startMember() {
        isal_inflate_init(&state);
        state.crc_flag = ISAL_GZIP_NO_HDR;  // keeps the CRC-32 of the plain bytes in state.crc
        isal_gzip_header_init(&header);
        phase = Phase::Header;
        headerTaken = 0;
        trailerTaken = 0;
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

    // At the end of the deflate data the library keeps the bytes it had read ahead in its bit buffer,
    // least significant bit first: the bits that pad the last block to a byte boundary, then whole
    // bytes. The buffer holds 64 bits, so those bytes never reach past the 8-byte trailer.
    void takeReadAhead() {
        if (state.read_in_length <= 0) return;
        uint64_t bits = state.read_in >> (state.read_in_length % 8);
        for (int32_t n = state.read_in_length / 8; n > 0 && trailerTaken < sizeof trailer; --n) {
            trailer[trailerTaken++] = static_cast<uint8_t>(bits);
            bits >>= 8;
        }
        state.read_in = 0;
        state.read_in_length = 0;
    }

    // Takes what it can of the trailer and judges what is in.
    enum class TrailerCheck { Incomplete, Ended, Mismatch };
    TrailerCheck takeTrailer() {
        while (trailerTaken < sizeof trailer && state.avail_in > 0) {
            trailer[trailerTaken++] = *state.next_in++;
            --state.avail_in;
        }
        if (trailerTaken >= 4 && littleEndian(0) != state.crc) return TrailerCheck::Mismatch;
        if (trailerTaken < sizeof trailer) return TrailerCheck::Incomplete;
        // ISIZE is the length modulo 2^32, as the library's 32-bit count of the member's output is.
        return littleEndian(4) == state.total_out ? TrailerCheck::Ended : TrailerCheck::Mismatch;
    }

    uint32_t littleEndian(size_t at) const {
        return uint32_t{trailer[at]} | uint32_t{trailer[at + 1]} << 8 | uint32_t{trailer[at + 2]} << 16 |
               uint32_t{trailer[at + 3]} << 24;
    }
};

namespace {

// States kept per thread between bodies. A body holds one for as long as it is read, beside the decode
// block it is decoded into (spare_buffers.cpp), and as many states are kept as those blocks.
template <class State>
using SpareStreams = runtime::SpareList<std::unique_ptr<State>, 8>;

}  // namespace

void GzipDecoder::StreamReturn::operator()(Stream* stream) const noexcept {
    SpareStreams<Stream>::give(std::unique_ptr<Stream>(stream));
}

// Without the exception an allocation failure would carry across the request: the decoder reports it as
// its error instead.
std::unique_ptr<GzipDecoder::Stream, GzipDecoder::StreamReturn> GzipDecoder::takeStream() {
    std::unique_ptr<Stream> stream = SpareStreams<Stream>::take();
    if (!stream) stream.reset(new (std::nothrow) Stream);
    if (stream) stream->startBody();
    return std::unique_ptr<Stream, StreamReturn>(stream.release());
}

GzipDecoder::GzipDecoder() : stream_(takeStream()) {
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
        Stream& s = *stream_;
        if (s.phase == Stream::Phase::Header) {
            for (uint32_t i = 0, at = s.headerTaken; at < checkedHeaderBytes && i < st.avail_in; ++i, ++at) {
                s.fixed[at] = st.next_in[i];
                if (!fixedHeaderValid(s.fixed, at)) error_ = GzipError::InvalidHeader;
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
            s.phase = Stream::Phase::Data;
        }
        if (s.phase == Stream::Phase::Data) {
            const uint32_t availIn = st.avail_in, availOut = st.avail_out;
            if (isal_inflate(&st) != ISAL_DECOMP_OK) {
                error_ = GzipError::CorruptInput;
                break;
            }
            if (st.block_state == ISAL_BLOCK_FINISH) {
                s.takeReadAhead();
                s.phase = Stream::Phase::Trailer;
            } else if (st.avail_in == 0 || st.avail_out == 0) {
                break;
            } else if (st.avail_in == availIn && st.avail_out == availOut) {
                // Room on both sides and nothing taken or given would leave the caller offering the
                // same bytes forever; no valid stream gets here.
                error_ = GzipError::CorruptInput;
                break;
            } else {
                continue;
            }
        }
        const Stream::TrailerCheck trailer = s.takeTrailer();
        if (trailer == Stream::TrailerCheck::Mismatch) {
            error_ = GzipError::InvalidChecksum;
            break;
        }
        if (trailer == Stream::TrailerCheck::Incomplete) break;
        inMember_ = false;
        memberEnded_ = true;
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
