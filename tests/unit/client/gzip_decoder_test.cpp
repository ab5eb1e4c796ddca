#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/gzip_decoder.hpp"
#include "gzip_bytes.hpp"

// The decoder takes its state from here: filled with a marker, as memory that earlier work left behind
// would be, so that a decoded byte taken from state that was never written shows.
constexpr unsigned char staleMarker = 0xa5;
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = ::operator new(size);
    std::memset(p, staleMarker, size);
    return p;
}

namespace {

std::string randomBytes(size_t n) {
    std::mt19937 gen(12345);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

std::string compressibleText(size_t n) {
    std::string out;
    for (int i = 0; out.size() < n; ++i) out += "line " + std::to_string(i % 97) + ": the quick brown fox\n";
    out.resize(n);
    return out;
}

// RFC 1952 header flags.
constexpr unsigned char fhcrc = 0x02, fextra = 0x04, fname = 0x08, fcomment = 0x10;

// Gives a member the optional header fields that `flags` names in place of its plain 10-byte header;
// the deflate data and the trailer stay valid. With FHCRC, `hcrcDelta` spoils the header's CRC-16.
std::string withHeaderFields(const std::string& member, unsigned char flags, unsigned hcrcDelta = 0) {
    std::string head = member.substr(0, 10);
    head[3] = static_cast<char>(flags);
    if (flags & fextra)
        head += std::string(
            "\x06\x00"
            "ab\x02\x00xy",
            8);
    if (flags & fname) head += std::string("index.html\0", 11);
    if (flags & fcomment) head += std::string("made for a test\0", 16);
    if (flags & fhcrc) {
        const uLong crc =
            crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
        const unsigned crc16 = (static_cast<unsigned>(crc) + hcrcDelta) & 0xffff;
        head += static_cast<char>(crc16 & 0xff);
        head += static_cast<char>(crc16 >> 8);
    }
    return head + member.substr(10);
}

struct Decoded {
    std::string plain;
    bool done = false;
    std::error_code error;   // from decode
    std::error_code finish;  // at the end of the input
};

struct Spoil {
    std::vector<char>& buf;
    ~Spoil() { std::fill(buf.begin(), buf.end(), '\xaa'); }
};

// Feeds the pieces in turn into an output buffer of `cap` bytes, calling again while the buffer came
// back full, as a body reader does.
Decoded decodePieces(const std::vector<std::string_view>& pieces, size_t cap) {
    client::GzipDecoder decoder;
    Decoded d;
    std::vector<char> buf(cap);
    for (const std::string_view piece : pieces) {
        // Each piece in a buffer of its own, spoilt once it has been taken, as a socket's reads reuse
        // theirs: a decoder that kept pointing into an earlier piece would decode the wrong bytes.
        std::vector<char> own(piece.begin(), piece.end());
        const Spoil spoil{own};
        std::string_view in(own.data(), own.size());
        for (;;) {
            const client::GzipPiece p = decoder.decode(in, buf.data(), cap);
            if (p.consumed > in.size() || p.produced > cap) {
                ADD_FAILURE() << "took " << p.consumed << " of " << in.size() << " bytes, gave " << p.produced
                              << " into " << cap;
                return d;
            }
            d.plain.append(buf.data(), p.produced);
            in.remove_prefix(p.consumed);
            d.done = p.done;
            if (p.error) {
                d.error = p.error;
                d.finish = decoder.finish();
                return d;
            }
            if (in.empty() && p.produced < cap) break;
            if (p.consumed == 0 && p.produced == 0) {
                ADD_FAILURE() << "the decoder made no progress";
                return d;
            }
        }
    }
    d.finish = decoder.finish();
    return d;
}

// Feeds `compressed` in pieces of `piece` bytes (0: all at once).
Decoded decodeAll(std::string_view compressed, size_t piece, size_t cap) {
    if (piece == 0) piece = std::max<size_t>(compressed.size(), 1);
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < compressed.size(); at += piece) pieces.push_back(compressed.substr(at, piece));
    return decodePieces(pieces, cap);
}

class GzipRoundTrip : public ::testing::TestWithParam<std::tuple<std::string, size_t, size_t>> {};

TEST_P(GzipRoundTrip, DecodesWhateverThePieceAndBufferSizes) {
    const auto& [kind, piece, cap] = GetParam();
    const std::string plain = kind == "compressible" ? compressibleText(300000) : randomBytes(100000);
    // Level 0 writes stored blocks, whose copying must resume when the output fills mid-block too.
    const std::string compressed =
        testnet::gzipped(plain, kind == "stored" ? Z_NO_COMPRESSION : Z_BEST_COMPRESSION);
    ASSERT_FALSE(compressed.empty());
    const Decoded d = decodeAll(compressed, piece, cap);
    EXPECT_FALSE(d.error) << d.error.message();
    EXPECT_TRUE(d.plain == plain) << "decoded " << d.plain.size() << " of " << plain.size() << " bytes";
    EXPECT_TRUE(d.done);
    EXPECT_FALSE(d.finish);
}

INSTANTIATE_TEST_SUITE_P(Pieces, GzipRoundTrip,
                         ::testing::Combine(::testing::Values("random", "compressible", "stored"),
                                            ::testing::Values(size_t{1}, size_t{7}, size_t{0}),
                                            ::testing::Values(size_t{1}, size_t{16384})));

TEST(GzipDecoder, ConcatenatedMembersAreOneStream) {
    const std::string first = testnet::gzipped("hello, "), second = testnet::gzipped(compressibleText(5000));
    for (const size_t piece : {size_t{1}, size_t{0}}) {
        const Decoded d = decodeAll(first + second, piece, 100);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.plain, "hello, " + compressibleText(5000));
        EXPECT_TRUE(d.done);
        EXPECT_FALSE(d.finish);
    }

    // Between the members the stream may end cleanly; once the second has begun it may not.
    client::GzipDecoder decoder;
    char buf[64];
    auto p = decoder.decode(first, buf, sizeof buf);
    EXPECT_EQ(p.consumed, first.size());
    EXPECT_TRUE(p.done);
    EXPECT_FALSE(decoder.finish());
    p = decoder.decode(std::string_view(second).substr(0, 5), buf, sizeof buf);
    EXPECT_EQ(p.consumed, 5u);
    EXPECT_FALSE(p.done);
    EXPECT_EQ(decoder.finish(), client::GzipError::UnexpectedEof);
}

// Header fields of variable length, an empty member and a member boundary, each cut at every byte.
TEST(GzipDecoder, HeaderFieldsAndMemberBoundariesSplitAnywhere) {
    const std::string plain = "hello, " + compressibleText(3000);
    const std::string stream =
        withHeaderFields(testnet::gzipped("hello, "), fextra | fname | fcomment | fhcrc) +
        testnet::gzipped("") + withHeaderFields(testnet::gzipped(compressibleText(3000)), fname | fhcrc);
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        const std::string_view s = stream;
        const Decoded d = decodePieces({s.substr(0, cut), s.substr(cut)}, 64);
        ASSERT_FALSE(d.error) << "cut at " << cut << ": " << d.error.message();
        ASSERT_EQ(d.plain, plain) << "cut at " << cut;
        ASSERT_TRUE(d.done) << "cut at " << cut;
        ASSERT_FALSE(d.finish) << "cut at " << cut;
    }
    const Decoded d = decodeAll(stream, 1, 1);
    EXPECT_FALSE(d.error) << d.error.message();
    EXPECT_EQ(d.plain, plain);
    EXPECT_TRUE(d.done);
}

TEST(GzipDecoder, NoInputAtAllIsAnEmptyBody) {
    client::GzipDecoder decoder;
    char buf[8];
    const auto p = decoder.decode({}, buf, sizeof buf);
    EXPECT_EQ(p.produced, 0u);
    EXPECT_FALSE(p.error);
    EXPECT_FALSE(decoder.finish());
}

TEST(GzipDecoder, DamageIsReportedWithItsKind) {
    const std::string good = testnet::gzipped(compressibleText(20000));
    ASSERT_GT(good.size(), 30u);
    auto damaged = [&](size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    struct Case {
        const char* name;
        std::string input;
        const char* message;
    };
    const Case cases[] = {
        {"magic", damaged(0, 0x1e), "gzip: invalid header"},
        {"compression method", damaged(2, 7), "gzip: invalid header"},
        // The first deflate byte after the 10-byte header: block type 3, which does not exist.
        {"block type", damaged(10, 0x07), "flate: corrupt input"},
        {"CRC-32", damaged(good.size() - 8, static_cast<char>(good[good.size() - 8] ^ 1)),
         "gzip: invalid checksum"},
        {"length", damaged(good.size() - 4, static_cast<char>(good[good.size() - 4] ^ 1)),
         "gzip: invalid checksum"},
        // The CRC is judged as soon as it is in, not only once the length has followed it.
        {"CRC-32 of a body cut before the length",
         damaged(good.size() - 8, static_cast<char>(good[good.size() - 8] ^ 1)).substr(0, good.size() - 4),
         "gzip: invalid checksum"},
        {"bytes after the member that start none", good + "garbage", "gzip: invalid header"},
        {"header CRC-16", withHeaderFields(good, fname | fhcrc, 1), "gzip: invalid header"},
        {"reserved header flag", withHeaderFields(good, 0x20), "gzip: invalid header"},
        // A stored block's length and its complement (bytes 11-14 after the header) must agree.
        {"stored block length",
         [] {
             std::string s = testnet::gzipped("stored", Z_NO_COMPRESSION);
             s[13] = static_cast<char>(s[13] ^ 0x10);
             return s;
         }(),
         "flate: corrupt input"},
        // "abcd", then a match reaching back before the first plain byte, in a fixed-code block.
        {"distance before the start",
         std::string("\x1f\x8b\x08\0\0\0\0\0\x32\0\x03KLJN\x84*nZ\x0cnZ\x0c\0\0\0", 26),
         "flate: corrupt input"},
    };
    for (const Case& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{0}}) {
            const Decoded d = decodeAll(c.input, piece, 4096);
            EXPECT_EQ(d.error.message(), c.message) << c.name << ", pieces of " << piece;
            EXPECT_EQ(d.finish, d.error) << c.name << ": the error stays";
            EXPECT_FALSE(d.done) << c.name;
        }
    }
}

// A dynamic block whose distance code set is invalid. zlib refuses its header; the inflate library
// decodes a few bytes through the broken table before it fails, taken from parts of its state that this
// member never wrote.
std::string invalidDistanceCodes() {
    const char* hex =
        "1f8b0800000000000003edd4cb0dc2401004d13b514c08740fff7040465858b64020081f914045d0e73eedd36c8f"
        "4c2413c9bccd6eb3dbec36c132914c2413c94432914c241394891ff65463fc6c160000";
    std::string out;
    for (const char* h = hex; h[0] && h[1]; h += 2)
        out += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
    return out;
}

// Those bytes must not be whatever the decoder's memory held before. On a thread of its own, which has
// no state kept from earlier decoders, the state is memory fresh from the allocator.
TEST(GzipDecoder, BytesDecodedBeforeAFailureNeverComeFromStaleMemory) {
    std::thread([] {
        for (const size_t piece : {size_t{0}, size_t{7}}) {
            const Decoded d = decodeAll(invalidDistanceCodes(), piece, 4096);
            EXPECT_EQ(d.error, client::GzipError::CorruptInput) << "pieces of " << piece;
            EXPECT_EQ(d.plain.find(static_cast<char>(staleMarker)), std::string::npos)
                << "pieces of " << piece;
        }
    }).join();
}

// The state passes from one decoder to the next on a thread, so from body to body. Left as the last
// body left it, its window and tables would hand that body's bytes to the corrupt one after it.
TEST(GzipDecoder, ACorruptBodyGivesNoByteOfTheBodyBeforeIt) {
    // Letters the corrupt member never yields from a cleared state.
    const std::string letters = "JQXZ";
    std::mt19937 gen(7);
    std::string earlier(100000, '\0');
    for (char& c : earlier) c = letters[gen() % letters.size()];
    const std::string compressed = testnet::gzipped(earlier);
    for (const size_t piece : {size_t{0}, size_t{7}}) {
        ASSERT_EQ(decodeAll(compressed, 0, 4096).plain, earlier);
        const Decoded d = decodeAll(invalidDistanceCodes(), piece, 4096);
        EXPECT_EQ(d.error, client::GzipError::CorruptInput) << "pieces of " << piece;
        EXPECT_FALSE(d.plain.empty()) << "pieces of " << piece << ": no byte decoded shows nothing";
        EXPECT_EQ(d.plain.find_first_of(letters), std::string::npos) << "pieces of " << piece;
    }
}

TEST(GzipDecoder, InputEndingInsideAMemberIsUnexpectedEof) {
    // The magic is judged once both its bytes are in: a lone first byte, even a wrong one, is a cut body.
    for (const char* lone : {"\x1f", "x"}) {
        const Decoded d = decodeAll(lone, 0, 64);
        EXPECT_FALSE(d.error) << lone;
        EXPECT_EQ(d.finish, client::GzipError::UnexpectedEof) << lone;
    }
    const std::string good = testnet::gzipped(compressibleText(20000));
    for (const size_t keep : {size_t{5}, size_t{40}, good.size() - 1}) {
        const Decoded d = decodeAll(good.substr(0, keep), 0, 4096);
        EXPECT_FALSE(d.error) << "kept " << keep;
        EXPECT_FALSE(d.done);
        EXPECT_EQ(d.finish, client::GzipError::UnexpectedEof) << "kept " << keep;
        EXPECT_EQ(d.finish.message(), "unexpected EOF");
    }
}

}  // namespace
