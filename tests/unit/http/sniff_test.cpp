/*
 * Checks content type sniffing by passing byte strings to http::sniffContentType() and comparing
 * the returned type. Most cases sit in tables that expectTypes() walks, while loops build the HTML
 * tag and control byte variants. Together they fix the order of the rules: markup and signatures
 * are recognised first, and what remains is plain text unless it holds a binary control byte. The
 * last test fixes how many leading bytes count.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// data is a std::string so that it can hold NUL bytes. type is only a view, so it has to refer to
// text that outlives the row, as the literals and constants here do.
struct Case {
    const char* name;
    std::string data;
    std::string_view type;
};

// EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
void expectTypes(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(http::sniffContentType(c.data), c.type) << c.name;
}

TEST(Sniff, HtmlOpenersNeedASpaceOrClosingBracketAfterThem) {
    const char* openers[] = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    // Each opener is tried with both accepted terminators, with none and with a letter. For "<B"
    // that means "<B>" and "<B x" are HTML, while "<B" and "<Bx>" are text.
    for (std::string opener : openers) {
        EXPECT_EQ(http::sniffContentType(opener + ">"), kHtml) << opener;
        EXPECT_EQ(http::sniffContentType(opener + " x"), kHtml) << opener;
        EXPECT_EQ(http::sniffContentType(opener), kText) << opener << " with nothing after it";
        EXPECT_EQ(http::sniffContentType(opener + "x>"), kText) << opener << "x";
    }
}

// A row that misses the markup rules falls through to the text check. "<p" before a line feed
// therefore ends as text, but a leading vertical tab gives binary, because it is neither skipped
// nor an allowed control byte.
TEST(Sniff, HtmlAndXmlRules) {
    expectTypes({
        {"lower case", "<!doctype html><p>hi", kHtml},
        {"mixed case", "<hTmL lang=ru>", kHtml},
        {"leading white space", " \t\r\n\f<body>", kHtml},
        {"comment", "<!-- note -->", kHtml},
        {"vertical tab is no white space", "\v<html>", kBinary},
        {"tag followed by a line feed", "<p\n>", kText},
        {"longer tag name", "<bold>x</bold>", kText},
        {"two spaces in doctype", "<!DOCTYPE  HTML>", kText},
        {"html wins over binary bytes", "<html>\x01\x02"s, kHtml},
        {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml after white space", "\n  <?xml version", "text/xml; charset=utf-8"},
        {"xml is case sensitive", "<?XML version", kText},
    });
}

TEST(Sniff, Signatures) {
    // The mark "LP" sits at offset 34 here, behind a run of NULs, not at the start of the data.
    const std::string eot = std::string(34, '\0') + "LP\x01"s;
    // The s suffix keeps the whole literal; without it the string would end at its first NUL. In
    // the RIFF and FORM rows the four bytes after the first tag differ freely, and the tag at
    // offset 8 picks the type, so an unknown one such as XXXX is left to the binary check.
    expectTypes({
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf needs no leading space", " %PDF-1.7", kText},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom before binary bytes", "\xEF\xBB\xBF\x01"s, kText},
        {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
        {"cursor", "\0\0\2\0\1\0"s, "image/x-icon"},
        {"bmp", "BM\x36\x10\0\0"s, "image/bmp"},
        {"gif87a", "GIF87a\x01\0"s, "image/gif"},
        {"gif89a", "GIF89a\x01\0"s, "image/gif"},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
        {"mp3 with id3 tag", "ID3\x03\0\0"s, "audio/mpeg"},
        {"ogg", "OggS\0\x02"s, "application/ogg"},
        {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
        {"avi", "RIFF\0\x10\0\0AVI LIST"s, "video/avi"},
        {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
        {"riff of another kind", "RIFF\x24\x08\0\0XXXX"s, kBinary},
        {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
        {"embedded opentype", eot, "application/vnd.ms-fontobject"},
        {"truetype", "\0\1\0\0\0\x10"s, "font/ttf"},
        {"opentype", "OTTO\0\x0A"s, "font/otf"},
        {"font collection", "ttcf\0\1"s, "font/collection"},
        {"woff", "wOFF\0\1"s, "font/woff"},
        {"woff2", "wOF2\0\1"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
        {"zip", "PK\3\4\x14\0"s, "application/zip"},
        {"rar", "Rar!\x1A\7\0\xCF"s, "application/x-rar-compressed"},
        {"wasm", "\0asm\1\0\0\0\1"s, "application/wasm"},
        {"wasm of another version", "\0asm\2\0\0\0"s, kBinary},
    });
}

// An ISO media file is MP4 when its first box is "ftyp" and names an mp4 brand within the box.
std::string box(char size, std::string_view rest) {
    // Writes a big-endian 32-bit size whose upper three bytes are zero. The size is whatever the
    // caller claims, not the real length, which lets rows disagree with their data.
    return std::string(3, '\0') + size + std::string(rest);
}

// Offsets count from the size field: "ftyp" at 4, the major brand at 8, four bytes that name no
// brand at 12, compatible brands from 16. In "brand past the box" mp41 starts at 20, just where
// the claimed 20 bytes end. The misses come out as binary because the size field holds NULs.
TEST(Sniff, Mp4BoxRule) {
    expectTypes({
        {"major brand", box(24, "ftypmp420000isommp42"), "video/mp4"},
        {"compatible brand", box(24, "ftypisom0000iso2mp41"), "video/mp4"},
        {"no mp4 brand", box(24, "ftypisom0000iso2avc1"), kBinary},
        {"brand past the box", box(20, "ftypisom0000iso2mp41"), kBinary},
        {"box size not a multiple of four", box(25, "ftypmp420000isommp42x"), kBinary},
        {"box longer than the data", box(32, "ftypmp420000isommp42"), kBinary},
        {"another box type", box(24, "moovmp420000isommp42"), kBinary},
    });
}

TEST(Sniff, TextOrBinary) {
    expectTypes({
        {"empty", "", kText},
        {"ascii", "hello, world", kText},
        {"utf-8", "Привет", kText},
        {"allowed controls", "a\tb\nc\fd\re\x1B[0m"s, kText},
        {"bom too short to count", "\xFE\xFF"s, kText},
    });
    // 0x1B is left out because escape counts as text, as the colour sequence above shows. The
    // one-character string keeps 0x00, which a C string would drop.
    for (int c : {0x00, 0x01, 0x08, 0x0B, 0x0E, 0x10, 0x1A, 0x1C, 0x1F}) {
        EXPECT_EQ(http::sniffContentType("text" + std::string(1, static_cast<char>(c))), kBinary) << c;
    }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    const std::string text(http::kSniffLength, 'a');
    // The NUL is at index 512, one past what is looked at. Below, one letter fewer moves it to
    // index 511, the last byte that counts.
    EXPECT_EQ(http::sniffContentType(text + '\0'), kText);
    EXPECT_EQ(http::sniffContentType(text.substr(1) + '\0'), kBinary);
    // An MP4 box running past the cut counts as longer than the data, whatever it holds there. (A box
    // size of exactly 512 would begin like a cursor image, hence 508.)
    const std::string fits = std::string("\0\0\x01\xFC", 4) + "ftypisom" + std::string(488, 'x') + "mp41xxxx";
    EXPECT_EQ(http::sniffContentType(fits), "video/mp4");
    // 0x0204 is 516, the true length of this string, but only 512 bytes are seen and mp41 starts
    // at offset 512.
    const std::string runsPast = std::string("\0\0\x02\x04", 4) + "ftypisom" + std::string(500, 'x') + "mp41";
    EXPECT_EQ(http::sniffContentType(runsPast), kBinary);
}

}  // namespace
