/*
 * Checks that a chunked body decodes to the same result however its bytes arrive, and that what
 * the encoder frames reads back unchanged. Rows of encoded input go through two drivers,
 * decodePieces() over the bare decoder and readBuffered() over the reader of a receive buffer.
 * Both sum up a run in the same one-line format, so one expected string per row serves both. The
 * encoder is compared with literal wire text, then read back through decodePieces().
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using http::ChunkedDecoder;
using http::ChunkedError;
using http::ChunkedLimits;
using http::ChunkedStatus;

// Gives the enumerator's own name, as the expected strings spell failures. There is no default
// case, so a compiler that warns about unhandled enumerators can point at a newly added one.
std::string errorName(ChunkedError e) {
    switch (e) {
        case ChunkedError::BadChunkSize:
            return "BadChunkSize";
        case ChunkedError::ChunkSizeOverflow:
            return "ChunkSizeOverflow";
        case ChunkedError::BadChunkExtension:
            return "BadChunkExtension";
        case ChunkedError::LineTooLong:
            return "LineTooLong";
        case ChunkedError::MissingCrlf:
            return "MissingCrlf";
        case ChunkedError::BadTrailer:
            return "BadTrailer";
        case ChunkedError::TrailersTooLarge:
            return "TrailersTooLarge";
    }
    return "?";
}

// Feeds the pieces in order, handing each unconsumed rest back, the way a body reader does. Describes
// the outcome in one line: the body so far, then how it ended ("done" with the bytes used, when not all
// of them, and the trailers; "failed" with the reason; or "more" when the input ran out first).
std::string decodePieces(const std::vector<std::string_view>& pieces, ChunkedLimits limits = {}) {
    ChunkedDecoder d(limits);
    std::string body;
    size_t used = 0;
    size_t total = 0;
    http::ChunkedPiece p;
    for (std::string_view in : pieces) {
        total += in.size();
        // The status has to start as InProgress for the first piece to be decoded. Empty pieces
        // are passed over, and after Done or Failed the remaining pieces count only towards the
        // total. While the status stays InProgress a call must consume something, or this loop
        // does not end.
        while (!in.empty() && p.status == ChunkedStatus::InProgress) {
            p = d.decode(in);
            body.append(p.data);
            used += p.consumed;
            in.remove_prefix(p.consumed);
        }
    }
    std::string out = "body=" + body;
    if (p.status == ChunkedStatus::Failed) return out + " failed " + errorName(d.error());
    if (p.status == ChunkedStatus::InProgress) return out + " more";
    out += " done";
    if (used != total) out += " used=" + std::to_string(used);
    for (const http::HeaderField& f : d.trailers()) {
        for (const std::string_view v : f.values) out += " " + std::string(f.name) + "=" + std::string(v);
    }
    return out;
}

// A reader over a receive buffer: the first `split` bytes arrive, then the rest when it asks for more,
// and it takes at most `cap` body bytes at a time. Described as decodePieces() does.
std::string readBuffered(std::string_view raw, size_t split, size_t cap, ChunkedLimits limits = {}) {
    http::ChunkedBodyReader reader(limits);
    std::string buffer(raw.substr(0, split));
    std::string_view rest = raw.substr(split);
    std::string body;
    for (;;) {
        // The dropped bytes go first and are not added to the body; the copy count applies to what
        // then stands at the front of the buffer.
        const http::ChunkedStep step = reader.next(buffer, cap);
        buffer.erase(0, step.drop);
        if (step.action == http::ChunkedStep::Action::Copy) {
            // A copy of nothing could keep the loop spinning, and one above the cap breaks the
            // limit passed in. Either returns text that matches no row.
            if (step.copy == 0 || step.copy > cap) return "copied " + std::to_string(step.copy);
            body += buffer.substr(0, step.copy);
            buffer.erase(0, step.copy);
        } else if (step.action == http::ChunkedStep::Action::Failed) {
            return "body=" + body + " failed " + errorName(reader.decoder().error());
        } else if (step.action == http::ChunkedStep::Action::Done) {
            break;
        } else if (rest.empty()) {
            return "body=" + body + " more";
        } else {
            // The rest arrives in one go and is then emptied, so a later request for more means
            // the input ran out.
            buffer.append(rest);
            rest = {};
        }
    }
    std::string out = "body=" + body + " done";
    // Bytes left in the buffer and bytes not yet handed over are both unused. In the 28-byte row
    // that goes on with a GET line, those 16 bytes sit in one or the other, and 28 - 16 gives
    // used=12, as decodePieces() counts it.
    if (!buffer.empty() || !rest.empty())
        out += " used=" + std::to_string(raw.size() - buffer.size() - rest.size());
    for (const http::HeaderField& f : reader.decoder().trailers()) {
        for (const std::string_view v : f.values) out += " " + std::string(f.name) + "=" + std::string(v);
    }
    return out;
}

// One encoded body and the summary both drivers must give for it. Where limits are set, the first
// number bounds the size line and the second the trailers.
struct Row {
    const char* name;
    std::string encoded;
    std::string expected;
    ChunkedLimits limits{};
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the row's raw
// bytes. The instances themselves are numbered, since no name generator is given.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class ChunkedTable : public ::testing::TestWithParam<Row> {};

// Whole, split at every byte boundary (as pieces and through a buffer read 3 bytes at a time), one byte
// at a time: the same outcome.
TEST_P(ChunkedTable, SameOutcomeHoweverTheBytesArrive) {
    const Row& row = GetParam();
    const std::string_view raw = row.encoded;
    ASSERT_EQ(decodePieces({raw}, row.limits), row.expected) << "whole";
    // Both ends are included: at 0 the reader is asked for a step before it has any bytes, and at
    // raw.size() everything is there at once.
    for (size_t split = 0; split <= raw.size(); ++split) {
        ASSERT_EQ(decodePieces({raw.substr(0, split), raw.substr(split)}, row.limits), row.expected)
            << "split after " << split;
        // With a cap of 3, a five-byte chunk such as hello takes at least two copies, so the
        // reader must keep its place inside a chunk.
        ASSERT_EQ(readBuffered(raw, split, 3, row.limits), row.expected) << "buffered, split after " << split;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < raw.size(); ++i) bytes.push_back(raw.substr(i, 1));
    ASSERT_EQ(decodePieces(bytes, row.limits), row.expected) << "one byte at a time";
}

// The largest size accepted is 2^63 - 1. The trailer limit counts line ends and the closing blank
// line: "X: 123456789" is 12 bytes, 14 with its line end and 16 with the blank line, exactly the
// limit. Input that runs out early is no failure and ends in "more".
INSTANTIATE_TEST_SUITE_P(
    Valid, ChunkedTable,
    ::testing::Values(
        Row{"one chunk", "5\r\nhello\r\n0\r\n\r\n", "body=hello done"},
        Row{"several chunks, both hex cases, leading zeros",
            "3\r\nabc\r\nA\r\n0123456789\r\n000b\r\nhello world\r\n0\r\n\r\n",
            "body=abc0123456789hello world done"},
        Row{"empty body", "0\r\n\r\n", "body= done"},
        Row{"bare LF line ends", "5\nhello\n0\n\n", "body=hello done"},
        Row{"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "body=\r\n\r\n done"},
        Row{"extensions, with blanks and quoted values",
            "5;a=b\r\nhello\r\n1 ; x ; y = \"q \\\" s\"\t\r\n!\r\n0;last\r\n\r\n", "body=hello! done"},
        Row{"blanks after the size", "5 \t\r\nhello\r\n0\r\n\r\n", "body=hello done"},
        Row{"trailers, names canonical", "2\r\nhi\r\n0\r\nexpires: never\r\nX-Sum:  1 \r\nx-sum: 2\r\n\r\n",
            "body=hi done Expires=never X-Sum=1 X-Sum=2"},
        Row{"stops at the end of the body", "2\r\nhi\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "body=hi done used=12"},
        Row{"largest size", "7fffffffffffffff\r\nabc", "body=abc more"},
        Row{"unfinished", "5\r\nhel", "body=hel more"},
        Row{"size line exactly at its limit", "2;aaaaaaaaaaaaa\r\nhi\r\n0\r\n\r\n", "body=hi done",
            ChunkedLimits{16, 65536}},
        Row{"trailers exactly at their limit", "0\r\nX: 123456789\r\n\r\n", "body= done X=123456789",
            ChunkedLimits{4096, 16}}));

// The body shown is what was handed out before the failure: with size 2 and data hello, "he" is
// delivered and the next "l" stands where a line end is due. A size of 2^63 is refused although it
// fits an unsigned 64-bit integer. The limits also apply before any line end is seen, as with 4097
// zeros.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ChunkedTable,
    ::testing::Values(
        Row{"not hex", "g\r\n", "body= failed BadChunkSize"},
        Row{"no size", "\r\nhello\r\n", "body= failed BadChunkSize"},
        Row{"blank before the size", " 5\r\nhello\r\n", "body= failed BadChunkSize"},
        Row{"negative size", "-1\r\n", "body= failed BadChunkSize"},
        Row{"0x prefix", "0x5\r\nhello\r\n", "body= failed BadChunkSize"},
        Row{"junk after the size", "5 x\r\nhello\r\n", "body= failed BadChunkSize"},
        Row{"stray CR in the size line", "5\r\r\nhello\r\n", "body= failed BadChunkSize"},
        Row{"size of 2^63", "8000000000000000\r\n", "body= failed ChunkSizeOverflow"},
        Row{"size beyond 64 bits", "1ffffffffffffffff\r\n", "body= failed ChunkSizeOverflow"},
        Row{"empty extension", "5;\r\nhello\r\n", "body= failed BadChunkExtension"},
        Row{"extension without value", "5;a=\r\nhello\r\n", "body= failed BadChunkExtension"},
        Row{"unterminated quoted extension", "5;a=\"x\r\nhello\r\n", "body= failed BadChunkExtension"},
        Row{"extension name with a space", "5;a b\r\nhello\r\n", "body= failed BadChunkExtension"},
        Row{"data not followed by a line end", "5\r\nhelloX\r\n0\r\n\r\n", "body=hello failed MissingCrlf"},
        Row{"two CRs after data", "5\r\nhello\r\r\n0\r\n\r\n", "body=hello failed MissingCrlf"},
        Row{"CR without LF after data", "5\r\nhello\rX0\r\n\r\n", "body=hello failed MissingCrlf"},
        Row{"chunk longer than its size", "2\r\nhello\r\n0\r\n\r\n", "body=he failed MissingCrlf"},
        Row{"trailer with a space before the colon", "0\r\nX : y\r\n\r\n", "body= failed BadTrailer"},
        Row{"trailer without colon", "0\r\nno colon\r\n\r\n", "body= failed BadTrailer"},
        Row{"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", "body= failed BadTrailer"},
        Row{"trailer with a control byte", "0\r\nX: a\x01\r\n\r\n", "body= failed BadTrailer"},
        Row{"size line one past its limit", "2;aaaaaaaaaaaaaa\r\nhi\r\n0\r\n\r\n", "body= failed LineTooLong",
            ChunkedLimits{16, 65536}},
        Row{"size line that never ends", std::string(4097, '0'), "body= failed LineTooLong"},
        Row{"trailers one past their limit", "0\r\nX: 1234567890\r\n\r\n", "body= failed TrailersTooLarge",
            ChunkedLimits{4096, 16}},
        Row{"trailers that never end", "0\r\n" + std::string(100, 'x'), "body= failed TrailersTooLarge",
            ChunkedLimits{4096, 64}}));

TEST(ChunkedEncoder, FramesChunksInLowerCaseHex) {
    std::string out;
    http::appendChunk(out, "hello");
    http::appendChunk(out, "");  // would end the body: writes nothing
    // 26 is 1a in hex, which shows both the base and the letter case.
    http::appendChunk(out, std::string(26, 'z'));
    EXPECT_EQ(out, "5\r\nhello\r\n1a\r\n" + std::string(26, 'z') + "\r\n");

    out.clear();
    http::appendLastChunk(out, http::HeaderSet{});
    EXPECT_EQ(out, "0\r\n\r\n");

    http::HeaderSet trailers;
    // Added first but written last: trailers go out sorted by name, with the names in canonical
    // case.
    trailers.add("x-sum", "1");
    trailers.add("Expires", "never");
    out.clear();
    http::appendLastChunk(out, trailers);
    EXPECT_EQ(out, "0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n");
}

// What we frame, we must read back as it was, chunk sizes on both sides of every hex digit boundary.
TEST(ChunkedEncoder, DecoderReadsBackWhatWasFramed) {
    std::string body;
    std::string wire;
    for (size_t n : {1u, 15u, 16u, 255u, 256u, 4095u, 4096u, 70000u}) {
        // The eight sizes give eight different letters, from b for 1 to i for 70000, so a chunk
        // lost or swapped changes the body.
        const std::string data(n, static_cast<char>('a' + n % 26));
        body += data;
        http::appendChunk(wire, data);
    }
    http::HeaderSet trailers;
    trailers.add("X-Checksum", "abc");
    http::appendLastChunk(wire, trailers);
    EXPECT_EQ(decodePieces({wire}), "body=" + body + " done X-Checksum=abc");
}

TEST(ChunkedDecoder, ErrorsConvertToErrorCodes) {
    // The enumerator converts implicitly. Categories compare by address, so chunkedCategory() must
    // return the same object each time.
    const std::error_code ec = ChunkedError::MissingCrlf;
    EXPECT_EQ(ec.category(), http::chunkedCategory());
    EXPECT_EQ(ec.message(), "malformed chunked encoding: missing line end after chunk data");
}

}  // namespace
